#include "browser/phone.h"

// jpeglib.h needs the standard I/O types first.
#include <cstdio>
#include <csetjmp>
#include <cstdlib>

#include <jpeglib.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "core/json.h"
#include "net/http_server.h"

namespace corvel::browser {

namespace {

constexpr int kPhoneWidth = 1080;
constexpr int kPhoneQuality = 72;
constexpr auto kNavigateLimit = std::chrono::seconds(45);

struct jpegErrors {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  auto* e = reinterpret_cast<jpegErrors*>(info->err);
  std::longjmp(e->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// libjpeg reports errors by jumping out; nothing with a destructor lives
// between the jump's target and the jump.
struct jpegEncoder {
  jpeg_compress_struct info{};
  jpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

std::optional<std::string> encodeRGBX(const std::uint8_t* pixels, int width, int height) {
  auto e = std::make_unique<jpegEncoder>();
  e->info.err = jpeg_std_error(&e->errors.mgr);
  e->errors.mgr.error_exit = jpegFail;
  e->errors.mgr.emit_message = jpegQuiet;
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
  jpeg_set_defaults(&e->info);
  jpeg_set_quality(&e->info, kPhoneQuality, TRUE);
  jpeg_start_compress(&e->info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  while (e->info.next_scanline < e->info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + e->info.next_scanline * stride);
    jpeg_write_scanlines(&e->info, &row, 1);
  }
  jpeg_finish_compress(&e->info);
  std::string out(reinterpret_cast<const char*>(e->buffer), e->size);
  jpeg_destroy_compress(&e->info);
  std::free(e->buffer);
  return out;
}

}  // namespace

std::optional<std::string> phoneJPEG(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  if (image.width <= kPhoneWidth) return encodeRGBX(image.rgba.data(), image.width, image.height);
  const int width = kPhoneWidth;
  const int height = static_cast<int>(static_cast<long long>(image.height) * kPhoneWidth / image.width);
  if (height <= 0) return std::nullopt;
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 4);
  if (!stbir_resize_uint8_generic(image.rgba.data(), image.width, image.height, image.width * 4, scaled.data(), width,
                                  height, width * 4, 4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return std::nullopt;
  }
  return encodeRGBX(scaled.data(), width, height);
}

std::string phoneStateText(const PhoneState& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["adaptive"] = s.Adaptive;
  j["mobile"] = s.Mobile;
  if (s.Native) j["native"] = true;
  j["pixelRatio"] = s.PixelRatio;
  j["url"] = s.URL;
  j["title"] = s.Title;
  j["loading"] = s.Loading;
  j["width"] = s.Width;
  j["height"] = s.Height;
  if (s.Cursor) j["cursor"] = core::OrderedJson{{"x", s.Cursor->x}, {"y", s.Cursor->y}};
  return core::Marshal(j);
}

// ---------------------------------------------------------------------------
// One viewer's mailbox.

void phoneWatcher::put(SharedBytes frame, SharedBytes state) {
  {
    std::lock_guard lock(mu_);
    if (frame) frame_ = std::move(frame);
    if (state) state_ = std::move(state);
    wake_ = true;
  }
  cv_.notify_one();
}

std::pair<SharedBytes, SharedBytes> phoneWatcher::take() {
  std::lock_guard lock(mu_);
  wake_ = false;
  return {std::exchange(frame_, nullptr), std::exchange(state_, nullptr)};
}

bool phoneWatcher::wait(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, stop, until, [this] { return wake_; });
}

// ---------------------------------------------------------------------------
// The page's side.

std::pair<std::shared_ptr<phoneWatcher>, std::function<void()>> DevToolsPage::watch(bool lossless) {
  auto viewer = std::make_shared<phoneWatcher>(lossless);
  bool first;
  SharedBytes frame;
  SharedBytes stale;  // a frame no JPEG was made of yet
  std::uint64_t staleOf = 0;
  {
    std::lock_guard lock(mu_);
    first = phones_.empty();
    phones_.push_back(viewer);
    if (lossless) {
      frame = nativeFrame_;
    } else {
      frame = phoneFrame_;
      if (nativeFrame_ && phoneFrameOf_ != frameCount_) {
        stale = nativeFrame_;
        staleOf = frameCount_;
      }
    }
  }
  // The newest frame may have come while only lossless viewers (or none)
  // watched: a static page sends no other, so its JPEG is made now.
  if (stale) {
    if (auto image = DecodePNG(*stale)) {
      if (auto made = phoneJPEG(*image)) {
        auto jpeg = std::make_shared<const std::string>(std::move(*made));
        std::lock_guard lock(mu_);
        if (phoneFrameOf_ < staleOf) {
          phoneFrame_ = jpeg;
          phoneFrameOf_ = staleOf;
        }
        frame = phoneFrame_;
      }
    }
  }
  viewer->put(frame, std::make_shared<const std::string>(phoneStateJSON()));
  if (first) restream();
  std::weak_ptr<DevToolsPage> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  auto stop = [weak, viewer, once] {
    std::call_once(*once, [&] {
      auto page = weak.lock();
      if (!page) return;
      bool last;
      {
        std::lock_guard lock(page->mu_);
        std::erase(page->phones_, viewer);
        last = page->phones_.empty();
      }
      if (last) page->restream();
    });
  };
  return {viewer, stop};
}

void DevToolsPage::toPhones(std::shared_ptr<const std::string> jpeg, std::shared_ptr<const std::string> raw) {
  std::vector<std::shared_ptr<phoneWatcher>> viewers;
  {
    std::lock_guard lock(mu_);
    viewers = phones_;
    if (raw) {
      nativeFrame_ = raw;
      ++frameCount_;
    }
    if (jpeg) {
      phoneFrame_ = jpeg;
      phoneFrameOf_ = frameCount_;
    }
  }
  if (viewers.empty()) return;
  auto state = std::make_shared<const std::string>(phoneStateJSON());
  for (const auto& v : viewers) v->put(v->lossless && raw ? raw : jpeg, state);
}

std::string DevToolsPage::phoneStateJSON() const {
  PhoneState s;
  {
    std::lock_guard lock(mu_);
    s.Adaptive = info_.Adaptive;
    s.Mobile = info_.Mobile;
    s.Native = info_.Native;
    s.PixelRatio = info_.PixelRatio;
    s.URL = info_.URL;
    s.Title = info_.Title;
    s.Loading = loading_;
    s.Width = info_.Width;
    s.Height = info_.Height;
    if (cursorShown_) s.Cursor = phoneCursor{cursorX_, cursorY_};
  }
  return phoneStateText(s);
}

bool DevToolsPage::phonesWatching() const {
  std::lock_guard lock(mu_);
  return !phones_.empty();
}

bool DevToolsPage::needsPhoneJPEG() const {
  std::lock_guard lock(mu_);
  for (const auto& v : phones_) {
    if (!v->lossless) return true;
  }
  return false;
}

void DevToolsPage::restream() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = ctx_.has_value();
  }
  if (started && ready_.Fired()) chore(Chore::Stream);
}

core::Status DevToolsPage::NavigateSoon(std::string_view action, std::string_view address) {
  if (action == "navigate") {
    if (auto normal = URL(address); !normal) return core::Unexpected(normal.error());
  }
  // Jobs run on the tab's own thread, which the tab joins before it goes:
  // the job holds no reference, so the tab is never destroyed on it.
  Async([this, action = std::string(action), address = std::string(address)](const core::Context& life) {
    return Navigate(life.WithTimeout(kNavigateLimit), action, address);
  });
  return {};
}

// ---------------------------------------------------------------------------
// The stream.

namespace {

bool writeRecord(net::ResponseWriter& w, char kind, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char head[5] = {kind, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
  return w.Write(std::string_view(head, sizeof head)) && w.Write(payload);
}

}  // namespace

void ServeBrowserStream(net::ResponseWriter& w, const net::Request& r, DevToolsPage& page, std::stop_token end,
                        std::chrono::milliseconds stateEvery) {
  auto [viewer, stop] = page.watch(r.QueryValue("format") == "png");
  struct stopper {
    std::function<void()>& fn;
    ~stopper() { fn(); }
  } leave{stop};

  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (!w.Flush()) return;

  std::stop_source done;
  std::stop_callback pageEnded(page.Life().StopToken(), [&done] { done.request_stop(); });
  std::stop_callback viewerGone(r.stop, [&done] { done.request_stop(); });
  std::stop_callback ended(end, [&done] { done.request_stop(); });
  auto tick = std::chrono::steady_clock::now() + stateEvery;
  while (!done.stop_requested()) {
    if (!viewer->wait(done.get_token(), tick)) {
      if (done.stop_requested()) break;
      // No news for a while: the state goes out again.
      viewer->put(nullptr, std::make_shared<const std::string>(page.phoneStateJSON()));
      tick = std::chrono::steady_clock::now() + stateEvery;
      continue;
    }
    auto [frame, state] = viewer->take();
    if (state && !writeRecord(w, 'S', *state)) break;
    if (frame && !writeRecord(w, 'F', *frame)) break;
    if (!w.Flush()) break;
  }
}

}  // namespace corvel::browser
