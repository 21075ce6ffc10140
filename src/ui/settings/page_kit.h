// The pieces every settings page is built from: page heads, section
// headings, cards of rows, rows with a control at the right or below,
// fixed-width wrappers, the on/off switch, the JSON entry and a deep copy
// of a connection.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "agent/records.h"
#include "core/json.h"
#include "ui/kit/animation.h"
#include "ui/kit/qtext.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

class QPlainTextEdit;

namespace corvel::ui {

using kit::Q;

// The theme's padding.
inline float Pad() { return kit::Theme::Get().Size("padding"); }

class DesktopUI;

// A section heading (14 units, bold).
QWidget* sectionTitle(const QString& text);
// Rows on a rounded card, separated by inset rules.
QWidget* card(const std::vector<QWidget*>& rows);
// Title and description at the left, the control (if any) at the right.
QWidget* settingRow(const QString& title, const QString& description, QWidget* control);
// Title and description over a control of the full width.
QWidget* settingStack(const QString& title, const QString& description, QWidget* control);
// The object held at `width` and its present minimum height.
QWidget* sized(QWidget* object, float width);

// The animated on/off switch.
class Toggle : public kit::Widget {
  Q_OBJECT
 public:
  explicit Toggle(bool on, std::function<void(bool)> onChange = {}, QWidget* parent = nullptr);
  ~Toggle() override;
  bool on = false;
  float at = 0;  // knob position and colour blend, 0 off … 1 on
  std::function<void(bool)> onChange;

  // Slides to the state; nothing when it is the current one.
  void set(bool state);
  QSizeF minSize() const override { return {36, 20}; }
  kit::Rgba trackColor() const;
  kit::Rgba knobColor() const;
  QRectF knobRect() const;
  bool animating() const;

 protected:
  void tapped(QPointF) override;
  void paintEvent(QPaintEvent*) override;

 private:
  std::unique_ptr<kit::Animation> anim_;
};

// A monospace multi-line entry of five rows holding the table as indented
// JSON, or "{}" when it is empty.
QPlainTextEdit* jsonEntry(const core::Json& table);
// The text jsonEntry shows for a table.
QString jsonEntryText(const core::Json& table);

// An independent copy of a connection, through its JSON form.
agent::Connection cloneConnection(const agent::Connection& conn);

// A button row: the text centred for the primary and secondary styles, an
// optional icon before it.
kit::TapRow* PageButton(kit::RowStyle style, const QString& text, const char* icon, std::function<void()> onTap,
                        float size = 14);

// A modal question with "Cancel" and an action button; `onConfirm` runs
// after the action was chosen.
void Confirm(DesktopUI& ui, const QString& title, const QString& text, const QString& action,
             std::function<void()> onConfirm);

}  // namespace corvel::ui
