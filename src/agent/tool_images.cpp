#include "agent/tool_images.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <jpeglib.h>
#include <openssl/evp.h>
#include <png.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <fmt/format.h>

namespace corvel::agent {
namespace {

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

core::Status checkSize(std::int64_t width, std::int64_t height, std::int64_t max_pixels) {
  if (width <= 0 || height <= 0) return core::Failure("The image has no pixels");
  if (width > max_pixels / height) {
    return core::Failure(fmt::format("The image is too large ({}×{} pixels; at most {} pixels are read)", width,
                                     height, max_pixels));
  }
  return {};
}

// ---- PNG (libpng's simplified interface) ----

core::Result<Pixels> decodePNG(std::string_view bytes, std::int64_t max_pixels) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0) {
    return core::Failure(fmt::format("The PNG image cannot be read: {}", img.message));
  }
  if (auto ok = checkSize(img.width, img.height, max_pixels); !ok) {
    png_image_free(&img);
    return core::Unexpected(ok.error());
  }
  img.format = PNG_FORMAT_RGBA;
  Pixels out{static_cast<int>(img.width), static_cast<int>(img.height), {}};
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = img.message;
    png_image_free(&img);
    return core::Failure("The PNG image cannot be read: " + message);
  }
  return out;
}

bool opaque(const Pixels& image) {
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) return false;
  }
  return true;
}

// ---- JPEG (libjpeg-turbo) ----

// The error manager: a failure jumps back to the caller's setjmp.
struct JpegErrors {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// Everything the decoder touches after setjmp lives on the heap, so a jump
// back leaves no local in an indeterminate state.
struct JpegDecode {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  Pixels out{};
  bool tooLarge = false;
};

// The whole image, or with `header_only` its size alone (no pixels, no
// size limit).
core::Result<Pixels> decodeJPEG(std::string_view bytes, std::int64_t max_pixels, bool header_only = false) {
  auto d = std::make_unique<JpegDecode>();
  jpeg_std_error(&d->errors.mgr);
  d->errors.mgr.error_exit = jpegFail;
  d->errors.mgr.emit_message = jpegQuiet;
  d->info.err = &d->errors.mgr;
  if (setjmp(d->errors.jump) != 0) {
    jpeg_destroy_decompress(&d->info);
    return core::Failure(std::string("The JPEG image cannot be read: ") + d->errors.message);
  }
  jpeg_create_decompress(&d->info);
  jpeg_mem_src(&d->info, bytesOf(bytes), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d->info, TRUE);
  if (header_only) {
    d->out.width = static_cast<int>(d->info.image_width);
    d->out.height = static_cast<int>(d->info.image_height);
    jpeg_destroy_decompress(&d->info);
    return std::move(d->out);
  }
  if (!checkSize(d->info.image_width, d->info.image_height, max_pixels)) {
    jpeg_destroy_decompress(&d->info);
    return core::Failure(fmt::format("The image is too large ({}×{} pixels; at most {} pixels are read)",
                                     d->info.image_width, d->info.image_height, max_pixels));
  }
  d->info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d->info);
  d->out.width = static_cast<int>(d->info.output_width);
  d->out.height = static_cast<int>(d->info.output_height);
  d->out.rgba.resize(static_cast<std::size_t>(d->out.width) * d->out.height * 4);
  while (d->info.output_scanline < d->info.output_height) {
    JSAMPROW row = d->out.rgba.data() + static_cast<std::size_t>(d->info.output_scanline) * d->out.width * 4;
    jpeg_read_scanlines(&d->info, &row, 1);
  }
  jpeg_finish_decompress(&d->info);
  jpeg_destroy_decompress(&d->info);
  return std::move(d->out);
}

struct JpegEncode {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> row;
};

// ---- GIF and BMP (stb_image) ----

core::Result<Pixels> decodeSTB(std::string_view bytes, std::int64_t max_pixels, std::string_view format) {
  int w = 0, h = 0, channels = 0;
  const int len = static_cast<int>(bytes.size());
  if (stbi_info_from_memory(bytesOf(bytes), len, &w, &h, &channels) == 0) {
    return core::Failure(fmt::format("The {} image cannot be read", format));
  }
  if (auto ok = checkSize(w, h, max_pixels); !ok) return core::Unexpected(ok.error());
  std::unique_ptr<stbi_uc, void (*)(void*)> data(stbi_load_from_memory(bytesOf(bytes), len, &w, &h, &channels, 4),
                                                 stbi_image_free);
  if (!data) return core::Failure(fmt::format("The {} image cannot be read", format));
  Pixels out{w, h, {}};
  out.rgba.assign(data.get(), data.get() + static_cast<std::size_t>(w) * h * 4);
  return out;
}

// ---- WebP ----

core::Result<Pixels> decodeWebP(std::string_view bytes, std::int64_t max_pixels) {
  int w = 0, h = 0;
  if (WebPGetInfo(bytesOf(bytes), bytes.size(), &w, &h) == 0) return core::Failure("The WebP image cannot be read");
  if (auto ok = checkSize(w, h, max_pixels); !ok) return core::Unexpected(ok.error());
  std::unique_ptr<std::uint8_t, void (*)(void*)> data(WebPDecodeRGBA(bytesOf(bytes), bytes.size(), &w, &h),
                                                      WebPFree);
  if (!data) return core::Failure("The WebP image cannot be read");
  Pixels out{w, h, {}};
  out.rgba.assign(data.get(), data.get() + static_cast<std::size_t>(w) * h * 4);
  return out;
}

// ---- TIFF (libtiff over a memory buffer) ----

struct TiffSource {
  std::string_view bytes;
  toff_t pos = 0;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* src = static_cast<TiffSource*>(h);
  if (n <= 0 || src->pos >= src->bytes.size()) return 0;
  const auto take = std::min<toff_t>(static_cast<toff_t>(n), src->bytes.size() - src->pos);
  std::memcpy(buf, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<TiffSource*>(h);
  const auto size = static_cast<toff_t>(src->bytes.size());
  toff_t base = whence == SEEK_CUR ? src->pos : whence == SEEK_END ? size : 0;
  const auto signedOff = static_cast<std::int64_t>(off);
  if (signedOff < 0 && static_cast<toff_t>(-signedOff) > base) return static_cast<toff_t>(-1);
  src->pos = base + off;
  return src->pos;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

core::Result<Pixels> decodeTIFF(std::string_view bytes, std::int64_t max_pixels) {
  TiffSource src{bytes};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiffQuiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(max_pixels) * 4 + (1 << 20));
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFClientOpenExt("image", "rm", &src, tiffRead, tiffWrite, tiffSeek,
                                                               tiffClose, tiffSize, tiffMap, tiffUnmap, opts.get()),
                                             TIFFClose);
  if (!tif) return core::Failure("The TIFF image cannot be read");
  std::uint32_t w = 0, h = 0;
  if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) != 1) {
    return core::Failure("The TIFF image cannot be read");
  }
  if (auto ok = checkSize(w, h, max_pixels); !ok) return core::Unexpected(ok.error());
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  if (TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0) != 1) {
    return core::Failure("The TIFF image cannot be read");
  }
  Pixels out{static_cast<int>(w), static_cast<int>(h), {}};
  out.rgba.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t p = raster[i];
    out.rgba[i * 4] = static_cast<std::uint8_t>(TIFFGetR(p));
    out.rgba[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    out.rgba[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    out.rgba[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
    // libtiff hands out premultiplied colours; undo that.
    if (const unsigned a = TIFFGetA(p); a > 0 && a < 255) {
      for (int c = 0; c < 3; ++c) out.rgba[i * 4 + c] = static_cast<std::uint8_t>(std::min(255u, (out.rgba[i * 4 + c] * 255 + a / 2) / a));
    }
  }
  return out;
}

bool startsWith(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

// ---- headers only ----

core::Result<ImageSize> pngSize(std::string_view bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0) {
    return core::Failure(fmt::format("The PNG image cannot be read: {}", img.message));
  }
  ImageSize size{img.width, img.height};
  png_image_free(&img);
  return size;
}

core::Result<ImageSize> jpegSize(std::string_view bytes) {
  auto header = decodeJPEG(bytes, 0, true);
  if (!header) return core::Unexpected(std::move(header.error()));
  return ImageSize{header->width, header->height};
}

core::Result<ImageSize> stbSize(std::string_view bytes, std::string_view format) {
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(bytesOf(bytes), static_cast<int>(bytes.size()), &w, &h, &channels) == 0) {
    return core::Failure(fmt::format("The {} image cannot be read", format));
  }
  return ImageSize{w, h};
}

core::Result<ImageSize> webpSize(std::string_view bytes) {
  int w = 0, h = 0;
  if (WebPGetInfo(bytesOf(bytes), bytes.size(), &w, &h) == 0) return core::Failure("The WebP image cannot be read");
  return ImageSize{w, h};
}

core::Result<ImageSize> tiffHeaderSize(std::string_view bytes) {
  TiffSource src{bytes};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiffQuiet, nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFClientOpenExt("image", "rm", &src, tiffRead, tiffWrite, tiffSeek,
                                                               tiffClose, tiffSize, tiffMap, tiffUnmap, opts.get()),
                                             TIFFClose);
  std::uint32_t w = 0, h = 0;
  if (!tif || TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) != 1 ||
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) != 1) {
    return core::Failure("The TIFF image cannot be read");
  }
  return ImageSize{w, h};
}

}  // namespace

core::Result<ImageSize> imageSize(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return core::Failure("The image file is too large");
  core::Result<ImageSize> size = core::Failure("The data is not an image in a known format (PNG, JPEG, GIF, BMP, WebP or TIFF)");
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n"sv)) size = pngSize(bytes);
  else if (startsWith(bytes, "\xff\xd8\xff"sv)) size = jpegSize(bytes);
  else if (startsWith(bytes, "GIF87a"sv) || startsWith(bytes, "GIF89a"sv)) size = stbSize(bytes, "GIF");
  else if (startsWith(bytes, "BM"sv)) size = stbSize(bytes, "BMP");
  else if (bytes.size() >= 12 && startsWith(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) size = webpSize(bytes);
  else if (startsWith(bytes, "II*\0"sv) || startsWith(bytes, "MM\0*"sv)) size = tiffHeaderSize(bytes);
  if (size && (size->width <= 0 || size->height <= 0)) return core::Failure("The image has no pixels");
  return size;
}

core::Result<Pixels> decodeImage(std::string_view bytes, std::int64_t max_pixels) {
  using namespace std::string_view_literals;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return core::Failure("The image file is too large");
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n"sv)) return decodePNG(bytes, max_pixels);
  if (startsWith(bytes, "\xff\xd8\xff"sv)) return decodeJPEG(bytes, max_pixels);
  if (startsWith(bytes, "GIF87a"sv) || startsWith(bytes, "GIF89a"sv)) return decodeSTB(bytes, max_pixels, "GIF");
  if (startsWith(bytes, "BM"sv)) return decodeSTB(bytes, max_pixels, "BMP");
  if (bytes.size() >= 12 && startsWith(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) {
    return decodeWebP(bytes, max_pixels);
  }
  if (startsWith(bytes, "II*\0"sv) || startsWith(bytes, "MM\0*"sv)) return decodeTIFF(bytes, max_pixels);
  return core::Failure("The data is not an image in a known format (PNG, JPEG, GIF, BMP, WebP or TIFF)");
}

Pixels resizeImage(const Pixels& image, int width, int height) {
  Pixels out{width, height, {}};
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  stbir_resize_uint8_generic(image.rgba.data(), image.width, image.height, image.width * 4, out.rgba.data(), width,
                             height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

core::Result<std::string> encodeJPEG(const Pixels& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return core::Failure("The image has no pixels");
  auto e = std::make_unique<JpegEncode>();
  jpeg_std_error(&e->errors.mgr);
  e->errors.mgr.error_exit = jpegFail;
  e->errors.mgr.emit_message = jpegQuiet;
  e->info.err = &e->errors.mgr;
  e->row.resize(static_cast<std::size_t>(image.width) * 3);
  if (setjmp(e->errors.jump) != 0) {
    jpeg_destroy_compress(&e->info);
    std::free(e->buffer);
    return core::Failure(std::string("The JPEG image cannot be written: ") + e->errors.message);
  }
  jpeg_create_compress(&e->info);
  jpeg_mem_dest(&e->info, &e->buffer, &e->size);
  e->info.image_width = static_cast<JDIMENSION>(image.width);
  e->info.image_height = static_cast<JDIMENSION>(image.height);
  e->info.input_components = 3;
  e->info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e->info);
  jpeg_set_quality(&e->info, quality, TRUE);
  jpeg_start_compress(&e->info, TRUE);
  while (e->info.next_scanline < e->info.image_height) {
    const std::uint8_t* src = image.rgba.data() + static_cast<std::size_t>(e->info.next_scanline) * image.width * 4;
    for (int x = 0; x < image.width; ++x) {
      // Composed over black, as the alpha channel cannot be kept.
      const unsigned a = src[x * 4 + 3];
      for (int c = 0; c < 3; ++c) e->row[x * 3 + c] = static_cast<std::uint8_t>((src[x * 4 + c] * a + 127) / 255);
    }
    JSAMPROW row = e->row.data();
    jpeg_write_scanlines(&e->info, &row, 1);
  }
  jpeg_finish_compress(&e->info);
  std::string out(reinterpret_cast<const char*>(e->buffer), e->size);
  jpeg_destroy_compress(&e->info);
  std::free(e->buffer);
  return out;
}

core::Result<std::string> encodePNG(const Pixels& image) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width);
  img.height = static_cast<png_uint_32>(image.height);
  // An opaque image is written without its alpha channel.
  std::vector<std::uint8_t> rgb;
  const void* pixels = image.rgba.data();
  if (opaque(image)) {
    img.format = PNG_FORMAT_RGB;
    rgb.resize(image.rgba.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < image.rgba.size(); i += 4, j += 3) std::memcpy(&rgb[j], &image.rgba[i], 3);
    pixels = rgb.data();
  } else {
    img.format = PNG_FORMAT_RGBA;
  }
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
  std::string out(size, '\0');
  if (png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0, nullptr) == 0) {
    std::string message = img.message;
    png_image_free(&img);
    return core::Failure("The PNG image cannot be written: " + message);
  }
  out.resize(size);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

core::Result<std::string> base64Decode(std::string_view text) {
  auto invalid = [] { return core::Failure("The data is not valid Base64"); };
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT32_MAX)) return invalid();
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return invalid();
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text),
                                static_cast<int>(text.size()));
  if (n < 0) return invalid();
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

core::ImagePart compactToolImage(const core::ImagePart& image) {
  auto bytes = base64Decode(image.data);
  if (!bytes) return image;
  auto decoded = decodeImage(*bytes);
  if (!decoded) return image;
  Pixels pixels = std::move(*decoded);
  bytes->clear();

  const std::int64_t longer = std::max(pixels.width, pixels.height);
  const bool scaled = longer > kToolImageSide;
  if (scaled) {
    const auto w = std::max<std::int64_t>(1, pixels.width * std::int64_t{kToolImageSide} / longer);
    const auto h = std::max<std::int64_t>(1, pixels.height * std::int64_t{kToolImageSide} / longer);
    pixels = resizeImage(pixels, static_cast<int>(w), static_cast<int>(h));
  }

  std::optional<core::ImagePart> candidate;
  if (auto jpeg = encodeJPEG(pixels, 80)) candidate = core::ImagePart{"image/jpeg", base64Encode(*jpeg)};
  if (scaled) {
    if (auto png = encodePNG(pixels)) {
      std::string data = base64Encode(*png);
      if (!candidate || data.size() < candidate->data.size()) candidate = core::ImagePart{"image/png", std::move(data)};
    }
  }
  if (!candidate) return image;
  if (scaled || candidate->data.size() < image.data.size()) return std::move(*candidate);
  return image;
}

}  // namespace corvel::agent
