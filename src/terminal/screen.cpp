#include "terminal/screen.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "core/text.h"
#include "platform/png_encode.h"

namespace corvel::terminal {
namespace {

constexpr std::array<std::uint32_t, 16> kPalette = {
    0x1E1E1E, 0xE15F5F, 0x78C887, 0xEBC35A, 0x699BEB, 0xBE82DC, 0x64C8D2, 0xD2D2D2,
    0x6E6E6E, 0xFF8787, 0x9BEBA5, 0xFFE182, 0x91BEFF, 0xDCAAFA, 0x91EBF5, 0xF5F5F5,
};

TermColor FromVTerm(const VTermColor& c, bool background) {
  if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) {
    return {background ? TermColor::Kind::DefaultBackground : TermColor::Kind::DefaultForeground, 0};
  }
  if (VTERM_COLOR_IS_INDEXED(&c)) return {TermColor::Kind::Index, c.indexed.idx};
  return {TermColor::Kind::RGB,
          (std::uint32_t(c.rgb.red) << 16) | (std::uint32_t(c.rgb.green) << 8) | std::uint32_t(c.rgb.blue)};
}

// The text font: DejaVu Sans Mono rendered as one-bit glyphs of 11 pixels,
// which fit a 7 x 13 cell.
class glyphFont {
 public:
  struct Glyph {
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<std::uint8_t> bits;  // one byte a pixel, 0 or 1
  };

  glyphFont() {
    if (FT_Init_FreeType(&lib_) != 0) return;
    for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                             "/usr/local/share/fonts/DejaVuSansMono.ttf"}) {
      if (FT_New_Face(lib_, path, 0, &face_) == 0) break;
      face_ = nullptr;
    }
    if (face_ != nullptr) FT_Set_Pixel_Sizes(face_, 0, 11);
  }
  ~glyphFont() {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (lib_ != nullptr) FT_Done_FreeType(lib_);
  }

  const Glyph* Get(char32_t ch) {
    if (face_ == nullptr) return nullptr;
    auto it = cache_.find(ch);
    if (it != cache_.end()) return &it->second;
    Glyph g;
    if (FT_Load_Char(face_, ch, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) == 0) {
      const FT_Bitmap& bm = face_->glyph->bitmap;
      g.left = face_->glyph->bitmap_left;
      g.top = face_->glyph->bitmap_top;
      g.width = static_cast<int>(bm.width);
      g.rows = static_cast<int>(bm.rows);
      g.bits.resize(static_cast<std::size_t>(g.width) * g.rows);
      for (int y = 0; y < g.rows; ++y) {
        const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        for (int x = 0; x < g.width; ++x) {
          const bool on = bm.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x] >= 128;
          g.bits[static_cast<std::size_t>(y) * g.width + x] = on ? 1 : 0;
        }
      }
    }
    return &cache_.emplace(ch, std::move(g)).first->second;
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  std::map<char32_t, Glyph> cache_;
};


}  // namespace

std::uint32_t terminalColor(TermColor c, bool background) {
  switch (c.kind) {
    case TermColor::Kind::DefaultForeground:
      return kPalette[7];
    case TermColor::Kind::DefaultBackground:
    case TermColor::Kind::DefaultCursor:
      return background ? kPalette[0] : kPalette[7];
    case TermColor::Kind::RGB:
      return c.value & 0xFFFFFF;
    case TermColor::Kind::Index:
      break;
  }
  const std::uint32_t i = c.value & 0xFF;
  if (i < 16) return kPalette[i];
  if (i < 232) {
    const std::uint32_t n = i - 16;
    auto level = [](std::uint32_t k) -> std::uint32_t { return k == 0 ? 0 : 55 + 40 * k; };
    return (level(n / 36) << 16) | (level((n / 6) % 6) << 8) | level(n % 6);
  }
  const std::uint32_t g = 8 + 10 * (i - 232);
  return (g << 16) | (g << 8) | g;
}

// The cell grid lives here rather than in libvterm's screen layer, which
// moves every cell of the scrolled region on each line feed. Each screen's
// cells lie in one block, and the rows on screen map to rows of the block,
// so a full-width scroll rotates that map and clears the rows it exposes.
struct Screen::State {
  struct Cell {
    std::uint32_t ch = 0;  // 0 blank, kWideTail the second half of a wide character
    VTermColor fg{}, bg{};
    std::uint32_t flags = 0;  // kProtected, kReverse; a full word keeps copies whole
  };
  static constexpr std::uint32_t kProtected = 1;  // guarded against selective erase
  static constexpr std::uint32_t kReverse = 2;    // reverse video
  static constexpr std::uint32_t kWideTail = 0xFFFFFFFF;

  // One screen's cells: `order[r]` is the block row shown as row r.
  struct Grid {
    std::vector<Cell> cells;
    std::vector<int> order;
  };

  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  int rows = 0, cols = 0;
  Grid buffers[2];  // the primary screen and the alternate one
  Grid* active = &buffers[0];
  VTermColor penFg{}, penBg{};
  bool penReverse = false;
  bool cursorVisible = true;
  std::string replies;  // gathered while a piece is fed
  glyphFont font;

  // What the emulator reported while a run's first lines were fed: glyphs
  // put, scrolls of the whole screen up by one row, and any other change
  // of the grid (erases, moves, scrolls of a part).
  struct Seen {
    std::uint64_t glyphs = 0, screenScrolls = 0, other = 0;
  } seen;
  std::vector<std::size_t> lineStarts;  // scratch of feedSkippingPlainLines

  // The width of the glyph the emulator repeats for REP (CSI Ps b): the
  // last character put, 0 before any. The emulator steps the cursor by it
  // and never ends the repeat when it is 0 or less, so such a repeat is
  // turned into a sequence it ignores (a terminal repeats nothing then).
  int repeatWidth = 0;

  // Where the byte stream stands between escape sequences, kept across
  // writes so that a sequence cut anywhere is still found. It follows the
  // emulator's parser: ESC always starts a new sequence (ending any string),
  // '[' starts a CSI even after an ESC's intermediates, CAN and SUB abort a
  // sequence, other C0 controls run inside it, and a byte of 0x80 or more
  // ends a CSI as text and is skipped in an ESC sequence.
  enum class Scan : std::uint8_t { Text, Escape, EscapeHash, EscapeIntermediate, Csi };
  // A sequence that changes what REP repeats.
  enum class Guarded : std::uint8_t { Repeat, Reset, Alignment };
  Scan scan = Scan::Text;

  // The index of the final byte of the next guarded sequence from `at`
  // (its kind in `found`), or b.size() when none ends in `b`.
  std::size_t scanTo(std::string_view b, std::size_t at, Guarded& found);
  void write(std::string_view bytes) {
    if (!bytes.empty()) vterm_input_write(vt, bytes.data(), bytes.size());
  }
  void feed(std::string_view bytes);
  void feedSkippingPlainLines(std::string_view bytes);

  Cell* row(int r) {
    return active->cells.data() + static_cast<std::size_t>(active->order[static_cast<std::size_t>(r)]) *
                                      static_cast<std::size_t>(cols);
  }
  const Cell* row(int r) const { return const_cast<State*>(this)->row(r); }
  const Cell* at(int r, int col) const {
    if (r < 0 || r >= rows || col < 0 || col >= cols) return nullptr;
    return row(r) + col;
  }
  Cell blank() const { return Cell{0, penFg, penBg, penReverse ? kReverse : 0u}; }
  void setAlternate(bool on) { active = &buffers[on ? 1 : 0]; }
  bool alternate() const { return active == &buffers[1]; }

  // Rotates the rows of [top, bottom) by `downward` (content moves up when
  // positive) and clears the rows it exposes.
  void scrollRows(int top, int bottom, int downward) {
    auto& order = active->order;
    const int height = bottom - top;
    const int by = std::clamp(downward, -height, height);
    auto first = order.begin() + top, last = order.begin() + bottom;
    if (by > 0) std::rotate(first, first + by, last);
    else std::rotate(first, last + by, last);
    const int from = by > 0 ? bottom - by : top, to = by > 0 ? bottom : top - by;
    const Cell b = blank();
    for (int r = from; r < to; ++r) std::fill_n(row(r), cols, b);
  }

  // A grid of `rows` x `cols` that keeps the top-left of `old` (of
  // `oldRows` x `oldCols`) and fills the rest with `fill`.
  static Grid resized(const Grid& old, int oldRows, int oldCols, int rows, int cols, const Cell& fill) {
    Grid g;
    g.cells.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), fill);
    g.order.resize(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      g.order[static_cast<std::size_t>(r)] = r;
      if (r >= oldRows) continue;
      const Cell* from = old.cells.data() + static_cast<std::size_t>(old.order[static_cast<std::size_t>(r)]) *
                                                static_cast<std::size_t>(oldCols);
      std::copy_n(from, std::min(cols, oldCols), g.cells.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols));
    }
    return g;
  }
};

namespace {

using State = Screen::State;

int OnPutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  auto* s = static_cast<State*>(user);
  ++s->seen.glyphs;
  s->repeatWidth = info->width;
  if (pos.row < 0 || pos.row >= s->rows || pos.col < 0 || pos.col >= s->cols) return 0;
  State::Cell* cell = s->row(pos.row) + pos.col;
  *cell = State::Cell{info->chars[0], s->penFg, s->penBg,
                      (info->protected_cell ? State::kProtected : 0u) | (s->penReverse ? State::kReverse : 0u)};
  const int width = std::min(info->width, s->cols - pos.col);
  for (int c = 1; c < width; ++c) cell[c].ch = State::kWideTail;
  return 1;
}

int OnErase(VTermRect rect, int selective, void* user) {
  auto* s = static_cast<State*>(user);
  ++s->seen.other;
  const int endRow = std::min(rect.end_row, s->rows), endCol = std::min(rect.end_col, s->cols);
  const State::Cell b = s->blank();
  for (int r = std::max(rect.start_row, 0); r < endRow; ++r) {
    State::Cell* row = s->row(r);
    for (int c = std::max(rect.start_col, 0); c < endCol; ++c) {
      if (selective && (row[c].flags & State::kProtected)) continue;
      row[c] = b;
    }
  }
  return 1;
}

int OnMoveRect(VTermRect dest, VTermRect src, void* user) {
  auto* s = static_cast<State*>(user);
  ++s->seen.other;
  const int downward = src.start_row - dest.start_row;
  const std::size_t width = static_cast<std::size_t>(src.end_col - src.start_col);
  auto copyRow = [&](int r) {
    std::memmove(s->row(r) + dest.start_col, s->row(r + downward) + src.start_col, width * sizeof(State::Cell));
  };
  if (downward < 0) {
    for (int r = dest.end_row - 1; r >= dest.start_row; --r) copyRow(r);
  } else {
    for (int r = dest.start_row; r < dest.end_row; ++r) copyRow(r);
  }
  return 1;
}

int OnScrollRect(VTermRect rect, int downward, int rightward, void* user) {
  auto* s = static_cast<State*>(user);
  const bool wholeScreenUpOne = downward == 1 && rightward == 0 && rect.start_row == 0 && rect.end_row == s->rows &&
                                rect.start_col == 0 && rect.end_col == s->cols;
  ++(wholeScreenUpOne ? s->seen.screenScrolls : s->seen.other);
  // Only whole rows turn into a rotation; the state layer moves and erases
  // any other rectangle through OnMoveRect and OnErase.
  if (rightward != 0 || rect.start_col != 0 || rect.end_col != s->cols) return 0;
  s->scrollRows(std::max(rect.start_row, 0), std::min(rect.end_row, s->rows), downward);
  return 1;
}

int OnSetPenAttr(VTermAttr attr, VTermValue* val, void* user) {
  auto* s = static_cast<State*>(user);
  if (attr == VTERM_ATTR_FOREGROUND) s->penFg = val->color;
  else if (attr == VTERM_ATTR_BACKGROUND) s->penBg = val->color;
  else if (attr == VTERM_ATTR_REVERSE) s->penReverse = val->boolean;
  return 1;
}

int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
  auto* s = static_cast<State*>(user);
  if (prop == VTERM_PROP_CURSORVISIBLE) s->cursorVisible = val->boolean;
  if (prop == VTERM_PROP_ALTSCREEN) s->setAlternate(val->boolean);
  return 1;
}

// A resize keeps the top-left of both screens. When the primary screen
// loses rows, the rows below the cursor that are blank go first, then the
// top rows scroll away, so the cursor's line stays in view.
int OnResize(int rows, int cols, VTermPos* delta, void* user) {
  auto* s = static_cast<State*>(user);
  if (!s->alternate() && rows < s->rows) {
    VTermPos cursor{};
    vterm_state_get_cursorpos(s->state, &cursor);
    int lastKept = s->rows - 1;
    for (; lastKept >= rows; --lastKept) {
      const State::Cell* row = s->row(lastKept);
      const bool blank = std::all_of(row, row + s->cols, [](const State::Cell& c) { return c.ch == 0; });
      if (!blank || cursor.row == lastKept) break;
    }
    if (const int up = lastKept + 1 - rows; up > 0) {
      s->scrollRows(0, s->rows, up);
      delta->row -= up;
    }
  }
  for (auto& g : s->buffers) g = State::resized(g, s->rows, s->cols, rows, cols, s->blank());
  s->rows = rows;
  s->cols = cols;
  return 1;
}

void OnOutput(const char* s, size_t len, void* user) { static_cast<State*>(user)->replies.append(s, len); }

// The length of the plain line at `at` (printable ASCII shorter than the
// screen is wide, then CR LF) with its line end, or 0 when there is none.
std::size_t PlainLine(std::string_view b, std::size_t at, int cols) {
  const std::size_t limit = std::min(b.size(), at + static_cast<std::size_t>(cols));
  for (std::size_t i = at; i < limit; ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c == '\r') return i + 1 < b.size() && b[i + 1] == '\n' ? i + 2 - at : 0;
    if (c < 0x20 || c > 0x7E) return 0;
  }
  return 0;
}

}  // namespace

std::size_t Screen::State::scanTo(std::string_view b, std::size_t at, Guarded& found) {
  for (; at < b.size(); ++at) {
    if (scan == Scan::Text) {
      const void* esc = std::memchr(b.data() + at, 0x1B, b.size() - at);
      if (esc == nullptr) return b.size();
      at = static_cast<std::size_t>(static_cast<const char*>(esc) - b.data());
      scan = Scan::Escape;
      continue;
    }
    const auto c = static_cast<unsigned char>(b[at]);
    if (c == 0x1B) {
      scan = Scan::Escape;
      continue;
    }
    if (c == 0x18 || c == 0x1A) {
      scan = Scan::Text;
      continue;
    }
    if (c >= 0x80) {
      if (scan == Scan::Csi) scan = Scan::Text;  // an ESC sequence ignores it
      continue;
    }
    if (c < 0x20 || c == 0x7F) continue;  // runs inside the sequence, or is ignored
    if (c == '[' && scan != Scan::Csi) {
      scan = Scan::Csi;  // after intermediates too
      continue;
    }
    switch (scan) {
      case Scan::Escape:
        scan = c == '#' ? Scan::EscapeHash : c < 0x30 ? Scan::EscapeIntermediate : Scan::Text;
        if (c == 'c') {
          found = Guarded::Reset;
          return at;
        }
        break;
      case Scan::EscapeHash:
      case Scan::EscapeIntermediate:
        if (c < 0x30) {
          scan = Scan::EscapeIntermediate;
          break;
        }
        if (scan == Scan::EscapeHash && c == '8') {
          scan = Scan::Text;
          found = Guarded::Alignment;
          return at;
        }
        scan = Scan::Text;
        break;
      case Scan::Csi:
        if (c < 0x40) break;  // a parameter or an intermediate
        scan = Scan::Text;
        if (c == 'b') {
          found = Guarded::Repeat;
          return at;
        }
        break;
      case Scan::Text:
        break;
    }
  }
  return b.size();
}

// Feeds `bytes` to the emulator, stopping at each guarded sequence's final
// byte: a full reset (ESC c) forgets the repeated glyph as a terminal does,
// the alignment pattern (ESC # 8) fills the screen without changing it, and
// a repeat with no glyph of positive width to repeat ends as a sequence the
// emulator ignores (CSI ... y).
void Screen::State::feed(std::string_view bytes) {
  std::size_t from = 0;
  for (Guarded found{};;) {
    const std::size_t at = scanTo(bytes, from, found);
    if (at == bytes.size()) break;
    write(bytes.substr(from, at - from));
    const int width = repeatWidth;
    switch (found) {
      case Guarded::Repeat:
        write(width > 0 ? "b" : "y");
        break;
      case Guarded::Reset:
        write("c");
        repeatWidth = 0;
        break;
      case Guarded::Alignment:
        write("8");
        repeatWidth = width;
        break;
    }
    from = at + 1;
  }
  write(bytes.substr(from));
}

// A long run of plain lines at the bottom of the screen (a flood of
// output) leaves on screen only its last lines: every earlier one scrolls
// off. Feeding the run's first `rows` lines shows whether that holds now:
// each of their characters must be put as a glyph (the parser reads text),
// each line must scroll the whole screen up by exactly one row (so the
// scroll region is the whole screen, the cursor is on its last row, and no
// line wraps or inserts), and nothing else may change the grid. Then the
// lines between the first `rows` and the last `rows` are left out: the last
// `rows` lines, fed as usual, scroll every row of the grid, and at least one
// of them prints, so the last glyph (for a combining character or a repeat)
// is the same. A left-out line is no longer than the checked lines after
// the first, which began where it would begin, so it would not have wrapped
// either. Everything else is fed as it stands.
void Screen::State::feedSkippingPlainLines(std::string_view b) {
  const auto need = static_cast<std::size_t>(rows);
  std::size_t at = 0, fedTo = 0;
  while (at < b.size()) {
    lineStarts.clear();
    std::size_t end = at;
    for (std::size_t n; (n = PlainLine(b, end, cols)) != 0; end += n) lineStarts.push_back(end);
    if (lineStarts.size() < 2 * need + 1) {
      // No long run here: go on after this line's end.
      const std::size_t lf = b.find('\n', end);
      at = lf == std::string_view::npos ? b.size() : lf + 1;
      continue;
    }
    lineStarts.push_back(end);
    auto lineLength = [&](std::size_t i) { return lineStarts[i + 1] - lineStarts[i] - 2; };
    const std::size_t lines = lineStarts.size() - 1, tail = lines - need;

    feed(b.substr(fedTo, lineStarts[0] - fedTo));
    seen = {};
    feed(b.substr(lineStarts[0], lineStarts[need] - lineStarts[0]));
    fedTo = lineStarts[need];
    std::uint64_t printed = 0;
    std::size_t longestChecked = 0;
    for (std::size_t i = 0; i < need; ++i) {
      printed += lineLength(i);
      if (i > 0) longestChecked = std::max(longestChecked, lineLength(i));
    }
    VTermPos cursor{};
    vterm_state_get_cursorpos(state, &cursor);
    bool skip = seen.glyphs == printed && seen.screenScrolls == need && seen.other == 0 && cursor.row == rows - 1 &&
                cursor.col == 0;
    for (std::size_t i = need; skip && i < tail; ++i) skip = lineLength(i) <= longestChecked;
    bool tailPrints = false;
    for (std::size_t i = tail; i < lines; ++i) tailPrints = tailPrints || lineLength(i) > 0;
    if (skip && tailPrints) fedTo = lineStarts[tail];
    at = end;
  }
  feed(b.substr(fedTo));
}

Screen::Screen(int columns, int rows, std::function<void(std::string_view)> reply, std::function<void()> fed)
    : s_(std::make_unique<State>()), reply_(std::move(reply)), fed_callback_(std::move(fed)) {
  s_->vt = vterm_new(rows, columns);
  vterm_set_utf8(s_->vt, 1);
  vterm_output_set_callback(s_->vt, OnOutput, s_.get());
  s_->state = vterm_obtain_state(s_->vt);
  s_->rows = rows;
  s_->cols = columns;
  for (auto& g : s_->buffers) g = State::resized({}, 0, 0, rows, columns, s_->blank());
  static const VTermStateCallbacks callbacks = [] {
    VTermStateCallbacks cb{};
    cb.putglyph = OnPutGlyph;
    cb.scrollrect = OnScrollRect;
    cb.moverect = OnMoveRect;
    cb.erase = OnErase;
    cb.setpenattr = OnSetPenAttr;
    cb.settermprop = OnTermProp;
    cb.resize = OnResize;
    return cb;
  }();
  vterm_state_set_callbacks(s_->state, &callbacks, s_.get());
  vterm_state_reset(s_->state, 1);
  feeder_ = std::jthread([this](std::stop_token stop) { feed(stop); });
}

Screen::~Screen() {
  feeder_.request_stop();
  feeder_.join();
  vterm_free(s_->vt);
}

void Screen::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(qmu_);
  room_.wait(lock, [&] { return pending_.size() < kMaxQueued; });
  const bool wasIdle = pending_.empty();
  pending_.append(bytes);
  written_ += bytes.size();
  lock.unlock();
  // A feeder that is busy finds the bytes when it looks again.
  if (wasIdle) queued_.notify_one();
}

// Takes what waits, feeds it in pieces (so a reader waits behind no more
// than it must), and counts each piece fed once its replies are sent.
void Screen::feed(std::stop_token stop) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string batch, replies;
  for (;;) {
    {
      std::unique_lock lock(qmu_);
      if (!queued_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
      batch.clear();
      batch.swap(pending_);
    }
    room_.notify_all();
    for (std::size_t at = 0; at < batch.size() && !stop.stop_requested(); at += kPiece) {
      const std::size_t n = std::min(kPiece, batch.size() - at);
      {
        std::lock_guard lock(mu_);
        s_->feedSkippingPlainLines(std::string_view(batch).substr(at, n));
        replies.swap(s_->replies);
      }
      if (!replies.empty()) {
        if (reply_) reply_(replies);
        replies.clear();
      }
      {
        std::lock_guard lock(qmu_);
        fed_ += n;
      }
      fedMore_.notify_all();
    }
    if (fed_callback_ && !stop.stop_requested()) fed_callback_();
  }
}

void Screen::Settle() const {
  std::unique_lock lock(qmu_);
  const std::uint64_t target = written_;
  fedMore_.wait(lock, [&] { return fed_ >= target; });
}

void Screen::Resize(int columns, int rows) {
  Settle();
  std::lock_guard lock(mu_);
  vterm_set_size(s_->vt, rows, columns);
}

bool Screen::BracketedPaste() const {
  Settle();
  std::lock_guard lock(mu_);
  // The emulator keeps the mode to itself: it writes a paste's opening
  // bracket only while the mode is on. That answer is taken back here.
  const std::size_t before = s_->replies.size();
  vterm_keyboard_start_paste(s_->vt);
  const bool on = s_->replies.size() > before;
  s_->replies.resize(before);
  return on;
}

std::pair<int, int> Screen::Size() const {
  Settle();
  std::lock_guard lock(mu_);
  return {s_->cols, s_->rows};
}

ScreenCell Screen::cellLocked(int column, int row) const {
  ScreenCell out;
  const State::Cell* cell = s_->at(row, column);
  if (cell == nullptr) return out;
  out.ch = cell->ch == State::kWideTail ? 0 : cell->ch;
  out.fg = FromVTerm(cell->fg, false);
  out.bg = FromVTerm(cell->bg, true);
  out.reverse = (cell->flags & State::kReverse) != 0;
  return out;
}

ScreenCell Screen::Cell(int column, int row) const {
  Settle();
  std::lock_guard lock(mu_);
  return cellLocked(column, row);
}

ScreenCells Screen::Cells() const {
  std::lock_guard lock(mu_);
  ScreenCells out{s_->cols, s_->rows, {}};
  out.cells.reserve(static_cast<std::size_t>(out.columns) * static_cast<std::size_t>(out.rows));
  for (int r = 0; r < out.rows; ++r) {
    for (int c = 0; c < out.columns; ++c) out.cells.push_back(cellLocked(c, r));
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(s_->state, &cursor);
  if (s_->cursorVisible && cursor.col >= 0 && cursor.col < out.columns && cursor.row >= 0 && cursor.row < out.rows) {
    out.cursorColumn = cursor.col;
    out.cursorRow = cursor.row;
  }
  return out;
}

std::string Screen::Text() const {
  Settle();
  std::lock_guard lock(mu_);
  std::string out;
  for (int r = 0; r < s_->rows; ++r) {
    std::string line;
    const State::Cell* row = s_->row(r);
    for (const State::Cell& cell : std::span(row, static_cast<std::size_t>(s_->cols))) {
      if (cell.ch == State::kWideTail) continue;  // a wide character's second cell
      core::AppendRune(line, cell.ch == 0 ? U' ' : char32_t(cell.ch));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (r > 0) out += '\n';
    out += line;
  }
  return out;
}

std::string Screen::Capture() {
  Settle();
  std::lock_guard lock(mu_);
  const int rows = s_->rows, cols = s_->cols;
  const int width = cols * kCellWidth, height = rows * kCellHeight;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  auto fill = [&](int x0, int y0, int w, int h, std::uint32_t color) {
    for (int y = y0; y < y0 + h && y < height; ++y) {
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x0) * 3;
      for (int x = x0; x < x0 + w && x < width; ++x, p += 3) {
        p[0] = std::uint8_t(color >> 16);
        p[1] = std::uint8_t(color >> 8);
        p[2] = std::uint8_t(color);
      }
    }
  };
  fill(0, 0, width, height, terminalColor({TermColor::Kind::DefaultBackground, 0}, true));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const ScreenCell cell = cellLocked(c, r);
      const int x0 = c * kCellWidth, y0 = r * kCellHeight;
      fill(x0, y0, kCellWidth, kCellHeight, terminalColor(cell.bg, true));
      if (cell.ch == 0) continue;
      const auto* g = s_->font.Get(cell.ch);
      if (g == nullptr) continue;
      const std::uint32_t fg = terminalColor(cell.fg, false);
      const int baseline = y0 + 12;
      for (int gy = 0; gy < g->rows; ++gy) {
        const int y = baseline - g->top + gy;
        if (y < y0 || y >= y0 + kCellHeight - 1) continue;  // 13 rows of glyph
        for (int gx = 0; gx < g->width; ++gx) {
          const int x = x0 + g->left + gx;
          if (x < x0 || x >= x0 + kCellWidth) continue;
          if (g->bits[static_cast<std::size_t>(gy) * g->width + gx]) fill(x, y, 1, 1, fg);
        }
      }
    }
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(s_->state, &cursor);
  if (s_->cursorVisible && cursor.col >= 0 && cursor.col < cols && cursor.row >= 0 && cursor.row < rows) {
    fill(cursor.col * kCellWidth, cursor.row * kCellHeight + 12, kCellWidth, 2,
         terminalColor({TermColor::Kind::DefaultCursor, 0}, false));
  }
  return platform::EncodePNG(rgb.data(), width, height, width * 3, platform::PixelLayout::RGB, false);
}

}  // namespace corvel::terminal
