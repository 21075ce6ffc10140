// A browser tab in memory for tests of the browser tools.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/page.h"
#include "core/core.h"

namespace corvel::testkit {

// A tab in memory: it keeps the state and the log the way a real tab does
// and records what the tools asked of it.
class FakePage : public browser::Page {
 public:
  FakePage() {
    // The starting 800 × 600 size is also the bound that Interact checks coordinates against,
    // until a successful Resize replaces it.
    info_ = browser::Info{.ID = "tab1", .URL = "about:blank", .Title = "", .Width = 800, .Height = 600,
                          .PixelRatio = 2};
  }

  browser::Info Snapshot() const override { return info_; }
  core::Status Ready(const core::Context&) override { return {}; }

  // Numbers entries from 1 and keeps the newest 500. Trimming doesn't renumber: after 501 calls
  // the log holds indexes 2 to 501.
  void AddLog(std::string_view level, std::string_view text, std::string_view source) override {
    log_.push_back(browser::browserLog{.Index = ++last_index_, .Time = "12:00:00.000", .Level = std::string(level),
                                       .Text = core::TruncateText(text, 4000), .Source = std::string(source)});
    while (log_.size() > 500) log_.pop_front();
  }

  std::vector<browser::browserLog> LogSnapshot(long long after) const override {
    std::vector<browser::browserLog> out;
    for (const auto& e : log_) {
      // Strictly greater, so a reader passes the last index it saw and gets only newer entries; 0
      // returns all that is still held.
      if (e.Index > after) out.push_back(e);
    }
    return out;
  }

  core::Status Navigate(const core::Context&, std::string_view action, std::string_view url) override {
    // Recorded before the refusal below, so a failed navigation also shows up in `calls` while the
    // URL and title stay as they were.
    calls.push_back(std::string("navigate ") + std::string(action) + " " + std::string(url));
    if (url == "ftp://x") return core::Failure("Use an http, https, file, data or about URL");
    info_.URL = std::string(url);
    info_.Title = "Example";
    return {};
  }

  core::Result<std::string> Evaluate(const core::Context&, std::string_view expression) override {
    // Expressions go to their own list and add nothing to `calls`; the answer is `eval_result`
    // whatever the expression.
    expressions.push_back(std::string(expression));
    return eval_result;
  }

  core::Status Resize(const core::Context&, int width, int height, bool mobile, bool adaptive,
                      std::optional<double> ratio) override {
    calls.push_back("resize");
    // Stored ahead of the range check, so a test sees the ratio even of a refused resize. The
    // snapshot's PixelRatio is left alone.
    resize_ratio = ratio;
    if (width < 240 || width > 3840 || height < 200 || height > 2160) {
      return core::Failure("Viewport must be 240–3840 × 200–2160 CSS pixels");
    }
    info_.Width = width;
    info_.Height = height;
    info_.Mobile = mobile;
    info_.Adaptive = adaptive;
    return {};
  }

  core::Status Interact(const core::Context&, std::string_view action, std::string_view selector,
                        std::string_view text, double x, double y, double dx, double dy) override {
    calls.push_back(fmt(action, selector, text, x, y, dx, dy));
    // The viewport's far edges are exclusive: at width 800, x = 799.5 passes and x = 800 fails.
    if (x >= info_.Width || y >= info_.Height) return core::Failure("Coordinates are outside the viewport");
    return {};
  }

  core::Result<core::ImagePart> Capture(const core::Context&, bool full_page) override {
    calls.push_back(full_page ? "capture full" : "capture");
    if (capture_error) return core::Failure(*capture_error);
    return core::ImagePart{.mime = "image/png", .data = "iVBORw0KGgo="};
  }

  static std::string fmt(std::string_view action, std::string_view selector, std::string_view text, double x,
                         double y, double dx, double dy) {
    // std::to_string writes doubles with six decimals, so expected strings need them:
    // "click|#a||5.000000,6.000000,0.000000,0.000000".
    return std::string(action) + "|" + std::string(selector) + "|" + std::string(text) + "|" + std::to_string(x) +
           "," + std::to_string(y) + "," + std::to_string(dx) + "," + std::to_string(dy);
  }

  std::vector<std::string> calls;
  std::vector<std::string> expressions;
  core::Result<std::string> eval_result = std::string("null");
  // Starts at 99 rather than empty, so a test can tell a Resize without a ratio (nullopt) from no
  // Resize at all.
  std::optional<double> resize_ratio = 99;
  // While set, each Capture fails with this text, after recording the call.
  std::optional<std::string> capture_error;

 private:
  browser::Info info_;
  std::deque<browser::browserLog> log_;
  long long last_index_ = 0;
};

}  // namespace corvel::testkit
