// PNG decoding of screencast frames.
//
// The browser's frames are 8-bit RGB or RGBA, not interlaced, with no
// chunk that changes the pixels: those are inflated in one call (libdeflate)
// and unfiltered in place, row by row, straight into the picture. Any other
// PNG, and any frame the fast path finds fault with, goes to libpng, so both
// paths give the same pixels.
#include <png.h>

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/tab.h"

namespace corvel::browser {

namespace {

std::optional<Image> decodeWithLibpng(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::uint32_t bigEndian(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

bool chunkIs(const unsigned char* type, const char (&name)[5]) { return std::memcmp(type, name, 4) == 0; }

// Chunks that leave the pixels of an RGB(A) picture as the rows hold them.
bool pixelNeutral(const unsigned char* type) {
  for (const auto& name : {"sRGB", "pHYs", "tEXt", "zTXt", "iTXt", "tIME"}) {
    if (std::memcmp(type, name, 4) == 0) return true;
  }
  return false;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// The Paeth predictor of one byte: of left (a), up (b) and up-left (c),
// the one nearest to a + b - c, ties going to a, then b. Without branches:
// the nearest is the smaller of a and b below a threshold, the larger above
// another, else c.
inline std::uint8_t paeth(int a, int b, int c) {
  const int threshold = 3 * c - (a + b);
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  const int between = hi <= threshold ? lo : c;
  return static_cast<std::uint8_t>(threshold <= lo ? hi : between);
}

// Undoes the filter of one row in place. `row` holds the filtered bytes and
// becomes the pixels; `prior` is the row above, already unfiltered (zeros
// for the first). False for an unknown filter.
template <int Bpp>
bool unfilter(int filter, std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t k = Bpp; k < n; ++k) row[k] = static_cast<std::uint8_t>(row[k] + row[k - Bpp]);
      return true;
    case 2:
      for (std::size_t k = 0; k < n; ++k) row[k] = static_cast<std::uint8_t>(row[k] + prior[k]);
      return true;
    case 3:
      for (std::size_t k = 0; k < Bpp; ++k) row[k] = static_cast<std::uint8_t>(row[k] + (prior[k] >> 1));
      for (std::size_t k = Bpp; k < n; ++k) {
        row[k] = static_cast<std::uint8_t>(row[k] + ((row[k - Bpp] + prior[k]) >> 1));
      }
      return true;
    case 4: {
      for (std::size_t k = 0; k < Bpp; ++k) row[k] = static_cast<std::uint8_t>(row[k] + prior[k]);
      // Each channel's bytes form a chain of their own, so the channels of a
      // pixel proceed side by side.
      for (std::size_t k = Bpp; k < n; ++k) {
        row[k] = static_cast<std::uint8_t>(row[k] + paeth(row[k - Bpp], prior[k], prior[k - Bpp]));
      }
      return true;
    }
    default:
      return false;
  }
}

// The fast path; nullopt when the PNG is not one it takes (or is damaged).
// The picture is made in `buffer`, whose memory is reused: a fresh buffer
// the size of a frame costs a page fault for every page the decode touches.
template <int Bpp>
std::optional<Image> decodeRows(const std::uint8_t* zlib, std::size_t zlibSize, int width, int height,
                                std::vector<std::uint8_t>& buffer) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * Bpp;
  const std::size_t stride = rowBytes + 1;  // a filter byte before each row
  const std::size_t filteredBytes = stride * static_cast<std::size_t>(height);
  const std::size_t pictureBytes = static_cast<std::size_t>(width) * height * 4;
  // RGBA rows are inflated at the start of the picture, each row y bytes to
  // the right of where it ends up, and moved into place as they are
  // unfiltered. RGB rows, smaller than the picture, are inflated at its end,
  // unfiltered there and then widened front to back: a row's pixels land at
  // or before where they are read from, never over rows still to come.
  buffer.resize(std::max(filteredBytes, pictureBytes));
  std::uint8_t* filtered = Bpp == 4 ? buffer.data() : buffer.data() + (pictureBytes - filteredBytes);
  std::size_t got = 0;
  if (libdeflate_zlib_decompress(threadDecompressor(), zlib, zlibSize, filtered, filteredBytes, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != filteredBytes) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> zeros(rowBytes, 0);
  const std::uint8_t* prior = zeros.data();
  for (int y = 0; y < height; ++y) {
    std::uint8_t* src = filtered + static_cast<std::size_t>(y) * stride;
    const int filter = src[0];
    std::uint8_t* row = src + 1;
    if constexpr (Bpp == 4) {
      // Row y belongs at y * rowBytes; the rows below are untouched past it.
      row = buffer.data() + static_cast<std::size_t>(y) * rowBytes;
      std::memmove(row, src + 1, rowBytes);
    }
    if (!unfilter<Bpp>(filter, row, prior, rowBytes)) return std::nullopt;
    prior = row;
  }
  if constexpr (Bpp == 3) {
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* src = filtered + static_cast<std::size_t>(y) * stride + 1;
      std::uint8_t* dst = buffer.data() + static_cast<std::size_t>(y) * width * 4;
      // Each pixel is read before it is written: on the last row the two
      // may overlap.
      for (int x = 0; x < width; ++x, src += 3, dst += 4) {
        const std::uint8_t r = src[0], g = src[1], b = src[2];
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
        dst[3] = 255;
      }
    }
  }
  buffer.resize(pictureBytes);
  return Image{width, height, std::move(buffer)};
}

std::optional<Image> decodeFast(std::string_view bytes, std::vector<std::uint8_t>& buffer) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < 8 + 25 || std::memcmp(p, kSignature, 8) != 0) return std::nullopt;
  std::size_t at = 8;
  int width = 0, height = 0, colorType = -1;
  // The image data: one chunk's bytes in place, or several joined.
  const unsigned char* data = nullptr;
  std::size_t dataSize = 0;
  std::vector<unsigned char> joined;
  bool dataDone = false, ended = false;
  for (int index = 0; !ended; ++index) {
    if (size - at < 12) return std::nullopt;
    const std::uint32_t length = bigEndian(p + at);
    if (length > size - at - 12) return std::nullopt;
    const unsigned char* type = p + at + 4;
    const unsigned char* body = p + at + 8;
    if (index == 0 && !chunkIs(type, "IHDR")) return std::nullopt;
    // Every chunk's check value covers its type and body.
    const std::uint32_t crc = libdeflate_crc32(0, type, length + 4);
    if (crc != bigEndian(body + length)) return std::nullopt;
    if (chunkIs(type, "IHDR")) {
      if (index != 0 || length != 13) return std::nullopt;
      const std::uint32_t w = bigEndian(body), h = bigEndian(body + 4);
      // 8-bit RGB or RGBA, standard compression and filters, not interlaced.
      if (w == 0 || h == 0 || w > 16384 || h > 16384) return std::nullopt;
      if (body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0) {
        return std::nullopt;
      }
      width = static_cast<int>(w);
      height = static_cast<int>(h);
      colorType = body[9];
    } else if (chunkIs(type, "IDAT")) {
      if (dataDone) return std::nullopt;  // image data must be consecutive
      if (data == nullptr) {
        data = body;
        dataSize = length;
      } else {
        if (joined.empty()) joined.assign(data, data + dataSize);
        joined.insert(joined.end(), body, body + length);
      }
    } else if (chunkIs(type, "IEND")) {
      ended = true;
    } else if (pixelNeutral(type)) {
      if (data != nullptr) dataDone = true;
    } else {
      return std::nullopt;
    }
    at += 12 + length;
  }
  if (data == nullptr) return std::nullopt;
  if (!joined.empty()) {
    data = joined.data();
    dataSize = joined.size();
  }
  return colorType == 6 ? decodeRows<4>(data, dataSize, width, height, buffer)
                         : decodeRows<3>(data, dataSize, width, height, buffer);
}

}  // namespace

std::optional<Image> DecodePNG(std::string_view bytes, std::vector<std::uint8_t> buffer) {
  if (auto image = decodeFast(bytes, buffer)) return image;
  return decodeWithLibpng(bytes);
}

}  // namespace corvel::browser
