// The two menu-shaped controls: `Picker`, a drop-down field that chooses one
// text out of a list, and `showMenu`, a popup menu of actions anchored to a
// widget. Both show tap rows in a menu sheet.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <vector>

#include "ui/kit/icons.h"
#include "ui/kit/tap_row.h"

namespace corvel::ui::kit {

class Sheet;

// The empty 16 x 16 icon that keeps texts of rows without an icon aligned.
IconPtr blankIcon();

class Picker : public QObject {
  Q_OBJECT
 public:
  // The field is a tap row of `style` showing the placeholder with the
  // "chevron" icon after it; tapping it opens or closes the list. The picker
  // belongs to its row: deleting the row deletes the picker. `canvas` is the
  // window's root widget, where the list is shown.
  Picker(QWidget* canvas, const QString& placeholder, RowStyle style, std::function<void(const QString&)> onChanged);
  ~Picker() override;

  // The field; add it to a container.
  TapRow* row() const { return row_; }

  QStringList Options;
  QString Selected;
  std::map<QString, QString> Details;
  QString placeholder;
  std::function<void(const QString&)> onChanged;
  QPointer<QWidget> window;
  // Called after the field's text changed, so that the owner can lay out again.
  std::function<void()> relayout;

  // The open list, or null.
  Sheet* open() const { return open_; }

  // Closes the open list as a dismissal, else opens the list.
  void toggle();
  // Shows Selected (or the placeholder) in the field.
  void refresh();
  // Sets Selected, refreshes, then calls onChanged with it; no check against
  // Options and no skip of an unchanged value.
  void SetSelected(const QString& option);
  // Empties Selected and refreshes; onChanged is not called.
  void ClearSelected();
  void Disable();
  void Enable();

 private:
  void showList();
  void pick(const QString& option);

  TapRow* row_;
  QPointer<Sheet> open_;
};

struct MenuAction {
  QString label;
  QString detail;
  IconPtr icon;
  bool checked = false;
  bool danger = false;
  std::function<void()> run;
};

// Shows a popup menu of `actions` anchored to `anchor` on `canvas`, focused.
// An action's run is called once the menu has closed. The sheet deletes
// itself once hidden.
Sheet* showMenu(QWidget* canvas, QWidget* anchor, const std::vector<MenuAction>& actions);

}  // namespace corvel::ui::kit
