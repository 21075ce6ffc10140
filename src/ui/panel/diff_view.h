// The diff view: one unified diff as a scrollable, highlighted list of rows
// (a header per file with its line counts, hunk headers that tell how many
// unchanged lines were skipped, code rows with old and new line numbers),
// under a bar with the file count and "Copy diff". The code view shows a
// file's text with the same rows. The rows are parsed and measured before
// the view is made (off the UI thread where the caller can); the view draws
// only the rows in sight and, of a long row, only the characters in sight.
// The text is tokenised once, off the UI thread, within bounds per line and
// per view: rows show plain until their colours arrive, and rows past the
// bounds stay plain.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "ui/kit/theme.h"
#include "ui/panel/highlight.h"
#include "ui/panel/row_scroll.h"
#include "ui/shell/tasks.h"
#include "ui/shell/layout.h"

namespace corvel::ui::kit {
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

// One painted piece of a row.
struct RowPiece {
  QString text;
  std::optional<kit::Rgba> color;
};

// One display row of a diff or a file.
struct DiffLine {
  // 'f' file header, 'h' hunk header, 'm' other diff line, ' ' context,
  // '+' added, '-' removed.
  char kind = ' ';
  // The path ('f'), the line ('h', 'm'), or the code without its first
  // character, tabs expanded.
  std::string text;
  int old = 0;   // line number in the old file, 0 for none
  int next = 0;  // line number in the new file, 0 for none
  int added = 0, removed = 0;  // 'f' rows: the file's counts
  std::vector<RowPiece> tokens;  // empty until highlighted
};

// Every tab replaced by 1 to 4 spaces up to the next multiple of 4
// columns (columns counted in characters).
std::string ExpandTabs(std::string_view line);
// The path of a "--- " or "+++ " line's rest: cut at the first tab,
// unquoted when Git quoted it, without the side's prefix ("a/" on the old
// side, "b/" on the new).
std::string PatchPath(std::string_view rest, bool newSide);
// The rows of a unified diff, not highlighted.
std::vector<DiffLine> ParseDiff(std::string_view text);
// What the highlighter is given at most: longer lines stay plain, and
// the rows after the first kMaxHighlightBytes of a view stay plain.
inline constexpr std::size_t kMaxHighlightLine = 2000;
inline constexpr std::size_t kMaxHighlightBytes = 2 << 20;
// Tokens for the code rows of each file section (the old side, then the
// new side), by the language of the file's path.
void HighlightDiff(const core::Context& ctx, std::vector<DiffLine>& rows);
// The rows of a file (at most 50,000 lines) and whether it was cut.
std::vector<DiffLine> CodeRows(std::string_view text, bool* cut = nullptr);
// Tokens for code rows by the file's name, else its content; none fits:
// the rows stay plain.
void HighlightCode(const core::Context& ctx, std::string_view fileName, std::vector<DiffLine>& rows);

// Rows with their tops (42 file headers, 30 hunk and other lines, 24 code)
// and the length of the longest code row; made on any thread.
struct RowSet {
  explicit RowSet(std::vector<DiffLine> lines);
  std::vector<DiffLine> rows;
  std::vector<double> tops;  // rows + 1 entries
  std::size_t widest = 0;    // characters
  int largestOld = 0, largestNew = 0;  // line numbers
};

// A whole unified diff parsed for the diff view; made on any thread.
struct ParsedDiff {
  std::shared_ptr<const RowSet> rows;
  std::shared_ptr<const std::string> text;
  long files = 0;
};
ParsedDiff ParseDiffView(std::string text);

// A byte count as "%d B", "%.0f KB", "%.1f MB" or "%.1f GB" (binary units).
QString ByteSize(long long n);

// The painted list: every row at its height, all as wide as the widest
// code row (at least 320), scrolled by its own offset so that any number
// of rows and any length of line can be shown.
class DiffRows : public RowScroll {
  Q_OBJECT
 public:
  explicit DiffRows(std::shared_ptr<const RowSet> rows, QWidget* parent = nullptr);
  // The rows are freed off the UI thread.
  ~DiffRows() override;
  const std::vector<DiffLine>& rows() const { return set_->rows; }
  const std::shared_ptr<const RowSet>& rowSet() const { return set_; }
  // Takes highlighted rows in place of the plain ones.
  void setRows(std::shared_ptr<const RowSet> rows);
  float rowWidth() const { return width_; }
  // Where the old and new line numbers end and the code begins: 42, 86 and
  // 102, further right when the numbers need more room.
  float oldRight() const { return oldRight_; }
  float newRight() const { return newRight_; }
  float codeLeft() const { return codeLeft_; }
  // The row's top in the list.
  double rowTop(std::size_t i) const { return set_->tops[i]; }
  // How many rows, and how many characters of code, the last paint drew.
  std::size_t painted() const { return painted_; }
  std::size_t paintedChars() const { return paintedChars_; }
  QSizeF extent() const override;
  // A code row.
  double lineStep() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::shared_ptr<const RowSet> set_;
  float width_ = 320;
  float advance_ = 8;  // of one monospace character
  float oldRight_ = 42, newRight_ = 86, codeLeft_ = 102;
  std::size_t painted_ = 0, paintedChars_ = 0;
};

// The diff view (`DiffView`) or the code view (`CodeView`): the bar over
// the list.
class RowsView : public Border {
  Q_OBJECT
 public:
  RowsView(QWidget* bar, DiffRows* list, kit::TapRow* copy);
  DiffRows* list() const { return list_; }
  kit::TapRow* copyButton() const { return copy_; }
  QString countText() const { return count_; }
  // True once the colours have been applied (or the text needs none).
  bool highlighted() const { return highlighted_; }
  // The view's background tasks (the highlighter).
  const Tasks& tasks() const { return tasks_; }

  // Tokenises a copy of the rows in the background and shows it on the UI
  // thread, unless the view is gone first; closing the view stops it.
  void highlightWith(std::function<void(const core::Context&, std::vector<DiffLine>&)> work);

  QString count_;

 private:
  DiffRows* list_;
  kit::TapRow* copy_;
  bool highlighted_ = false;
  Tasks tasks_;
};

// The diff view of a whole unified diff.
RowsView* NewDiffView(const std::string& text);
RowsView* NewDiffView(ParsedDiff diff);
// The read-only code view of a file's text.
RowsView* NewCodeView(const std::string& fileName, const std::string& text);

}  // namespace corvel::ui
