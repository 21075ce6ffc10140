/*
 * Builds lists of tap rows inside a Sheet, for a field that picks one text and for a popup menu of
 * actions. In a Picker, a tap on the field leads through toggle to showList; a tap on a list row
 * calls pick, which starts the closing and hands the choice to SetSelected, and the sheet's
 * onClosed later resets the field. These steps share open_, which stays set until the closing has
 * ended. showMenu keeps no state of its own: its rows act through the sheet.
 */
#include "ui/kit/picker.h"

#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "ui/kit/kinetic.h"
#include "ui/kit/sheet.h"

namespace corvel::ui::kit {

namespace {

// Rows stacked top to bottom at their minimum heights, as wide as the stack,
// with a fixed gap between them.
class RowStack : public Widget {
 public:
  explicit RowStack(float gap) : gap_(gap) {}

  void add(TapRow* row) {
    row->setParent(this);
    rows_.push_back(row);
    updateGeometry();
  }
  const std::vector<TapRow*>& rows() const { return rows_; }

  QSizeF minSize() const override {
    double w = 0, h = 0;
    for (TapRow* row : rows_) {
      const QSizeF m = row->minSize();
      w = std::max(w, m.width());
      h += m.height();
    }
    // Gaps lie between rows only, so three rows with gap 2 add 4. The test also keeps size() - 1
    // from wrapping around on an empty stack.
    if (rows_.size() > 1) h += gap_ * double(rows_.size() - 1);
    return {w, h};
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    double y = 0;
    for (TapRow* row : rows_) {
      const double h = row->minSize().height();
      // y stays unrounded so that rounding errors do not add up: rows of 30.4 with gap 2 start at
      // 0, 32 (32.4) and 65 (64.8). Rounding the height up keeps a fractional row from being cut.
      row->setGeometry(0, int(std::lround(y)), width(), int(std::ceil(h)));
      y += h + gap_;
    }
  }

 private:
  float gap_;
  std::vector<TapRow*> rows_;
};

TapRow* MenuRow(const QString& text, const QString& detail, IconPtr icon) {
  auto* row = new TapRow;
  row->style = rowMenu;
  row->text = text;
  row->detail = detail;
  row->icon = std::move(icon);
  row->size = 14;
  row->alpha = 0;
  return row;
}

QSizeF MinOf(QWidget* w) {
  if (auto* kw = qobject_cast<Widget*>(w)) return kw->minSize();
  return QSizeF(w->minimumSizeHint());
}

}  // namespace

IconPtr blankIcon() {
  static const IconPtr blank = std::make_shared<const Icon>(
      Icon{"corvel-blank.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16"/>)",
           {}});
  return blank;
}

Picker::Picker(QWidget* canvas, const QString& placeholder, RowStyle style,
               std::function<void(const QString&)> onChanged)
    : placeholder(placeholder), onChanged(std::move(onChanged)), window(canvas), row_(new TapRow) {
  // Makes the row the owner, so the picker is deleted along with its field.
  setParent(row_);
  row_->style = style;
  row_->text = placeholder;
  row_->icon = icon("chevron");
  row_->iconAfter = true;
  row_->size = style == rowCompact ? 13 : 14;
  row_->center = style == rowSecondary || style == rowPrimary;
  row_->alpha = 1;
  row_->onTap = [this] { toggle(); };
}

Picker::~Picker() {
  if (open_) {
    // The list outlives its field only until the event loop deletes it.
    open_->onClosed = nullptr;
    // These callbacks capture the picker, and the rows live on until the deferred deletion, so
    // they are cut off before it goes.
    for (TapRow* r : open_->items) r->onTap = nullptr;
    open_->hide();
    open_->deleteLater();
  }
}

void Picker::toggle() {
  if (open_) {
    open_->dismiss();
  } else {
    showList();
  }
}

void Picker::refresh() {
  row_->text = Selected.isEmpty() ? placeholder : Selected;
  row_->refresh();
  row_->updateGeometry();
  if (relayout) relayout();
}

void Picker::SetSelected(const QString& option) {
  // Selected is stored and the field redrawn before onChanged runs, so the callback already sees
  // the new state.
  Selected = option;
  refresh();
  if (onChanged) onChanged(option);
}

void Picker::ClearSelected() {
  Selected.clear();
  refresh();
}

void Picker::Disable() { row_->Disable(); }

void Picker::Enable() { row_->Enable(); }

void Picker::pick(const QString& option) {
  // While the list fades its rows can still be triggered; the first choice stands.
  if (open_ && open_->isClosing()) return;
  if (open_) open_->startClosing();
  SetSelected(option);
}

void Picker::showList() {
  if (Options.isEmpty()) return;
  // The canvas is held weakly; without it the list goes on the top-level window that holds the
  // field.
  QWidget* canvas = window ? window.data() : row_->window();
  auto* stack = new RowStack(2);
  std::vector<TapRow*> rows;
  int active = -1;
  for (int i = 0; i < Options.size(); ++i) {
    const QString option = Options[i];
    const bool chosen = option == Selected;
    auto it = Details.find(option);
    TapRow* row = MenuRow(option, it == Details.end() ? QString() : it->second, chosen ? icon("check") : blankIcon());
    row->iconAfter = true;
    row->selected = chosen;
    row->onTap = [this, option] { pick(option); };
    // With duplicate options each match is marked as chosen, and the last one becomes the active
    // row.
    if (chosen) active = i;
    stack->add(row);
    rows.push_back(row);
  }
  QWidget* content = stack;
  if (rows.size() > 9) {
    auto* scroll = new KineticScroll(stack, ScrollDirection::Vertical);
    // Qt's scroll bar takes room beside the rows instead of lying over them.
    const double bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    // The viewport is nine row heights tall without the gaps between rows; the rest is reached by
    // scrolling.
    scroll->setMinSize({stack->minSize().width() + bar, 9 * rows.front()->minSize().height()});
    content = scroll;
  }
  auto* sheet = new Sheet(canvas, content, true);
  // At least 200 wide, else the content plus 10: content of 240 gives 250.
  sheet->width = float(std::max(200.0, MinOf(content).width() + 10));
  if (row_->style == rowField) {
    sheet->width = std::max(sheet->width, float(row_->width()));
    sheet->alignLeft = true;
  }
  sheet->anchor = row_;
  sheet->items = rows;
  sheet->active = active;
  sheet->deleteWhenHidden = true;
  sheet->onClosed = [this, sheet] {
    // A list that closes after another has taken its place must not reset the field.
    if (open_ != sheet) return;
    open_ = nullptr;
    row_->selected = false;
    row_->icon = icon("chevron");
    row_->refresh();
  };
  open_ = sheet;
  row_->selected = true;
  row_->icon = icon("chevron-up");
  row_->refresh();
  sheet->Show();
}

Sheet* showMenu(QWidget* canvas, QWidget* anchor, const std::vector<MenuAction>& actions) {
  auto* stack = new RowStack(2);
  auto* sheet = new Sheet(canvas, stack, true);
  // The sheet deletes itself once hidden, so the row callbacks hold it weakly and check it before
  // use.
  QPointer<Sheet> guard(sheet);
  for (const MenuAction& action : actions) {
    TapRow* row = MenuRow(action.label, action.detail, action.icon ? action.icon : blankIcon());
    row->danger = action.danger;
    row->selected = action.checked;
    // The icon slot holds the action's own icon here, so the check mark goes into the badge,
    // unlike in the picker's list.
    if (action.checked) row->badge = icon("check");
    row->onTap = [guard, run = action.run] {
      if (!guard || guard->isClosing() || !guard->isOpen()) return;
      // Only stored here; the sheet calls it when closing has ended. It has to be set before the
      // closing starts.
      guard->afterClose = run;
      guard->startClosing();
    };
    stack->add(row);
    sheet->items.push_back(row);
  }
  sheet->width = float(std::max(200.0, stack->minSize().width() + 10));
  sheet->anchor = anchor;
  sheet->deleteWhenHidden = true;
  sheet->Show();
  return sheet;
}

}  // namespace corvel::ui::kit
