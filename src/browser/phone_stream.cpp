/*
 * Streams one tab to one HTTP viewer as framed records, driven by callbacks instead of a waiting
 * thread. ServeBrowserStream registers a watcher with the page, sends the headers and hands a
 * browserSource to the writer. Start ties the wake function to new data, the page's end and the
 * caller's stop token; Pull then drains the watcher into the output and names the time of the next
 * state record. Stop undoes these ties and leaves the page.
 */
#include "browser/phone_stream.h"

#include <chrono>
#include <utility>

#include "browser/phone.h"
#include "browser/tab.h"
#include "net/http_server.h"

namespace corvel::browser {

namespace {

// One viewer's stream, served by its connection without a thread.
class browserSource final : public net::StreamSource {
 public:
  browserSource(DevToolsPage& page, std::shared_ptr<phoneWatcher> viewer, std::function<void()> leave,
                std::stop_token end, std::chrono::milliseconds stateEvery)
      : page_(page.weak_from_this()),
        life_(page.Life().StopToken()),
        viewer_(std::move(viewer)),
        leave_(std::move(leave)),
        end_(std::move(end)),
        stateEvery_(stateEvery) {}

  void Start(std::function<void()> wake) override {
    // Copied before the parameter is moved from on the next line, as the two stop callbacks need
    // it too.
    wake_ = wake;
    viewer_->onPut(std::move(wake));
    // A stop callback runs at once if its token is already stopped, so `wake` may be called from
    // inside Start.
    pageEnded_.emplace(life_, [w = wake_] { w(); });
    ended_.emplace(end_, [w = wake_] { w(); });
    tick_ = Clock::now() + stateEvery_;
  }

  bool Pull(std::string& out, Clock::time_point& next) override {
    if (life_.stop_requested() || end_.stop_requested()) return false;
    auto [frame, state] = viewer_->take();
    if (!frame && !state && Clock::now() >= tick_) {
      // No news for a while: the state goes out again.
      if (auto page = page_.lock()) state = std::make_shared<const std::string>(page->phoneStateJSON());
    }
    if (state) record(out, 'S', *state);
    if (frame) record(out, 'F', *frame);
    if (state || frame) tick_ = Clock::now() + stateEvery_;
    next = tick_;
    return true;
  }

  // The viewer keeps only the newest frame and state for a client that
  // does not read: a stalled viewer catches up when it reads again.
  bool ResetWhenStalled() const override { return false; }

  void Stop() override {
    // Destroying a stop callback waits for one running on another thread, so neither can call wake
    // after these resets.
    pageEnded_.reset();
    ended_.reset();
    viewer_->onPut(nullptr);
    // Emptied before the call, so a second Stop does not leave twice.
    if (leave_) std::exchange(leave_, nullptr)();
  }

 private:
  static void record(std::string& out, char kind, const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    // The length goes high byte first: a payload of 300 bytes gives 0, 0, 1, 44.
    const char head[5] = {kind, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
    out.append(head, sizeof head);
    out += payload;
  }

  std::weak_ptr<DevToolsPage> page_;
  std::stop_token life_;
  std::shared_ptr<phoneWatcher> viewer_;
  std::function<void()> leave_;
  std::stop_token end_;
  std::chrono::milliseconds stateEvery_;
  std::function<void()> wake_;
  std::optional<std::stop_callback<std::function<void()>>> pageEnded_, ended_;
  Clock::time_point tick_;
};

}  // namespace

void ServeBrowserStream(net::ResponseWriter& w, const net::Request& r, DevToolsPage& page, std::stop_token end,
                        std::chrono::milliseconds stateEvery, std::function<void()> ended) {
  auto [viewer, unwatch] = page.watch(r.QueryValue("format") == "png");
  auto stop = [unwatch = std::move(unwatch), ended = std::move(ended)] {
    unwatch();
    if (ended) ended();
  };
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Stream(std::make_shared<browserSource>(page, std::move(viewer), std::move(stop), std::move(end), stateEvery));
}

}  // namespace corvel::browser
