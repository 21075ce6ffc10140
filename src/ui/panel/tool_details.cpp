/*
 * Turns one tool call and its state string into a tree of widgets. ToolPage picks the layout,
 * ToolDetails stacks the heading and one Section for each text, and Section puts a text that isn't
 * empty into an OutputView under a copy row. The OutputView keeps its cleaned lines and derives
 * rows_ from them for the current column count, so a resize wraps again without needing the source
 * text. Measuring and painting share one font and one row height, which is what keeps the rows
 * aligned with the reported size.
 */
#include "ui/panel/tool_details.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <cmath>
#include <re2/re2.h>

#include "agent/tool_texts.h"
#include "ui/chat/tool_row.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"
#include "ui/panel/diff_view.h"
#include "ui/panel/panel_widgets.h"
#include "ui/shell/layout.h"

namespace corvel::ui {

namespace {

// Measuring (rowHeight, minSize, resizeEvent) and painting both take the font from here; a
// different font in one of them would put the columns and rows out of step.
QFont Mono() {
  kit::TextStyle mono;
  mono.monospace = true;
  return kit::Theme::Get().Font(mono, 12.5f);
}

// Splits UTF-8 text into pieces of at most n characters.
std::vector<std::string> Cut(const std::string& line, int n) {
  std::vector<std::string> out;
  std::string piece;
  int count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx, so only a byte that starts a character is
    // counted, and a cut falls just before one. No character is split: with n = 52, 130 letters
    // give pieces of 52, 52 and 26.
    if ((c & 0xC0) != 0x80) {
      if (count == n) {
        out.push_back(std::move(piece));
        piece.clear();
        count = 0;
      }
      ++count;
    }
    piece.push_back(char(c));
  }
  // The last piece is pushed even when empty, so a blank line still yields one row.
  out.push_back(std::move(piece));
  return out;
}

QWidget* Section(const QString& title, const std::string& text, const QString& emptyText) {
  auto* box = new Box(true, 0);
  auto* heading = new Line(title.toUpper(), kit::Opaque(0x5C5C5C), 11.5f, true);
  if (text.empty()) {
    box->add(new Padded(heading, Insets{0, 4, 2, 0}));
    box->add(new Padded(new Line(emptyText, kit::Opaque(0x5C5C5C), 13), Insets{0, 0, 2, 0}));
    return box;
  }
  auto* copy = new kit::TapRow;
  copy->style = kit::rowCompact;
  copy->size = 13;
  copy->text = "Copy";
  copy->icon = kit::icon("copy");
  // The tap callback and its timer can outlive the row, for instance when the page is replaced
  // within the 1400 ms; the QPointer turns null then and the label change is skipped.
  QPointer<kit::TapRow> guard(copy);
  // Captures the text as it was passed in, so a copy keeps the escape sequences and trailing
  // newlines that the view leaves out.
  copy->onTap = [guard, whole = QString::fromStdString(text)] {
    QApplication::clipboard()->setText(whole);
    if (!guard) return;
    guard->SetText("Copied");
    // Each tap starts its own timer and none is cancelled: after taps at 0 and 700 ms the label is
    // back to "Copy" at 1400 ms, through the first timer.
    QTimer::singleShot(1400, guard.data(), [guard] {
      if (guard) guard->SetText("Copy");
    });
  };
  copy->refresh();
  box->add(new Padded(new Border(nullptr, nullptr, new Center(heading), new Center(copy), nullptr), Insets{0, 2, 2, 0}));
  // OutputView makes a row of what follows the last newline, so "body\n" would otherwise end in a
  // blank row.
  std::string shown = text;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  box->add(new kit::Surface(new OutputView(shown), kit::Opaque(0x0E0E0E), kit::Opaque(0x1E1E1E), 10, 12));
  return box;
}

}  // namespace

// --- Output view -------------------------------------------------------------------------

std::string CleanOutput(std::string_view text) {
  // Matches ESC [, then parameters, intermediate characters and one final byte, so
  // "\x1b[31mred\x1b[0m" becomes "red". Being static, the pattern is compiled once.
  static const RE2 escape("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Carriage returns are dropped, not acted on: "10%\r20%" comes out as "10%20%".
    if (c != '\r') out.push_back(c);
  }
  RE2::GlobalReplace(&out, escape, "");
  return out;
}

OutputView::OutputView(std::string_view text, QWidget* parent) : kit::Widget(parent) {
  const std::string clean = CleanOutput(text);
  // Looks at the very start of the cleaned text, so a diff with colour codes is recognised, while
  // one behind a blank line is not.
  diff_ = clean.starts_with("--- ") || clean.starts_with("diff --git ");
  std::size_t start = 0;
  // Runs at least once, so lines_ holds one empty line even for empty text.
  for (;;) {
    std::size_t end = clean.find('\n', start);
    lines_.push_back(clean.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A first wrap at a default width gives minSize rows to measure before a resize brings the real
  // width.
  wrap(52);
}

float OutputView::rowHeight() const { return float(QFontMetricsF(Mono()).height()) + 3; }

void OutputView::wrap(int columns) {
  // Clamped before the comparison, so going from 12 columns to a requested 5 counts as no change.
  columns = std::max(columns, 12);
  // Also ends the cycle in which updateGeometry below leads to a resize that calls wrap again.
  // cols_ starts at 0, so the first call gets past this.
  if (columns == cols_) return;
  cols_ = columns;
  rows_.clear();
  for (const std::string& line : lines_) {
    // The colour is chosen from the whole line and given to each of its pieces, so the
    // continuation of a long "+" line stays green.
    kit::Rgba ink = kit::colorText;
    if (diff_) {
      if (line.starts_with("@@")) {
        ink = kit::Opaque(0x5C5C5C);
      } else if (line.starts_with("+")) {
        ink = kit::Opaque(0x7FC88F);
      } else if (line.starts_with("-")) {
        ink = kit::Opaque(0xE86A5F);
      }
    }
    // Tabs are expanded before cutting, because the column limit has to count the spaces they turn
    // into.
    for (std::string& piece : Cut(ExpandTabs(line), columns)) rows_.push_back(Row{QString::fromStdString(piece), ink});
  }
  // The row count sets the height in minSize, so the layout has to ask for it again.
  updateGeometry();
  update();
}

QSizeF OutputView::minSize() const {
  const QFontMetricsF m(Mono());
  // The width is that of the 12 columns wrap insists on; the height follows the current wrap and
  // so changes with the width.
  return {12 * m.horizontalAdvance(QLatin1Char('M')), float(rows_.size()) * rowHeight()};
}

void OutputView::resizeEvent(QResizeEvent* e) {
  kit::Widget::resizeEvent(e);
  const QFontMetricsF m(Mono());
  // In a monospace font one letter's advance serves for all: 400 px at 7.5 px each is 53.3, so 53
  // columns.
  wrap(int(std::floor(e->size().width() / m.horizontalAdvance(QLatin1Char('M')))));
}

void OutputView::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  p.setFont(Mono());
  const float h = rowHeight();
  // Turns the exposed area into row numbers: with rows 20 px high, an area from 45 to 99 covers
  // rows 2 to 4. Below the last row, first exceeds last and nothing is drawn.
  const int first = std::max(0, int(std::floor(e->rect().top() / h)));
  const int last = std::min(int(rows_.size()) - 1, int(std::floor(e->rect().bottom() / h)));
  painted_ = 0;
  for (int i = first; i <= last; ++i) {
    p.setPen(rows_[std::size_t(i)].ink.q());
    p.drawText(QRectF(0, i * h, width(), h), Qt::AlignLeft | Qt::AlignVCenter, rows_[std::size_t(i)].text);
    ++painted_;
  }
}

// --- Heading and page ----------------------------------------------------------------------

QWidget* ToolDetailHeading(const std::string& state, const agent::ChatItem& item) {
  const bool live = state == "pending" || state == "running";
  const agent::ToolDescription what = agent::DescribeTool(live, item);
  QString title = QString::fromStdString(what.verb);
  title += item.Tool == "shell" ? " a command" : " " + QString::fromStdString(what.target);

  auto* status = new Box(false, 10);
  auto add = [status](const QString& text, kit::Rgba ink) { status->add(new Line(text, ink, 12.5f)); };
  // The state is tested before Failed, and the marker "Stopped" before other failures, so that it
  // reads as a neutral outcome and not as an error.
  if (state == "pending") {
    add("Awaiting your approval", kit::colorAccent);
  } else if (state == "running") {
    add(QString::fromUtf8("Running…"), kit::colorAccent);
  } else if (item.Failed == "Stopped") {
    add("Stopped before it finished", kit::Opaque(0x8C8C8C));
  } else if (!item.Failed.empty()) {
    add(QString::fromStdString(ShortError(item.Failed)), kit::Opaque(0xE86A5F));
  } else {
    add(item.Tool == "shell" ? "Exit 0" : "Done", kit::Opaque(0x7FC88F));
  }
  if (item.Tool == "edit_file" && !item.Diff.empty()) {
    auto [added, removed] = DiffStat(item.Diff);
    add(QString("+%1").arg(added), kit::Opaque(0x7FC88F));
    add(QString::fromUtf8("−%1").arg(removed), kit::Opaque(0xE86A5F));
  }
  if (item.Millis > 0) add(QString::fromStdString(Elapsed(item.Millis)), kit::Opaque(0x8C8C8C));

  auto* text = new Box(true, kit::Theme::Get().Size("padding"));
  text->add(Wrapped(title, 14, kit::colorText, true));
  text->add(new Padded(status, Insets{0, 0, 8, 0}));
  auto* icon = new Padded(new IconView(kit::tinted(ToolGlyph(item.Tool), kit::colorText), 20), Insets{9, 0, 0, 0});
  auto* column = new Box(true, 0);
  column->add(icon);
  return new Border(nullptr, nullptr, new Padded(column, Insets{0, 0, 0, 10}), nullptr, text);
}

QWidget* ToolDetails(const std::string& state, const agent::ChatItem& item) {
  const bool live = state == "pending" || state == "running";
  auto* page = new Box(true, kit::Theme::Get().Size("padding"));
  page->add(ToolDetailHeading(state, item));
  // For texts that come with the result: while the call is live, an empty one means "not yet".
  // Command and arguments call Section directly, as they belong to the request.
  auto section = [&](const QString& title, const std::string& text, const QString& empty) {
    page->addGap(10);
    page->add(Section(title, text, live ? QString::fromUtf8("Waiting for the result…") : empty));
  };
  if (item.Tool == "shell") {
    page->addGap(10);
    page->add(Section("Command", agent::ToolArgs(item.Args).command, ""));
    section("Output", item.Text, "No output");
  } else if (item.Tool == "list_directory") {
    section("Entries", item.Text, "Empty directory");
  } else if (item.Tool == "edit_file") {
    section("Changes", item.Diff, "No diff recorded");
  } else if (item.Tool == "read_file") {
    section("Content", item.Text, "Empty file");
  } else {
    if (!item.Args.empty()) {
      page->addGap(10);
      page->add(Section("Arguments", item.Args, ""));
    }
    section("Output", item.Text, "No output");
  }
  // A stopped call gets no error section; the heading already says so.
  if (!item.Failed.empty() && item.Failed != "Stopped") {
    page->addGap(10);
    page->add(Section("Error", item.Failed, ""));
  }
  for (const auto& image : item.Images) {
    // Without this option Qt skips invalid characters and decodes the rest; with it, bad data
    // gives an empty array and the image is left out.
    QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(image.data), QByteArray::AbortOnBase64DecodingErrors);
    QImage picture;
    if (bytes.isEmpty() || !picture.loadFromData(bytes)) continue;
    page->add(new Padded(new FittedImage(std::move(picture), {320, 240}), Insets{8, 8, 0, 0}));
  }
  return page;
}

QWidget* ToolPage(const std::string& state, const agent::ChatItem& item) {
  // An edit with no diff, such as one that failed or is still running, falls through to
  // ToolDetails, whose "Changes" section has a text for that case.
  if (item.Tool == "edit_file" && !item.Diff.empty()) {
    return new Border(new Padded(ToolDetailHeading(state, item), Insets{12, 8, 12, 12}), nullptr, nullptr, nullptr,
                      NewDiffView(item.Diff));
  }
  return PanelScroll(new Padded(ToolDetails(state, item), Insets{16, 20, 18, 18}),
                                kit::ScrollDirection::Vertical);
}

}  // namespace corvel::ui
