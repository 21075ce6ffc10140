/*
 * Builds the sidebar's widgets once and refills its lists from the shared desktop record. The
 * constructor runs build() before renderChats(), which needs the lists and the scroller to exist.
 * Each rendering makes new rows, so their callbacks hold copies of folders and chat ids and look
 * up the current state when tapped. MoreRow lays a menu button over a row and shows it while the
 * pointer or an open menu needs it, and toggle() slides the pane in or out.
 */
#include "ui/shell/sidebar.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "ui/kit/animation.h"
#include "ui/kit/brand.h"
#include "ui/kit/easing.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/main_window.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

// "/home/a/proj" gives "proj". A path that ends in a slash, or is just "/", has no file name and
// is shown whole.
QString LastPart(const std::string& path) {
  QString name = QFileInfo(QString::fromStdString(path)).fileName();
  return name.isEmpty() ? QString::fromStdString(path) : name;
}

namespace {

constexpr kit::Rgba kSectionColor = kit::Opaque(0x5C5C5C);

// The row is made without a parent, so the caller has to place it in a container. Fields changed
// after this call need another refresh().
kit::TapRow* Row(kit::RowStyle style, const QString& text, kit::IconPtr icon, std::function<void()> onTap) {
  auto* r = new kit::TapRow;
  r->style = style;
  r->text = text;
  r->icon = std::move(icon);
  r->onTap = std::move(onTap);
  r->refresh();
  return r;
}

}  // namespace

// --- MoreRow --------------------------------------------------------------------------------

MoreRow::MoreRow(kit::TapRow* row, std::function<kit::Sheet*(QWidget*)> menu, QWidget* parent)
    : Container(parent), row_(row), menu_(std::move(menu)) {
  button_ = Row(kit::rowIcon, "", kit::icon("more"), [this] { openMenu(); });
  button_->hide();
  // Keeps the row's end clear for the button and the gap of 4 that layoutChildren() leaves beside
  // it: a button 24 wide takes 28.
  row_->endInset = float(button_->minSize().width()) + 4;
  row_->refresh();
  row_->onHover = [this](bool in) {
    overRow_ = in;
    refreshButton();
  };
  row_->onMenu = [this] { openMenu(); };
  button_->onHover = [this](bool in) {
    overButton_ = in;
    refreshButton();
  };
  hide_ = new QTimer(this);
  hide_->setSingleShot(true);
  hide_->setInterval(kHideDelayMs);
  // Moving between row and button can end one hover before the other begins. The delay bridges
  // that moment, and the flags are read again when it is over.
  connect(hide_, &QTimer::timeout, this, [this] {
    if (!overRow_ && !overButton_ && !menuOpen_) button_->hide();
  });
  adopt(row_);
  adopt(button_);
  button_->raise();
}

QSizeF MoreRow::minSize() const {
  QSizeF r = MinSizeOf(row_);
  QSizeF b = button_->minSize();
  return {std::max(r.width(), b.width() + 4), std::max(r.height(), b.height())};
}

// The row fills everything and the button lies over its right end, centred in height. At 200 x 32
// a 24 x 24 button lands at (172, 4).
void MoreRow::layoutChildren(QSizeF size) {
  row_->setGeometry(0, 0, int(size.width()), int(size.height()));
  QSizeF b = button_->minSize();
  button_->setGeometry(int(size.width() - 4 - b.width()), int((size.height() - b.height()) / 2), int(b.width()),
                       int(b.height()));
}

void MoreRow::refreshButton() {
  if ((overRow_ || overButton_ || menuOpen_) && !row_->disabled) {
    hide_->stop();
    button_->show();
    button_->raise();
    return;
  }
  // Starting a timer that is already running begins its wait anew, so the delay counts from the
  // latest change.
  hide_->start();
}

void MoreRow::openMenu() {
  if (row_->disabled) return;
  // Set before the menu is made, so that the button it is anchored to is visible by then. If no
  // sheet comes back the flag is taken down again, or the button would stay shown.
  menuOpen_ = true;
  refreshButton();
  kit::Sheet* sheet = menu_ ? menu_(button_) : nullptr;
  if (!sheet) {
    menuOpen_ = false;
    refreshButton();
    return;
  }
  // renderChats() clears the lists that hold these rows, so the row may be gone by the time the
  // sheet closes.
  QPointer<MoreRow> self(this);
  sheet->onClosed = [self] {
    if (!self) return;
    self->menuOpen_ = false;
    self->refreshButton();
  };
}

// --- Sidebar ----------------------------------------------------------------------------------

Sidebar::Sidebar(DesktopRecord& ui) : QObject(&ui), ui_(ui) {
  build();
  renderChats();
}

// Ends a slide still under way, so that no later frame moves the pane.
Sidebar::~Sidebar() { kit::StopAnimation(paneAnim_); }

QWidget* Sidebar::sectionHeader(const QString& title, kit::TapRow* button) {
  auto* label = new FitLabel(title, kSectionColor, 13);
  QWidget* text = new Padded(label, Insets{16, 6, 10, 0});
  if (!button) return text;
  return new Border(nullptr, nullptr, nullptr, new Padded(button, Insets{10, 0, 0, 2}), text);
}

MoreRow* Sidebar::withMore(kit::TapRow* row, std::function<kit::Sheet*(QWidget*)> menu) {
  return new MoreRow(row, std::move(menu));
}

void Sidebar::build() {
  const float pad = kit::Theme::Get().Size("padding");

  // Header: the logo and the toggle.
  auto* logo = new kit::BrandImage("corvel-logo.png", QSizeF(86.89453, 30));
  toggleButton = Row(kit::rowIcon, "", kit::icon("sidebar"), [this] { toggle(); });
  auto* header = new Padded(new Border(nullptr, nullptr, logo, new Center(toggleButton), nullptr), Insets{10, 12, 0, 0});

  newChat = Row(kit::rowList, "New chat", kit::toolkitIcon("contentAdd"), [this] { ui_.startNew(); });
  newChat->trailing = "Ctrl K";
  newChat->refresh();

  addButton = Row(kit::rowIcon, "", kit::icon("plus"), [this] { addProject(); });
  projectList = new RowList(true, 1);
  chatList = new RowList(true, 1);
  sideLists = new Box(true, pad);
  sideLists->add(sectionHeader("Projects", addButton));
  sideLists->add(projectList);
  sideLists->add(sectionHeader("Conversations", nullptr));
  sideLists->add(chatList);
  scroller = new kit::KineticScroll(sideLists, kit::ScrollDirection::Vertical);
  // The lists stand on the sidebar's own background.
  scroller->viewport()->setAutoFillBackground(false);
  scroller->setAutoFillBackground(false);

  auto* divider = new Rect(kit::colorDivider);
  divider->minimum = QSizeF(0, 1);
  // openSettings is looked up at the tap, not here: build() runs inside the constructor, and the
  // callback can be set afterwards. Until then a tap does nothing.
  updateRow = Row(kit::rowList, "", kit::icon("arrow-turn"), [this] {
    if (openSettings) openSettings("Updates");
  });
  updateSlot_ = new Padded(updateRow, Insets{6, 0, 0, 0});
  updateSlot_->hide();
  connections = Row(kit::rowList, "Settings", kit::toolkitIcon("settings"), [this] {
    if (openSettings) openSettings("");
  });
  auto* bottom = new Box(true, pad);
  bottom->add(divider);
  bottom->add(updateSlot_);
  bottom->add(new Padded(connections, Insets{0, 8, 0, 0}));

  sideApp = new Border(newChat, bottom, nullptr, nullptr, scroller);
  sideStack = new Stack({sideApp});
  auto* column = new Border(header, nullptr, nullptr, nullptr, sideStack);
  if (auto* slot = dynamic_cast<Stack*>(ui_.sidebar)) slot->add(new Padded(column, Insets{0, 0, 12, 12}));
  if (ui_.expand) ui_.expand->onTap = [this] { toggle(); };
  // The folder row under the composer opens the project menu.
  if (ui_.folder) ui_.folder->onTap = [this] { projectMenu(ui_.folder); };
}

void Sidebar::showUpdate(const QString& text) {
  updateRow->SetText(text);
  // The slot is hidden rather than the row alone, so the padding around it goes too.
  updateSlot_->setVisible(!text.isEmpty());
}

// The animation is null until the first toggle.
bool Sidebar::sliding() const { return paneAnim_ && paneAnim_->state() == QAbstractAnimation::Running; }

void Sidebar::toggle() {
  PaneLayout* pane = ui_.pane;
  if (!pane) return;
  // The direction follows where the pane is now, even in mid-slide. Tapped at 0.3 it opens: start
  // is 0.3 and target 1, so halfway through the eased progress shown is 0.65, with no jump.
  const float target = pane->shown > 0.5f ? 0 : 1;
  // Sidebar and shade must be visible before the first frame when opening. When closing they are
  // hidden only at the last frame, so they stay in view as they slide.
  ui_.sidebar->show();
  if (QWidget* shade = pane->shadeWidget()) shade->show();
  const float start = pane->shown;
  // The pane may be destroyed while the animation runs; a frame that finds it gone touches neither
  // pane nor sidebar.
  QPointer<PaneLayout> guard(pane);
  QWidget* sidebar = ui_.sidebar;
  kit::StartAnimation(
      paneAnim_, this, std::chrono::milliseconds(kSlideMs),
      [](double t) { return double(kit::easeOutQuint(float(t))); },
      [guard, sidebar, start, target](double p) {
        if (!guard) return;
        guard->shown = start + (target - start) * float(p);
        guard->relayout();
        if (p >= 1 && target == 0) {
          sidebar->hide();
          if (QWidget* shade = guard->shadeWidget()) shade->hide();
        }
      });
  if (ui_.expand) {
    const bool showExpand = target == 0;
    // The button's grandparent is its slot in the header. It is hidden along with the button, and
    // the header bar is then laid out again for the new widths.
    if (QWidget* slot = ui_.expand->parentWidget() ? ui_.expand->parentWidget()->parentWidget() : nullptr) {
      slot->setVisible(showExpand);
    }
    ui_.expand->setVisible(showExpand);
  }
  if (auto* bar = dynamic_cast<Container*>(ui_.headerBar)) bar->relayout();
}

void Sidebar::renderChats() {
  ui_.phoneChats();
  // The open workspace joins the project list if it is missing, so that a row exists to be marked
  // as selected. An empty workspace adds nothing.
  if (!ui_.cfg.Workspace.empty() &&
      std::find(ui_.projects.begin(), ui_.projects.end(), ui_.cfg.Workspace) == ui_.projects.end()) {
    ui_.projects.push_back(ui_.cfg.Workspace);
  }

  projectList->clear();
  // The loop variable refers into ui_.projects, which can change while the rows live; the
  // callbacks capture the string by value.
  for (const std::string& folder : ui_.projects) {
    auto* row = Row(kit::rowList, LastPart(folder), kit::icon("folder"), [this, folder] { selectProject(folder); });
    row->accent = true;
    row->selected = folder == ui_.cfg.Workspace;
    row->refresh();
    projectList->add(withMore(row, [this, folder](QWidget* anchor) {
      return kit::showMenu(ui_.window, anchor,
                           {kit::MenuAction{"New chat", "", kit::icon("plus"), false, false,
                                            [this, folder] {
                                              selectProject(folder);
                                              ui_.startNew();
                                            }},
                            kit::MenuAction{"Remove from corvel", "", kit::icon("trash"), false, true,
                                            [this, folder] { removeProject(folder); }}});
    }));
  }

  chatList->clear();
  // An unset index, or one past the end of the chats, counts as no open chat.
  const std::string currentID = ui_.current && *ui_.current < ui_.chats.size() ? ui_.chats[*ui_.current].ID : "";
  for (const SavedChat& chat : ui_.chats) {
    if (chat.Config.Workspace != ui_.cfg.Workspace) continue;
    const std::string id = chat.ID;
    auto* row = Row(kit::rowList, QString::fromStdString(chat.Title), nullptr, [this, id] {
      // Compares ids at the time of the tap, since the index may have moved on since the row was
      // made. Tapping the chat that is already open does not reload it.
      if (!ui_.current || *ui_.current >= ui_.chats.size() || ui_.chats[*ui_.current].ID != id) reloadChat(id);
    });
    row->accent = true;
    row->selected = id == currentID;
    // The run controller may be unset and a chat may have no live record; both simply leave the
    // row without the dot.
    auto live = ui_.runs ? ui_.runs->conversation(id) : nullptr;
    if (live && live->run) row->badge = kit::icon("dot");
    row->refresh();
    chatList->add(withMore(row, [this, id](QWidget* anchor) { return chatMenu(id, anchor); }));
  }
  // Only chats of the open workspace were added, so this line also appears when other projects do
  // have chats.
  if (chatList->rows().empty()) {
    chatList->add(new Padded(new FitLabel("No chats yet", kSectionColor, 13), Insets{4, 0, 10, 0}));
  }
  // The content is laid out before the scroller around it, as its height has just changed.
  sideLists->relayout();
  scroller->relayout();
}

}  // namespace corvel::ui
