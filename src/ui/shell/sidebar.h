// The sidebar: logo and toggle, "New chat", the projects and the chats of
// the current project, the update and settings rows; its slide; and the
// operations behind its rows (choosing, adding and removing projects,
// opening, renaming and deleting chats, the shared confirmation sheet).
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/shell/layout.h"
#include "ui/shell/pick_request.h"

namespace corvel::ui::kit {
class Animation;
class KineticScroll;
class Sheet;
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

// A project folder's name: the last part of its path, or the whole path.
QString LastPart(const std::string& path);

class DesktopRecord;

// A list row with a "more" button over its right end, shown while the
// pointer is over the row or the button or the button's menu is open.
class MoreRow : public Container {
  Q_OBJECT
 public:
  static constexpr int kHideDelayMs = 90;
  // `menu` gets the button as anchor and gives the opened menu (or null).
  MoreRow(kit::TapRow* row, std::function<kit::Sheet*(QWidget* anchor)> menu, QWidget* parent = nullptr);
  kit::TapRow* row() const { return row_; }
  kit::TapRow* button() const { return button_; }
  QSizeF minSize() const override;
  // Opens the menu as the button's tap does.
  void openMenu();

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  void refreshButton();

  kit::TapRow* row_;
  kit::TapRow* button_;
  std::function<kit::Sheet*(QWidget*)> menu_;
  bool overRow_ = false, overButton_ = false, menuOpen_ = false;
  class QTimer* hide_;
};

class Sidebar : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSlideMs = 240;

  // Builds the sidebar into the window's sidebar slot and binds the
  // header's expand button; the window must be built.
  explicit Sidebar(DesktopRecord& ui);
  ~Sidebar() override;

  kit::TapRow* toggleButton = nullptr;
  kit::TapRow* newChat = nullptr;
  kit::TapRow* addButton = nullptr;  // the "+" of the "Projects" header
  kit::TapRow* updateRow = nullptr;
  kit::TapRow* connections = nullptr;  // the "Settings" row
  RowList* projectList = nullptr;
  RowList* chatList = nullptr;
  Box* sideLists = nullptr;
  kit::KineticScroll* scroller = nullptr;
  QWidget* sideApp = nullptr;
  // The stack that holds sideApp; the settings screen adds its own side
  // column over it.
  Stack* sideStack = nullptr;

  // The folder chooser: calls `chosen` on the UI thread with the chosen
  // paths, only when at least one was chosen. The composer sets it to its
  // own chooser; tests replace it.
  std::function<void(const PickRequest&, std::function<void(std::vector<std::string>)> chosen)> pick;
  // Opens the settings on a section ("" for the last one shown); set by
  // the settings screen.
  std::function<void(const std::string& section)> openSettings;
  // Called for a chat removed from the desktop (its composer draft goes).
  std::vector<std::function<void(const std::string& chatID)>> removed;

  // --- The sidebar ----------------------------------------------------------------
  void toggle();
  void renderChats();
  // Shows the update row with that text (hidden for "").
  void showUpdate(const QString& text);
  static QWidget* sectionHeader(const QString& title, kit::TapRow* button);
  static MoreRow* withMore(kit::TapRow* row, std::function<kit::Sheet*(QWidget* anchor)> menu);
  bool sliding() const;

  // --- Projects and chats ---------------------------------------------------------
  void selectProject(const std::string& folder);
  void addProject();
  void removeProject(const std::string& folder);
  kit::Sheet* projectMenu(QWidget* anchor);
  void reloadChat(const std::string& chatID);
  kit::Sheet* chatMenu(const std::string& chatID, QWidget* anchor);
  void renameChat(const std::string& chatID);
  void deleteChat(const std::string& chatID);
  void removeChat(const std::string& chatID);
  void confirm(const QString& title, const QString& text, const QString& action, std::function<void()> run);

  // The text of the "Remove project?" sheet.
  static QString removeProjectText(const std::string& folder, std::size_t chats);
  // The first 80 characters of a typed title; empty when nothing was typed.
  static std::string renamedTitle(const QString& typed);

 private:
  void build();
  int indexOf(const std::string& chatID) const;
  // Drops the chats for which `drop` holds, keeping `current` on its chat.
  void dropChats(const std::function<bool(const std::string& id)>& drop);
  void releaseChat(const std::string& chatID);

  DesktopRecord& ui_;
  QWidget* updateSlot_ = nullptr;
  std::unique_ptr<kit::Animation> paneAnim_;
};

}  // namespace corvel::ui
