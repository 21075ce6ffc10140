/*
 * Places the window's root pane and carries out the record's changes to header, transcript and
 * activity line. PaneLayout slides its sidebar by the fraction `shown` and gives the content the
 * rest of the width. The DesktopRecord methods switch between widgets that exist already:
 * `thinking` lives in one of two slots chosen by `docked`, while `lineShown` keeps its visibility
 * across a move.
 */
#include "ui/shell/main_window.h"

#include <QFileInfo>

#include "ui/kit/brand.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/fit_label.h"

namespace corvel::ui {

// QFileInfo gives no name after a trailing slash: "/srv/app" yields "app", but "/srv/app/" comes
// back whole.
QString WorkspaceName(const std::string& path) {
  QString name = QFileInfo(QString::fromStdString(path)).fileName();
  return name.isEmpty() ? QString::fromStdString(path) : name;
}

// --- PaneLayout --------------------------------------------------------------------

PaneLayout::PaneLayout(QWidget* sidebar, QWidget* content, QWidget* shade, float shown, float shade_width,
                       QWidget* parent)
    : Container(parent),
      shown(shown),
      shade(shade_width),
      sidebar_(adopt(sidebar)),
      content_(adopt(content)),
      shade_(adopt(shade)) {}

QSizeF PaneLayout::minSize() const {
  QSizeF c = MinSizeOf(content_);
  return {c.width() + kSidebarWidth * shown, c.height()};
}

// At shown 0.25, x is 70: the sidebar keeps its 280 and starts at -210, so it slides rather than
// shrinks.
void PaneLayout::layoutChildren(QSizeF size) {
  const float x = shown * kSidebarWidth;
  const int h = int(size.height());
  sidebar_->setGeometry(int(x - kSidebarWidth), 0, int(kSidebarWidth), h);
  content_->setGeometry(int(x), 0, int(size.width() - x), h);
  shade_->setGeometry(int(x), 0, int(shade), h);
  shade_->raise();
}

// --- The record's window operations ------------------------------------------------

bool DesktopRecord::settingsOpen() const { return prefs && !prefs->isHidden(); }

void DesktopRecord::updateHeader() {
  if (folder) {
    folder->SetText(WorkspaceName(cfg.Workspace));
  }
  if (!header) return;
  // Settings wins over the chat's title; an index past the end of `chats` falls back to "New
  // chat".
  QString title = "New chat";
  if (settingsOpen()) {
    title = "Settings";
  } else if (current && *current < chats.size()) {
    title = QString::fromStdString(chats[*current].Title);
  }
  header->SetText(title);
}

void DesktopRecord::showTranscript(bool shown) {
  welcome->setVisible(!shown);
  scroll->setVisible(shown);
}

void DesktopRecord::setDocked(bool dock) {
  if (dock == docked) return;
  docked = dock;
  auto* from = static_cast<Stack*>(dock ? inlineSlot : dockRow);
  auto* to = static_cast<Stack*>(dock ? dockRow : inlineSlot);
  from->take(thinking);
  to->add(thinking);
  workMark->resize(dock ? 64.f : 40.f);
  if (auto* row = qobject_cast<Container*>(thinking)) row->relayout();
  to->relayout();
  // Reapplies the visibility, since the row to show depends on `docked`.
  showActivityLine(lineShown);
}

void DesktopRecord::showActivityLine(bool shown) {
  lineShown = shown;
  dockRow->setVisible(shown && docked);
  inlineRow->setVisible(shown && !docked);
  column->relayout();
}

}  // namespace corvel::ui
