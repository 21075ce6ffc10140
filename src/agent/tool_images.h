// Images that tools return: decoding (PNG, JPEG, GIF, BMP, WebP, TIFF),
// and the shrinking of screenshots before they reach a model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/error.h"

namespace corvel::agent {

// Largest image, in pixels, that is decoded at all. An image that declares
// more is refused before any pixel memory is allocated.
inline constexpr std::int64_t kMaxImagePixels = 50'000'000;
// Longer side above which a tool image is scaled down.
inline constexpr int kToolImageSide = 1568;

// Decoded pixels: 8-bit RGBA rows, not premultiplied.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The width and height an image's header declares, read without decoding
// (or allocating) any pixels: PNG, JPEG, GIF, BMP, WebP or TIFF.
struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
core::Result<ImageSize> imageSize(std::string_view bytes);

// Decodes PNG, JPEG, GIF (first frame), BMP, WebP or TIFF bytes.
core::Result<Pixels> decodeImage(std::string_view bytes, std::int64_t max_pixels = kMaxImagePixels);

// Scales to the given size with a Catmull-Rom filter.
Pixels resizeImage(const Pixels& image, int width, int height);

// JPEG (alpha composed over black) and PNG files of the pixels.
core::Result<std::string> encodeJPEG(const Pixels& image, int quality);
core::Result<std::string> encodePNG(const Pixels& image);

// Standard padded Base64.
std::string base64Encode(std::string_view bytes);
core::Result<std::string> base64Decode(std::string_view text);

// The image, or a smaller re-encoding of it: an image whose longer side
// exceeds 1568 pixels is scaled to fit and comes back as JPEG (quality 80)
// or PNG, whichever is shorter; a smaller one is replaced only by a shorter
// JPEG. Data that does not decode comes back unchanged.
core::ImagePart compactToolImage(const core::ImagePart& image);
// The same for an image file's bytes: its smaller form, or the file itself
// in Base64 with the type `mime` (also data without an image's header);
// an error when its header reads but its data does not decode, so that no
// damaged image reaches a model whole.
core::Result<core::ImagePart> compactImageFile(std::string_view bytes, const std::string& mime);

// An image file as read: its bytes and its type.
struct ImageFile {
  std::string bytes;
  std::string mime;
};
// compactImageFile and compactToolImage of several images, worked side by
// side on a few threads of their own; the results keep the given order.
std::vector<core::Result<core::ImagePart>> compactImageFiles(const std::vector<ImageFile>& files);
// compactImageFile of images given in Base64 (a message's pictures as a
// client sent them), side by side; an error for one whose header reads but
// whose data does not decode, or that is not Base64.
std::vector<core::Result<core::ImagePart>> compactImageParts(const std::vector<core::ImagePart>& images);
std::vector<core::ImagePart> compactToolImages(std::vector<core::ImagePart> images);

}  // namespace corvel::agent
