// The screen of a terminal: an xterm emulator (libvterm) fed with the
// shell's output, and its picture as PNG. Guards its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel::terminal {

// A colour as the emulator reports it.
struct TermColor {
  enum class Kind { Index, RGB, DefaultForeground, DefaultBackground, DefaultCursor };
  Kind kind = Kind::DefaultForeground;
  std::uint32_t value = 0;  // palette index 0..255, or 0xRRGGBB
};

// An opaque 0xRRGGBB colour for `c`, for a cell's background when
// `background` is true, else for text or the cursor.
std::uint32_t terminalColor(TermColor c, bool background);

struct ScreenCell {
  char32_t ch = 0;  // 0 for an empty cell and the second half of a wide one
  TermColor fg, bg;
};

class Screen {
 public:
  // `reply` receives the emulator's answers to the shell's queries; it is
  // called from Write, after the screen's lock is released.
  Screen(int columns, int rows, std::function<void(std::string_view)> reply);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void Write(std::string_view bytes);
  void Resize(int columns, int rows);
  std::pair<int, int> Size() const;  // columns, rows
  ScreenCell Cell(int column, int row) const;
  // The screen's text, rows joined by "\n", trailing blanks removed.
  std::string Text() const;
  // A PNG picture: 7 x 14 pixels a cell.
  std::string Capture();

  static constexpr int kCellWidth = 7;
  static constexpr int kCellHeight = 14;

  struct State;  // the emulator and its callbacks' state

 private:
  ScreenCell cellLocked(int column, int row) const;

  mutable std::mutex mu_;
  std::unique_ptr<State> s_;
  std::function<void(std::string_view)> reply_;
};

}  // namespace corvel::terminal
