// A tab's screen: pointer and key input sent in order, the frames it
// draws, and the stream of those frames to the panel and to phones.
#include "browser/tab.h"

#include "browser/phone.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"

namespace corvel::browser {

namespace {

constexpr std::size_t kMaxInputs = 256;

}  // namespace

void DevToolsPage::Pointer(double x, double y, std::int64_t buttons) {
  {
    std::lock_guard lock(inputMu_);
    move_ = core::Json{{"method", "Input.dispatchMouseEvent"}, {"type", "mouseMoved"}, {"x", x}, {"y", y},
                       {"buttons", buttons}};
  }
  wakeInput();
}

void DevToolsPage::Input(core::Json event) {
  if (life_.Done()) return;
  {
    std::unique_lock lock(inputMu_);
    move_.reset();
    if (event.value("type", "") == "mouseWheel" && !inputs_.empty()) {
      core::Json& last = inputs_.back();
      if (last.value("type", "") == "mouseWheel" && last.value("x", 0.0) == event.value("x", 0.0) &&
          last.value("y", 0.0) == event.value("y", 0.0)) {
        last["deltaX"] = last.value("deltaX", 0.0) + event.value("deltaX", 0.0);
        last["deltaY"] = last.value("deltaY", 0.0) + event.value("deltaY", 0.0);
        return;
      }
    }
    // A tab that never started (or is stuck) takes no more than this.
    if (inputs_.size() >= kMaxInputs) {
      lock.unlock();
      AddLog("warn", "Input queue busy; try again.", "corvel");
      return;
    }
    inputs_.push_back(std::move(event));
  }
  wakeInput();
}

void DevToolsPage::wakeInput() {
  {
    std::lock_guard lock(inputMu_);
    inputWake_ = true;
  }
  inputCv_.notify_one();
}

void DevToolsPage::inputLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    {
      std::unique_lock lock(inputMu_);
      inputCv_.wait(lock, st, [this] { return inputWake_; });
      if (st.stop_requested()) return;
      inputWake_ = false;
    }
    for (;;) {
      core::Json ev;
      {
        std::lock_guard lock(inputMu_);
        if (!inputs_.empty()) {
          ev = std::move(inputs_.front());
          inputs_.pop_front();
        } else if (move_) {
          ev = std::move(*move_);
          move_.reset();
        } else {
          break;
        }
      }
      std::string method = ev.value("method", "Input.dispatchMouseEvent");
      ev.erase("method");
      auto r = ctx_->Call(life_.WithTimeout(std::chrono::seconds(5)), method, ev);
      if (!r && !life_.Done()) AddLog("error", r.error().Message(), "corvel");
    }
  }
}

void DevToolsPage::frameLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    std::string data;
    {
      std::unique_lock lock(framesMu_);
      framesCv_.wait(lock, st, [this] { return frame_.has_value(); });
      if (st.stop_requested()) return;
      data = std::move(*frame_);
      frame_.reset();
    }
    auto bytes = DecodeBase64(data);
    if (!bytes) continue;
    auto raw = std::make_shared<const std::string>(std::move(*bytes));
    // PNG while the desktop shows the tab or a viewer wants lossless frames,
    // else JPEG made by the browser for the JPEG viewers.
    const bool png = !raw->starts_with("\xFF\xD8");
    bool shown, needJPEG;
    {
      std::lock_guard lock(mu_);
      shown = visible_ && static_cast<bool>(OnFrame);
      needJPEG = false;
      for (const auto& v : phones_) needJPEG = needJPEG || !v->lossless;
    }
    if (!png) {
      std::optional<Image> image;
      if (shown) image = DecodeJPEG(*raw);
      std::shared_ptr<const std::string> jpeg;
      if (needJPEG) {
        if (auto made = phoneFrameOf(*raw)) jpeg = std::make_shared<const std::string>(std::move(*made));
      }
      toPhones(std::move(jpeg), nullptr);
      if (shown && image) OnFrame(*image);
      continue;
    }
    // The frame is decoded once, only when someone needs its pixels; the
    // lossless viewers take it as it came.
    std::shared_ptr<const Image> image;
    if (shown || needJPEG) {
      std::vector<std::uint8_t> buffer;
      {
        std::lock_guard lock(spares_->mu);
        if (!spares_->free.empty()) {
          buffer = std::move(spares_->free.back());
          spares_->free.pop_back();
        }
      }
      if (auto decoded = DecodePNG(*raw, std::move(buffer))) {
        // The last holder (this loop, or the viewers' task) gives the pixels
        // back for a later frame.
        image = std::shared_ptr<const Image>(new Image(std::move(*decoded)), [spares = spares_](const Image* done) {
          std::unique_ptr<Image> owned(const_cast<Image*>(done));
          std::lock_guard lock(spares->mu);
          if (spares->free.size() < 2) spares->free.push_back(std::move(owned->rgba));
        });
      }
    }
    const std::uint64_t number = toPhones(nullptr, std::move(raw));
    if (needJPEG && image) {
      // A frame still waiting for its JPEG gives way to this newer one.
      {
        std::lock_guard lock(encodeMu_);
        toEncode_ = image;
        toEncodeOf_ = number;
      }
      encodeCv_.notify_one();
    }
    if (shown && image) OnFrame(*image);
  }
}

void DevToolsPage::encodeLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  PhoneScratch scratch;
  for (;;) {
    std::shared_ptr<const Image> image;
    std::uint64_t number;
    {
      std::unique_lock lock(encodeMu_);
      encodeCv_.wait(lock, st, [this] { return toEncode_ != nullptr; });
      if (st.stop_requested()) return;
      image = std::exchange(toEncode_, nullptr);
      number = toEncodeOf_;
    }
    if (auto made = phoneJPEG(*image, &scratch)) jpegToPhones(std::make_shared<const std::string>(std::move(*made)), number);
  }
}

void DevToolsPage::SetVisible(bool shown) {
  bool changed;
  bool started;
  {
    std::lock_guard lock(mu_);
    changed = visible_ != shown;
    visible_ = shown;
    started = ctx_.has_value();
  }
  if (changed && started && ready_.Fired()) chore(Chore::Stream);
}

void DevToolsPage::frontTaken() {
  {
    std::lock_guard lock(mu_);
    if (screencastLocked() == Screencast::Off || !ctx_) return;
  }
  if (ready_.Fired()) chore(Chore::Stream);
}

void DevToolsPage::stream() {
  if (session_->engine->Native) return;
  (void)Run(life_, {[this](const core::Context& ctx, const Target& t) -> core::Status {
              Screencast mode;
              {
                std::lock_guard lock(mu_);
                mode = screencastLocked();
              }
              // A running screencast keeps the settings it started with:
              // another kind of frame needs a stop first.
              if (mode == Screencast::Off || (mode != streaming_ && streaming_ != Screencast::Off)) {
                if (auto r = t.Call(ctx, "Page.stopScreencast"); !r) return core::Unexpected(r.error());
                streaming_ = Screencast::Off;
              }
              if (mode == Screencast::Off) return {};
              if (auto r = t.Call(ctx, "Page.bringToFront"); !r) return core::Unexpected(r.error());
              core::Json params = {{"format", "png"}, {"everyNthFrame", 1}};
              if (mode == Screencast::PhoneJPEG) {
                // Only JPEG viewers watch: the browser scales and encodes
                // their frames, which then go out as they come.
                params = {{"format", "jpeg"}, {"quality", kPhoneFrameQuality}, {"maxWidth", kPhoneFrameWidth},
                          {"maxHeight", kPhoneFrameWidth * 4}, {"everyNthFrame", 1}};
              }
              // Right after a navigation the page may not be attached to its
              // new document yet; the screencast starts once it is.
              for (int attempt = 0;; ++attempt) {
                auto r = t.Call(ctx, "Page.startScreencast", params);
                if (r) {
                  streaming_ = mode;
                  return {};
                }
                if (attempt >= 10 || r.error().Message().find("Not attached") == std::string::npos) {
                  return core::Unexpected(r.error());
                }
                if (!ctx.Sleep(std::chrono::milliseconds(50))) return core::Unexpected(r.error());
              }
            }});
}

}  // namespace corvel::browser
