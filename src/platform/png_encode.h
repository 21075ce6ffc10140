// PNG encoding of screen pixels: the terminal's screenshots and the
// desktop's captures. Header-only, for the packages that link libpng.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <string>

namespace corvel::platform {

// How the bytes of one pixel lie in a row.
enum class PixelLayout {
  RGB,   // three bytes a pixel
  BGRX,  // four bytes a pixel, the X server's usual TrueColor order
};

// An 8-bit RGB PNG of `height` rows of `width` pixels, rows `stride` bytes
// apart; "" when libpng fails. `fast` takes the fastest zlib level with the
// left-neighbour filter, which keeps a full screen quick and still small.
inline std::string EncodePNG(const unsigned char* pixels, int width, int height, int stride, PixelLayout layout,
                             bool fast) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return {};
  }
  out.reserve(static_cast<std::size_t>(width) * height / 4);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  if (fast) {
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (layout == PixelLayout::BGRX) {
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
  }
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace corvel::platform
