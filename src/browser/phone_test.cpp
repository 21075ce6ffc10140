// Remote viewers of a tab: the JPEG form of frames, the viewer's mailbox,
// and the framed stream served over HTTP from real headless Chromium.
#include "browser/phone.h"
#include "browser/phone_stream.h"
#include "browser/tab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/json.h"
#include "kit/temp_dir.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "kit/eventually.h"

namespace corvel::browser {
namespace {

using namespace std::chrono_literals;

using testkit::Eventually;

// Width and height from a JPEG's start-of-frame segment.
std::optional<std::pair<int, int>> jpegSize(std::string_view b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8) {
    return std::nullopt;
  }
  std::size_t i = 2;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  while (i + 9 < b.size()) {
    if (at(i) != 0xFF) return std::nullopt;
    unsigned marker = at(i + 1);
    std::size_t len = at(i + 2) << 8 | at(i + 3);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      return std::pair{at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

Image solid(int w, int h) {
  Image im{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t p = 0; p < im.rgba.size(); p += 4) {
    im.rgba[p] = static_cast<std::uint8_t>(p / 4 % w);
    im.rgba[p + 1] = 90;
    im.rgba[p + 2] = 200;
    im.rgba[p + 3] = 255;
  }
  return im;
}

TEST(PhoneJPEGTest, ScalesWideFramesTo1080) {
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {{1920, 1080, 1080, 607}, {800, 600, 800, 600}, {1080, 2400, 1080, 2400}, {2160, 3, 1080, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto jpeg = phoneJPEG(solid(c.w, c.h));
    ASSERT_TRUE(jpeg.has_value());
    auto size = jpegSize(*jpeg);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->first, c.wantW);
    EXPECT_EQ(size->second, c.wantH);
  }
  EXPECT_FALSE(phoneJPEG(Image{}).has_value());
  EXPECT_FALSE(phoneJPEG(Image{.width = 10, .height = 10, .rgba = {}}).has_value());
}

TEST(PhoneJPEGTest, DecodesAtTheSmallestEighthThatKeepsTheWidth) {
  // A picture the encoder keeps close: the blue channel of solid() is flat.
  const auto jpeg = phoneJPEG(solid(800, 600));
  ASSERT_TRUE(jpeg.has_value());
  struct Case {
    int minWidth, wantW, wantH;
  } cases[] = {{0, 800, 600}, {800, 800, 600}, {401, 500, 375}, {400, 400, 300}, {1, 100, 75}, {5000, 800, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minWidth);
    auto image = DecodeJPEG(*jpeg, c.minWidth);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, c.wantW);
    EXPECT_EQ(image->height, c.wantH);
    ASSERT_EQ(image->rgba.size(), static_cast<std::size_t>(c.wantW) * c.wantH * 4);
    const std::uint8_t* mid = &image->rgba[(static_cast<std::size_t>(c.wantH / 2) * c.wantW + c.wantW / 2) * 4];
    EXPECT_NEAR(mid[2], 200, 6);
    EXPECT_EQ(mid[3], 255);
  }
  EXPECT_EQ(JPEGSize(*jpeg), std::pair(800, 600));
  // A frame of the viewers' width goes as it is.
  EXPECT_EQ(phoneFrameOf(*jpeg), *jpeg);
  for (std::string_view bad : {std::string_view(""), std::string_view("\xFF\xD8 not a jpeg"),
                               std::string_view("\x89PNG broken")}) {
    EXPECT_FALSE(DecodeJPEG(bad).has_value());
    EXPECT_FALSE(JPEGSize(bad).has_value());
    EXPECT_FALSE(phoneFrameOf(bad).has_value());
  }
}

// A frame with detail at every scale: gradients, a sharp-edged block and
// pseudo-random noise; the fourth byte is noise too, to be ignored.
Image busy(int w, int h) {
  Image im{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      std::uint8_t* p = &im.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = (x / 37 + y / 23) % 2 ? 230 : 20;
      p[2] = static_cast<std::uint8_t>(seed >> 24);
      p[3] = static_cast<std::uint8_t>(seed >> 16);
    }
  }
  return im;
}

TEST(ScaleDownTest, MatchesAFloatTriangleFilter) {
  // The reference: the triangle filter in double precision, straight from
  // its definition (support of one output pixel on each side, edges clamped).
  auto reference = [](const Image& in, int w, int h, int x, int y, int c) {
    const double sx = double(in.width) / w, sy = double(in.height) / h;
    const double cx = (x + 0.5) * sx - 0.5, cy = (y + 0.5) * sy - 0.5;
    double sum = 0, weights = 0;
    for (int j = int(std::floor(cy - sy)); j <= int(std::ceil(cy + sy)); ++j) {
      const double wy = std::max(0.0, 1 - std::abs(j - cy) / sy);
      for (int i = int(std::floor(cx - sx)); i <= int(std::ceil(cx + sx)); ++i) {
        const double wx = std::max(0.0, 1 - std::abs(i - cx) / sx);
        const int ci = std::clamp(i, 0, in.width - 1), cj = std::clamp(j, 0, in.height - 1);
        sum += wx * wy * in.rgba[(static_cast<std::size_t>(cj) * in.width + ci) * 4 + c];
        weights += wx * wy;
      }
    }
    return sum / weights;
  };
  struct Case {
    int w, h, outW, outH;
  } cases[] = {{1920, 1080, 1080, 607}, {300, 200, 299, 199}, {64, 48, 1, 1}, {2160, 3, 1080, 1}, {5, 400, 2, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Image in = busy(c.w, c.h);
    const Image out = scaleDownRGBX(in, c.outW, c.outH);
    ASSERT_EQ(out.width, c.outW);
    ASSERT_EQ(out.height, c.outH);
    ASSERT_EQ(out.rgba.size(), static_cast<std::size_t>(c.outW) * c.outH * 4);
    double worst = 0;
    // Every pixel of small outputs; a grid of the large one.
    const int step = c.outW * c.outH > 100000 ? 7 : 1;
    for (int y = 0; y < c.outH; y += step) {
      for (int x = 0; x < c.outW; x += step) {
        const std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * c.outW + x) * 4];
        for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(p[ch] - reference(in, c.outW, c.outH, x, y, ch)));
        ASSERT_EQ(p[3], 255);
      }
    }
    EXPECT_LE(worst, 1.0);
  }
  // Flat colour stays exactly that colour, at the edges too.
  Image flat{301, 157, std::vector<std::uint8_t>(301 * 157 * 4)};
  for (std::size_t p = 0; p < flat.rgba.size(); p += 4) {
    flat.rgba[p] = 255;
    flat.rgba[p + 1] = 0;
    flat.rgba[p + 2] = 77;
  }
  const Image scaled = scaleDownRGBX(flat, 100, 52);
  for (std::size_t p = 0; p < scaled.rgba.size(); p += 4) {
    ASSERT_EQ(scaled.rgba[p], 255);
    ASSERT_EQ(scaled.rgba[p + 1], 0);
    ASSERT_EQ(scaled.rgba[p + 2], 77);
  }
}

TEST(PhoneStateTest, KeysInOrderWithOptionalOnesLeftOut) {
  PhoneState s{.Adaptive = true, .PixelRatio = 2, .URL = "https://x.test/", .Title = "X", .Width = 400, .Height = 800};
  EXPECT_EQ(phoneStateText(s),
            R"({"adaptive":true,"mobile":false,"pixelRatio":2,"url":"https://x.test/","title":"X",)"
            R"("loading":false,"width":400,"height":800})");
  s.Native = true;
  s.Cursor = phoneCursor{1.5, 2};
  EXPECT_EQ(phoneStateText(s),
            R"({"adaptive":true,"mobile":false,"native":true,"pixelRatio":2,"url":"https://x.test/","title":"X",)"
            R"("loading":false,"width":400,"height":800,"cursor":{"x":1.5,"y":2}})");
}

TEST(PhoneWatcherTest, KeepsOnlyTheNewestFrameAndState) {
  phoneWatcher v(false);
  auto bytes = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  EXPECT_FALSE(v.wait(std::stop_token(), std::chrono::steady_clock::now() + 10ms));
  v.put(bytes("f1"), bytes("s1"));
  v.put(bytes("f2"), nullptr);  // the state stays
  v.put(nullptr, bytes("s3"));  // the frame stays
  EXPECT_TRUE(v.wait(std::stop_token(), std::chrono::steady_clock::now() + 1s));
  auto [frame, state] = v.take();
  EXPECT_EQ(*frame, "f2");
  EXPECT_EQ(*state, "s3");
  auto [none, nothing] = v.take();
  EXPECT_FALSE(none);
  EXPECT_FALSE(nothing);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(v.wait(stop.get_token(), std::chrono::steady_clock::now() + 10s));
}

// One client of the stream: the records it parsed.
class Viewer {
 public:
  // A viewer that stalls reads nothing from its first piece on until Resume.
  explicit Viewer(std::string url, bool stalled = false) : stalled_(stalled) {
    thread_ = std::jthread([this, url = std::move(url)] {
      net::ClientRequest req;
      req.url = url;
      req.stop = stop_.get_token();
      req.use_environment_proxy = false;
      auto res = net::Stream(
          req,
          [this](int status, const net::Headers& h) {
            std::lock_guard lock(mu_);
            status_ = status;
            type_ = h.Get("Content-Type");
            return true;
          },
          [this](std::string_view chunk) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return !stalled_ || stop_.stop_requested(); });
            buf_.append(chunk);
            while (buf_.size() >= 5) {
              std::size_t n = static_cast<unsigned char>(buf_[1]) << 24 | static_cast<unsigned char>(buf_[2]) << 16 |
                              static_cast<unsigned char>(buf_[3]) << 8 | static_cast<unsigned char>(buf_[4]);
              if (buf_.size() < 5 + n) break;
              records_.emplace_back(buf_[0], buf_.substr(5, n));
              buf_.erase(0, 5 + n);
            }
            return !stop_.stop_requested();
          });
      std::lock_guard lock(mu_);
      ended_ = true;
    });
  }
  ~Viewer() { Leave(); }

  void Resume() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }
  void Leave() {
    stop_.request_stop();
    Resume();
    if (thread_.joinable()) thread_.join();
  }
  int Frames() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.first == 'F';
    return n;
  }
  std::vector<std::pair<char, std::string>> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int Status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string Type() const {
    std::lock_guard lock(mu_);
    return type_;
  }

 private:
  bool stalled_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<std::pair<char, std::string>> records_;
  bool ended_ = false;
  int status_ = 0;
  std::string type_;
  std::stop_source stop_;
  std::jthread thread_;
};

// A real browser, and an HTTP server streaming its tabs at /{n}.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profileDirOverride = dir.path() + "/profile";
    engine = NewBrowserEngine(core::Context());
    session = NewBrowserSession(engine);
    net::Router router;
    router.Handle("GET /{n}", [this](net::ResponseWriter& w, net::Request& r) {
      std::shared_ptr<DevToolsPage> page;
      {
        std::lock_guard lock(mu);
        page = pages.at(std::stoul(r.PathValue("n")));
      }
      ServeBrowserStream(w, r, *page, end.get_token(), stateEvery);
    });
    server = std::make_unique<net::Server>(std::move(router), net::ServerOptions{});
    ASSERT_TRUE(server->Start("127.0.0.1:0").has_value());
  }
  void TearDown() override {
    end.request_stop();
    server->Shutdown(5s);
    server.reset();
    for (auto& p : pages) p->Close();
    engine->WaitClosed();
    profileDirOverride.clear();
  }

  // Starts a tab and returns the address of its stream.
  std::string open(const std::string& html, int width = 800, int height = 600,
                   std::function<void(const Image&)> onFrame = nullptr) {
    // A session ends with its last page.
    if (session->ctx.Done()) session = NewBrowserSession(engine);
    auto page = NewBrowserPage(session, Info{.URL = "file://" + dir.Write("p" + std::to_string(pages.size()) + ".html", html),
                                             .Width = width, .Height = height});
    page->OnFrame = std::move(onFrame);
    page->Start();
    EXPECT_EQ(page->Snapshot().Error, "");
    std::lock_guard lock(mu);
    pages.push_back(page);
    return "http://" + server->Address() + "/" + std::to_string(pages.size() - 1);
  }

  testkit::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Session> session;
  std::mutex mu;
  std::vector<std::shared_ptr<DevToolsPage>> pages;
  std::stop_source end;
  std::chrono::milliseconds stateEvery = 15s;
  std::unique_ptr<net::Server> server;
};

// Noise in every frame, so that each frame is large even as JPEG and a
// stalled socket fills after a few.
const char kAnimated[] =
    "<title>Spin</title><body style='margin:0'><canvas id=c width=800 height=600></canvas><script>"
    "const g = c.getContext('2d'), im = g.createImageData(800, 600), px = new Uint32Array(im.data.buffer);"
    "(function f() { for (let i = 0; i < px.length; i++) px[i] = (Math.random() * 0xffffff) | 0xff000000;"
    " g.putImageData(im, 0, 0); requestAnimationFrame(f); })();</script>";

TEST_F(StreamTest, TwoViewersOfAnAnimatedPageAndASlowOne) {
  std::string url = open(kAnimated);
  auto& page = *pages[0];
  Viewer fast(url);
  ASSERT_TRUE(Eventually([&] { return fast.Frames() >= 3; }, 120s));
  EXPECT_EQ(fast.Status(), 200);
  EXPECT_EQ(fast.Type(), "application/octet-stream");

  // While the slow viewer stalls (for less than the server's 30-second
  // write limit) and its socket fills, the fast one and the page go on.
  Viewer slow(url, true);  // reads nothing until resumed
  const int before = fast.Frames();
  Eventually([&] { return fast.Frames() >= before + 15; }, 20s);
  EXPECT_GE(fast.Frames(), before + 5);
  EXPECT_EQ(page.Evaluate(core::Context().WithTimeout(15s), "document.title").value_or("?"), "\"Spin\"");
  EXPECT_EQ(slow.Frames(), 0);
  slow.Resume();
  ASSERT_TRUE(Eventually([&] { return slow.Frames() >= 1; }));

  // A viewer that takes nothing for a while finds a frame and the state
  // waiting (the watcher keeps only the newest of each; the page goes on
  // drawing, so a further take may already hold the next frame).
  {
    auto [idle, stop] = page.watch(false);
    (void)idle->take();
    const std::uint64_t from = page.frameCount();
    ASSERT_TRUE(Eventually([&] { return page.frameCount() >= from + 3; }, 120s));
    auto [frame, state] = idle->take();
    EXPECT_TRUE(frame && state);
    stop();
  }

  auto records = fast.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].first, 'S');
  auto state = core::Parse(records[0].second);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["width"], 800);
  auto last = std::find_if(records.rbegin(), records.rend(), [](auto& r) { return r.first == 'S'; });
  EXPECT_EQ(core::Parse(last->second).value_or(core::Json())["title"], "Spin");
  for (const auto& r : records) {
    if (r.first != 'F') continue;
    auto size = jpegSize(r.second);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, std::pair(800, 600));
  }

  // The viewers leave: the screencast stops.
  fast.Leave();
  EXPECT_TRUE(page.phonesWatching());
  slow.Leave();
  EXPECT_TRUE(Eventually([&] { return !page.phonesWatching(); }));
  std::uint64_t seen = page.frameCount();
  EXPECT_TRUE(Eventually([&] {
    std::this_thread::sleep_for(1500ms);
    const std::uint64_t now = page.frameCount();
    const bool still = now == seen;
    seen = now;
    return still;
  }, 120s));
}

TEST_F(StreamTest, AStaticPageGivesEachNewViewerItsFrame) {
  std::string url = open("<title>Still</title><p>nothing moves</p>", 1920, 1080);
  Viewer png(url + "?format=png");
  ASSERT_TRUE(Eventually([&] { return png.Frames() >= 1; }));
  auto pngRecords = png.Records();
  ASSERT_EQ(pngRecords[0].first, 'S');
  auto frame = std::find_if(pngRecords.begin(), pngRecords.end(), [](auto& r) { return r.first == 'F'; });
  EXPECT_TRUE(frame->second.starts_with("\x89PNG"));
  auto decoded = DecodePNG(frame->second);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 1920);

  // The screencast sent its one frame; JPEG viewers that come later each
  // get it at once, scaled.
  for (int i = 0; i < 2; ++i) {
    Viewer late(url);
    ASSERT_TRUE(Eventually([&] { return late.Frames() >= 1; }));
    auto records = late.Records();
    EXPECT_EQ(records[0].first, 'S');
    auto jpeg = std::find_if(records.begin(), records.end(), [](auto& r) { return r.first == 'F'; });
    EXPECT_EQ(jpegSize(jpeg->second), std::pair(1080, 607));
  }
}

TEST_F(StreamTest, JPEGViewersAloneGetTheBrowsersOwnScaledFrames) {
  // Each step waits for the frames it needs; a busy machine makes them
  // slow, never absent.
  constexpr std::chrono::seconds kFrames(90);
  const char wide[] =
      "<body style='margin:0'><canvas id=c width=1920 height=1080></canvas><script>"
      "const g = c.getContext('2d'); let n = 0;"
      "(function f() { g.fillStyle = 'hsl(' + (n++ * 7 % 360) + ',70%,50%)'; g.fillRect(0, 0, 1920, 1080);"
      " requestAnimationFrame(f); })();</script>";
  std::atomic<int> desktopFrames = 0, desktopWidth = 0;
  std::string url = open(wide, 1920, 1080, [&](const Image& im) {
    desktopWidth = im.width;
    ++desktopFrames;
  });
  auto& page = *pages[0];
  auto widths = [](const Viewer& v, std::size_t from) {
    std::set<std::pair<int, int>> sizes;
    auto records = v.Records();
    for (std::size_t i = from; i < records.size(); ++i) {
      if (records[i].first == 'F') sizes.insert(jpegSize(records[i].second).value_or(std::pair(0, 0)));
    }
    return sizes;
  };

  // Only a JPEG viewer: the browser sends frames of its width, no PNG.
  Viewer jpeg(url);
  ASSERT_TRUE(Eventually([&] { return jpeg.Frames() >= 5; }, kFrames));
  EXPECT_TRUE(page.nativeFrame().empty());
  for (auto [w, h] : widths(jpeg, 0)) {
    EXPECT_EQ(w, 1080);
    EXPECT_NEAR(h, 607, 1);
  }

  // The desktop shows the tab: it gets full-size pictures, the viewer goes
  // on with JPEGs made from them.
  page.SetVisible(true);
  ASSERT_TRUE(Eventually([&] { return desktopFrames >= 3; }, kFrames));
  EXPECT_EQ(desktopWidth, 1920);
  EXPECT_TRUE(page.nativeFrame().starts_with("\x89PNG"));
  const std::size_t seen = jpeg.Records().size();
  EXPECT_TRUE(Eventually([&] { return widths(jpeg, seen).count(std::pair(1080, 607)) == 1; }, kFrames));

  // A lossless viewer without the desktop: PNG frames for it.
  page.SetVisible(false);
  {
    Viewer png(url + "?format=png");
    ASSERT_TRUE(Eventually([&] { return png.Frames() >= 3; }, kFrames));
    for (const auto& r : png.Records()) {
      if (r.first == 'F') {
        EXPECT_TRUE(r.second.starts_with("\x89PNG"));
      }
    }
  }

  // Alone again, the JPEG viewer is back on the browser's frames: no new
  // PNG comes while its frames go on.
  // Each try waits for three more JPEG frames, however long they take, and
  // holds when no PNG was made meanwhile (one still in flight when the PNG
  // viewer left fails only the first try).
  EXPECT_TRUE(Eventually([&] {
    const std::string before = page.nativeFrame();
    const int frames = jpeg.Frames();
    return Eventually([&] { return jpeg.Frames() >= frames + 3; }, kFrames) && page.nativeFrame() == before;
  }, 3 * kFrames));
}

TEST_F(StreamTest, StateRecordsAndEnds) {
  stateEvery = 300ms;
  std::string url = open("<title>One</title>");
  auto page = pages[0];
  Viewer v(url);
  ASSERT_TRUE(Eventually([&] { return v.Frames() >= 1; }));
  // Without changes the state still goes out on the ticker.
  auto states = [&] {
    int n = 0;
    for (const auto& r : v.Records()) n += r.first == 'S';
    return n;
  };
  int now = states();
  ASSERT_TRUE(Eventually([&] { return states() >= now + 2; }));
  // A change goes out as a state record.
  std::string two = "file://" + dir.Write("two.html", "<title>Two</title>");
  ASSERT_TRUE(page->Navigate(core::Context(), "navigate", two).has_value());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : v.Records()) {
      if (r.first == 'S' && r.second.find("\"title\":\"Two\"") != std::string::npos) return true;
    }
    return false;
  }));

  // Closing the tab ends the stream; so does the server's end signal.
  page->Close();
  EXPECT_TRUE(Eventually([&] { return v.Ended(); }));
  std::string other = open("<title>Three</title>");
  Viewer w(other);
  ASSERT_TRUE(Eventually([&] { return w.Frames() >= 1; }));
  end.request_stop();
  EXPECT_TRUE(Eventually([&] { return w.Ended(); }));
}

TEST_F(StreamTest, NavigateSoonChecksTheAddressAndRunsLater) {
  open("<title>A</title>");
  auto page = pages[0];
  auto bad = page->NavigateSoon("navigate", "https://");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Enter a valid URL");
  std::string b = "file://" + dir.Write("b.html", "<title>B</title>");
  ASSERT_TRUE(page->NavigateSoon("navigate", b).has_value());
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().Title == "B"; }));
  ASSERT_TRUE(page->NavigateSoon("back", "").has_value());
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().Title == "A"; }));
  // A failure after the return lands in the tab's log.
  ASSERT_TRUE(page->NavigateSoon("navigate", dir.path() + "/missing.html").has_value());
  EXPECT_TRUE(Eventually([&] {
    for (const auto& l : page->LogSnapshot(0)) {
      if (l.Level == "error" && l.Source == "corvel" && l.Text.find("ERR_FILE_NOT_FOUND") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace corvel::browser
