/*
 * Builds the widgets that settings pages are composed of, and the JSON text and connection copies
 * they work with. Rows pair a title column with an optional control, and a card stacks rows on one
 * surface. The switch keeps its logical state apart from its animated position: a tap changes the
 * state, starts the slide and then tells the owner, while painting reads the position alone.
 * Buttons take their handler at construction, and the question dialog is put together from two of
 * them.
 */
#include "ui/settings/page_kit.h"
#include "ui/kit/qt_minimum.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPlainTextEdit>
#include <algorithm>

#include "ui/kit/icons.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/modal.h"

namespace corvel::ui {

namespace {

QWidget* TextColumn(const QString& title, const QString& description) {
  auto* texts = new Box(true, 3);
  texts->add(WrapText(title, 14, kit::colorText, "\n\n"));
  if (!description.isEmpty()) texts->add(WrapText(description, 12.5f, kit::colorMuted, "\n\n"));
  return texts;
}

}  // namespace

QWidget* sectionTitle(const QString& text) {
  return new Padded(new Label(text, kit::colorText, 14, true), Insets{18, 8, 2, 0});
}

QWidget* card(const std::vector<QWidget*>& rows) {
  auto* box = new Box(true, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      auto* rule = new Rect(kit::colorDivider);
      rule->minimum = QSizeF(0, 1);
      box->add(new Padded(rule, Insets{0, 0, 16, 16}));
    }
    box->add(rows[i]);
  }
  return new kit::Surface(box, kit::colorSurface, kit::colorBorder, 12, 0);
}

// The spacers above and below keep the text centred when the control is taller. A null control
// leaves the right side empty.
QWidget* settingRow(const QString& title, const QString& description, QWidget* control) {
  auto* centred = new Box(true, 0);
  centred->addSpacer();
  centred->add(TextColumn(title, description));
  centred->addSpacer();
  QWidget* right = control ? new Padded(new Center(control), Insets{0, 0, 20, 0}) : nullptr;
  return new Padded(new Border(nullptr, nullptr, nullptr, right, centred), Insets{13, 13, 16, 16});
}

QWidget* settingStack(const QString& title, const QString& description, QWidget* control) {
  auto* box = new Box(true, 9);
  box->add(TextColumn(title, description));
  if (control) box->add(control);
  return new Padded(box, Insets{13, 14, 16, 16});
}

QWidget* sized(QWidget* object, float width) {
  // The page is built before it is shown, when a new widget still counts as
  // hidden (and so as empty): its own minimum height is taken.
  qreal height = 0;
  // A switch sized to 100 yields 100 by 20, from its own minSize(); a plain Qt widget is measured
  // by QtMinimum. The height is measured once, at this call.
  if (auto* k = qobject_cast<kit::Widget*>(object)) {
    height = k->minSize().height();
  } else if (object) {
    height = kit::QtMinimum(object).height();
  }
  return new Fixed(object, QSizeF(width, height));
}

// --- Toggle ---------------------------------------------------------------------------

Toggle::Toggle(bool on, std::function<void(bool)> onChange, QWidget* parent)
    : kit::Widget(parent), on(on), at(on ? 1 : 0), onChange(std::move(onChange)) {
  setCursor(Qt::PointingHandCursor);
}

Toggle::~Toggle() = default;

kit::Rgba Toggle::trackColor() const { return kit::mix(kit::colorBorder, kit::colorAccent, at); }
kit::Rgba Toggle::knobColor() const { return kit::mix(kit::colorMuted, kit::colorOnAccent, at); }
// The 14-unit knob travels 16 units in the 36 by 20 track: x runs from 3 to 19, which leaves 3
// units free at either end.
QRectF Toggle::knobRect() const { return QRectF(3 + 16 * at, 3, 14, 14); }
bool Toggle::animating() const { return anim_ && anim_->state() == QAbstractAnimation::Running; }

void Toggle::set(bool state) {
  if (state == on) return;
  on = state;
  // The slide starts where the knob is now, so reversing midway does not jump: from 0.25 back to
  // off, half the time gives 0.125. `on` has already changed, and set() does not call onChange.
  const float start = at, target = state ? 1.f : 0.f;
  kit::StartAnimation(anim_, this, std::chrono::milliseconds(130), kit::curveLinear, [this, start, target](double t) {
    at = start + (target - start) * float(t);
    update();
  });
}

void Toggle::tapped(QPointF) {
  set(!on);
  if (onChange) onChange(on);
}

void Toggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(trackColor().q());
  p.drawRoundedRect(QRectF(0, 0, 36, 20), 10, 10);
  p.setBrush(knobColor().q());
  p.drawEllipse(knobRect());
}

// --- JSON and copies ---------------------------------------------------------------------

QString jsonEntryText(const core::Json& table) {
  if (!table.is_object() || table.empty()) return "{}";
  return QString::fromStdString(table.dump(2));
}

QPlainTextEdit* jsonEntry(const core::Json& table) {
  auto* entry = new QPlainTextEdit;
  entry->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  entry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  entry->setPlainText(jsonEntryText(table));
  const int rows = 5;
  // Five text lines plus margin and frame at top and bottom: with a line spacing of 17, a margin
  // of 4 and a frame of 1 that is 85 + 8 + 2 = 95.
  entry->setMinimumHeight(entry->fontMetrics().lineSpacing() * rows + 2 * int(entry->document()->documentMargin()) +
                          2 * entry->frameWidth());
  return entry;
}

// Goes through text, so the copy shares nothing with the original but holds just what to_json
// writes; other fields keep their defaults.
agent::Connection cloneConnection(const agent::Connection& conn) {
  core::OrderedJson out;
  agent::to_json(out, conn);
  agent::Connection copy;
  (void)agent::DecodeJSON(core::Json::parse(out.dump(), nullptr, false), copy);
  return copy;
}

kit::TapRow* PageButton(kit::RowStyle style, const QString& text, const char* icon, std::function<void()> onTap,
                        float size) {
  auto* row = new kit::TapRow;
  row->style = style;
  row->text = text;
  row->size = size;
  row->center = style == kit::rowSecondary || style == kit::rowPrimary;
  if (icon) row->icon = kit::icon(icon);
  row->onTap = std::move(onTap);
  row->refresh();
  return row;
}

void Confirm(DesktopUI& ui, const QString& title, const QString& text, const QString& action,
             std::function<void()> onConfirm) {
  // The buttons exist before the sheet does, so they share a slot that is filled once modal()
  // returns.
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  auto* cancel = PageButton(kit::rowSecondary, "Cancel", nullptr, [sheet] {
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
  });
  auto* go = PageButton(kit::rowPrimary, action, nullptr, [sheet, onConfirm = std::move(onConfirm)] {
    // A local copy keeps the action callable even if dismissing destroys the button and this
    // handler with it.
    auto run = onConfirm;
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
    if (run) run();
  });
  *sheet = ui.modal(title, noticeContent(text), nullptr, {cancel, go}, 420);
}

}  // namespace corvel::ui
