/*
 * Turns a tab's frames into JPEGs no wider than kPhoneWidth and keeps the newest frame and state
 * for a viewer. phoneFrameOf picks the route: a JPEG that is narrow enough is returned byte for
 * byte, while other input is decoded to pixels and goes to phoneJPEG, which scales it if too wide
 * and encodes it. The libjpeg wrappers share one error scheme, in which a failure jumps back to
 * the latest setjmp and ends as a null result. phoneWatcher stands apart from the pixel work: it
 * stores shared bytes under a mutex and signals whoever drains them.
 */
#include "browser/phone.h"

// jpeglib.h needs the standard I/O types first.
#include <cstdio>
#include <csetjmp>
#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <vector>

#include <jpeglib.h>

#include "core/json.h"
#include "core/record_json.h"

namespace corvel::browser {

namespace {

constexpr int kPhoneWidth = kPhoneFrameWidth;
constexpr int kPhoneQuality = kPhoneFrameQuality;

struct jpegErrors {
  // Has to stay the first member: libjpeg hands jpegFail a pointer to this, which is cast back to
  // the whole struct.
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  auto* e = reinterpret_cast<jpegErrors*>(info->err);
  std::longjmp(e->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// libjpeg's error manager, with failures jumping to `errors.jump` and
// warnings kept quiet.
jpeg_error_mgr* jpegErrorManager(jpegErrors& errors) {
  jpeg_error_mgr* mgr = jpeg_std_error(&errors.mgr);
  mgr->error_exit = jpegFail;
  mgr->emit_message = jpegQuiet;
  return mgr;
}

// libjpeg reports errors by jumping out; nothing with a destructor lives
// between the jump's target and the jump.
struct jpegEncoder {
  jpeg_compress_struct info{};
  jpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

std::optional<std::string> encodeRGBX(const std::uint8_t* pixels, int width, int height) {
  // On the heap because locals changed between setjmp and longjmp are indeterminate after the
  // jump; the pointer itself does not change in between.
  auto e = std::make_unique<jpegEncoder>();
  e->info.err = jpegErrorManager(e->errors);
  if (setjmp(e->errors.jump) != 0) {
    jpeg_destroy_compress(&e->info);
    std::free(e->buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&e->info);
  jpeg_mem_dest(&e->info, &e->buffer, &e->size);
  e->info.image_width = static_cast<JDIMENSION>(width);
  e->info.image_height = static_cast<JDIMENSION>(height);
  // Screencast frames are opaque: the fourth byte of each pixel is skipped.
  e->info.input_components = 4;
  e->info.in_color_space = JCS_EXT_RGBX;
  // Chooses its defaults from in_color_space, so that is set first; it also resets the quality, so
  // jpeg_set_quality has to follow.
  jpeg_set_defaults(&e->info);
  jpeg_set_quality(&e->info, kPhoneQuality, TRUE);
  jpeg_start_compress(&e->info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  while (e->info.next_scanline < e->info.image_height) {
    // libjpeg's row type is not const, although compression only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(pixels + e->info.next_scanline * stride);
    jpeg_write_scanlines(&e->info, &row, 1);
  }
  jpeg_finish_compress(&e->info);
  // The buffer and size are final only once jpeg_finish_compress has flushed, and the copy is made
  // before the buffer is freed.
  std::string out(reinterpret_cast<const char*>(e->buffer), e->size);
  jpeg_destroy_compress(&e->info);
  std::free(e->buffer);
  return out;
}

struct jpegDecoder {
  jpeg_decompress_struct info{};
  jpegErrors errors{};
  // Kept here rather than as a local of DecodeJPEG, so that a jump out of libjpeg passes over no
  // destructor.
  Image image;  // the decoded rows
};

// Reads the header of `bytes` into a fresh decoder; null when it is not a
// JPEG libjpeg can read. The decoder is destroyed by the caller.
std::unique_ptr<jpegDecoder> jpegHeader(std::string_view bytes) {
  auto d = std::make_unique<jpegDecoder>();
  d->info.err = jpegErrorManager(d->errors);
  if (setjmp(d->errors.jump) != 0) {
    jpeg_destroy_decompress(&d->info);
    return nullptr;
  }
  jpeg_create_decompress(&d->info);
  // libjpeg keeps a pointer, not a copy, so `bytes` must outlive the last read from the decoder.
  // Empty input raises an error here and ends at the jump target above.
  jpeg_mem_src(&d->info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&d->info);
    return nullptr;
  }
  return d;
}

// Fixed-point weights of a triangle filter from `in` samples to `out`
// (out <= in): output i takes count[i] weights from source index first[i]
// on, each weight in units of 1/2^14, summing to 2^14. Source indices past
// an edge are clamped to it.
struct Taps {
  static constexpr int kOne = 1 << 14;
  std::vector<int> first, count, weights;
  int stride = 0;

  // Both sizes must be at least 1. For 1920 to 1080 the scale is 1.778 and output 0 is centred on
  // source 0.389, so k runs from -1 to 2 with weights 0.219, 0.781, 0.656 and 0.094. Index -1 is
  // clamped onto 0, which leaves three taps of 1.0, 0.656 and 0.094, stored after division by
  // their sum 1.75 as 9362, 6144 and 878. With equal sizes each output has the single weight 2^14
  // and copies its source.
  Taps(int in, int out) : first(out), count(out) {
    const double scale = static_cast<double>(in) / out;
    stride = static_cast<int>(std::ceil(2 * scale)) + 2;
    weights.assign(static_cast<std::size_t>(out) * stride, 0);
    std::vector<double> w(static_cast<std::size_t>(stride));
    for (int o = 0; o < out; ++o) {
      const double center = (o + 0.5) * scale - 0.5;
      const int lo = static_cast<int>(std::floor(center - scale)) + 1;
      const int hi = static_cast<int>(std::ceil(center + scale)) - 1;
      // Taps within the image; clamped ones add to the edge's weight.
      const int from = std::clamp(lo, 0, in - 1), to = std::clamp(hi, 0, in - 1);
      std::fill(w.begin(), w.end(), 0.0);
      double sum = 0;
      for (int k = lo; k <= hi; ++k) {
        const double v = std::max(0.0, 1.0 - std::abs(k - center) / scale);
        // Indexed from the first clamped tap, so several values of k past an edge add up in the
        // same slot.
        w[static_cast<std::size_t>(std::clamp(k, 0, in - 1) - from)] += v;
        sum += v;
      }
      first[o] = from;
      count[o] = to - from + 1;
      int* dst = &weights[static_cast<std::size_t>(o) * stride];
      int given = 0, biggest = 0;
      for (int k = 0; k < count[o]; ++k) {
        dst[k] = static_cast<int>(std::lround(w[static_cast<std::size_t>(k)] / sum * kOne));
        given += dst[k];
        if (dst[k] > dst[biggest]) biggest = k;
      }
      // Scaling 300 to 100 gives inner weights of 1820, 3641, 5461, 3641 and 1820, which add up to
      // 16383; the middle one takes the missing 1. The largest weight is chosen because the change
      // distorts it least.
      dst[biggest] += kOne - given;  // rounding: the weights sum to one exactly
    }
  }
};

}  // namespace

Image scaleDownRGBX(const Image& image, int width, int height) {
  PhoneScratch scratch;
  scaleDownRGBX(image, width, height, scratch);
  return std::move(scratch.scaled);
}

void scaleDownRGBX(const Image& image, int width, int height, PhoneScratch& scratch) {
  const int inW = image.width, inH = image.height;
  const Taps across(inW, width), down(inH, height);
  // Down first, over whole rows of bytes (the inner loop runs over
  // contiguous memory), into 8.8 fixed point; then across the fewer rows.
  const std::size_t inStride = static_cast<std::size_t>(inW) * 4;
  std::vector<std::uint16_t>& mid = scratch.mid;
  std::vector<std::uint32_t>& acc = scratch.acc;
  // Resizing may leave values from an earlier frame in place. That does no harm, as each row of
  // `mid` is overwritten in full and `acc` is cleared for each output row.
  mid.resize(inStride * static_cast<std::size_t>(height));
  acc.resize(inStride);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0u);
    const int* w = &down.weights[static_cast<std::size_t>(y) * down.stride];
    for (int k = 0; k < down.count[y]; ++k) {
      const std::uint8_t* src = image.rgba.data() + static_cast<std::size_t>(down.first[y] + k) * inStride;
      const auto wk = static_cast<std::uint32_t>(w[k]);
      for (std::size_t i = 0; i < inStride; ++i) acc[i] += wk * src[i];
    }
    std::uint16_t* dst = mid.data() + static_cast<std::size_t>(y) * inStride;
    // Drops 6 of the 14 weight bits and keeps 8 as the fraction, rounding to nearest. A full 255
    // becomes 255 * 256 = 65280, which still fits 16 bits.
    for (std::size_t i = 0; i < inStride; ++i) dst[i] = static_cast<std::uint16_t>((acc[i] + (1u << 5)) >> 6);
  }
  Image& out = scratch.scaled;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint16_t* row = mid.data() + static_cast<std::size_t>(y) * inStride;
    std::uint8_t* dst = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const int* w = &across.weights[static_cast<std::size_t>(x) * across.stride];
      const std::uint16_t* px = row + static_cast<std::size_t>(across.first[x]) * 4;
      std::uint32_t r = 0, g = 0, b = 0;
      for (int k = 0; k < across.count[x]; ++k, px += 4) {
        const auto wk = static_cast<std::uint32_t>(w[k]);
        r += wk * px[0];
        g += wk * px[1];
        b += wk * px[2];
      }
      // 8.8 times 2^14 back to 8 bits, rounded; weights are positive and
      // sum to one, so no value passes 255.
      dst[0] = static_cast<std::uint8_t>((r + (1u << 21)) >> 22);
      dst[1] = static_cast<std::uint8_t>((g + (1u << 21)) >> 22);
      dst[2] = static_cast<std::uint8_t>((b + (1u << 21)) >> 22);
      dst[3] = 255;
      dst += 4;
    }
  }
}

std::optional<std::string> phoneJPEG(const Image& image, PhoneScratch* scratch) {
  // The encoder and the scaler index rows from width and height without checking, so a pixel
  // buffer too short for them has to be turned away here.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  if (image.width <= kPhoneWidth) return encodeRGBX(image.rgba.data(), image.width, image.height);
  const int width = kPhoneWidth;
  // Multiplied before dividing, in 64 bits so that the product cannot overflow an int: 1920x1080
  // gives 1080 * 1080 / 1920 = 607. A very flat frame such as 2160x1 comes to 0 rows and is
  // refused below.
  const int height = static_cast<int>(static_cast<long long>(image.height) * kPhoneWidth / image.width);
  if (height <= 0) return std::nullopt;
  PhoneScratch own;
  // The scaled pixels stay in the caller's scratch after the return, and the next frame overwrites
  // them.
  PhoneScratch& use = scratch ? *scratch : own;
  scaleDownRGBX(image, width, height, use);
  return encodeRGBX(use.scaled.rgba.data(), width, height);
}

std::optional<std::pair<int, int>> JPEGSize(std::string_view bytes) {
  auto d = jpegHeader(bytes);
  if (!d) return std::nullopt;
  std::pair<int, int> size{static_cast<int>(d->info.image_width), static_cast<int>(d->info.image_height)};
  // The unique_ptr frees only the struct; what libjpeg allocated for it has to be released by this
  // call.
  jpeg_destroy_decompress(&d->info);
  return size;
}

std::optional<Image> DecodeJPEG(std::string_view bytes, int minWidth) {
  auto d = jpegHeader(bytes);
  if (!d) return std::nullopt;
  // The jump target set in jpegHeader died when that function returned, so a new one is needed
  // before any libjpeg call here that can fail.
  if (setjmp(d->errors.jump) != 0) {
    jpeg_destroy_decompress(&d->info);
    return std::nullopt;
  }
  // The smallest scale of eighths that keeps at least minWidth columns: the
  // decoder drops the finer frequencies instead of making pixels to discard.
  const long long width = d->info.image_width;
  // Widths round up, as libjpeg's own scaling does. For 800 columns and a minWidth of 401, 5/8
  // gives 500 and 4/8 only 400, so it stops at 5. A minWidth above the full width leaves 8, since
  // the image is never enlarged.
  int eighths = 8;
  while (minWidth > 0 && eighths > 1 && (width * (eighths - 1) + 7) / 8 >= minWidth) --eighths;
  d->info.scale_num = static_cast<unsigned int>(eighths);
  d->info.scale_denom = 8;
  d->info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d->info);
  Image& out = d->image;
  // The output size is settled by jpeg_start_decompress, from the scale set before it.
  out.width = static_cast<int>(d->info.output_width);
  out.height = static_cast<int>(d->info.output_height);
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const std::size_t stride = static_cast<std::size_t>(out.width) * 4;
  while (d->info.output_scanline < d->info.output_height) {
    JSAMPROW row = out.rgba.data() + d->info.output_scanline * stride;
    jpeg_read_scanlines(&d->info, &row, 1);
  }
  jpeg_finish_decompress(&d->info);
  jpeg_destroy_decompress(&d->info);
  // `out` is a reference into the decoder, so without the move the pixels would be copied.
  return std::move(out);
}

std::optional<std::string> phoneFrameOf(std::string_view frame, const Image* decoded) {
  // Pixels at hand take precedence, and `frame` is then not looked at.
  if (decoded) return phoneJPEG(*decoded);
  if (frame.starts_with("\xFF\xD8")) {
    // The phones' own screencast: the browser scaled and encoded it already.
    if (auto size = JPEGSize(frame); size && size->first <= kPhoneWidth) return std::string(frame);
    // A 1920x1080 JPEG is decoded at 5/8, as 1200x675, because 4/8 would give only 960 columns;
    // phoneJPEG then filters it down to 1080x607.
    auto image = DecodeJPEG(frame, kPhoneWidth);
    if (!image) return std::nullopt;
    return phoneJPEG(*image);
  }
  auto image = DecodePNG(frame);
  if (!image) return std::nullopt;
  return phoneJPEG(*image);
}

void to_json(core::OrderedJson& j, const phoneCursor& c) { j = core::OrderedJson{{"x", c.x}, {"y", c.y}}; }

std::string phoneStateText(const PhoneState& s) {
  // The order here is the order of the keys in the text. WhenSet drops a false `native`, whereas
  // the other false flags are still written.
  static constexpr auto kMembers = std::tuple{
      core::Member{"adaptive", &PhoneState::Adaptive},
      core::Member{"mobile", &PhoneState::Mobile},
      core::Member{"native", &PhoneState::Native, core::Written::WhenSet},
      core::Member{"pixelRatio", &PhoneState::PixelRatio},
      core::Member{"url", &PhoneState::URL},
      core::Member{"title", &PhoneState::Title},
      core::Member{"loading", &PhoneState::Loading},
      core::Member{"width", &PhoneState::Width},
      core::Member{"height", &PhoneState::Height},
      core::Member{"cursor", &PhoneState::Cursor},
  };
  core::OrderedJson j;
  core::WriteMembers<core::PlainCodec>(j, s, kMembers);
  return core::Marshal(j);
}

// ---------------------------------------------------------------------------
// One viewer's mailbox.

void phoneWatcher::put(SharedBytes frame, SharedBytes state) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (frame) frame_ = std::move(frame);
    if (state) state_ = std::move(state);
    wake_ = true;
    // Copied under the lock but called after it is released, so the callback may call take()
    // without deadlock, and the copy keeps the function alive if onPut replaces it meanwhile.
    wake = wakeFn_;
  }
  cv_.notify_one();
  if (wake) (*wake)();
}

void phoneWatcher::onPut(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // A put that has already copied the old function can still call it after this returns.
  wakeFn_ = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
}

std::pair<SharedBytes, SharedBytes> phoneWatcher::take() {
  std::lock_guard lock(mu_);
  // Cleared under the same lock that empties the slots, so a put arriving later sets it again and
  // its wake is not lost.
  wake_ = false;
  return {std::exchange(frame_, nullptr), std::exchange(state_, nullptr)};
}

bool phoneWatcher::wait(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // Gives the predicate's final value, so a pending put counts even if the stop or the deadline
  // came too. The flag is not cleared here: until take() runs, further waits return true at once.
  return cv_.wait_until(lock, stop, until, [this] { return wake_; });
}

}  // namespace corvel::browser
