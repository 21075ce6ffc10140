// The display the desktop program opens: a start without one ends with one
// sentence and exit code 1, not with Qt's advice to reinstall and an abort.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvel::ui {

// The sentence for an environment that names no display Qt could open
// (no DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM), or nothing.
std::optional<std::string> MissingDisplay();

// Held while the QApplication is made: Qt's messages wait, and a platform
// that cannot start ends the program with one sentence and exit code 1
// (after `cleanup`). Once the application exists, the messages held go to
// standard error as Qt would have written them.
class DisplayOpening {
 public:
  explicit DisplayOpening(void (*cleanup)());
  ~DisplayOpening();
  DisplayOpening(const DisplayOpening&) = delete;
  DisplayOpening& operator=(const DisplayOpening&) = delete;
};

}  // namespace corvel::ui
