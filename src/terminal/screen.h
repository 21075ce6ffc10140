// The screen of a terminal: an xterm emulator (libvterm) fed with the
// shell's output, and its picture as PNG. Guards its own state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  bool reverse = false;  // reverse video: a view swaps the two colours
};

// Every cell of the screen at one moment, row by row, and the cursor.
struct ScreenCells {
  int columns = 0, rows = 0;
  std::vector<ScreenCell> cells;
  // The cursor's cell; -1 when the program hid it.
  int cursorColumn = -1, cursorRow = -1;
  const ScreenCell& At(int column, int row) const {
    return cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(column)];
  }
};

// Write queues the bytes and returns; a thread of the screen feeds them to
// the emulator in order, so a reader of the shell's output and the emulator
// work at once. Every reader of the screen but Cells (and Resize) first waits
// until the bytes written before it are fed, so it sees them all.
class Screen {
 public:
  // `reply` receives the emulator's answers to the shell's queries; it is
  // called from the screen's feeding thread with no lock of the screen held,
  // and must not call the screen. `fed`, when given, is called the same way
  // each time the queued bytes have been fed (a painter repaints then).
  Screen(int columns, int rows, std::function<void(std::string_view)> reply, std::function<void()> fed = {});
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Blocks while more than kMaxQueued bytes wait to be fed.
  void Write(std::string_view bytes);
  // Waits until every byte written before the call is fed and its replies
  // are sent.
  void Settle() const;
  void Resize(int columns, int rows);
  std::pair<int, int> Size() const;  // columns, rows
  ScreenCell Cell(int column, int row) const;
  // The grid as fed so far, without waiting for queued bytes: a painter
  // shows what is there now and is poked again when more is fed.
  ScreenCells Cells() const;
  // The screen's text, rows joined by "\n", trailing blanks removed.
  std::string Text() const;
  // A PNG picture: 7 x 14 pixels a cell.
  std::string Capture();
  // Whether the program on the terminal asked for pastes inside brackets
  // (mode 2004), as of the bytes written so far.
  bool BracketedPaste() const;

  static constexpr int kCellWidth = 7;
  static constexpr int kCellHeight = 14;
  static constexpr std::size_t kMaxQueued = std::size_t{1} << 20;

  struct State;  // the emulator and its callbacks' state

 private:
  ScreenCell cellLocked(int column, int row) const;
  void feed(std::stop_token stop);

  mutable std::mutex mu_;  // guards s_
  std::unique_ptr<State> s_;
  std::function<void(std::string_view)> reply_;
  std::function<void()> fed_callback_;

  // The queue between Write and the feeding thread, guarded by qmu_.
  mutable std::mutex qmu_;
  std::condition_variable_any queued_;         // bytes arrived
  std::condition_variable room_;               // the queue shrank
  mutable std::condition_variable fedMore_;    // the fed count grew
  std::string pending_;                        // written, not yet taken by the feeder
  std::uint64_t written_ = 0;                  // bytes ever written
  std::uint64_t fed_ = 0;                      // bytes ever fed, their replies sent
  std::jthread feeder_;                        // started last, joined first
};

}  // namespace corvel::terminal
