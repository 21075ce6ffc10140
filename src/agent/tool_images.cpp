/*
 * Reads image files into RGBA pixels, scales them and writes them again as JPEG or PNG, to turn
 * images into smaller Base64 parts. The leading bytes choose the decoder, and each full decoder
 * checks the size in the header before it allocates pixels. compactImage joins the steps: size,
 * decode, resize, JPEG, and for a scaled image also a PNG that must beat the JPEG. The batch
 * functions run this through sideBySide on several threads, each index writing its own slot.
 * imageSize and decodeImage limit the file length to INT32_MAX, because stb_image takes it as an
 * int.
 */
#include "agent/tool_images.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <jpeglib.h>
#include <openssl/evp.h>
#include <png.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <fmt/format.h>

namespace corvel::agent {
namespace {

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

core::Status checkSize(std::int64_t width, std::int64_t height, std::int64_t max_pixels) {
  if (width <= 0 || height <= 0) return core::Failure("The image has no pixels");
  // Dividing avoids a product that could overflow, and the test is still exact. With a limit of
  // 100 and a height of 30, 100 / 30 is 3: a width of 3 passes (90 pixels) and 4 does not (120).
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
    // A successful begin holds reading state until the read is finished or freed, so this early
    // return has to free it.
    png_image_free(&img);
    return core::Unexpected(ok.error());
  }
  // Set before PNG_IMAGE_SIZE and the read, which both go by it. libpng converts palette, grey and
  // 16-bit files to these four 8-bit channels.
  img.format = PNG_FORMAT_RGBA;
  Pixels out{static_cast<int>(img.width), static_cast<int>(img.height), {}};
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // The null background suits a format that keeps its alpha, and a row stride of 0 means tightly
  // packed rows, top row first, the layout of Pixels.
  if (png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = img.message;
    png_image_free(&img);
    return core::Failure("The PNG image cannot be read: " + message);
  }
  return out;
}

// Looks at each fourth byte, the alpha, and stops at the first that is not 255. An image without
// pixels counts as opaque.
bool opaque(const Pixels& image) {
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) return false;
  }
  return true;
}

// ---- JPEG (libjpeg-turbo) ----

// The error manager: a failure jumps back to the caller's setjmp.
struct JpegErrors {
  // Has to stay the first member: libjpeg knows only this part, and jpegFail casts its address
  // back to the whole JpegErrors.
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  // libjpeg requires that error_exit does not return, so the jump is the way out of a failed call.
  // The message is formatted first, while the library's state is still there.
  std::longjmp(errors->jump, 1);
}

// Drops warnings and trace messages, which libjpeg would otherwise print to stderr. Damage it only
// warns about does not stop the decoding.
void jpegQuiet(j_common_ptr, int) {}

// Everything the decoder touches after setjmp lives on the heap, so a jump
// back leaves no local in an indeterminate state.
struct JpegDecode {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  Pixels out{};
  bool tooLarge = false;
};

// The smallest of libjpeg's scales (eighths) at which a `width` by
// `height` picture still covers `fit`; 8 (full size) when none is smaller.
int jpegEighths(std::int64_t width, std::int64_t height, ImageSize fit) {
  // Rounds up as libjpeg does for its scaled sizes. For 4000 by 3000 and a fit of 1000 by 750, one
  // eighth gives 500 by 375, too small; two eighths give 1000 by 750, so the result is 2.
  for (int m = 1; m < 8; ++m) {
    if ((width * m + 7) / 8 >= fit.width && (height * m + 7) / 8 >= fit.height) return m;
  }
  return 8;
}

// The whole image, or with `header_only` its size alone (no pixels, no
// size limit). With `fit`, the decoder's own scaling makes the pixels
// smaller while they still cover that size.
core::Result<Pixels> decodeJPEG(std::string_view bytes, std::int64_t max_pixels, bool header_only = false,
                                std::optional<ImageSize> fit = std::nullopt) {
  auto d = std::make_unique<JpegDecode>();
  jpeg_std_error(&d->errors.mgr);
  d->errors.mgr.error_exit = jpegFail;
  d->errors.mgr.emit_message = jpegQuiet;
  d->info.err = &d->errors.mgr;
  // Has to come before the first library call that can fail, as jpegFail needs a place to jump to.
  // It returns 0 when set and 1 after a failure, and then the error path runs.
  if (setjmp(d->errors.jump) != 0) {
    jpeg_destroy_decompress(&d->info);
    return core::Failure(std::string("The JPEG image cannot be read: ") + d->errors.message);
  }
  jpeg_create_decompress(&d->info);
  // The source reads straight from the caller's bytes without a copy, so they must stay in place
  // until the decoder is destroyed.
  jpeg_mem_src(&d->info, bytesOf(bytes), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d->info, TRUE);
  if (header_only) {
    d->out.width = static_cast<int>(d->info.image_width);
    d->out.height = static_cast<int>(d->info.image_height);
    jpeg_destroy_decompress(&d->info);
    return std::move(d->out);
  }
  // Judges the full size in the header and not the scaled one, so `fit` does not let a larger file
  // through.
  if (!checkSize(d->info.image_width, d->info.image_height, max_pixels)) {
    jpeg_destroy_decompress(&d->info);
    return core::Failure(fmt::format("The image is too large ({}×{} pixels; at most {} pixels are read)",
                                     d->info.image_width, d->info.image_height, max_pixels));
  }
  // An output format of libjpeg-turbo: it writes four bytes a pixel and sets the alpha, which JPEG
  // does not have, to 255.
  d->info.out_color_space = JCS_EXT_RGBA;
  if (fit) {
    // The scale counts only if set after the header is read and before decompression starts. The
    // output size is settled by that start, which is why the buffer is sized after it.
    d->info.scale_num = static_cast<unsigned>(jpegEighths(d->info.image_width, d->info.image_height, *fit));
    d->info.scale_denom = 8;
  }
  jpeg_start_decompress(&d->info);
  d->out.width = static_cast<int>(d->info.output_width);
  d->out.height = static_cast<int>(d->info.output_height);
  d->out.rgba.resize(static_cast<std::size_t>(d->out.width) * d->out.height * 4);
  // jpeg_read_scanlines moves output_scanline on, which both ends the loop and picks the next
  // row's place in the buffer.
  while (d->info.output_scanline < d->info.output_height) {
    JSAMPROW row = d->out.rgba.data() + static_cast<std::size_t>(d->info.output_scanline) * d->out.width * 4;
    jpeg_read_scanlines(&d->info, &row, 1);
  }
  jpeg_finish_decompress(&d->info);
  jpeg_destroy_decompress(&d->info);
  return std::move(d->out);
}

// Lives on the heap for the same reason as JpegDecode. `row` holds one line of RGB, and `buffer`
// is memory that libjpeg allocates and the caller releases.
struct JpegEncode {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> row;
};

// ---- PNG writing ----

// The bytes written so far, and the most there may be.
struct PngSink {
  std::string out;
  std::size_t limit = 0;
  bool over = false;
};

ssize_t pngSinkWrite(void* cookie, const char* data, std::size_t size) {
  auto* sink = static_cast<PngSink*>(cookie);
  // Bytes are appended only when they fit, so out.size() never passes the limit and the
  // subtraction cannot wrap around.
  if (size > sink->limit - sink->out.size()) {
    sink->over = true;
    return -1;  // libpng stops at the failed write
  }
  sink->out.append(data, size);
  return static_cast<ssize_t>(size);
}

// The PNG file of the pixels, or nullopt as soon as it is seen to be
// longer than `limit` bytes (the encoder stops there).
core::Result<std::optional<std::string>> encodePNGWithin(const Pixels& image, std::size_t limit) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width);
  img.height = static_cast<png_uint_32>(image.height);
  // An opaque image is written without its alpha channel.
  std::vector<std::uint8_t> rgb;
  // May point into `rgb` instead, which is declared outside the branch so that it lives until the
  // file is written.
  const void* pixels = image.rgba.data();
  if (opaque(image)) {
    img.format = PNG_FORMAT_RGB;
    rgb.resize(image.rgba.size() / 4 * 3);
    // Copies three of each four bytes, leaving the alpha out: two pixels shrink from 8 bytes to 6.
    for (std::size_t i = 0, j = 0; i < image.rgba.size(); i += 4, j += 3) std::memcpy(&rgb[j], &image.rgba[i], 3);
    pixels = rgb.data();
  } else {
    img.format = PNG_FORMAT_RGBA;
  }
  PngSink sink{{}, limit, false};
  cookie_io_functions_t io{nullptr, pngSinkWrite, nullptr, nullptr};
  // Declared after the sink, so it is closed before the sink goes away; fclose may still hand over
  // buffered bytes.
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fopencookie(&sink, "w", io), std::fclose);
  if (!file) return core::Failure("The PNG image cannot be written: out of memory");
  const bool written = png_image_write_to_stdio(&img, file.get(), 0, pixels, 0, nullptr) != 0;
  // The stream buffers its output, so the last bytes, and a limit they break, may reach the sink
  // only here. Without the flush, sink.out could be taken while still incomplete.
  const bool flushed = std::fflush(file.get()) == 0;
  // Tested before the other failures, because going over the limit also shows up as a failed
  // write, yet it is an expected outcome and not an error.
  if (sink.over) {
    png_image_free(&img);
    return std::optional<std::string>();
  }
  if (!written || !flushed) {
    std::string message = written ? "the output failed" : img.message;
    png_image_free(&img);
    return core::Failure("The PNG image cannot be written: " + message);
  }
  return std::optional<std::string>(std::move(sink.out));
}

// ---- GIF and BMP (stb_image) ----

core::Result<Pixels> decodeSTB(std::string_view bytes, std::int64_t max_pixels, std::string_view format) {
  int w = 0, h = 0, channels = 0;
  // The conversion to int relies on the length check in imageSize and decodeImage, which run
  // before this.
  const int len = static_cast<int>(bytes.size());
  if (stbi_info_from_memory(bytesOf(bytes), len, &w, &h, &channels) == 0) {
    return core::Failure(fmt::format("The {} image cannot be read", format));
  }
  if (auto ok = checkSize(w, h, max_pixels); !ok) return core::Unexpected(ok.error());
  // The final 4 asks for RGBA whatever the file holds; `channels` reports the file's own count and
  // is not used. The memory belongs to stb_image, so it is freed with that library's function.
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
  // Reads the header alone, so an image that is too large is refused before WebPDecodeRGBA
  // allocates its pixels.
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

// Gives at most what is left, and 0 at or past the end: with 10 bytes in the buffer and pos at 8,
// a request for 4 returns 2.
tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* src = static_cast<TiffSource*>(h);
  if (n <= 0 || src->pos >= src->bytes.size()) return 0;
  const auto take = std::min<toff_t>(static_cast<toff_t>(n), src->bytes.size() - src->pos);
  std::memcpy(buf, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }
// A negative offset arrives as a huge unsigned number. From base 100, an offset of -20 wraps round
// to 80 in the addition, as wanted; from base 10 it would fall before the start, so the call fails
// and pos stays. A position past the end is accepted, and tiffRead then returns nothing.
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
// Zero tells libtiff that the data cannot be mapped, so it goes through tiffRead and tiffSeek.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// A result other than zero marks the message as handled, which keeps libtiff from passing it on to
// its global handler.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

core::Result<Pixels> decodeTIFF(std::string_view bytes, std::int64_t max_pixels) {
  // Declared before the TIFF handle, which keeps a pointer to it and may use it until TIFFClose.
  TiffSource src{bytes};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiffQuiet, nullptr);
  // Bounds one allocation inside libtiff to four bytes for each permitted pixel plus 1 MiB, so
  // that sizes written in the file cannot ask for more.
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
  // TOPLEFT puts the top row first; plain TIFFReadRGBAImage would start at the bottom. The 0 lets
  // libtiff carry on past data it cannot read instead of stopping at the first error.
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
      // Half of alpha is added to round to nearest: colour 64 at alpha 128 gives (16320 + 64) /
      // 128 = 128. The minimum guards against a colour stored larger than its alpha.
      for (int c = 0; c < 3; ++c) out.rgba[i * 4 + c] = static_cast<std::uint8_t>(std::min(255u, (out.rgba[i * 4 + c] * 255 + a / 2) / a));
    }
  }
  return out;
}

bool startsWith(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

// ---- scaling (separable Catmull-Rom in fixed point) ----

constexpr int kWeightBits = 14;
// One half in the fixed-point scale. Sums start from it, so that the shift in clampByte, which
// rounds down, ends up rounding to nearest.
constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);

// The filter has negative weights, so a sum beside a sharp edge can fall below 0 or above 255 and
// has to be clamped. Expects kHalf to be in the sum already.
std::uint8_t clampByte(std::int32_t fixed) {
  return static_cast<std::uint8_t>(std::clamp(fixed >> kWeightBits, 0, 255));
}

// The kernel is 1 at 0 and 0 at distances 1 and 2, so at an unchanged size each pixel keeps its
// value. At 0.5 it gives 0.5625 and at 1.5 it gives -0.0625; the two of each around a midpoint add
// up to 1.
double catmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The source pixels each output pixel reads along one axis: `count` of
// them from `first[i]` on, with their weights (summing to one) at
// `weights[i * count]`. Weights that fall past an edge go to the edge
// pixel, as if it repeated; unused ones are zero.
struct Taps {
  int count = 0;
  std::vector<int> first;
  std::vector<std::int32_t> weights;
};

// Both sizes must be positive. From 100 to 50 the scale is 2, the radius 4 and the count 9; output
// pixel 0 has its centre at 0.5 and reads positions -3 to 4, of which -3 to 0 all fall on source
// pixel 0.
Taps tapsFor(int from, int to) {
  const double scale = static_cast<double>(from) / to;
  const double stretch = std::max(1.0, scale);  // a wider filter when shrinking
  const double radius = 2 * stretch;
  Taps t;
  // The most whole positions a span of two radii can hold, but no more than the source has.
  t.count = std::min(from, static_cast<int>(std::ceil(2 * radius)) + 1);
  t.first.resize(static_cast<std::size_t>(to));
  t.weights.assign(static_cast<std::size_t>(to) * t.count, 0);
  std::vector<double> w(static_cast<std::size_t>(t.count));
  for (int i = 0; i < to; ++i) {
    // Maps the middle of an output pixel to source coordinates, where pixel j has its middle at j.
    // The halves keep the picture from shifting sideways when its size changes.
    const double centre = (i + 0.5) * scale - 0.5;
    const int low = static_cast<int>(std::ceil(centre - radius));
    const int high = static_cast<int>(std::floor(centre + radius));
    // The window of `count` pixels that holds every clamped index.
    const int first = std::clamp(low, 0, from - t.count);
    std::ranges::fill(w, 0.0);
    double total = 0;
    for (int j = low; j <= high; ++j) {
      const double v = catmullRom((j - centre) / stretch);
      // Adds instead of assigning, because several positions past an edge share the edge pixel.
      // `first` is held back to from - count, so the index stays inside the window near the far
      // edge too.
      w[static_cast<std::size_t>(std::clamp(j, 0, from - 1) - first)] += v;
      total += v;
    }
    t.first[static_cast<std::size_t>(i)] = first;
    // Rounded so that the integer weights sum to exactly one.
    std::int32_t given = 0;
    double running = 0;
    std::int32_t* out = &t.weights[static_cast<std::size_t>(i) * t.count];
    for (int k = 0; k < t.count; ++k) {
      // Divided by the total because a stretched kernel, sampled at whole positions, need not add
      // up to one.
      running += w[static_cast<std::size_t>(k)] / total;
      // Rounds the running sum and stores the difference, so rounding errors do not pile up. Three
      // weights of one third give 5461, 5462 and 5461, exactly 16384; an area of one colour
      // therefore keeps it.
      const auto upTo = static_cast<std::int32_t>(std::lround(running * (1 << kWeightBits)));
      out[k] = upTo - given;
      given = upTo;
    }
  }
  return t;
}

// The 127 rounds to nearest: 200 at alpha 128 becomes (25600 + 127) / 255 = 100. Alpha itself is
// unchanged.
Pixels premultiply(const Pixels& image) {
  Pixels out = image;
  for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
    const unsigned a = out.rgba[i + 3];
    for (int c = 0; c < 3; ++c) out.rgba[i + c] = static_cast<std::uint8_t>((out.rgba[i + c] * a + 127) / 255);
  }
  return out;
}

// The inverse of premultiply up to rounding: the 100 from 200 at alpha 128 comes back as 199. A
// pixel with alpha 0 has no colour to recover and becomes black, and the minimum is needed because
// filtering can leave a colour above its alpha.
void unpremultiply(Pixels& image) {
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const unsigned a = image.rgba[i + 3];
    for (int c = 0; c < 3; ++c) {
      image.rgba[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (image.rgba[i + c] * 255 + a / 2) / a));
    }
  }
}

// ---- headers only ----

core::Result<ImageSize> pngSize(std::string_view bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0) {
    return core::Failure(fmt::format("The PNG image cannot be read: {}", img.message));
  }
  ImageSize size{img.width, img.height};
  // Only the header was wanted, so the read is given up here and its state released.
  png_image_free(&img);
  return size;
}

core::Result<ImageSize> jpegSize(std::string_view bytes) {
  // With header_only the pixel limit is not looked at, so the 0 refuses nothing.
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

// Opens the file as decodeTIFF does but stops after the two size tags, so no pixel memory is
// needed.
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

// Reads the size from the header and sets no pixel limit, so a caller can learn the size of an
// image that decodeImage would refuse. Damage behind the header goes unnoticed here.
core::Result<ImageSize> imageSize(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return core::Failure("The image file is too large");
  // Stands as the answer when none of the signatures below match.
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
  // The sv literals keep the zero byte as part of the signature; a plain C string would end before
  // it. The two forms are little-endian and big-endian TIFF.
  if (startsWith(bytes, "II*\0"sv) || startsWith(bytes, "MM\0*"sv)) return decodeTIFF(bytes, max_pixels);
  return core::Failure("The data is not an image in a known format (PNG, JPEG, GIF, BMP, WebP or TIFF)");
}

// Filters in two passes, down the columns and then along the row, which costs the sum of the two
// tap counts per pixel instead of their product. Working one output row at a time needs only a
// single row between the passes.
Pixels resizeImage(const Pixels& image, int width, int height) {
  Pixels out{width, height, {}};
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  // A source without pixels gives zeroed, fully transparent pixels of the asked size. tapsFor
  // divides by the sizes, so the test has to come first.
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return out;
  // Colours are filtered premultiplied, so that transparent pixels lend
  // none of theirs to their neighbours.
  const bool alpha = !opaque(image);
  const Pixels premultiplied = alpha ? premultiply(image) : Pixels{};
  // An opaque image is filtered in place of a copy, as multiplying by alpha 255 would change
  // nothing.
  const Pixels& source = alpha ? premultiplied : image;

  const Taps down = tapsFor(image.height, height);
  const Taps across = tapsFor(image.width, width);
  // Each output row: down the columns into one row of the source's width,
  // then across it.
  const std::size_t sourceRow = static_cast<std::size_t>(image.width) * 4;
  std::vector<std::int32_t> sums(sourceRow);
  std::vector<std::uint8_t> middle(sourceRow);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = source.rgba.data() + down.first[static_cast<std::size_t>(y)] * sourceRow;
    const std::int32_t* w = &down.weights[static_cast<std::size_t>(y) * down.count];
    std::ranges::fill(sums, kHalf);
    // Walks the source by whole rows and adds each one with its weight, so memory is read in
    // order. The sums stay far below the int32 limit, as 255 times a full weight of 16384 is about
    // 4.2 million.
    for (int k = 0; k < down.count; ++k, in += sourceRow) {
      const std::int32_t weight = w[k];
      for (std::size_t i = 0; i < sourceRow; ++i) sums[i] += weight * in[i];
    }
    // The row is brought back to 8 bits between the passes, so the second pass starts from bytes
    // just like the first.
    for (std::size_t i = 0; i < sourceRow; ++i) middle[i] = clampByte(sums[i]);

    std::uint8_t* row = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* px = middle.data() + static_cast<std::size_t>(across.first[static_cast<std::size_t>(x)]) * 4;
      const std::int32_t* v = &across.weights[static_cast<std::size_t>(x) * across.count];
      std::int32_t sum[4] = {kHalf, kHalf, kHalf, kHalf};
      for (int k = 0; k < across.count; ++k) {
        for (int c = 0; c < 4; ++c) sum[c] += v[k] * px[k * 4 + c];
      }
      for (int c = 0; c < 4; ++c) row[x * 4 + c] = clampByte(sum[c]);
    }
  }
  if (alpha) unpremultiply(out);
  return out;
}

// Expects rgba to hold four bytes for each pixel. A failure inside libjpeg comes back as an error
// through the same jump as in decodeJPEG.
core::Result<std::string> encodeJPEG(const Pixels& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return core::Failure("The image has no pixels");
  auto e = std::make_unique<JpegEncode>();
  jpeg_std_error(&e->errors.mgr);
  e->errors.mgr.error_exit = jpegFail;
  e->errors.mgr.emit_message = jpegQuiet;
  e->info.err = &e->errors.mgr;
  // Allocated before setjmp, so the row exists before the library starts and is released with `e`
  // on each way out.
  e->row.resize(static_cast<std::size_t>(image.width) * 3);
  if (setjmp(e->errors.jump) != 0) {
    jpeg_destroy_compress(&e->info);
    std::free(e->buffer);
    return core::Failure(std::string("The JPEG image cannot be written: ") + e->errors.message);
  }
  jpeg_create_compress(&e->info);
  // With a null buffer and a size of zero the library allocates the output itself and enlarges it
  // as needed.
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
      // Scales the colour by alpha: 200 at alpha 128 is written as 100, and at alpha 255 it stays
      // 200.
      for (int c = 0; c < 3; ++c) e->row[x * 3 + c] = static_cast<std::uint8_t>((src[x * 4 + c] * a + 127) / 255);
    }
    JSAMPROW row = e->row.data();
    jpeg_write_scanlines(&e->info, &row, 1);
  }
  jpeg_finish_compress(&e->info);
  // Pointer and length are final only once jpeg_finish_compress has run. The bytes are copied out
  // because the buffer comes from malloc and is released with free below.
  std::string out(reinterpret_cast<const char*>(e->buffer), e->size);
  jpeg_destroy_compress(&e->info);
  std::free(e->buffer);
  return out;
}

core::Result<std::string> encodePNG(const Pixels& image) {
  // Under this limit the encoder cannot stop early, so a successful result always holds a value
  // and the double dereference below is valid.
  auto png = encodePNGWithin(image, SIZE_MAX);
  if (!png) return core::Unexpected(std::move(png.error()));
  return std::move(**png);
}

std::string base64Encode(std::string_view bytes) {
  // Four characters for each group of three bytes, begun or full: 5 bytes give 4 * (7 / 3) = 8
  // characters, and no bytes give none.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // Also writes a zero byte after the text, which lands on the string's own terminator. The length
  // is passed as an int, so the input has to fit in one.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

core::Result<std::string> base64Decode(std::string_view text) {
  // Maps a byte to its six-bit value, or to -1 outside the alphabet; computed at compile time.
  // Line breaks, spaces and '=' are all -1, so they are refused except for the padding handled
  // apart.
  static constexpr auto kValue = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return v;
  }();
  auto invalid = [] { return core::Failure("The data is not valid Base64"); };
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT32_MAX)) return invalid();
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Three bytes for each four characters, less the padding: "TWFuTQ==" has 8 characters and 2 of
  // padding, so 4 bytes. Empty text gives an empty result.
  std::string out(text.size() / 4 * 3 - padding, '\0');
  const auto* in = bytesOf(text);
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t whole = text.size() - (padding > 0 ? 4 : 0);  // quads without padding
  int bad = 0;
  for (std::size_t i = 0; i < whole; i += 4, to += 3) {
    const int a = kValue[in[i]], b = kValue[in[i + 1]], c = kValue[in[i + 2]], d = kValue[in[i + 3]];
    // A -1 sets the sign bit, and OR never clears it, so one test after the loops finds a bad
    // character anywhere. The bytes made from it meanwhile are thrown away with the result.
    bad |= a | b | c | d;
    const auto bits = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                      static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    to[0] = static_cast<unsigned char>(bits >> 16);
    to[1] = static_cast<unsigned char>(bits >> 8);
    to[2] = static_cast<unsigned char>(bits);
  }
  // The last four characters give two bytes with one '=' and one byte with two: "TWE=" gives "Ma"
  // and "TQ==" gives "M". Writing a third byte here would run past the end of `out`.
  if (padding > 0) {
    const std::size_t i = whole;
    const int a = kValue[in[i]], b = kValue[in[i + 1]], c = padding == 2 ? 0 : kValue[in[i + 2]];
    bad |= a | b | c;
    const auto bits = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                      static_cast<std::uint32_t>(c) << 6;
    to[0] = static_cast<unsigned char>(bits >> 16);
    if (padding == 1) to[1] = static_cast<unsigned char>(bits >> 8);
  }
  if (bad < 0) return invalid();
  return out;
}

namespace {

// The smaller form of an image file whose Base64 text is `length` long,
// or nullopt when it stays as it is (data without an image's header
// included); an error when its header reads but its data does not decode.
core::Result<std::optional<core::ImagePart>> compactImage(std::string_view bytes, std::size_t length) {
  using namespace std::string_view_literals;
  auto size = imageSize(bytes);
  if (!size) return std::optional<core::ImagePart>();
  const std::int64_t longer = std::max(size->width, size->height);
  const bool scaled = longer > kToolImageSide;
  ImageSize fit = *size;
  if (scaled) {
    // The longer side becomes kToolImageSide and the other follows in proportion. If the limit
    // were 1000, 4000 by 3000 would become 1000 by 750; 5000 by 2 would round to a height of 0,
    // which the maximum raises to 1.
    fit.width = std::max<std::int64_t>(1, size->width * std::int64_t{kToolImageSide} / longer);
    fit.height = std::max<std::int64_t>(1, size->height * std::int64_t{kToolImageSide} / longer);
  }
  // A JPEG is decoded straight to a size near the one it is scaled to.
  auto decoded = scaled && startsWith(bytes, "\xff\xd8\xff"sv) ? decodeJPEG(bytes, kMaxImagePixels, false, fit)
                                                                : decodeImage(bytes);
  if (!decoded) return core::Unexpected(decoded.error());
  Pixels pixels = std::move(*decoded);
  // An image that was not scaled already has this size. A JPEG reduced by its decoder is at least
  // this large and usually still needs the final step.
  if (pixels.width != fit.width || pixels.height != fit.height) {
    pixels = resizeImage(pixels, static_cast<int>(fit.width), static_cast<int>(fit.height));
  }

  std::optional<core::ImagePart> candidate;
  // A JPEG that cannot be written leaves the candidate empty, so the PNG below may still supply
  // one.
  if (auto jpeg = encodeJPEG(pixels, 80)) candidate = core::ImagePart{"image/jpeg", base64Encode(*jpeg)};
  if (scaled) {
    // The PNG wins only when its Base64 text is shorter than the JPEG's, so
    // its encoding stops once it is too long to.
    std::size_t limit = SIZE_MAX;
    // The largest PNG whose text is still shorter. For a JPEG text of 400 characters the limit is
    // (100 - 1) * 3 = 297 bytes: 297 bytes encode to 396 characters, while 298 already need 400.
    if (candidate) limit = candidate->data.size() < 4 ? 0 : (candidate->data.size() / 4 - 1) * 3;
    // A PNG that fails or grows past the limit changes nothing, and the JPEG, if there is one,
    // remains.
    if (auto png = encodePNGWithin(pixels, limit); png && *png) {
      candidate = core::ImagePart{"image/png", base64Encode(**png)};
    }
  }
  // A scaled image is returned whatever its length, since the original exceeds the side limit. At
  // an unchanged size the new form has to be strictly shorter than the old text.
  if (candidate && (scaled || candidate->data.size() < length)) return candidate;
  return std::optional<core::ImagePart>();
}

}  // namespace

// Falls back to the image as given whenever something fails or nothing is gained, so the caller
// gets no error. compactImageFile reports the failure instead.
core::ImagePart compactToolImage(const core::ImagePart& image) {
  auto bytes = base64Decode(image.data);
  if (!bytes) return image;
  auto smaller = compactImage(*bytes, image.data.size());
  return smaller && *smaller ? std::move(**smaller) : image;
}

core::Result<core::ImagePart> compactImageFile(std::string_view bytes, const std::string& mime) {
  // The length the Base64 text would have, worked out without encoding: 10 bytes give 12 / 3 * 4 =
  // 16. The file is encoded only if it turns out to be kept.
  auto smaller = compactImage(bytes, (bytes.size() + 2) / 3 * 4);
  if (!smaller) return core::Unexpected(smaller.error());
  // Data without a known image header is also kept, under the type the caller named.
  return *smaller ? std::move(**smaller) : core::ImagePart{mime, base64Encode(bytes)};
}

namespace {

constexpr std::size_t kShrinkThreads = 4;

// Calls `work` with 0 … n-1, on this thread and up to three more, each
// index once; returns when all are done. An index whose work throws keeps
// `fallback`'s answer.
void sideBySide(std::size_t n, const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t)>& fallback) {
  // Hands out the indexes: each fetch_add returns a different number, so no two threads take the
  // same one and an idle thread picks up the next.
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      // Caught for each index, so that one failure does not stop the others. An exception that
      // left a helper thread would end the whole process.
      try {
        work(i);
      } catch (const std::exception&) {
        fallback(i);
      }
    }
  };
  // Declared after `next` and `loop`, which the helpers use: a jthread joins when destroyed, so on
  // return the helpers finish before those two go away.
  std::vector<std::jthread> helpers;
  // Counts from 1 because this thread is the first worker: two items start one helper, and a
  // single item or none starts no thread at all.
  for (std::size_t t = 1; t < std::min(n, kShrinkThreads); ++t) {
    try {
      helpers.emplace_back(loop);
    } catch (const std::system_error&) {
      break;  // this thread does the rest
    }
  }
  loop();
}

}  // namespace

std::vector<core::Result<core::ImagePart>> compactImageFiles(const std::vector<ImageFile>& files) {
  // The text is only a starting value; each slot is then overwritten by the work or by its
  // fallback. The vector has its full size before the threads start and is not resized, so they
  // write to separate elements without a lock.
  std::vector<core::Result<core::ImagePart>> out(files.size(), core::Failure("the image was not read"));
  sideBySide(
      files.size(), [&](std::size_t i) { out[i] = compactImageFile(files[i].bytes, files[i].mime); },
      [&](std::size_t i) { out[i] = core::Failure("there was no memory to read the image"); });
  return out;
}

std::vector<core::Result<core::ImagePart>> compactImageParts(const std::vector<core::ImagePart>& images) {
  std::vector<core::Result<core::ImagePart>> out(images.size(), core::Failure("the image was not read"));
  sideBySide(
      images.size(),
      [&](std::size_t i) {
        auto bytes = base64Decode(images[i].data);
        // Text that is not Base64 puts its error in this slot alone, and the other images go on.
        // Results keep the order of the input.
        out[i] = bytes ? compactImageFile(*bytes, images[i].mime) : core::Unexpected(bytes.error());
      },
      [&](std::size_t i) { out[i] = core::Failure("there was no memory to read the image"); });
  return out;
}

std::vector<core::ImagePart> compactToolImages(std::vector<core::ImagePart> images) {
  sideBySide(
      images.size(), [&](std::size_t i) { images[i] = compactToolImage(images[i]); }, [](std::size_t) {});
  return images;
}

}  // namespace corvel::agent
