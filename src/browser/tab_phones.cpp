// The tab's side of the phone stream: each viewer's mailbox filled from the
// screencast, the JPEG form made once per frame, and the state record.
#include <algorithm>
#include <chrono>

#include "browser/phone.h"
#include "browser/tab.h"

namespace corvel::browser {
namespace {

constexpr auto kPhoneNavigateLimit = std::chrono::seconds(45);

}  // namespace

std::pair<std::shared_ptr<phoneWatcher>, std::function<void()>> DevToolsPage::watch(bool lossless) {
  auto viewer = std::make_shared<phoneWatcher>(lossless);
  SharedBytes frame;
  SharedBytes stale;  // a frame no JPEG was made of yet
  std::uint64_t staleOf = 0;
  bool restart;
  {
    std::lock_guard lock(mu_);
    const Screencast before = screencastLocked();
    phones_.push_back(viewer);
    restart = screencastLocked() != before;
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
  if (restart) restream();
  std::weak_ptr<DevToolsPage> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  auto stop = [weak, viewer, once] {
    std::call_once(*once, [&] {
      auto page = weak.lock();
      if (!page) return;
      bool restart;
      {
        std::lock_guard lock(page->mu_);
        const Screencast before = page->screencastLocked();
        std::erase(page->phones_, viewer);
        restart = page->screencastLocked() != before;
      }
      if (restart) page->restream();
    });
  };
  return {viewer, stop};
}

std::uint64_t DevToolsPage::toPhones(std::shared_ptr<const std::string> jpeg, std::shared_ptr<const std::string> raw) {
  std::vector<std::shared_ptr<phoneWatcher>> viewers;
  std::uint64_t number;
  {
    std::lock_guard lock(mu_);
    viewers = phones_;
    if (raw || jpeg) ++frameCount_;
    number = frameCount_;
    if (raw) nativeFrame_ = raw;
    if (jpeg) {
      phoneFrame_ = jpeg;
      phoneFrameOf_ = frameCount_;
    }
  }
  if (viewers.empty()) return number;
  auto state = std::make_shared<const std::string>(phoneStateJSON());
  for (const auto& v : viewers) v->put(v->lossless ? raw : jpeg, state);
  return number;
}

void DevToolsPage::jpegToPhones(std::shared_ptr<const std::string> jpeg, std::uint64_t number) {
  std::vector<std::shared_ptr<phoneWatcher>> viewers;
  {
    std::lock_guard lock(mu_);
    // A new viewer may have been given this frame's JPEG already (made
    // when it came); the others still wait for it.
    if (number < phoneFrameOf_) return;
    phoneFrame_ = jpeg;
    phoneFrameOf_ = number;
    for (const auto& v : phones_) {
      if (!v->lossless) viewers.push_back(v);
    }
  }
  if (viewers.empty()) return;
  auto state = std::make_shared<const std::string>(phoneStateJSON());
  for (const auto& v : viewers) v->put(jpeg, state);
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
  {
    // A tab whose start failed runs nothing: say so now.
    std::lock_guard lock(mu_);
    if (ready_.Fired() && !ctx_) return core::Failure(info_.Error.empty() ? kClosedTab : info_.Error);
  }
  Async([action = std::string(action), address = std::string(address)](const core::Context& life,
                                                                        DevToolsPage& page) {
    return page.Navigate(life.WithTimeout(kPhoneNavigateLimit), action, address);
  });
  return {};
}

}  // namespace corvel::browser
