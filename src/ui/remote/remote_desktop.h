// The remote window: a second top-level window through which the desktop
// works in the chats of a headless server. It keeps no chat state beyond
// what it shows: a refresh loop re-reads the server's state, the selected
// chat and its tab list after every wake, and the server's event stream,
// the window's own requests and the user wake it.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/attachments.h"
#include "agent/handoff.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/json.h"
#include "remoteapi/records.h"
#include "ui/remote/remote_client.h"

class QLabel;
class QTabWidget;

namespace corvel::ui::kit {
class KineticScroll;
class Picker;
class TapRow;
class VBox;
}  // namespace corvel::ui::kit

namespace corvel::ui {

class Box;
class RowList;
class ChatEntry;
class DesktopUI;
class PromptDrafts;

// What one refresh read from the server.
struct RemoteRefresh {
  std::string chat;  // the selection the refresh was made for
  std::optional<std::string> error;
  core::Json state, chatAnswer, panel;
};

class RemoteDesktop : public QWidget {
  Q_OBJECT
 public:
  RemoteDesktop(DesktopUI& parent, std::shared_ptr<RemoteClient> client);
  ~RemoteDesktop() override;

  // Builds the content, starts the tasks and shows the window.
  void open();

  // --- Operations ----------------------------------------------------------
  void selectChat(const std::string& id);
  // One POST without an answer record, in the background; its failure goes
  // to the status line, and a wake follows in every case.
  void action(const std::string& path, core::OrderedJson body);
  void send(const std::string& mode);
  void post(const std::string& chat, const std::string& text, const std::string& mode,
            std::optional<agent::HandoffChoice> handoff, std::vector<agent::FileAttachment> attachments,
            const std::string& sendingKey);
  void addTab(const std::string& kind);
  // Wakes the refresh loop; safe from any thread.
  void notify();
  // The "Copy project" dialog (project_copy.h).
  void copyProject();
  // Runs `work` on a task of the window; joined when the window goes.
  void startTask(std::function<void()> work);

  // --- Transcript ------------------------------------------------------------
  void renderTranscript(const std::vector<remoteapi::Item>& items);
  QWidget* questionForm(const remoteapi::Question& question);
  void showTool(const remoteapi::Item& item);
  QWidget* itemImages(std::size_t index, std::int64_t count);
  void showImage(const QImage& image);

  // The drafts key of the selected chat.
  std::string draftKey() const;
  // The status line's text.
  QString statusText() const;

  // --- State (UI thread) -------------------------------------------------------
  DesktopUI& parent;
  const std::shared_ptr<RemoteClient> client;
  const core::Context ctx;
  std::string current;
  std::string defaultWorkspace;
  std::vector<remoteapi::Chat> chats;
  remoteapi::Meta meta;
  std::vector<remoteapi::Model> models;
  std::vector<agent::FileAttachment> fileAttachments;
  std::vector<remoteapi::Item> renderedItems;
  std::string renderedApproval;
  std::set<std::string> hiddenTabs;
  bool rebuilding = false;

  // --- Widgets -------------------------------------------------------------------
  QWidget* canvas = nullptr;  // the root that sheets open over
  RowList* chatList = nullptr;
  kit::KineticScroll* chatScroll = nullptr;
  kit::VBox* messageBox = nullptr;
  kit::VBox* approvalBox = nullptr;
  kit::VBox* transcript = nullptr;
  kit::KineticScroll* scroll = nullptr;
  ChatEntry* prompt = nullptr;
  QLabel* status = nullptr;
  kit::Picker* model = nullptr;
  kit::Picker* effort = nullptr;
  kit::Picker* approval = nullptr;
  kit::TapRow* stop = nullptr;
  kit::TapRow* sendButton = nullptr;
  QTabWidget* tabs = nullptr;
  std::vector<kit::TapRow*> chatRows;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void build();
  void refreshLoop();
  void events();
  void apply(const RemoteRefresh& r);
  void restore(const std::string& chat, const std::string& text, std::vector<agent::FileAttachment> attachments,
               const std::string& sendingKey);
  std::string keyFor(const std::string& chat) const;
  void setStatus(const QString& text);

  std::shared_ptr<PromptDrafts> drafts_;
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wake_ = false;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
  std::jthread refresher_, reader_;
};

}  // namespace corvel::ui
