// The detail page of one tool call in the side panel: a heading (glyph,
// what the call did or is doing, its outcome, line counts, duration), then
// its sections (command, arguments, output, content, entries or changes,
// the error) and the images it returned. Long texts are shown in an output
// view that wraps in monospace and paints only the rows in sight.
#pragma once

#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

namespace corvel::ui {

// A wrapped, monospace block of text: carriage returns and ANSI escape
// sequences removed, tabs expanded, lines cut at the column count (at least
// 12); a text that starts as a diff colours its "+", "-" and "@@" lines.
class OutputView : public kit::Widget {
  Q_OBJECT
 public:
  struct Row {
    QString text;
    kit::Rgba ink;
  };
  explicit OutputView(std::string_view text, QWidget* parent = nullptr);

  // Re-wraps at `columns` (at least 12) when they changed.
  void wrap(int columns);
  int columns() const { return cols_; }
  const std::vector<Row>& rows() const { return rows_; }
  bool isDiff() const { return diff_; }
  float rowHeight() const;
  // The rows the last paint drew.
  std::size_t painted() const { return painted_; }
  QSizeF minSize() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  std::vector<std::string> lines_;
  bool diff_ = false;
  int cols_ = 0;
  std::vector<Row> rows_;
  std::size_t painted_ = 0;
};

// The output's text cleaned as the output view shows it.
std::string CleanOutput(std::string_view text);

// The heading of a call in `state` ("pending", "running" or "done").
QWidget* ToolDetailHeading(const std::string& state, const agent::ChatItem& item);
// The whole page: the heading, the sections and the images, for a body
// that scrolls.
QWidget* ToolDetails(const std::string& state, const agent::ChatItem& item);
// The panel's page for the call: an edit with a diff shows the heading over
// the diff view; every other call its details in a vertical scroller.
QWidget* ToolPage(const std::string& state, const agent::ChatItem& item);

}  // namespace corvel::ui
