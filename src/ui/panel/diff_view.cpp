/*
 * Turns a unified diff or a file's text into a flat list of typed rows, measures them and paints
 * them in a scrolling list under a bar with a count and a copy button. Parsing yields rows whose
 * tops and widest line are worked out once in a RowSet, which views then share as const. A view
 * first paints the plain set while a background task fills tokens into a copy; on completion the
 * list swaps the copy in and measures again. Painting relies on the running tops to find rows and
 * on a fixed character advance to find columns.
 */
#include "ui/panel/diff_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <utility>
#include <re2/re2.h>

#include "ui/kit/label.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"

namespace corvel::ui {

namespace {

// CodeRows stops at this many rows. The text behind the copy button is held apart from the rows,
// so copying still gives the whole file.
constexpr std::size_t kMaxCodeLines = 50000;

// The number of characters (code points) of UTF-8 text.
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: the two bytes of "é" add 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Git's C-style quoting of unusual paths.
std::optional<std::string> Unquote(std::string_view s) {
  // The size check keeps a lone quote from serving as both the opening and the closing one.
  // Nullopt means "not a well-formed quoted path", and PatchPath then keeps the raw text.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      if (c == '"') return std::nullopt;
      out.push_back(c);
      continue;
    }
    // Steps onto the escaped character and rejects a backslash whose next character is the closing
    // quote: in the four characters "a\" i becomes 3, and 4 > 3 fails.
    if (++i + 1 > s.size() - 1) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      default:
        if (e >= '0' && e <= '7') {
          int v = 0, k = 0;
          // An octal escape stands for one byte and must have exactly three digits, so "é" arrives
          // as \303\251: 3*64 + 0*8 + 3 = 195, then 2*64 + 5*8 + 1 = 169. \400 would be 256 and is
          // rejected.
          while (k < 3 && i < s.size() - 1 && s[i] >= '0' && s[i] <= '7') {
            v = v * 8 + (s[i] - '0');
            ++i;
            ++k;
          }
          // The digit loop ends one past the last digit; stepping back lets the outer loop's ++i
          // land on the character after the escape.
          --i;
          if (k != 3 || v > 255) return std::nullopt;
          out.push_back(char(v));
        } else {
          return std::nullopt;
        }
    }
  }
  return out;
}

// Line ends are stripped because a piece is drawn within a single row, where its length also
// places the pieces after it.
std::vector<RowPiece> Pieces(const std::vector<Token>& tokens) {
  std::vector<RowPiece> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) {
    std::string_view text = t.text;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    out.push_back(RowPiece{QString::fromUtf8(text.data(), qsizetype(text.size())), t.color});
  }
  return out;
}

// Tokenises the rows' texts as one text and hands line i's tokens to row i.
// A line longer than kMaxHighlightLine goes as an empty line and its row
// stays plain; rows past `budget` bytes are left out.
void TokeniseSide(const core::Context& ctx, std::string_view fileName, std::vector<DiffLine*>& side, LexerChoice choice,
                  std::size_t& budget) {
  std::string text;
  std::vector<DiffLine*> taken;
  for (DiffLine* row : side) {
    const bool tooLong = row->text.size() > kMaxHighlightLine;
    const std::size_t cost = (tooLong ? 0 : row->text.size()) + 1;
    // The first row that does not fit ends this side, so `text` holds an unbroken run of leading
    // rows and line i stays matched to taken[i].
    if (cost > budget) break;
    budget -= cost;
    if (!tooLong) text += row->text;
    text.push_back('\n');
    // The null entry keeps the line numbering in step; the loop below skips it, which leaves that
    // row without tokens.
    taken.push_back(tooLong ? nullptr : row);
  }
  if (taken.empty()) return;
  auto lines = Highlight(ctx, fileName, text, choice);
  // Both an error and an empty result leave the rows as they were, and a row without tokens is
  // painted from its plain text.
  if (!lines || !*lines) return;
  const TokenLines& got = **lines;
  // Bounded by both sizes, since the highlighter's line count need not equal the number of rows
  // sent.
  for (std::size_t i = 0; i < taken.size() && i < got.size(); ++i) {
    if (taken[i]) taken[i]->tokens = Pieces(got[i]);
  }
}

QFont MonoFont() {
  kit::TextStyle mono;
  mono.monospace = true;
  return kit::Theme::Get().Font(mono, 12.5f);
}

bool IsCode(char kind) { return kind == ' ' || kind == '+' || kind == '-'; }

// RowSet sums these heights into its tops, and lineStep() takes the height of a context row from
// here, so a change moves both layout and scrolling.
float HeightOf(char kind) {
  if (kind == 'f') return 42;
  if (kind == 'h' || kind == 'm') return 30;
  return 24;
}

}  // namespace

// --- Text -------------------------------------------------------------------------------

std::string ExpandTabs(std::string_view line) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size() + 8);
  std::size_t column = 0;
  for (unsigned char c : line) {
    if (c == '\t') {
      // From column 1 this gives 3 spaces and from column 4 a full 4, so a tab adds at least one
      // space.
      const std::size_t spaces = 4 - column % 4;
      out.append(spaces, ' ');
      column += spaces;
      continue;
    }
    out.push_back(char(c));
    if ((c & 0xC0) != 0x80) ++column;
  }
  return out;
}

std::string PatchPath(std::string_view rest, bool newSide) {
  // Without a tab, find gives npos and the whole rest is kept. Cutting before unquoting does no
  // harm to a quoted name with a tab in it, as the tab is still written as \t at this point.
  std::string_view path = rest.substr(0, rest.find('\t'));
  std::string out(path);
  if (auto unquoted = Unquote(path)) out = *unquoted;
  // Only the side's own prefix goes: an old file under a folder named "b"
  // keeps its name.
  const std::string_view prefix = newSide ? "b/" : "a/";
  if (StartsWith(out, prefix)) out.erase(0, 2);
  return out;
}

// Walks the text line by line as a small state machine. The counts of the last hunk header decide
// whether a line is code, so the order of the tests below matters: file markers are recognised
// outside hunks, and code rows inside them.
std::vector<DiffLine> ParseDiff(std::string_view text) {
  // Static, so the pattern is compiled once. The two counts are optional and are captured as
  // strings, because RE2 cannot parse an absent group into an int and would fail the whole match.
  static const RE2 hunk(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  std::vector<DiffLine> rows;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // An index rather than a pointer to the current file row, since push_back may move the rows.
  std::optional<std::size_t> file;
  // oldLeft and newLeft are the lines the current hunk still owes on each side. `expected` is the
  // new-side line that would follow the last one shown, from which the skipped lines are counted.
  int oldLine = 0, newLine = 0, oldLeft = 0, newLeft = 0, expected = 1;
  std::string oldPath;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Inside a hunk a removed line "-- x" reads "--- x" in the diff; this flag keeps it a code row
    // instead of a file marker.
    const bool inHunk = oldLeft > 0 || newLeft > 0;
    int a = 0, b = 0, c = 0, d = 0;
    std::string bs, ds;
    if (StartsWith(line, "diff --git ")) {
      // The new name: what follows " b/" ("+++ " may still name it).
      std::string_view rest = line.substr(11);
      if (auto at = rest.find(" b/"); at != std::string_view::npos) rest = rest.substr(at + 3);
      DiffLine row;
      row.kind = 'f';
      row.text = std::string(rest);
      rows.push_back(std::move(row));
      file = rows.size() - 1;
      // Clearing the counts ends a hunk that was cut short, so the new file's "--- " and "+++ "
      // lines are read as markers.
      oldLeft = newLeft = 0;
      expected = 1;
    } else if (!inHunk && StartsWith(line, "--- ")) {
      oldPath = PatchPath(line.substr(4), false);
    } else if (!inHunk && StartsWith(line, "+++ ")) {
      std::string path = PatchPath(line.substr(4), true);
      // A deleted file has no new name, so its header takes the one from the "--- " line, which
      // must therefore come first.
      if (path == "/dev/null") path = oldPath;
      // A diff without a "diff --git" line has no file row yet, so the "+++ " line makes it.
      if (!file) {
        rows.push_back(DiffLine{.kind = 'f'});
        file = rows.size() - 1;
      }
      rows[*file].text = path;
    } else if (RE2::PartialMatch(line, hunk, &a, &bs, &c, &ds)) {
      oldLine = a;
      oldLeft = bs.empty() ? 1 : std::atoi(bs.c_str());
      newLine = c;
      newLeft = ds.empty() ? 1 : std::atoi(ds.c_str());
      (void)b;
      (void)d;
      DiffLine row;
      row.kind = 'h';
      row.text = std::string(line);
      // With newLine 40 and expected 1 the row says "39 unchanged lines". A hunk that starts right
      // where the last one ended gets no such prefix.
      if (newLine > expected) row.text = std::to_string(newLine - expected) + " unchanged lines · " + row.text;
      rows.push_back(std::move(row));
      expected = newLine;
    } else if (inHunk && !line.empty() && (line[0] == ' ' || line[0] == '+' || line[0] == '-')) {
      DiffLine row;
      row.kind = line[0];
      row.text = ExpandTabs(line.substr(1));
      // A context line passes both this test and the next, so it takes a number from each side and
      // counts against both. After "@@ -40,3 +40,3 @@" a context row gets 40/40, a removed row
      // then 41/0 and an added row 0/41.
      if (row.kind != '+') {
        row.old = oldLine++;
        --oldLeft;
      }
      if (row.kind != '-') {
        row.next = newLine++;
        expected = newLine;
        --newLeft;
      }
      if (file && row.kind == '+') ++rows[*file].added;
      if (file && row.kind == '-') ++rows[*file].removed;
      rows.push_back(std::move(row));
    } else if (line.empty() || StartsWith(line, "index ")) {
      // Not shown.
    } else {
      DiffLine row;
      row.kind = 'm';
      row.text = std::string(line);
      rows.push_back(std::move(row));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rows;
}

void HighlightDiff(const core::Context& ctx, std::vector<DiffLine>& rows) {
  // One budget serves all files and both sides, so a context row, which is sent with each side, is
  // charged twice.
  std::size_t budget = kMaxHighlightBytes;
  std::size_t i = 0;
  while (i < rows.size() && rows[i].kind != 'f') ++i;
  while (i < rows.size()) {
    const std::string path = rows[i].text;
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].kind != 'f') ++end;
    // Each side is tokenised as continuous text, so a comment opened on a context line carries
    // into both the removed and the added lines. Context rows are in both lists and end up with
    // the new side's tokens when both passes succeed. The pointers stay valid because `rows` is
    // not resized here.
    std::vector<DiffLine*> oldSide, newSide;
    for (std::size_t k = i + 1; k < end; ++k) {
      if (rows[k].kind == ' ' || rows[k].kind == '-') oldSide.push_back(&rows[k]);
      if (rows[k].kind == ' ' || rows[k].kind == '+') newSide.push_back(&rows[k]);
    }
    TokeniseSide(ctx, path, oldSide, LexerChoice::NameOrPlain, budget);
    // Stopping early keeps the tokens handed out so far; the remaining rows stay plain.
    if (ctx.Done() || budget == 0) return;
    TokeniseSide(ctx, path, newSide, LexerChoice::NameOrPlain, budget);
    if (ctx.Done() || budget == 0) return;
    i = end;
  }
}

std::vector<DiffLine> CodeRows(std::string_view text, bool* cut) {
  std::vector<DiffLine> rows;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t start = 0;
  if (cut) *cut = false;
  for (;;) {
    // Tested before the next line is taken, so a text of exactly 50,000 lines leaves by the break
    // below and is not reported as cut. An empty text yields one empty row.
    if (rows.size() == kMaxCodeLines) {
      if (cut) *cut = true;
      break;
    }
    const std::size_t end = text.find('\n', start);
    DiffLine row;
    row.kind = ' ';
    row.text = std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    row.next = int(rows.size()) + 1;
    rows.push_back(std::move(row));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rows;
}

void HighlightCode(const core::Context& ctx, std::string_view fileName, std::vector<DiffLine>& rows) {
  std::vector<DiffLine*> all;
  all.reserve(rows.size());
  for (DiffLine& row : rows) all.push_back(&row);
  std::size_t budget = kMaxHighlightBytes;
  TokeniseSide(ctx, fileName, all, LexerChoice::NameOrContent, budget);
}

// The unit is chosen before rounding: 1024 gives "1 KB", while 1048575 is still below a megabyte
// and prints as "1024 KB".
QString ByteSize(long long n) {
  constexpr double kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (double(n) >= kGB) return QString::asprintf("%.1f GB", double(n) / kGB);
  if (double(n) >= kMB) return QString::asprintf("%.1f MB", double(n) / kMB);
  if (n < 1024) return QString::asprintf("%lld B", n);
  return QString::asprintf("%.0f KB", double(n) / kKB);
}

// --- Rows ----------------------------------------------------------------------------------

RowSet::RowSet(std::vector<DiffLine> lines) : rows(std::move(lines)) {
  // tops[i] is where row i starts and the last entry is the total height. Rows of kinds 'f', 'h'
  // and ' ' give 0, 42, 72, 96. The values strictly increase, which the binary search in
  // paintEvent depends on.
  tops.assign(rows.size() + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    tops[i + 1] = tops[i] + HeightOf(rows[i].kind);
    if (IsCode(rows[i].kind)) widest = std::max(widest, Characters(rows[i].text));
    largestOld = std::max(largestOld, rows[i].old);
    largestNew = std::max(largestNew, rows[i].next);
  }
}

ParsedDiff ParseDiffView(std::string text) {
  ParsedDiff out;
  // Parsing must come before `text` is moved away below. The rows own copies of their strings, so
  // they do not point into it.
  auto rows = std::make_shared<RowSet>(ParseDiff(text));
  out.files = std::count_if(rows->rows.begin(), rows->rows.end(), [](const DiffLine& r) { return r.kind == 'f'; });
  out.rows = std::move(rows);
  out.text = std::make_shared<const std::string>(std::move(text));
  return out;
}

namespace {

// The characters [from, from + count) of UTF-8 text.
QString Slice(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = 0, chars = 0;
  // Both loops step over whole characters, so a slice does not split a UTF-8 sequence. A start
  // past the end gives an empty string.
  while (i < text.size() && chars < from) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  std::size_t j = i;
  chars = 0;
  while (j < text.size() && chars < count) {
    ++j;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    ++chars;
  }
  return QString::fromUtf8(text.data() + i, qsizetype(j - i));
}

// The longest text a header or meta row draws.
constexpr int kMaxHeaderChars = 2000;

}  // namespace

DiffRows::DiffRows(std::shared_ptr<const RowSet> rows, QWidget* parent) : RowScroll(parent) {
  // Qt no longer clears the background for this viewport, so paintEvent has to fill the exposed
  // area itself.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // Must be set before setRows, which derives the column and row widths from it.
  advance_ = float(QFontMetricsF(MonoFont()).horizontalAdvance(QLatin1Char('M')));
  setRows(std::move(rows));
}

DiffRows::~DiffRows() { Tasks::dropLater(std::move(set_)); }

// `rows` must not be null: the new set is read as soon as it is in place. The columns are measured
// again for each set.
void DiffRows::setRows(std::shared_ptr<const RowSet> rows) {
  // A large diff's rows take a while to free: not on the UI thread.
  Tasks::dropLater(std::exchange(set_, std::move(rows)));
  // The old numbers start after the edge mark, the new ones 4 after the
  // old column.
  // Numbers of up to five digits keep the usual columns; longer ones widen
  // theirs to the digits they have.
  auto column = [this](int n, float usual, float gap) {
    const auto digits = QString::number(n).size();
    return digits <= 5 ? usual : std::max(usual, gap + float(digits) * advance_);
  };
  // With an advance of 8, a 7-digit number on both sides needs 3 + 56 = 59 and 4 + 56 = 60, which
  // puts the edges at 59 and 119 and the code at 135.
  oldRight_ = column(set_->largestOld, 42, 3);
  newRight_ = oldRight_ + column(set_->largestNew, 44, 4);
  codeLeft_ = newRight_ + 16;
  width_ = std::max(320.0f, float(set_->widest) * advance_ + codeLeft_ + 8);
  extentChanged();
}

QSizeF DiffRows::extent() const { return {width_, set_->tops.back()}; }

double DiffRows::lineStep() const { return HeightOf(' '); }

void DiffRows::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  const QRect area = e->rect();
  p.fillRect(area, kit::Opaque(0x0E0E0E).q());
  const QFont mono = MonoFont();
  kit::TextStyle boldStyle;
  boldStyle.bold = true;
  const QFont bold = kit::Theme::Get().Font(boldStyle, 12.5f);
  const QFont regular = kit::Theme::Get().Font(kit::TextStyle{}, 12.5f);
  const QFontMetricsF monoMetrics(mono);
  const std::vector<DiffLine>& rows = set_->rows;
  const std::vector<double>& tops = set_->tops;
  // Rows are placed in viewport coordinates: (x, y) of the content is at
  // (x - ox, y - oy), so no coordinate grows with the content.
  const double ox = pixelOffset().x(), oy = pixelOffset().y();
  const float w = std::max(float(viewport()->width()), width_ - float(ox));
  // QRect::bottom() is the last row of pixels inside the area, hence the + 1 for an exclusive end.
  const double from = oy + area.top(), to = oy + area.bottom() + 1;
  // The first top beyond `from`, less one, is the row that contains it: with tops 0, 42, 72, 96
  // and `from` 50 that is row 1. Below the last row this equals rows.size() and the loop does not
  // run.
  auto first = std::upper_bound(tops.begin(), tops.end(), from) - tops.begin() - 1;
  if (first < 0) first = 0;
  painted_ = paintedChars_ = 0;
  // The characters of a code row in sight: [firstChar, firstChar + span).
  const double codeX = codeLeft_;
  // With the code at 102, an advance of 8 and an offset of 502, 400 / 8 = 50 characters are
  // scrolled out. The 2 added to the span cover characters partly visible at the edges.
  const std::size_t firstChar = ox > codeX ? std::size_t((ox - codeX) / advance_) : 0;
  const std::size_t span = std::size_t(viewport()->width() / advance_) + 2;
  for (std::size_t i = std::size_t(first); i < rows.size() && tops[i] < to; ++i) {
    const DiffLine& row = rows[i];
    // Subtracted as doubles before narrowing: beyond 2^24 a float cannot hold every whole unit,
    // and tall diffs go past that.
    const float top = float(tops[i] - oy), h = float(tops[i + 1] - tops[i]);
    ++painted_;
    kit::Rgba bg = kit::Opaque(0x0E0E0E), mark = kit::kTransparent;
    kit::Rgba oldInk = kit::Opaque(0x5C5C5C), newInk = kit::Opaque(0x5C5C5C);
    float x = codeLeft_;
    switch (row.kind) {
      case '+': bg = kit::Opaque(0x1C3323); mark = kit::Opaque(0x7FC88F); newInk = mark; break;
      case '-': bg = kit::Opaque(0x40211D); mark = kit::Opaque(0xE86A5F); oldInk = mark; break;
      case 'f': bg = kit::Opaque(0x242424); x = 14; break;
      case 'h':
      case 'm': bg = kit::Opaque(0x1A1A1A); x = 14; break;
      default: break;
    }
    const float left = -float(ox);
    p.fillRect(QRectF(left, top, w, h + 1), bg.q());
    if (mark.a) p.fillRect(QRectF(left, top, 3, h + 1), mark.q());
    if (IsCode(row.kind)) {
      p.setFont(mono);
      if (row.old > 0) {
        p.setPen(oldInk.q());
        p.drawText(QRectF(left, top, oldRight_, h), Qt::AlignRight | Qt::AlignVCenter, QString::number(row.old));
      }
      if (row.next > 0) {
        p.setPen(newInk.q());
        p.drawText(QRectF(left, top, newRight_, h), Qt::AlignRight | Qt::AlignVCenter, QString::number(row.next));
      }
      const float baseline = top + float((h - monoMetrics.height()) / 2 + monoMetrics.ascent());
      // Each character of a code row takes one monospace advance, so the
      // characters in sight are found by counting, never by measuring.
      auto draw = [&](const QString& text, std::size_t at, std::optional<kit::Rgba> color) {
        if (text.isEmpty()) return;
        p.setPen(color.value_or(kit::colorText).q());
        p.drawText(QPointF(left + codeX + double(at) * advance_, baseline), text);
        paintedChars_ += std::size_t(text.size());
      };
      if (row.tokens.empty()) {
        draw(Slice(row.text, firstChar, span), firstChar, std::nullopt);
      } else {
        std::size_t at = 0;
        for (const RowPiece& piece : row.tokens) {
          const std::size_t n = std::size_t(piece.text.size());
          // Draws just the overlap of the piece with the span in sight. For firstChar 50 and a
          // piece over [40, 60), mid(10, 10) is drawn at column 50.
          if (at + n > firstChar && at < firstChar + span) {
            const std::size_t shownFrom = std::max(at, firstChar);
            const std::size_t shownTo = std::min(at + n, firstChar + span);
            draw(piece.text.mid(qsizetype(shownFrom - at), qsizetype(shownTo - shownFrom)), shownFrom, piece.color);
          }
          at += n;
          if (at >= firstChar + span) break;
        }
      }
    } else if (row.kind == 'f') {
      p.setFont(bold);
      const QFontMetricsF m(bold);
      // Header text is proportional, so each part is measured and moves `at` to where the next one
      // starts.
      float at = left + x;
      auto draw = [&](const QString& text, kit::Rgba color) {
        p.setPen(color.q());
        p.drawText(QRectF(at, top, 1e6, h), Qt::AlignLeft | Qt::AlignVCenter, text);
        at += float(m.horizontalAdvance(text));
      };
      // The cut bounds the text that is laid out and measured, however long the path is.
      draw(Slice(row.text, 0, kMaxHeaderChars) + "   ", kit::colorText);
      draw(QString("+%1  ").arg(row.added), kit::Opaque(0x7FC88F));
      draw(QString::fromUtf8("−%1").arg(row.removed), kit::Opaque(0xE86A5F));
    } else {
      p.setFont(regular);
      p.setPen(kit::Opaque(0x8C8C8C).q());
      p.drawText(QRectF(left + x, top, 1e6, h), Qt::AlignLeft | Qt::AlignVCenter, Slice(row.text, 0, kMaxHeaderChars));
    }
  }
}

// --- Views ---------------------------------------------------------------------------------

namespace {

// The bar's count text.
kit::Label* CountLabel(const QString& text) {
  auto* label = new kit::Label(text, kit::Opaque(0x8C8C8C), 12);
  // Mouse events go through the label to what lies beneath it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

RowsView* MakeView(std::shared_ptr<const RowSet> rows, const QString& count, const QString& copyLabel,
                   std::shared_ptr<const std::string> whole) {
  auto* list = new DiffRows(std::move(rows));
  auto* copy = new kit::TapRow;
  copy->style = kit::rowCompact;
  copy->size = 13;
  copy->text = copyLabel;
  copy->icon = kit::icon("copy");
  // The lambda shares ownership of the text, so it lives as long as the button's handler does.
  copy->onTap = [whole = std::move(whole)] { QApplication::clipboard()->setText(QString::fromStdString(*whole)); };
  copy->refresh();
  auto* bar = new Padded(new Border(nullptr, nullptr, CountLabel(count), new Center(copy), nullptr),
                         Insets{6, 6, 12, 8});
  auto* view = new RowsView(bar, list, copy);
  view->count_ = count;
  return view;
}

// How long a view's highlighter may run.
constexpr auto kHighlightTime = std::chrono::seconds(30);

}  // namespace

RowsView::RowsView(QWidget* bar, DiffRows* list, kit::TapRow* copy)
    : Border(bar, nullptr, nullptr, nullptr, list), list_(list), copy_(copy), tasks_(this) {}

void RowsView::highlightWith(std::function<void(const core::Context&, std::vector<DiffLine>&)> work) {
  tasks_.cancel();
  // Sharing the set keeps it alive for the worker even if the list changes or the view goes away
  // meanwhile.
  std::shared_ptr<const RowSet> plain = list_->rowSet();
  tasks_.run<std::shared_ptr<const RowSet>>(
      [plain, work = std::move(work)](const core::Context& ctx) -> std::shared_ptr<const RowSet> {
        // The worker writes to its own copy while the UI goes on painting the const original, so
        // no lock is needed. The copied tops and widths stay right because tokens change neither a
        // row's kind nor its text.
        auto rows = std::make_shared<RowSet>(*plain);
        // When the time runs out the rows are still returned, with whatever tokens they received
        // by then.
        work(ctx.WithTimeout(kHighlightTime), rows->rows);
        return rows;
      },
      [this](std::shared_ptr<const RowSet> rows) {
        list_->setRows(std::move(rows));
        highlighted_ = true;
      });
}

RowsView* NewDiffView(ParsedDiff diff) {
  RowsView* view = MakeView(diff.rows, QString("%1 file(s)").arg(diff.files), "Copy diff", diff.text);
  view->highlightWith([](const core::Context& ctx, std::vector<DiffLine>& r) { HighlightDiff(ctx, r); });
  return view;
}

// Parses on the calling thread; for a large diff, call ParseDiffView elsewhere and pass its result
// to the other overload.
RowsView* NewDiffView(const std::string& text) { return NewDiffView(ParseDiffView(text)); }

RowsView* NewCodeView(const std::string& fileName, const std::string& text) {
  auto rows = std::make_shared<const RowSet>(CodeRows(text));
  // Counts the rows kept, so a file of 60,000 lines shows "50000 line(s)".
  const QString count = QString("%1 line(s)").arg(rows->rows.size());
  RowsView* view = MakeView(rows, count, "Copy", std::make_shared<const std::string>(text));
  // The name is captured by value, since the work may run after the caller's string is gone.
  view->highlightWith(
      [name = fileName](const core::Context& ctx, std::vector<DiffLine>& r) { HighlightCode(ctx, name, r); });
  return view;
}

}  // namespace corvel::ui
