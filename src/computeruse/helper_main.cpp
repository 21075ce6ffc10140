/*
 * Runs the helper side of the protocol on standard input and output until the input ends, then
 * returns 0. It drives an X11 desktop if one opens; otherwise a substitute carries the opening
 * error, so a missing display is reported in answers to requests rather than by an early exit.
 */
#include "computeruse/helper_main.h"

#include <signal.h>
#include <unistd.h>

#include "computeruse/helper.h"
#include "computeruse/x11_desktop.h"

namespace corvel::computeruse {

namespace {

// Stands in for a desktop that could not be opened: every check gives the
// reason, so that "start" answers it and the protocol still runs.
class UnavailableDesktop final : public Desktop {
 public:
  explicit UnavailableDesktop(core::Error why) : why_(std::move(why)) {}
  core::Status Check() override { return core::Unexpected(why_); }
  core::Result<std::vector<Monitor>> Monitors() override { return core::Unexpected(why_); }
  // An empty rectangle, since this call has no way to return the error.
  Rect VirtualScreen() override { return {}; }
  core::Result<std::string> CapturePNG(const Rect&) override { return core::Unexpected(why_); }
  core::Status MovePointer(int, int) override { return core::Unexpected(why_); }
  core::Status Button(MouseButton, bool) override { return core::Unexpected(why_); }
  core::Status Wheel(bool, int) override { return core::Unexpected(why_); }
  core::Status Key(const std::string&, bool) override { return core::Unexpected(why_); }
  core::Status TypeText(const std::string&) override { return core::Unexpected(why_); }
  core::Result<std::vector<WindowInfo>> Windows() override { return core::Unexpected(why_); }
  core::Result<WindowInfo> Foreground() override { return core::Unexpected(why_); }
  core::Status Activate(const WindowInfo&) override { return core::Unexpected(why_); }
  core::Status SetBounds(const WindowInfo&, const Rect&) override { return core::Unexpected(why_); }
  void Sleep(int) override {}
  // Made on first use and owned here, so the reference stays valid as long as this object does;
  // unlike most calls here, it does not depend on why_.
  Accessibility& Access() override {
    if (!access_) access_ = NewAtspiAccessibility();
    return *access_;
  }

 private:
  core::Error why_;
  std::unique_ptr<Accessibility> access_;
};

}  // namespace

int HelperMain(ConsentDialog consent) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed output ends the loop through write's error
  // Declared before helper, which keeps a reference to the desktop, so it is destroyed after it.
  std::unique_ptr<Desktop> desktop;
  if (auto opened = OpenX11Desktop(); opened) {
    desktop = std::move(*opened);
  } else {
    desktop = std::make_unique<UnavailableDesktop>(opened.error());
  }
  Helper helper(*desktop, std::move(consent));
  helper.Serve(STDIN_FILENO, STDOUT_FILENO);
  return 0;
}

}  // namespace corvel::computeruse
