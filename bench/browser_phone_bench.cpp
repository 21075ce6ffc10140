// Remote viewers' frames from real headless Chromium.
//
// BM_PhoneFrame: the work per screencast frame for JPEG viewers of an
// animated 1920 x 1080 tab, on frames Chromium drew, beside the floor: our
// encode alone of the same picture already 1080 x 607 (quality 72), both in
// the same iteration. Argument 0: the desktop shows the tab too, so the
// browser sends PNG; the tab's frame loop decodes it once for the desktop
// and the viewers, and the viewers' task scales it to 1080 wide and encodes
// it (frame_ms) while the loop decodes the next. The decode (decode_ms) is
// timed beside libpng's decode of the same frame (libpng_decode_ms), the
// peer, in the same iterations. 1: only JPEG viewers watch, so the browser
// sends JPEG at their width and the frame goes out as it came. 2: a JPEG
// wider than the viewers' (decoded at 5/8 scale, scaled, encoded).
//
// BM_PhoneStream: frames per second that two viewers receive over HTTP
// from an animated 1920 x 1080 tab (argument 1: the desktop shows it too),
// beside the frames the page drew in the same seconds (its animation's
// counter, read in the page: the ceiling); `ratio_to_page` is the share of
// the page's frames that reached each viewer. The screencast's frames (as
// they arrive, before the frame loop may skip any) are reported beside.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/engine.h"
#include "browser/phone.h"
#include "browser/phone_stream.h"
#include "browser/tab.h"
#include "common/page_frames.h"
#include "kit/temp_dir.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"

namespace {

using namespace corvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kPage[] =
    "<body style='margin:0'><canvas id=c width=1920 height=1080></canvas><script>"
    "const g = c.getContext('2d'); let n = 0;"
    "(function f() { for (let i = 0; i < 40; i++) { g.fillStyle = 'hsl(' + ((n * 7 + i * 9) % 360) + ',70%,50%)';"
    " g.fillRect((i * 173 + n * 11) % 1920, (i * 97 + n * 5) % 1080, 240, 160); }"
    " g.font = '48px sans-serif'; g.fillStyle = '#fff'; g.fillText('frame ' + n++, 40, 80);"
    " requestAnimationFrame(f); })();</script>";

// A browser with one animated 1920 x 1080 tab.
struct Browser {
  Browser() {
    browser::profileDirOverride = folder.path() + "/profile";
    std::ofstream(folder.path() + "/page.html") << kPage;
    engine = browser::NewBrowserEngine(core::Context());
    page = browser::NewBrowserPage(browser::NewBrowserSession(engine),
                                   browser::Info{.URL = "file://" + folder.path() + "/page.html", .Width = 1920,
                                                 .Height = 1080});
    // The desktop's view, when the tab is shown, takes the decoded frames.
    page->OnFrame = [this](const browser::Image&) { ++desktopFrames; };
    page->Start();
    if (!page->Snapshot().Error.empty()) std::abort();
  }
  ~Browser() {
    page->Close();
    engine->WaitClosed();
    browser::profileDirOverride.clear();
  }
  testkit::TempDir folder;
  std::shared_ptr<browser::Engine> engine;
  std::shared_ptr<browser::DevToolsPage> page;
  std::atomic<long long> desktopFrames{0};
};

// The peer of the frame loop's decode: libpng reading the same PNG into
// RGBA.
// RGBA, into `buffer`'s memory as the frame loop's decode reuses a frame's.
std::optional<browser::Image> libpngDecode(const std::string& bytes, std::vector<std::uint8_t> buffer = {}) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  browser::Image out{static_cast<int>(image.width), static_cast<int>(image.height), std::move(buffer)};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The frame the browser sends while only JPEG viewers watch.
std::string viewersFrame(browser::DevToolsPage& page) {
  auto [viewer, stop] = page.watch(false);
  std::string frame;
  for (int i = 0; i < 300 && frame.empty(); ++i) {
    (void)viewer->wait({}, Clock::now() + 100ms);
    auto [jpeg, state] = viewer->take();
    if (jpeg && page.frameCount() > 2) frame = *jpeg;
  }
  stop();
  return frame;
}

void BM_PhoneFrame(benchmark::State& state) {
  Browser b;
  auto shot = b.page->Capture(core::Context(), false);
  if (!shot) std::abort();
  const std::string png = *browser::DecodeBase64(shot->data);
  auto full = browser::DecodePNG(png);
  if (!full || full->width != 1920) std::abort();
  // The floor's input: the same picture at the size the frame path encodes.
  browser::Image small{1080, 607, {}};
  for (int y = 0; y < 607; ++y) {
    auto row = full->rgba.begin() + static_cast<std::ptrdiff_t>(y) * 1920 * 4;
    small.rgba.insert(small.rgba.end(), row, row + 1080 * 4);
  }
  std::string frame;
  if (state.range(0) == 0) {
    frame = png;
  } else if (state.range(0) == 1) {
    frame = viewersFrame(*b.page);
  } else {
    std::string data;
    auto st = b.page->Run(core::Context(), {[&](const core::Context& c, const browser::Target& t) -> core::Status {
                            auto r = t.Call(c, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 72}});
                            if (!r) return core::Unexpected(r.error());
                            data = r->value("data", "");
                            return {};
                          }});
    if (st) frame = browser::DecodeBase64(data).value_or("");
  }
  if (frame.empty()) {
    state.SkipWithError("no frame from the browser");
    return;
  }
  const auto size = frame.starts_with("\xFF\xD8") ? browser::JPEGSize(frame) : std::optional(std::pair(1920, 1080));
  const bool sentPNG = !frame.starts_with("\xFF\xD8");
  (void)browser::phoneJPEG(small);  // warm up
  (void)browser::phoneFrameOf(frame);
  (void)libpngDecode(frame);
  double floorSeconds = 0, seconds = 0, decodeSeconds = 0, libpngSeconds = 0;
  // As in the tab: each decode reuses the memory of the frame before, and
  // the viewers' task keeps its scale buffers.
  std::vector<std::uint8_t> ours, theirs;
  browser::PhoneScratch scratch;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto floorJPEG = browser::phoneJPEG(small);
    auto t1 = Clock::now();
    std::optional<std::string> jpeg;
    if (sentPNG) {
      // The frame loop's decode, then the viewers' task's part.
      auto decoded = browser::DecodePNG(frame, std::move(ours));
      if (!decoded) std::abort();
      const auto d1 = Clock::now();
      jpeg = browser::phoneJPEG(*decoded, &scratch);
      const auto d2 = Clock::now();
      auto peer = libpngDecode(frame, std::move(theirs));
      const auto d3 = Clock::now();
      if (!peer || peer->rgba != decoded->rgba) std::abort();
      ours = std::move(decoded->rgba);
      theirs = std::move(peer->rgba);
      decodeSeconds += std::chrono::duration<double>(d1 - t1).count();
      seconds += std::chrono::duration<double>(d2 - d1).count();
      libpngSeconds += std::chrono::duration<double>(d3 - d2).count();
    } else {
      jpeg = browser::phoneFrameOf(frame);
      seconds += std::chrono::duration<double>(Clock::now() - t1).count();
    }
    if (!jpeg) std::abort();
    benchmark::DoNotOptimize(floorJPEG);
    benchmark::DoNotOptimize(jpeg);
    floorSeconds += std::chrono::duration<double>(t1 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  if (sentPNG) {
    state.counters["decode_ms"] = decodeSeconds / n * 1e3;
    state.counters["libpng_decode_ms"] = libpngSeconds / n * 1e3;
    state.counters["decode_ratio_to_libpng"] = decodeSeconds / libpngSeconds;
    // Of the viewers' part, the scale.
    const auto s0 = Clock::now();
    for (int i = 0; i < 5; ++i) {
      browser::scaleDownRGBX(*full, 1080, 607, scratch);
      benchmark::DoNotOptimize(scratch.scaled.rgba.data());
    }
    state.counters["scale_ms"] = std::chrono::duration<double>(Clock::now() - s0).count() / 5 * 1e3;
  }
  state.counters["sent_width"] = size ? size->first : 0;
  state.counters["floor_encode_ms"] = floorSeconds / n * 1e3;
  state.counters["frame_ms"] = seconds / n * 1e3;
  state.counters["ratio_to_floor"] = seconds / floorSeconds;
}
BENCHMARK(BM_PhoneFrame)->Arg(0)->Arg(1)->Arg(2)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the frame records of one stream.
struct Viewer {
  explicit Viewer(const std::string& url) {
    thread = std::jthread([this, url] {
      net::ClientRequest req;
      req.url = url;
      req.stop = stop.get_token();
      req.use_environment_proxy = false;
      std::string buf;
      (void)net::Stream(req, {}, [&](std::string_view chunk) {
        buf.append(chunk);
        while (buf.size() >= 5) {
          std::size_t len = static_cast<unsigned char>(buf[1]) << 24 | static_cast<unsigned char>(buf[2]) << 16 |
                            static_cast<unsigned char>(buf[3]) << 8 | static_cast<unsigned char>(buf[4]);
          if (buf.size() < 5 + len) break;
          if (buf[0] == 'F') ++frames;
          buf.erase(0, 5 + len);
        }
        return !stop.stop_requested();
      });
    });
  }
  ~Viewer() {
    stop.request_stop();
  }
  std::atomic<long long> frames{0};
  std::stop_source stop;
  std::jthread thread;
};

// Argument 0: only the viewers watch; 1: the desktop shows the tab too.
void BM_PhoneStream(benchmark::State& state) {
  Browser b;
  if (state.range(0) == 1) b.page->SetVisible(true);
  std::stop_source end;
  net::Router router;
  router.Handle("GET /stream", [&](net::ResponseWriter& w, net::Request& r) {
    browser::ServeBrowserStream(w, r, *b.page, end.get_token());
  });
  net::Server server(std::move(router), net::ServerOptions{});
  if (!server.Start("127.0.0.1:0")) std::abort();
  const std::string url = "http://" + server.Address() + "/stream";
  {
    Viewer one(url), two(url);
    std::this_thread::sleep_for(2s);  // warm up: screencast running, connections open
    double seconds = 0;
    long long delivered = 0, produced = 0, drawn = 0;
    for (auto _ : state) {
      const long long a0 = one.frames, b0 = two.frames, d0 = bench::PageFrames(*b.page);
      std::uint64_t p0 = b.page->screencastFrameCount();
      auto t0 = Clock::now();
      std::this_thread::sleep_for(3s);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      delivered += (one.frames - a0) + (two.frames - b0);
      produced += static_cast<long long>(b.page->screencastFrameCount() - p0);
      const long long d1 = bench::PageFrames(*b.page);
      if (d0 < 0 || d1 < 0) {
        state.SkipWithError("the page's frame counter could not be read");
        break;
      }
      drawn += d1 - d0;
    }
    state.counters["page_fps"] = static_cast<double>(drawn) / seconds;
    state.counters["screencast_fps"] = static_cast<double>(produced) / seconds;
    state.counters["viewer_fps"] = static_cast<double>(delivered) / 2 / seconds;
    state.counters["ratio_to_page"] = drawn > 0 ? static_cast<double>(delivered) / 2 / static_cast<double>(drawn) : 0;
  }
  end.request_stop();
  server.Shutdown(3s);
}
BENCHMARK(BM_PhoneStream)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
