// Markdown as widgets: the view that keeps the widgets of unchanged blocks
// across re-parses, and the rendering of text blocks (paragraphs, headings,
// rules, quotes, lists) and code cards.
#pragma once

#include <QPointer>
#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/boxes.h"
#include "ui/kit/markdown_split.h"
#include "ui/kit/selection.h"
#include "ui/kit/tap_row.h"

namespace corvel::ui::kit {


// Heading text sizes by level 1 to 6.
float headingSize(int level);
// List marks by depth.
QString bulletMark(int depth);

struct ListEntry {
  int depth = 0;
  QString marker;
  std::vector<std::string> lines;
};
// The items of a list's lines: depths from the indents, markers from the
// bullets, numbers and task boxes.
std::vector<ListEntry> listEntries(const std::vector<std::string_view>& lines);

QWidget* renderText(std::string_view text);
QWidget* renderList(const std::vector<std::string_view>& lines, float size);
QWidget* renderBlock(const MdBlock& block);

// A code card: language label, copy button, and the code scrolling sideways.
class CodeCard : public Surface {
  Q_OBJECT
 public:
  CodeCard(const QString& lang, const QString& code, QWidget* parent = nullptr);
  TapRow* copyButton() const { return copy_; }
  class FlowText* codeText() const { return text_; }
  class HScroll* scroller() const { return scroll_; }
  const QString& code() const { return code_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  struct Parts {
    QWidget* content;
    TapRow* copy;
    class FlowText* text;
    class HScroll* scroll;
  };
  static Parts build(const QString& lang, const QString& code);
  CodeCard(Parts parts, const QString& code, QWidget* parent);

  QString code_;
  TapRow* copy_;
  class FlowText* text_;
  class HScroll* scroll_;
};
QWidget* markdownCode(const QString& lang, const QString& code);

// The rendered blocks of one Markdown text, in a vertical box (spacing 12).
class MarkdownView : public VBox {
  Q_OBJECT
 public:
  explicit MarkdownView(std::string_view text = {}, QWidget* parent = nullptr);
  // Replaces the content, rendering only the blocks that changed.
  void ParseMarkdown(std::string_view text);
  // The selection layer the owner laid over the view, told of every parse.
  void setLayer(SelectLayer* layer) { layer_ = layer; }
  const std::vector<MdBlock>& blocks() const { return blocks_; }
  const std::vector<QWidget*>& objects() const { return items(); }

 private:
  QPointer<SelectLayer> layer_;
  std::vector<MdBlock> blocks_;
};

}  // namespace corvel::ui::kit
