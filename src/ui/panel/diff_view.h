// The diff view: one unified diff as a scrollable, highlighted list of rows
// (a header per file with its line counts, hunk headers that tell how many
// unchanged lines were skipped, code rows with old and new line numbers),
// under a bar with the file count and "Copy diff". The code view shows a
// file's text with the same rows. Only the rows in sight are painted, and
// the text is tokenised once, off the UI thread: rows show plain until
// their colours arrive.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "ui/kit/theme.h"
#include "ui/panel/highlight.h"
#include "ui/shell/layout.h"

namespace corvel::ui::kit {
class KineticScroll;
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
// Tokens for the code rows of each file section (the old side, then the
// new side), by the language of the file's path.
void HighlightDiff(const core::Context& ctx, std::vector<DiffLine>& rows);
// The rows of a file (at most 50,000 lines) and whether it was cut.
std::vector<DiffLine> CodeRows(std::string_view text, bool* cut = nullptr);
// Tokens for code rows by the file's name, else its content; none fits:
// the rows stay plain.
void HighlightCode(const core::Context& ctx, std::string_view fileName, std::vector<DiffLine>& rows);

// A byte count as "%d B", "%.0f KB", "%.1f MB" or "%.1f GB" (binary units).
QString ByteSize(long long n);

// The painted list: every row at its height (42 file headers, 30 hunk and
// other lines, 24 code), all as wide as the widest code row.
class DiffRows : public kit::Widget {
  Q_OBJECT
 public:
  explicit DiffRows(std::shared_ptr<std::vector<DiffLine>> rows, QWidget* parent = nullptr);
  QSizeF minSize() const override;
  const std::vector<DiffLine>& rows() const { return *rows_; }
  // Takes highlighted rows in place of the plain ones.
  void setRows(std::shared_ptr<std::vector<DiffLine>> rows);
  float rowWidth() const { return width_; }
  // The row's top in the list.
  float rowTop(std::size_t i) const { return tops_[i]; }
  // How many rows the last paint drew.
  std::size_t painted() const { return painted_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::shared_ptr<std::vector<DiffLine>> rows_;
  std::vector<float> tops_;  // rows + 1 entries
  float width_ = 320;
  std::size_t painted_ = 0;
};

// The diff view (`DiffView`) or the code view (`CodeView`): the bar over
// the list.
class RowsView : public Border {
  Q_OBJECT
 public:
  RowsView(QWidget* bar, DiffRows* list, kit::KineticScroll* scroll, kit::TapRow* copy);
  ~RowsView() override;
  DiffRows* list() const { return list_; }
  kit::KineticScroll* scroller() const { return scroll_; }
  kit::TapRow* copyButton() const { return copy_; }
  QString countText() const { return count_; }
  // True once the colours have been applied (or the text needs none).
  bool highlighted() const { return highlighted_; }

  // Tokenises in the background and applies the result on the UI thread,
  // unless the view is gone first.
  void highlightWith(std::function<void(const core::Context&, std::vector<DiffLine>&)> work);

  QString count_;

 private:
  DiffRows* list_;
  kit::KineticScroll* scroll_;
  kit::TapRow* copy_;
  bool highlighted_ = false;
  core::Context ctx_;
  std::jthread worker_;
};

// The diff view of a whole unified diff.
RowsView* NewDiffView(const std::string& text);
// The read-only code view of a file's text.
RowsView* NewCodeView(const std::string& fileName, const std::string& text);

}  // namespace corvel::ui
