#include "terminal/screen.h"

#include <png.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace corvel::terminal {
namespace {

struct decodedPNG {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t At(int x, int y) const {
    const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  }
};

decodedPNG Decode(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  decodedPNG out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

TEST(TerminalColor, MapsPaletteCubeGreyAndDefaults) {
  using K = TermColor::Kind;
  struct Case {
    TermColor c;
    bool background;
    std::uint32_t want;
  } cases[] = {
      {{K::Index, 1}, false, 0xE15F5F},       {{K::Index, 15}, true, 0xF5F5F5},
      {{K::Index, 16}, false, 0x000000},      {{K::Index, 231}, false, 0xFFFFFF},
      {{K::Index, 17}, false, 0x00005F},      {{K::Index, 232}, false, 0x080808},
      {{K::Index, 255}, false, 0xEEEEEE},     {{K::RGB, 0x123456}, true, 0x123456},
      {{K::DefaultForeground, 0}, true, 0xD2D2D2}, {{K::DefaultBackground, 0}, true, 0x1E1E1E},
      {{K::DefaultBackground, 0}, false, 0xD2D2D2}, {{K::DefaultCursor, 0}, false, 0xD2D2D2},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalColor(c.c, c.background), c.want) << c.c.value;
}

TEST(Screen, DrawsCellsColoursAndCursor) {
  std::string replies;
  Screen s(100, 30, [&](std::string_view r) { replies += r; });
  s.Write("\x1b[41mX\x1b[0m \xE4\xB8\xAD|\r\n\x1b[6n");  // red X, a wide character, a cursor query
  s.Settle();
  EXPECT_EQ(replies, "\x1b[2;1R");
  EXPECT_EQ(s.Text().substr(0, 6), "X \xE4\xB8\xAD|");
  EXPECT_EQ(s.Cell(3, 0).ch, 0u);  // the wide character's second cell
  EXPECT_EQ(s.Cell(0, 0).bg.kind, TermColor::Kind::Index);

  auto png = Decode(s.Capture());
  ASSERT_EQ(png.width, 700);
  ASSERT_EQ(png.height, 420);
  EXPECT_EQ(png.At(0, 0), 0xE15F5Fu);   // red background of X
  EXPECT_EQ(png.At(10, 3), 0x1E1E1Eu);  // the blank cell
  bool ink = false;                     // X is drawn in the default foreground
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 7; ++x) ink |= png.At(x, y) == 0xD2D2D2u;
  EXPECT_TRUE(ink);
  // The cursor bar on row 1, column 0, where a view also finds it.
  EXPECT_EQ(png.At(3, 14 + 12), 0xD2D2D2u);
  EXPECT_EQ(png.At(3, 14 + 11), 0x1E1E1Eu);
  ScreenCells cells = s.Cells();
  EXPECT_EQ(std::make_pair(cells.cursorColumn, cells.cursorRow), std::make_pair(0, 1));

  s.Write("\x1b[?25l");  // hidden cursor
  png = Decode(s.Capture());
  EXPECT_EQ(png.At(3, 14 + 12), 0x1E1E1Eu);
  cells = s.Cells();
  EXPECT_EQ(std::make_pair(cells.cursorColumn, cells.cursorRow), std::make_pair(-1, -1));

  s.Resize(400, 150);
  png = Decode(s.Capture());
  EXPECT_EQ(png.width, 2800);
  EXPECT_EQ(png.height, 2100);
}

// Writes are fed on the screen's own thread; a read or resize right after
// them still sees every one, in order, even past the queue's limit.
TEST(Screen, ReadsAndResizesAreOrderedWithTheWrites) {
  std::string replies;
  Screen s(20, 4, [&](std::string_view r) { replies += r; });
  // Each line fills two rows exactly.
  auto line = [](int i) {
    std::string text = "line " + std::to_string(i);
    return text + std::string(40 - text.size(), '.');
  };
  auto rows = [](const std::string& l) { return l.substr(0, 20) + "\n" + l.substr(20); };
  std::string all;
  int n = 0;
  for (; all.size() <= 2 * Screen::kMaxQueued; ++n) all += "\r\n" + line(n);
  all += "\r\x1b[6n";
  for (std::size_t at = 0; at < all.size(); at += 50000) s.Write(std::string_view(all).substr(at, 50000));
  EXPECT_EQ(s.Text(), rows(line(n - 2)) + "\n" + rows(line(n - 1)));
  EXPECT_EQ(replies, "\x1b[4;1R");

  // 30 characters wrap at 20 columns and fit in one row of 40: the x's are
  // written before the resize and the y's after it.
  s.Write("\x1b[2J\x1b[H" + std::string(30, 'x'));
  s.Resize(40, 4);
  s.Write("\x1b[3;1H" + std::string(30, 'y'));
  EXPECT_EQ(s.Size(), std::make_pair(40, 4));
  EXPECT_EQ(s.Text(), std::string(20, 'x') + "\n" + std::string(10, 'x') + "\n" + std::string(30, 'y') + "\n");
}

// Whether a paste goes in brackets follows the mode the program on the
// terminal set last (undone by a reset), and
// asking leaves no answer behind for the shell.
TEST(Screen, BracketedPasteFollowsTheModeSetLast) {
  const struct {
    const char* name;
    std::string written;
    bool on;
  } cases[] = {
      {"never set", "$ ", false},
      {"set", "\x1b[?2004h$ ", true},
      {"set then reset", "\x1b[?2004h$ \x1b[?2004l", false},
      {"set then a full reset", "\x1b[?2004h\x1b" "c", false},
      {"set in pieces", "\x1b[?20", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string replies;
    Screen s(20, 4, [&](std::string_view r) { replies += r; });
    s.Write(c.written);
    if (std::string(c.name) == "set in pieces") s.Write("04h");
    EXPECT_EQ(s.BracketedPaste(), c.on);
    s.Write("\x1b[5n");  // a status request: its answer is the only reply
    s.Settle();
    EXPECT_EQ(replies, "\x1b[0n");
  }
}

// Waits until every byte written to `s` is fed. A feed that never ends
// leaves a screen that cannot be torn down, so it ends the program.
void SettleOrExit(const Screen& s, const std::string& what) {
  std::promise<void> done;
  auto settled = done.get_future();
  // Joined on return; when the feed never ends, the program ends first.
  std::jthread waiter([&s, &done] {
    s.Settle();
    done.set_value();
  });
  if (settled.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "feeding %s never ended\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// A repeat (CSI Ps b) repeats the last character put. With none put since
// the start or a full reset, or with one of no width, it does nothing (the
// library would loop for ever); after one it repeats as before. Each stream
// is written in the pieces given.
TEST(Screen, RepeatsOnlyAPrintedCharacter) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;  // the screen's text
  } cases[] = {
      {{"\x1b[b"}, ""},
      {{"\x1b[3b"}, ""},
      {{"\x1b[999999b"}, ""},
      {{"\x1b", "[", "3", "b"}, ""},
      {{"\x1b[3", "b", "\x1b[?5b\x1b[2 b"}, ""},
      {{"x\x1b" "c\x1b[5b"}, ""},                    // a full reset forgets the x
      {{"x\x1b", "c", "\x1b[", "5b"}, ""},
      {{"x\x1b" "cb\x1b[2b"}, "bbb"},                // the b is put after the reset
      {{"\x1b]0;a\x1b[b\x07"}, ""},                   // ESC ends the title: the repeat is one
      {{"\x1b]0;b\x07\x1b[b"}, ""},
      {{"\x1bPb\x1b\\\x1b[b"}, ""},
      {{"\x1b(b\x1b[b"}, ""},
      {{"\x1b([b"}, ""},                               // '[' starts a CSI after intermediates too
      {{"\x1b\xC3", "[b"}, ""},                         // and after a byte the escape skips
      {{"\x1b[3\xC3" "b"}, "b"},                         // a high byte ends the CSI: b is text
      {{"\x1b#8\x1b[b"}, "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE"},  // the pattern puts no character
      {{"x\r\xCC\x81\x1b[3b"}, "\xCC\x81"},           // a lone combining mark has no width
      {{"\xC2\x9B\x1b[3b"}, "\xC2\x9B"},               // nor has a C1 control put as text
      {{"\x1b[3\x18" "b"}, "b"},                       // CAN ends the sequence: b is text
      {{"x\x1b[3b"}, "xxxx"},
      {{"x\x1b[3", "b"}, "xxxx"},
      {{"x\x1b]0;t\x07\x1b[2b"}, "xxx"},
      {{"x\x1b[?5h\x1b[2b"}, "xxx"},
      {{"e\xCC\x81\x1b[2b"}, "eee"},  // the text shows base characters
      {{"\xE4\xB8\xAD\x1b[2b"}, "\xE4\xB8\xAD\xE4\xB8\xAD"},  // the library counts the repeat in columns
      {{"x\x1b#8\x1b[1;1H\x1b[b"}, "xEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& p : c.pieces) what += p + "|";
    Screen s(10, 3, nullptr);
    for (const auto& p : c.pieces) s.Write(p);
    SettleOrExit(s, what);
    std::string text = s.Text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, c.want) << what;
  }
}

// Random streams of the bytes that start, cut and end escape sequences,
// with glyphs of no width and full resets among them, written in random
// pieces, each end.
TEST(Screen, RandomStreamsOfSequenceBytesEnd) {
  const std::vector<std::string> tokens = {"\x1b", "[", "]", "P", "(", "#", " ", "?", "3", ";", "b", "c", "8",
                                           "\x18", "\x1a", "\x07", "\x7f", "\xC3", "\x9b", "\xCC\x81", "\r", "\n",
                                           "\r\xCC\x81", "\xC2\x9B", "\x1b" "c", "\x1b[b", "\x1b([b"};
  std::mt19937 random(3);
  for (int stream = 0; stream < 300; ++stream) {
    std::string bytes;
    for (int i = 0; i < 60; ++i) bytes += tokens[random() % tokens.size()];
    Screen s(10, 3, nullptr);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = 1 + random() % 8;
      s.Write(std::string_view(bytes).substr(at, n));
      at += n;
    }
    SettleOrExit(s, "stream " + std::to_string(stream));
  }
}

// libvterm's own screen layer, fed the same bytes, is the reference for the
// cells: every cell's character and colours must match after each step.
class referenceScreen {
 public:
  referenceScreen(int columns, int rows) : vt_(vterm_new(rows, columns)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~referenceScreen() { vterm_free(vt_); }
  void Write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void Resize(int columns, int rows) { vterm_set_size(vt_, rows, columns); }
  ScreenCell Cell(int column, int row) const {
    VTermScreenCell cell{};
    ScreenCell out;
    if (!vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell)) return out;
    out.ch = cell.chars[0] == 0xFFFFFFFF ? 0 : cell.chars[0];
    out.fg = color(cell.fg, false);
    out.bg = color(cell.bg, true);
    out.reverse = cell.attrs.reverse != 0;
    return out;
  }

 private:
  static TermColor color(const VTermColor& c, bool background) {
    if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) {
      return {background ? TermColor::Kind::DefaultBackground : TermColor::Kind::DefaultForeground, 0};
    }
    if (VTERM_COLOR_IS_INDEXED(&c)) return {TermColor::Kind::Index, c.indexed.idx};
    return {TermColor::Kind::RGB, (std::uint32_t(c.rgb.red) << 16) | (std::uint32_t(c.rgb.green) << 8) | c.rgb.blue};
  }
  VTerm* vt_;
  VTermScreen* screen_;
};

::testing::AssertionResult SameCells(const Screen& got, const referenceScreen& want, const std::string& step) {
  const auto [cols, rows] = got.Size();
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const ScreenCell a = got.Cell(c, r), b = want.Cell(c, r);
      if (a.ch != b.ch || a.fg.kind != b.fg.kind || a.fg.value != b.fg.value || a.bg.kind != b.bg.kind ||
          a.bg.value != b.bg.value || a.reverse != b.reverse) {
        return ::testing::AssertionFailure() << "cell " << c << "," << r << " after " << step << ": got U+" << std::hex
                                             << std::uint32_t(a.ch) << " bg " << a.bg.value << (a.reverse ? " reversed" : "") << ", want U+"
                                             << std::uint32_t(b.ch) << " bg " << b.bg.value << (b.reverse ? " reversed" : "") << "\n"
                                             << got.Text();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Screen, CellsMatchTheLibrarysScreenThroughScrollsRegionsAndResizes) {
  // Each piece is one step; a resize is written as "RESIZE cols rows".
  const std::vector<std::string> pieces = {
      "\x1b[44mblue\x1b[0m plain\r\n",
      "line\r\nline\r\nline\r\nline\r\nline\r\nline\r\nline\r\nline\r\n",
      "\x1b[2;5r\x1b[5;1Hin region\n\n\x1b[41mred\n\x1b[0m",  // a scroll region
      "\x1b[2;1H\x1bM\x1bM",                                       // reverse index at its top
      "\x1b[3;1H\x1b[2L\x1b[1M",                                   // insert and delete lines
      "\x1b[2S\x1b[1T\x1b[r",                                       // scroll up and down
      "\x1b[1;3H\x1b[4@\x1b[2P\x1b[3X",                           // insert, delete, erase characters
      "\x1b[42m\x1b[K\x1b[1K\x1b[0m",                             // erase in line with a colour
      "\x1b[7mrev\x1b[27m norm\x1b[7m\x1b[K\x1b[0m",                // reverse video, and an erase under it
      "\xE4\xB8\xAD\xE6\x96\x87" "e\xCC\x81 wide",               // wide and combined characters
      "\x1b[1;19Habcdefgh",                                          // a wrap at the right edge
      "\x1b[?69h\x1b[3;10s\x1b[2;8r\x1b[8;4Hmargins\n\n\x1b[2L\x1b[?69l\x1b[r",
      "\x1b[1\"qkept\x1b[0\"q gone\x1b[?2J\x1b[?2K",             // selective erase
      "\x1b[?1049h\x1b[45malt screen\r\nmore\x1b[0m",
      "RESIZE 14 4",
      "\x1b[?1049lback\r\n",
      "\x1b[43m\x1b[2J\x1b[0m\x1b[6;1Hbottom",
      "RESIZE 12 3",
      "RESIZE 30 9",
      "\x1b[38;2;1;2;3m\x1b[48;5;200mtrue colour\x1b[0m\r\n",
      "\x1b[9;1H\r\n\r\n",
      "RESIZE 30 5",
      "\x1b" "c",
      "x\x1b[3b",
  };
  Screen got(20, 6, nullptr);
  referenceScreen want(20, 6);
  for (const auto& piece : pieces) {
    if (piece.starts_with("RESIZE ")) {
      int cols = 0, rows = 0;
      std::sscanf(piece.c_str(), "RESIZE %d %d", &cols, &rows);
      got.Resize(cols, rows);
      want.Resize(cols, rows);
    } else {
      got.Write(piece);
      want.Write(piece);
    }
    ASSERT_TRUE(SameCells(got, want, piece));
  }

  // The pieces again in a seeded random order, some cut in the middle of an
  // escape sequence.
  std::mt19937 random(56);
  for (int step = 0; step < 400; ++step) {
    const std::string& piece = pieces[random() % pieces.size()];
    if (piece.starts_with("RESIZE ")) {
      const int cols = 4 + int(random() % 30), rows = 2 + int(random() % 10);
      got.Resize(cols, rows);
      want.Resize(cols, rows);
    } else {
      const std::size_t cut = random() % (piece.size() + 1);
      got.Write(std::string_view(piece).substr(0, cut));
      want.Write(std::string_view(piece).substr(0, cut));
      got.Write(std::string_view(piece).substr(cut));
      want.Write(std::string_view(piece).substr(cut));
    }
    ASSERT_TRUE(SameCells(got, want, std::to_string(step) + ": " + piece));
  }
}

// A flood of plain lines is fed without the lines that scroll off before
// it ends. Random streams that mix such floods with everything that could
// make leaving them out wrong are fed whole to one screen and in pieces too
// short to hold a flood to another: their cells and cursors must agree.
TEST(Screen, FloodsOfPlainLinesEndAsWhenFedInShortPieces) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return int(random() % unsigned(n)); };
  constexpr int kCols = 20, kRows = 6;
  auto plainRun = [&] {
    std::string out;
    const int lines = pick(3) == 0 ? pick(5) : 10 + pick(40);
    for (int i = 0; i < lines; ++i) {
      const int len = pick(8) == 0 ? 0 : pick(10) == 0 ? kCols - 1 + pick(4) : pick(kCols);
      for (int c = 0; c < len; ++c) out += char(0x20 + pick(0x5F));
      out += pick(30) == 0 ? "\n" : "\r\n";
    }
    return out;
  };
  const std::vector<std::string> others = {
      "\r", "\n", "\t", "\b", "\x1b[31m", "\x1b[42m", "\x1b[0m", "\x1b[2;4r", "\x1b[r", "\x1b[3;6r",
      "\x1b[4h", "\x1b[4l", "\x1b(0", "\x1b(B", "\x0e", "\x0f", "\x1b)0", "\xC3\xA9", "\xE4\xB8\xAD",
      "e\xCC\x81", "\xCC\x81", "\xE4\xB8", "\x1b[6;1H", "\x1b[1;1H", "\x1b[6;15H", "\x1b[?69h\x1b[3;12s",
      "\x1b[?69l", "\x1b[?1049h", "\x1b[?1049l", "\x1b#6", "\x1b#5", "x\x1b[3b", "\x1b[2J", "\x1b[K",
      "\x1b[?7l", "\x1b[?7h", "\x1b[?6h", "\x1b[?6l", "\x1b[1\"q", "\x1b[0\"q", "\x1b]0;title", "\x07",
      "\x1b[3", "\x1b", "\x1bM", "\x1b[20h", "\x1b[20l", "\x1b[2L", "\x1b[1M", "\x1b[2b", "\x1b" "c", "\r\xCC\x81"};
  for (int stream = 0; stream < 30; ++stream) {
    std::string bytes;
    for (int segment = 0; segment < 40; ++segment) bytes += pick(2) == 0 ? plainRun() : others[pick(int(others.size()))];
    struct Fed {
      std::mutex mu;
      std::string replies;
      Screen screen{kCols, kRows, [this](std::string_view r) {
                      std::lock_guard lock(mu);
                      replies.append(r);
                    }};
    } whole, pieces;
    // Cut anywhere, a cursor report asked for after each cut.
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(bytes.size() - at, std::size_t(1) + random() % 2000);
      const std::string piece = bytes.substr(at, n) + "\x07\x18\x1b[6n";
      at += n;
      whole.screen.Write(piece);
      whole.screen.Settle();
      // Twelve bytes hold at most six line ends: never a flood.
      for (std::size_t i = 0; i < piece.size(); i += 12) {
        pieces.screen.Write(std::string_view(piece).substr(i, 12));
        pieces.screen.Settle();
      }
      const ScreenCells a = whole.screen.Cells(), b = pieces.screen.Cells();
      ASSERT_EQ(a.cells.size(), b.cells.size());
      for (std::size_t i = 0; i < a.cells.size(); ++i) {
        const ScreenCell &x = a.cells[i], &y = b.cells[i];
        ASSERT_TRUE(x.ch == y.ch && x.fg.kind == y.fg.kind && x.fg.value == y.fg.value && x.bg.kind == y.bg.kind &&
                    x.bg.value == y.bg.value)
            << "stream " << stream << " cell " << i % kCols << "," << i / kCols << "\n"
            << whole.screen.Text() << "\n--\n"
            << pieces.screen.Text();
      }
      std::scoped_lock lock(whole.mu, pieces.mu);
      ASSERT_EQ(whole.replies, pieces.replies) << "stream " << stream;
    }
  }
}

}  // namespace
}  // namespace corvel::terminal
