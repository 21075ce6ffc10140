/*
 * Turns Markdown into a column of widgets. ParseMarkdown() splits the text into blocks and
 * compares them, position by position, with those of the last parse; renderBlock() builds a widget
 * for each one that differs. Code and math marked open become code cards, other math a centred
 * text, tables a MarkdownTable, and the rest goes to renderText(), which walks the lines and
 * gathers paragraph text until another element or a blank line flushes it. blocks_ and items()
 * must keep the same length and order, since a block's index is also its widget's.
 */
#include "ui/kit/markdown.h"

#include <QApplication>
#include <QClipboard>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <charconv>

#include "ui/kit/flow_text.h"
#include "ui/kit/inline_spans.h"
#include "ui/kit/markdown_split.h"
#include "ui/kit/markdown_table.h"
#include "ui/kit/measure.h"
#include "ui/kit/selection.h"

namespace corvel::ui::kit {

namespace {

float textSizeOfTheme() { return Theme::Get().Size("text"); }

FlowText* flowOf(std::string_view text, float size, Rgba ink, const char* tail) {
  auto* f = new FlowText(parseInline(text), size, ink);
  f->tail = QString::fromUtf8(tail);
  return f;
}

// True for an empty text as well, so the caller checks the length first.
bool allOf(std::string_view t, char c) {
  return std::all_of(t.begin(), t.end(), [c](char x) { return x == c; });
}

QWidget* heading(std::string_view text, int level) {
  FlowText* f = flowOf(text, headingSize(level), colorText, "\n\n");
  f->bold = true;
  return new Padded(f, 6, 0, 0, 0);
}

}  // namespace

float headingSize(int level) {
  static constexpr float kSizes[] = {22, 19, 16.5f, 15, 14, 14};
  // Levels outside 1 to 6 take the nearest size: 0 gives 22, 9 gives 14.
  return kSizes[std::clamp(level, 1, 6) - 1];
}

QString bulletMark(int depth) {
  if (depth <= 0) return QStringLiteral("•");
  if (depth == 1) return QStringLiteral("◦");
  return QStringLiteral("▪");
}

std::vector<ListEntry> listEntries(const std::vector<std::string_view>& lines) {
  std::vector<ListEntry> items;
  // Indents of the open levels, outermost first; an item's depth is the stack's size less one.
  std::vector<int> stack;
  for (std::string_view line : lines) {
    ListItem it;
    if (!matchListItem(line, &it)) {
      std::string_view t = trimSpace(line);
      // A line that is no item continues the last one. Blank lines, and text before the first
      // item, are dropped.
      if (!items.empty() && !t.empty()) items.back().lines.emplace_back(t);
      continue;
    }
    int indent = 0;
    for (char c : it.indent) indent += c == '\t' ? 4 : 1;
    while (!stack.empty() && stack.back() > indent) stack.pop_back();
    // A new level needs an indent at least two deeper than the current one: indents 0, 2, 3 give
    // depths 0, 1, 1. An item left of the first one empties the stack and starts again at depth 0.
    if (stack.empty() || indent > stack.back() + 1) stack.push_back(indent);
    ListEntry e;
    e.depth = int(stack.size()) - 1;
    std::string_view text = it.text;
    // A task box takes the place of the bullet or number.
    if (text.starts_with("[ ] ")) {
      e.marker = QStringLiteral("☐");
      text.remove_prefix(4);
    } else if (text.starts_with("[x] ") || text.starts_with("[X] ")) {
      e.marker = QStringLiteral("☑");
      text.remove_prefix(4);
    } else if (it.marker.size() == 1) {
      e.marker = bulletMark(std::min(e.depth, 2));
    } else {
      // The marker without its last character. If that is a whole number that fits, the digits are
      // kept as written and given a dot, so leading zeros survive; otherwise the marker stays
      // unchanged.
      std::string_view digits = it.marker.substr(0, it.marker.size() - 1);
      long long n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        e.marker = QString::fromUtf8(digits.data(), qsizetype(digits.size())) + ".";
      } else {
        e.marker = QString::fromUtf8(it.marker.data(), qsizetype(it.marker.size()));
      }
    }
    e.lines.emplace_back(text);
    items.push_back(std::move(e));
  }
  return items;
}

QWidget* renderList(const std::vector<std::string_view>& lines, float size) {
  const std::vector<ListEntry> items = listEntries(lines);
  std::vector<QWidget*> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const ListEntry& e = items[i];
    std::vector<std::string_view> parts(e.lines.begin(), e.lines.end());
    const std::string text(trimSpace(join(parts, "\n")));
    if (text.empty()) continue;
    FlowText* f = flowOf(text, size, colorText, i + 1 == items.size() ? "\n\n" : "\n");
    f->marker = e.marker;
    // The text hangs at 24, or further in when the marker needs it: a marker 30 wide gives 40.
    f->hang = std::max(24.f, measureText(e.marker, TextStyle{}, size).width + 10);
    out.push_back(new Padded(f, 0, 0, float(e.depth) * 20, 0));
  }
  auto* box = new VBox(6);
  box->setItems(std::move(out));
  return box;
}

QWidget* renderText(std::string_view text) {
  const float size = textSizeOfTheme();
  const std::vector<std::string_view> lines = splitLines(text);
  std::vector<std::string_view> pending;
  std::vector<QWidget*> out;
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back(flowOf(join(pending, "\n"), size, colorText, "\n\n"));
    pending.clear();
  };
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const std::string_view t = trimSpace(line);
    std::string_view headingText;
    if (t.empty()) {
      flush();
    } else if (int level = matchHeading(t, &headingText); level > 0) {
      flush();
      out.push_back(heading(headingText, level));
    } else if (!pending.empty() && t.size() >= 2 && (allOf(t, '=') || allOf(t, '-'))) {
      // A line of = or - under a paragraph makes all its pending lines one heading: "A", "B",
      // "---" gives "A B" at level 2. This is tested before matchRule(), so such a line can be a
      // rule only when no paragraph is pending.
      const std::string joined = join(pending, " ");
      pending.clear();
      out.push_back(heading(joined, t.front() == '=' ? 1 : 2));
    } else if (matchRule(line)) {
      flush();
      out.push_back(new Padded(new RectWidget(colorBorder, QSizeF(0, 1)), 4, 4, 0, 0));
    } else if (t.front() == '>') {
      flush();
      std::vector<std::string> quoted;
      while (i < lines.size()) {
        std::string_view q = trimSpace(lines[i]);
        // The quote ends at the first line without its own '>', even if that line would continue
        // the sentence.
        if (q.empty() || q.front() != '>') break;
        q.remove_prefix(1);
        // Takes off one space at most; any further indent belongs to the quoted text.
        if (!q.empty() && q.front() == ' ') q.remove_prefix(1);
        quoted.emplace_back(q);
        ++i;
      }
      std::vector<std::string_view> parts(quoted.begin(), quoted.end());
      FlowText* f = flowOf(join(parts, "\n"), size, colorMuted, "\n\n");
      auto* bar = new RectWidget(colorBorder, QSizeF(3, 0), 1.5f);
      out.push_back(new BorderBox(nullptr, nullptr, bar, nullptr, new Padded(f, 1, 1, 12, 0)));
      // i already stands on the first line after the quote, so the increment below must be
      // skipped.
      continue;
    } else if (matchListItem(line)) {
      flush();
      std::vector<std::string_view> list{line};
      ++i;
      while (i < lines.size()) {
        std::string_view l = lines[i];
        // Blank and indented lines stay in the list; it ends at an unindented line with text that
        // is not an item.
        if (!matchListItem(l) && !trimSpace(l).empty() && !l.starts_with(' ') && !l.starts_with('\t')) break;
        list.push_back(l);
        ++i;
      }
      out.push_back(renderList(list, size));
      continue;
    } else {
      pending.push_back(line);
    }
    ++i;
  }
  flush();
  // A single element needs no box around it. A text with no elements still gets an empty box, so
  // the result is not null.
  if (out.size() == 1) return out.front();
  auto* box = new VBox(12);
  box->setItems(std::move(out));
  return box;
}

CodeCard::Parts CodeCard::build(const QString& lang, const QString& code) {
  std::vector<Span> spans;
  const QStringList lines = code.split(u'\n');
  // Breaks go between lines, not after them: "a\nb" becomes text, break, text. An empty line still
  // gets its own span.
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) spans.push_back(hardSpan());
    spans.push_back(textSpan(lines[i].toStdString()));
  }
  auto* text = new FlowText(std::move(spans), 13, colorText);
  text->tail = QStringLiteral("\n\n");
  text->mono = true;
  auto* scroll = new HScroll(text);

  auto* copy = new TapRow;
  copy->style = rowCompact;
  copy->text = QStringLiteral("Copy");
  copy->icon = icon("copy");
  copy->size = 13;
  copy->alpha = 1;
  copy->refresh();

  TextObject label = textLine(lang.isEmpty() ? QStringLiteral("code") : lang, colorMuted, 12);
  auto* labelBox = new Padded(new LineLabel(label), 0, 0, 10, 0);
  auto* bar = new Padded(new BorderBox(nullptr, nullptr, labelBox, copy, nullptr), 2, 2, 0, 2);
  auto* header = new VBox(Theme::Get().Size("padding"));
  header->setItems({bar, new RectWidget(colorDivider, QSizeF(0, 1))});
  auto* body = new Padded(scroll, 10, 12, 12, 12);
  return Parts{new BorderBox(header, nullptr, nullptr, nullptr, body), copy, text, scroll};
}

// The parts are built before delegating, because the base class needs the content while the
// members need the widgets inside it.
CodeCard::CodeCard(const QString& lang, const QString& code, QWidget* parent)
    : CodeCard(build(lang, code), code, parent) {}

CodeCard::CodeCard(Parts parts, const QString& code, QWidget* parent)
    : Surface(parts.content, colorCode, colorDivider, 10, 0, parent),
      code_(code),
      copy_(parts.copy),
      text_(parts.text),
      scroll_(parts.scroll) {
  QPointer<TapRow> button(copy_);
  copy_->onTap = [button, code] {
    if (!button) return;
    QApplication::clipboard()->setText(code);
    button->SetText(QStringLiteral("Copied"));
    button->refresh();
    // The card may be deleted within these 1.4 s, for instance when a new parse replaces its
    // block. The timer is tied to the button, and the QPointer becomes null with it.
    QTimer::singleShot(1400, button, [button] {
      if (!button) return;
      button->SetText(QStringLiteral("Copy"));
      button->refresh();
    });
  };
}

// Rounded up, so that a fractional height does not cut off the last row of pixels.
int CodeCard::heightForWidth(int width) const { return int(std::ceil(heightAt(content(), float(width)))); }

// An ignored wheel event goes on to the parent widget, so the page can scroll while the pointer is
// over a card.
void CodeCard::wheelEvent(QWheelEvent* event) { event->ignore(); }

QWidget* markdownCode(const QString& lang, const QString& code) { return new CodeCard(lang, code); }

QWidget* renderBlock(const MdBlock& block) {
  if (block.kind == "code") return markdownCode(QString::fromStdString(block.lang), QString::fromStdString(block.text));
  // Math marked open is shown as its source text in a code card.
  if (block.kind == "math" && block.lang == "open") return markdownCode(QStringLiteral("latex"), QString::fromStdString(block.text));
  if (block.kind == "math") {
    Span s;
    s.text = block.text;
    s.math = block.text;
    auto* f = new FlowText({s}, textSizeOfTheme(), colorText);
    f->tail = QStringLiteral("\n\n");
    f->center = true;
    return new Padded(f, 4, 4, 0, 0);
  }
  if (block.kind == "table") return new MarkdownTable(block.text);
  return renderText(block.text);
}

MarkdownView::MarkdownView(std::string_view text, QWidget* parent) : VBox(12, parent) { ParseMarkdown(text); }

void MarkdownView::ParseMarkdown(std::string_view text) {
  std::vector<MdBlock> next = splitMarkdown(text);
  // A copy, since setItems() replaces the list while the old widgets are still needed.
  const std::vector<QWidget*> old = items();
  // Dropping blocks from the end leaves no differing pair to find, so the count has to be compared
  // too.
  bool changed = next.size() != blocks_.size();
  std::vector<QWidget*> objs;
  objs.reserve(next.size());
  std::vector<bool> kept(old.size(), false);
  for (size_t i = 0; i < next.size(); ++i) {
    // Compared by position: going from A, B to A, B, C renders just C, but putting X in front of
    // A, B renders all three anew.
    if (i < blocks_.size() && next[i] == blocks_[i]) {
      objs.push_back(old[i]);
      kept[i] = true;
    } else {
      objs.push_back(renderBlock(next[i]));
      changed = true;
    }
  }
  blocks_ = std::move(next);
  if (changed) {
    for (size_t i = 0; i < old.size(); ++i) {
      if (kept[i]) continue;
      // Hidden at once, because deleteLater() takes effect only back in the event loop.
      old[i]->hide();
      old[i]->deleteLater();
    }
    setItems(std::move(objs));
  }
  // Comes after setItems(), so the layer is told once the new widgets are in place.
  if (layer_) layer_->changed();
}

}  // namespace corvel::ui::kit
