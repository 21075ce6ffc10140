// The chat view's composer: the prompt entry with its drafts, the queue and
// steer trays with the queue edit, the attachments and their tray, and the
// context ring, built into the footer that the shell made.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/attachments.h"
#include "agent/records.h"
#include "core/core.h"
#include "ui/chat/attachments.h"
#include "ui/shell/layout.h"

class QDropEvent;

namespace corvel::ui::kit {
class Animation;
class TipLayer;
}  // namespace corvel::ui::kit

namespace corvel::ui {

class ChatEntry;
class ContextRing;
class DesktopUI;
class PromptDrafts;
struct Conversation;

// The entry with the attach button at its left, centred on the first text line.
class AttachButtonLayout : public Container {
  Q_OBJECT
 public:
  AttachButtonLayout(QWidget* entry, QWidget* button, QWidget* parent = nullptr);
  QSizeF minSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget *entry_, *button_;
};

// The approval control and the row of ring, model and send; stacked when
// the width does not hold both side by side.
class ComposerControlsLayout : public Container {
  Q_OBJECT
 public:
  ComposerControlsLayout(QWidget* first, QWidget* second, QWidget* parent = nullptr);
  // The width the row may use; 0 or less: not yet known.
  float available = 0;
  QSizeF minSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget *first_, *second_;
};

// A waiting message under edit in the prompt.
struct QueueEdit {
  std::string chat;  // the chat's identifier
  bool steer = false;
  int index = 0;
  agent::Message original;
  std::string draft;
  std::vector<core::ImagePart> images;
  std::vector<agent::FileAttachment> files;
};

class ClipboardReader;

class Composer : public QObject {
  Q_OBJECT
 public:
  explicit Composer(DesktopUI& ui);
  ~Composer() override;

  // Puts the entry, the attach row, the controls and the ring into the
  // footer and wires the footer's buttons, the run controller's hooks, the
  // window's file drops and the chat changes.
  void install();

  ChatEntry* entry = nullptr;
  ContextRing* ring = nullptr;
  RowList* queueRows = nullptr;   // inside the footer's queue list
  RowList* attachItems = nullptr;  // inside the footer's attachment row
  kit::TipLayer* tips = nullptr;
  std::shared_ptr<PromptDrafts> drafts;

  // Attachments of the next message.
  std::vector<core::ImagePart> attachments;
  std::vector<agent::FileAttachment> fileAttachments;
  int filesAttaching = 0;
  std::optional<QueueEdit> editing;
  // The last plan usage the Claude Code runner reported.
  agent::PlanUsage plan;

  // Platform hooks (tests replace them).
  FileDialog fileDialog;
  NativeChooser nativeChooser;
  // The clipboard's image as PNG bytes, or an error when it holds none.
  std::function<core::Result<std::string>()> clipboardImage;

  // --- Sending --------------------------------------------------------------
  void submit();
  void steerNow();

  // --- Queue and steer trays ---------------------------------------------------
  void renderQueue();
  void moveQueued(int index, int step);
  void dropQueued(bool steer, int index);
  void sendQueuedNow(int index);
  void editQueued(bool steer, int index);
  void finishEdit(bool save);
  void clearQueue();

  // --- Attachments -------------------------------------------------------------------
  bool pasteFromClipboard();
  // "Paste image": the clipboard's image read through the clipboard reader.
  void pasteImageFromClipboard();
  // Attaches a pasted image's bytes (any supported format), or says why not.
  void pasteImage(const std::string& bytes);
  void pickImages();
  void pickFiles();
  void attachFiles(std::vector<std::string> paths);
  void attachImage(const agent::Pixels& image);
  void renderAttachments();
  std::string attachmentProblem() const;
  void pick(std::function<void(std::vector<std::string>)> done, PickRequest request);
  // Waits for the copy tasks and applies their results (tests).
  bool waitCopies(std::chrono::milliseconds limit);

  // --- Context ring ---------------------------------------------------------------------
  void refreshContextRing();
  void setContextUsage(long long used, long long window);

  // --- The chat on screen -----------------------------------------------------------------
  // The drafts key of the chat on screen or of the new-chat screen.
  std::string screenKey() const;
  void leavingChat();
  void chatShown();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  std::shared_ptr<Conversation> current();
  bool running();
  // The message of the entry's text (read once by the caller) and the attachments.
  agent::Message takeMessage(const std::string& text);
  void runEvents(const Conversation& chat, const std::vector<agent::Event>& batch);
  void dialogPick(std::function<void(std::vector<std::string>)> done, const PickRequest& request);
  void joinCopies(bool all);
  // Attaches the files of a drop on the window; true when the drop is refused.
  bool dropFiles(QDropEvent* e);

  DesktopUI& ui_;
  std::unique_ptr<kit::Animation> borderFade_;  // the composer border's colour
  struct Copy {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Copy> copies_;
  ClipboardReader* imageReader_ = nullptr;  // "Paste image", made at its first use
  ClipboardReader* dropReader_ = nullptr;   // files dropped on the window, made at the first drop
};

// The composer of the window, or null before InstallComposer.
Composer* ComposerOf(DesktopUI& ui);
// Adds the composer to the window.
void InstallComposer(DesktopUI& ui);

}  // namespace corvel::ui
