// What the computer-use helper needs of the desktop it runs on: monitors,
// capture, pointer and keyboard input, top-level windows and the
// accessibility tree. The X11 implementation is in x11_desktop.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace corvel::computeruse {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;  // the output's name, such as "DP-1"
  Rect bounds;
};

struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;
  int pid = 0;  // 0 when the window does not say
  std::string process;  // the owning program's name, when known
  std::string wmClass;  // WM_CLASS as "instance.class", when set
  Rect bounds;
};

enum class MouseButton { Left, Middle, Right };

// One node of an accessibility tree, as get_app_state answers it.
struct AccessNode {
  std::string name;
  std::string role;
  std::string automationId;
  bool enabled = true;
  std::optional<Rect> bounds;
};

// The accessibility tree of one application window. Implementations keep
// the elements of the last State call so that Act and SetValue can reach
// them by index.
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Walks the tree of the window breadth first, at most maxNodes nodes;
  // truncated tells whether elements were left over.
  virtual core::Result<std::vector<AccessNode>> State(const WindowInfo& window, int maxNodes, bool& truncated) = 0;
  // action: "invoke", "focus", "toggle", "select", "expand" or "collapse".
  virtual core::Status Act(std::size_t index, const std::string& action) = 0;
  virtual core::Status SetValue(std::size_t index, const std::string& value) = 0;
  // "available" and a sentence on how to turn accessibility on.
  virtual core::Json Doctor() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Fails with a sentence the user can act on when the desktop cannot be
  // controlled (no display, not X11).
  virtual core::Status Check() = 0;
  virtual core::Result<std::vector<Monitor>> Monitors() = 0;
  // The bounds of the whole desktop.
  virtual Rect VirtualScreen() = 0;
  // A PNG of the rectangle with the pointer drawn in.
  virtual core::Result<std::string> CapturePNG(const Rect& r) = 0;
  virtual core::Status MovePointer(int x, int y) = 0;
  virtual core::Status Button(MouseButton b, bool down) = 0;
  // Whole wheel notches; positive is up (vertical) or right (horizontal).
  virtual core::Status Wheel(bool vertical, int notches) = 0;
  // A key by its X keysym name ("Control_L", "Return", "a").
  virtual core::Status Key(const std::string& keysym, bool down) = 0;
  // Types the UTF-8 text character by character.
  virtual core::Status TypeText(const std::string& text) = 0;
  // Visible top-level windows with a title, in stacking order.
  virtual core::Result<std::vector<WindowInfo>> Windows() = 0;
  virtual core::Result<WindowInfo> Foreground() = 0;
  virtual core::Status Activate(const WindowInfo& w) = 0;
  virtual core::Status SetBounds(const WindowInfo& w, const Rect& r) = 0;
  virtual void Sleep(int millis) = 0;
  virtual Accessibility& Access() = 0;
};

// The consent dialog's answer.
struct Consent {
  bool allowed = false;
  std::size_t choice = 0;  // a monitor's index, or the number of monitors for the whole desktop
  bool remember = false;
};

// Shows the consent dialog for these monitors and waits for the answer.
using ConsentDialog = std::function<Consent(const std::vector<Monitor>& monitors)>;

}  // namespace corvel::computeruse
