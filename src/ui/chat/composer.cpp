/*
 * Runs the desktop's message entry area: typed text, images and files become a message that starts
 * a run, waits in a queue behind one, or steers it. InstallComposer makes the object, and install
 * wires the entry, trays, buttons and run hooks to it. Typed messages leave through submit or
 * steerNow, which check the attachments before takeMessage empties the entry. Entry text, both
 * attachment lists and the optional queue edit are shared state: editQueued sets the draft aside
 * and finishEdit brings it back. Files are copied on worker threads whose results return to the UI
 * thread as queued calls.
 */
#include "ui/chat/composer.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <filesystem>

#include "agent/app.h"
#include "agent/endpoints.h"
#include "core/text.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/context_ring.h"
#include "ui/chat/drafts.h"
#include "ui/chat/queue_tray.h"
#include "ui/chat/transcript.h"
#include "ui/kit/animation.h"
#include "ui/kit/icons.h"
#include "ui/kit/measure.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/shell/desktop.h"
#include "ui/shell/clipboard_read.h"
#include "ui/shell/handoff_plan.h"
#include "ui/shell/input_route.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/main_window.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

// The match is on the exact label, so install's lookups of "Cancel" and "Clear" depend on the text
// the footer gives those rows. With no parent or no match the result is null, and the caller then
// leaves the button without an action.
kit::TapRow* FindRow(QWidget* under, const QString& text) {
  if (!under) return nullptr;
  for (auto* row : under->findChildren<kit::TapRow*>()) {
    if (row->text == text) return row;
  }
  return nullptr;
}

kit::TapRow* RemoveButton(std::function<void()> onTap) {
  return kit::IconRow(kit::rowIcon, 14, "", kit::icon("close"), std::move(onTap));
}

// An attached image drawn to fit its box without distortion.
class Thumbnail : public kit::Widget {
 public:
  explicit Thumbnail(QImage image) : image_(std::move(image)) {}
  QSizeF minSize() const override { return {64, 64}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The scaled size keeps the picture's proportions and the rest is split evenly on both sides:
    // a 200 by 100 image in a 64 by 64 box is drawn 64 by 32, starting 16 down.
    QSizeF fit = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(QPointF((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit), image_);
  }

 private:
  QImage image_;
};

// A one-line label cut to a width.
class ChipLabel : public kit::Widget {
 public:
  explicit ChipLabel(const QString& name)
      : text_(kit::textLine(kit::fitText(name, kit::TextStyle{}, 12.5f, 180), kit::colorText, 12.5f)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSizeF minSize() const override { return text_.size; }
  const QString& text() const { return text_.text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The position depends on the height at paint time, so it is set on a copy and the stored text
    // stays as it was laid out.
    kit::TextObject t = text_;
    t.pos = QPointF(0, (height() - t.size.height()) / 2);
    kit::drawText(p, t);
  }

 private:
  kit::TextObject text_;
};

// Hands the clipboard's picture over as PNG bytes, the form pasteImage decodes. A picture that
// cannot be encoded gives the same failure as a clipboard without one, so callers have a single
// case to handle.
core::Result<std::string> QtClipboardImage() {
  const QImage image = QApplication::clipboard()->image();
  if (image.isNull()) return core::Failure("No image in the clipboard");
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return core::Failure("No image in the clipboard");
  return png.toStdString();
}

}  // namespace

// --- Layouts ---------------------------------------------------------------------

AttachButtonLayout::AttachButtonLayout(QWidget* entry, QWidget* button, QWidget* parent)
    : Container(parent), entry_(adopt(entry)), button_(adopt(button)) {}

// The 4 is the gap between button and entry; layoutChildren uses the same figure, and the two must
// change together.
QSizeF AttachButtonLayout::minSize() const {
  const QSizeF e = MinSizeOf(entry_), b = MinSizeOf(button_);
  return {e.width() + 4 + b.width(), std::max(e.height(), b.height())};
}

void AttachButtonLayout::layoutChildren(QSizeF size) {
  const QSizeF b = MinSizeOf(button_);
  const double h = kit::textSize("Ag", kit::TextStyle{}, kit::Theme::Get().Size("text")).height();
  const double p = kit::Theme::Get().Size("innerPadding");
  const double y = std::max(0.0, h / 2 + p - b.height() / 2);
  button_->setGeometry(QRectF(0, y, b.width(), b.height()).toRect());
  const double x = 4 + b.width();
  entry_->setGeometry(QRectF(x, 0, std::max(0.0, size.width() - x), size.height()).toRect());
}

ComposerControlsLayout::ComposerControlsLayout(QWidget* first, QWidget* second, QWidget* parent)
    : Container(parent), first_(adopt(first)), second_(adopt(second)) {}

// The answer depends on the width of the last layout, kept in available; before the first layout
// that is not above zero, one row is reported. Controls 120 and 200 wide need 328 with the gap of
// 8, so at 300 the size becomes 200 wide and two rows high, with 4 between the rows.
QSizeF ComposerControlsLayout::minSize() const {
  const QSizeF a = MinSizeOf(first_), b = MinSizeOf(second_);
  const double w = a.width() + b.width() + 8;
  if (available > 0 && available < w) return {std::max(a.width(), b.width()), a.height() + b.height() + 4};
  return {w, std::max(a.height(), b.height())};
}

void ComposerControlsLayout::layoutChildren(QSizeF size) {
  const QSizeF a = MinSizeOf(first_), b = MinSizeOf(second_);
  const double w = a.width() + b.width() + 8;
  // The row's height follows its width: a width that moves the controls to
  // two rows, or back to one, asks the composer for the new height.
  const bool wrapped = available > 0 && available < w;
  // Stored before updateGeometry, so that a minSize call made in answer already sees the new
  // width. Only a change between one row and two is reported; reporting each resize would ask for
  // a new layout from within the layout.
  available = float(size.width());
  if (available > 0 && (available < w) != wrapped) updateGeometry();
  double ay = 0, by = 0;
  if (size.width() < w) {
    by = a.height() + 4;
  } else {
    ay = (size.height() - a.height()) / 2;
    by = (size.height() - b.height()) / 2;
  }
  first_->setGeometry(QRectF(0, ay, a.width(), a.height()).toRect());
  // The second control keeps to the right edge in both arrangements. When it is wider than the
  // whole row it starts at 0 instead of at a negative position.
  second_->setGeometry(QRectF(std::max(0.0, size.width() - b.width()), by, b.width(), b.height()).toRect());
}

// --- Composer ------------------------------------------------------------------------

Composer::Composer(DesktopUI& ui) : QObject(&ui), ui_(ui) {
  // ComposerOf finds the composer by this name among the desktop's direct children. If the two
  // names differ, the lookup fails and InstallComposer no longer notices an existing composer.
  setObjectName("composer");
  fileDialog = QtFileDialog();
  clipboardImage = QtClipboardImage;
}

// Waits for the copy threads still at work, then writes the drafts. A completion they have already
// posted finds its QPointer empty and does nothing. The drafts are missing if install was never
// called.
Composer::~Composer() {
  joinCopies(true);
  if (drafts) drafts->flush();
}

Composer* ComposerOf(DesktopUI& ui) { return ui.findChild<Composer*>("composer", Qt::FindDirectChildrenOnly); }

// A second call for the same desktop changes nothing. The composer is a child of the desktop
// object, which therefore owns it.
void InstallComposer(DesktopUI& ui) {
  if (ComposerOf(ui)) return;
  auto* composer = new Composer(ui);
  composer->install();
}

// Expects the desktop's widgets to exist already; those it tests for null are optional, and their
// part of the wiring is skipped. The entry, the ring, the drafts and the row lists must be made
// before the calls at the end, which fill the screen for the first time through them.
void Composer::install() {
  const float pad = kit::Theme::Get().Size("padding");
  // The sidebar's and the settings' folder choices go through the one
  // chooser of the desktop.
  if (ui_.side) {
    ui_.side->pick = [this](const PickRequest& request, std::function<void(std::vector<std::string>)> chosen) {
      pick(std::move(chosen), request);
    };
  }
  tips = new kit::TipLayer(ui_.window);
  // The side panel's toggle names itself while the pointer is over it.
  if (ui_.panelToggle) {
    ui_.panelToggle->onHover = [this](bool in) {
      if (in) {
        tips->show(ui_.panelToggle, "Toggle side panel");
      } else {
        tips->hide();
      }
    };
  }

  // The entry.
  entry = new ChatEntry;
  entry->setPlaceholderText(QString::fromUtf8("Describe what you want to build\u2026"));
  PromptDrafts::RemoveLeftovers(PromptDrafts::PathBeside(ui_.statePath));
  drafts = PromptDrafts::Load(PromptDrafts::PathBeside(ui_.statePath));
  // Said once, until a write succeeds again, in a note beside the entry:
  // the failed write comes with a typed key, and the keys after it go on
  // into the entry rather than into a dialog.
  drafts->setReport([self = QPointer<Composer>(this)](const std::string& error) {
    // The note is shown on a later turn of the event loop, on the application's thread, whichever
    // thread the report came from. The composer or its entry may be gone by then, so both are
    // tested inside the call.
    QMetaObject::invokeMethod(qApp, [self, error] {
      if (self && self->entry) {
        ShowFieldNote(self->entry,
                      QString("Unable to save drafts (%1). What you type stays in the window while corvel runs.")
                          .arg(QString::fromStdString(error)));
      }
    }, Qt::QueuedConnection);
  });
  entry->setDrafts(drafts);
  entry->send = [this] { submit(); };
  entry->steer = [this] { steerNow(); };
  // Typing opens the connection to the model's service ahead of the send.
  entry->typing = [this] { ui_.backend.Prewarm(ui_.cfg); };
  // Works with or without an open edit, since finishEdit(false) returns early when there is none.
  entry->escape = [this] {
    finishEdit(false);
    ui_.clearSelection();
  };
  entry->paste = [this] { return pasteFromClipboard(); };
  entry->pasteImage = [this](const std::string& bytes) { pasteImage(bytes); };
  // Said beside the entry, which keeps the keyboard: the keys typed next go on into the draft.
  entry->refused = [this](const QString& why) { ShowFieldNote(entry, why); };
  // With nothing selected in the entry, Ctrl+C copies the transcript's selection.
  entry->copyElsewhere = [this] {
    return ui_.selection.copySelection(QGuiApplication::clipboard());
  };
  entry->shortcut = [this](int key, Qt::KeyboardModifiers mods) { return ui_.shortcut(key, mods); };

  // The ring.
  ring = new ContextRing;
  ring->tips = tips;

  // The composer's rows, in place of the footer's first ones: edit bar,
  // attachments, the entry beside the attach button, the controls.
  auto* composerStack = qobject_cast<Stack*>(ui_.composer);
  // The old inner box is known only as the edit bar's parent, so it is looked up before the edit
  // bar is added to the new box further down.
  QWidget* oldInside = ui_.editBar ? ui_.editBar->parentWidget() : nullptr;
  if (composerStack && oldInside && oldInside->parentWidget()) {
    oldInside->parentWidget()->hide();
    if (ui_.prompt) ui_.prompt->hide();
    if (ui_.contextRing) ui_.contextRing->hide();
    auto* right = new Box(false, 4);
    right->add(new Center(ring));
    if (ui_.model) right->add(ui_.model);
    right->add(new Stack({ui_.send, ui_.stop}));
    auto* controls = new ComposerControlsLayout(new Center(ui_.approvalControl), right);
    auto* inside = new Box(true, pad);
    inside->add(ui_.editBar);
    inside->add(ui_.attachTray);
    inside->add(new AttachButtonLayout(entry, ui_.attach));
    inside->add(controls);
    composerStack->add(new Padded(inside, Insets{8, 8, 10, 10}));
    ui_.controls = controls;
  }
  // Code that reaches the entry or the ring through the desktop gets the new ones from here on.
  // The hide calls above are meant for the old widgets, so these pointers may change only after
  // them.
  ui_.prompt = entry;
  ui_.contextRing = ring;
  entry->resized = [this] {
    if (auto* p = entry->parentWidget()) p->updateGeometry();
  };
  // The border of the composer follows the entry's focus.
  if (composerStack && !composerStack->findChildren<Rect*>(Qt::FindDirectChildrenOnly).isEmpty()) {
    Rect* card = composerStack->findChildren<Rect*>(Qt::FindDirectChildrenOnly).front();
    // The fade starts from the colour the border has at that moment, not from a fixed one, so a
    // focus change in the middle of a fade continues without a jump.
    entry->onFocus = [this, card](bool in) {
      const kit::Rgba from = card->stroke.value_or(kit::colorBorder);
      const kit::Rgba to = in ? kit::colorBorderHover : kit::colorBorder;
      kit::StartAnimation(borderFade_, this, std::chrono::milliseconds(160), kit::curveEaseOut, [card, from, to](double t) {
        card->stroke = kit::mix(from, to, float(t));
        card->update();
      });
    };
  }

  // Buttons of the footer.
  if (ui_.send) ui_.send->onTap = [this] { submit(); };
  if (auto* cancel = FindRow(ui_.editBar, "Cancel")) cancel->onTap = [this] { finishEdit(false); };
  if (auto* clear = FindRow(ui_.queueTray, "Clear")) clear->onTap = [this] { clearQueue(); };
  if (ui_.attach) {
    ui_.attach->onTap = [this] {
      std::vector<kit::MenuAction> actions;
      actions.push_back({"Paste image", "From the clipboard", kit::icon("copy"), false, false,
                         [this] { pasteImageFromClipboard(); }});
      actions.push_back({QString::fromUtf8("Attach files\u2026"), "Copy to the workspace tmp folder",
                         kit::icon("folder"), false, false, [this] { pickFiles(); }});
      actions.push_back({QString::fromUtf8("Attach images\u2026"), "Choose files on this computer", kit::icon("folder"),
                         false, false, [this] { pickImages(); }});
      kit::showMenu(ui_.window, ui_.attach, actions);
    };
  }

  // The trays' contents, redrawn whole.
  queueRows = new RowList(true, 0);
  if (ui_.queueList) ui_.queueList->add(queueRows);
  attachItems = new RowList(false, 8);
  if (ui_.attachRow) ui_.attachRow->add(attachItems);

  // The run controller's hooks.
  if (ui_.runs) {
    // While a run is on, the ring takes its figures from the usage events in runEvents; the
    // history is read again here only when the chat is idle.
    ui_.runs->queueChanged = [this] {
      renderQueue();
      if (!running()) refreshContextRing();
    };
    ui_.runs->eventsSeen = [this](const Conversation& chat, const std::vector<agent::Event>& batch) {
      runEvents(chat, batch);
    };
  }
  // A model list brings the models' context windows.
  if (ui_.models) ui_.models->onApplied.push_back([this] { refreshContextRing(); });
  ui_.leavingChat.push_back([this] { leavingChat(); });
  // The draft typed last is in the drafts file before the program ends or restarts.
  ui_.releasing.push_back([this] {
    // The flush has to stay last: anything the entry hands to the drafts after it would miss the
    // write.
    entry->saveDraft();
    entry->keepHeldKeys();
    drafts->flush();
  });
  ui_.chatShown.push_back([this] { chatShown(); });
  // A chat removed from the desktop takes its draft with it.
  if (ui_.side) ui_.side->removed.push_back([drafts = drafts](const std::string& chatID) { drafts->set(chatID, ""); });

  // Files dropped on the window are attached.
  if (ui_.window) ui_.window->installEventFilter(this);

  entry->switchDraft(screenKey());
  renderQueue();
  renderAttachments();
  refreshContextRing();
}

// Sees the main window's events before the window does. Returning false leaves an event to the
// window's own handling, and true ends it here, which for drags happens only while an earlier drop
// is still being read.
bool Composer::eventFilter(QObject* watched, QEvent* e) {
  if (watched != ui_.window) return false;
  switch (e->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
      // One drop of files is read at a time.
      if (!dropReader_ || !dropReader_->reading()) return false;
      // One cast serves both cases, because Qt's drag enter event derives from its drag move
      // event.
      static_cast<QDragMoveEvent*>(e)->ignore();
      return true;
    case QEvent::Drop:
      return dropFiles(static_cast<QDropEvent*>(e));
    default:
      return false;
  }
}

// Returns true only for a drop turned away because another is being read. In the other cases the
// event also goes on to the window, even when its files have been taken here.
bool Composer::dropFiles(QDropEvent* e) {
  if (!e->mimeData()->hasUrls()) return false;
  if (!dropReader_) dropReader_ = new ClipboardReader(this);
  if (dropReader_->reading()) {
    e->ignore();
    return true;
  }
  auto attach = [this](const QList<QUrl>& urls) {
    std::vector<std::string> paths;
    for (const QUrl& url : urls) {
      // Web addresses and other links that name no local file are left out, and a drop of nothing
      // else starts no copy.
      if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    }
    if (!paths.empty()) attachFiles(std::move(paths));
  };
  // Another program's files are named by its drag source, which may never
  // answer: they are read as a paste is, off the UI thread. Until then the
  // drop counts as files being attached, so that no send goes without them.
  if (!e->source() && dropReader_->readDroppedUrls([this, attach](ClipboardContent got) {
        // The count held for reading is given back before attach, which takes one of its own for
        // the copying. Both happen within this one call, so a send cannot slip in between them.
        --filesAttaching;
        HideFieldNote(entry);
        if (const QString why = ClipboardReader::Refusal(got); !why.isEmpty()) {
          ShowFieldNote(entry, why);
        } else {
          attach(got.urls);
        }
      })) {
    ++filesAttaching;
    ShowFieldNote(entry, QString::fromUtf8("Pasting\u2026"), true);
    return false;
  }
  // This program's own drag, or a platform without the reader: at hand.
  attach(e->mimeData()->urls());
  return false;
}

// Callers treat null as a screen with no chat yet, where a send begins a new one.
std::shared_ptr<Conversation> Composer::current() { return ui_.runs ? ui_.runs->currentChat() : nullptr; }

bool Composer::running() {
  auto chat = current();
  return chat && chat->run;
}

// Names the draft that belongs to the screen: the chat's ID, or for an unsent new chat the
// workspace, so that /home/me/app gives "new:/home/me/app" and each workspace keeps its own. An
// index past the end of the chats counts as no chat.
std::string Composer::screenKey() const {
  if (ui_.current && *ui_.current < ui_.chats.size()) return ui_.chats[*ui_.current].ID;
  return "new:" + ui_.cfg.Workspace;
}

// Cancelling the edit puts the queued message back in its chat and the draft back in the entry.
// This has to come before chatShown switches the entry to another draft, or the wrong text would
// be in it at the switch.
void Composer::leavingChat() { finishEdit(false); }

void Composer::chatShown() {
  entry->switchDraft(screenKey());
  renderQueue();
  refreshContextRing();
}

// --- Sending -----------------------------------------------------------------------------

agent::Message Composer::takeMessage(const std::string& text) {
  // Empties the entry and both attachment lists into the message, with no way back. Callers
  // therefore first make sure that the attachments are in order and that the message has somewhere
  // to go.
  agent::Message m;
  m.Role = "user";
  // Files travel inside the message text while images have a field of their own. The file list
  // must be read here, before it is cleared below.
  m.Content = agent::AttachmentText(text, fileAttachments);
  m.Images = std::move(attachments);
  // A vector that has been moved from may hold anything, so it is cleared explicitly before the
  // tray is drawn from it.
  attachments.clear();
  fileAttachments.clear();
  renderAttachments();
  entry->clearSent();
  return m;
}

// Takes the first case that fits: save an open edit, ask about a handoff, queue behind a run,
// compact the chat, or start a run. With nothing typed or attached it sends a waiting message
// instead.
void Composer::submit() {
  // What was typed while a paste waited goes with the text.
  entry->takeHeldKeys();
  if (editing) {
    finishEdit(true);
    return;
  }
  const std::string text = entry->text();
  const bool hasText = !core::TrimSpace(text).empty();
  const bool hasAttachments = !attachments.empty() || !fileAttachments.empty();
  auto chat = current();
  // A chat bound for another connection or model first asks how its
  // conversation is carried over; the choice sends again.
  if (chat && !chat->run && !chat->handoff && ui_.runs->askHandoff &&
      (hasText || hasAttachments || !chat->queue.empty()) &&
      HandoffNeeded(ui_.runs->runConfig(chat->ID), *chat->History)) {
    // Nothing has been taken from the entry yet, so the text and attachments stay if the question
    // gets no answer. The repeated submit starts from the top and gets past this test once
    // chat->handoff is set or HandoffNeeded no longer holds.
    ui_.runs->askHandoff(chat, [this] { submit(); });
    return;
  }
  if (hasText || hasAttachments) {
    if (std::string problem = attachmentProblem(); !problem.empty()) {
      ui_.notice("Attachments", QString::fromStdString(problem));
      return;
    }
    if (chat && chat->run) {
      chat->queue.push_back(takeMessage(text));
      renderQueue();
      return;
    }
    // A compact request is recognised only when nothing is attached. For the claudecode provider
    // the same text is sent on as an ordinary message.
    if (!hasAttachments && ui_.cfg.Provider != "claudecode") {
      if (auto instructions = CompactRequest(core::TrimSpace(text))) {
        entry->clearSent();
        ui_.runs->compactChat(*instructions);
        return;
      }
    }
    // Asked before takeMessage, so that a refusal leaves the draft and its attachments in the
    // entry.
    if (!ui_.runs->ready()) return;
    // Read before the start, because afterwards the screen may already show the chat made by it.
    // The draft of a new chat was kept under the workspace's key and is then moved to the new
    // chat's ID.
    const bool fresh = !chat;
    ui_.runs->startWithID("", takeMessage(text));
    if (fresh && ui_.current && *ui_.current < ui_.chats.size()) entry->renameDraft(ui_.chats[*ui_.current].ID);
    renderQueue();
    refreshContextRing();
    return;
  }
  if (!chat || (chat->queue.empty() && chat->steer.empty())) return;
  // The first queued message starts; an idle chat that holds only steering
  // messages starts with the first of them, and the run takes the others at
  // its first step.
  auto& list = chat->queue.empty() ? chat->steer : chat->queue;
  agent::Message next = std::move(list.front());
  // The message leaves its list before the run starts, so that the run cannot pick it up a second
  // time.
  list.erase(list.begin());
  ui_.runs->startWithID("", std::move(next));
  renderQueue();
}

// Puts the message on the running chat's steer list instead of its queue. With an edit open or no
// run to steer, it does what submit does.
void Composer::steerNow() {
  entry->takeHeldKeys();
  auto chat = current();
  if (editing || !chat || !chat->run) {
    submit();
    return;
  }
  const std::string text = entry->text();
  const bool hasText = !core::TrimSpace(text).empty();
  // During a run an empty entry does nothing here, even with messages waiting in the queue.
  if (!hasText && attachments.empty() && fileAttachments.empty()) return;
  if (std::string problem = attachmentProblem(); !problem.empty()) {
    ui_.notice("Attachments", QString::fromStdString(problem));
    return;
  }
  chat->steer.push_back(takeMessage(text));
  renderQueue();
}

// --- Queue and steer trays -----------------------------------------------------------------

void Composer::renderQueue() {
  // Draws the rows anew from the chat's two lists. The actions of a row remember its index, so
  // each change to either list must be followed by this call; an old row would otherwise act on a
  // different message.
  if (!queueRows || !ui_.queueTray) return;
  queueRows->clear();
  auto chat = current();
  if (!chat || (chat->queue.empty() && chat->steer.empty())) {
    ui_.queueTray->hide();
    return;
  }
  auto add = [&](bool steer, int index, const agent::Message& m) {
    QueueRowActions a;
    a.edit = [this, steer, index] { editQueued(steer, index); };
    a.remove = [this, steer, index] { dropQueued(steer, index); };
    // Moving and sending at once apply to the queue alone, so these three actions carry no steer
    // flag.
    a.up = [this, index] { moveQueued(index, -1); };
    a.down = [this, index] { moveQueued(index, 1); };
    a.sendNow = [this, index] { sendQueuedNow(index); };
    queueRows->add(new QueueRow(steer, index, chat->queue.size(), m, std::move(a), tips));
  };
  for (std::size_t i = 0; i < chat->steer.size(); ++i) add(true, int(i), chat->steer[i]);
  for (std::size_t i = 0; i < chat->queue.size(); ++i) add(false, int(i), chat->queue[i]);
  if (ui_.queueTitle) ui_.queueTitle->SetText(QueueTitle(chat->queue.size(), chat->steer.size(), chat->run != nullptr));
  ui_.queueTray->show();
}

void Composer::moveQueued(int index, int step) {
  auto chat = current();
  if (!chat) return;
  // Swaps with the neighbour, and a step over either end is ignored: with three messages, moving
  // index 0 up gives -1 and moving index 2 down gives 3, and both return.
  const int target = index + step;
  if (index < 0 || std::size_t(index) >= chat->queue.size() || target < 0 || std::size_t(target) >= chat->queue.size()) {
    return;
  }
  std::swap(chat->queue[std::size_t(index)], chat->queue[std::size_t(target)]);
  renderQueue();
}

void Composer::dropQueued(bool steer, int index) {
  auto chat = current();
  if (!chat) return;
  auto& list = steer ? chat->steer : chat->queue;
  // The index comes from a row drawn earlier. If the list has become shorter since then, the tap
  // is ignored.
  if (index < 0 || std::size_t(index) >= list.size()) return;
  list.erase(list.begin() + index);
  renderQueue();
}

// During a run the message moves to the end of the steer list; in an idle chat it starts a run of
// its own, ahead of those still queued.
void Composer::sendQueuedNow(int index) {
  auto chat = current();
  if (!chat || index < 0 || std::size_t(index) >= chat->queue.size()) return;
  agent::Message m = std::move(chat->queue[std::size_t(index)]);
  chat->queue.erase(chat->queue.begin() + index);
  if (chat->run) {
    chat->steer.push_back(std::move(m));
    renderQueue();
    return;
  }
  // Drawn once without the sent message and again after the start, since the title also depends on
  // whether a run is on.
  renderQueue();
  ui_.runs->startWithID("", std::move(m));
  renderQueue();
}

// Moves a waiting message into the entry and sets the current draft with its attachments aside.
// While the edit is open the message is in neither list and exists only in editing, so finishEdit
// must run to put it back.
void Composer::editQueued(bool steer, int index) {
  if (editing) {
    // Both values are read before finishEdit empties editing. Say A of A, B, C is being edited, so
    // the tray shows B at 0 and C at 1. Tapping C returns A to place 0, and the index goes from 1
    // to 2 to reach C again.
    const bool sameList = editing->steer == steer && editing->chat == (current() ? current()->ID : "");
    const int back = editing->index;
    finishEdit(false);
    // The tapped row's message moved one place down when the cancelled one
    // went back at or before it.
    if (sameList && back <= index) ++index;
  }
  auto chat = current();
  if (!chat) return;
  auto& list = steer ? chat->steer : chat->queue;
  if (index < 0 || std::size_t(index) >= list.size()) return;
  agent::Message m = std::move(list[std::size_t(index)]);
  list.erase(list.begin() + index);
  QueueEdit edit;
  edit.chat = chat->ID;
  edit.steer = steer;
  edit.index = index;
  edit.draft = entry->text();
  edit.images = attachments;
  edit.files = fileAttachments;
  // The files of a queued message were already written into its text by takeMessage, so the edit
  // begins with no separate file chips.
  fileAttachments.clear();
  // Text and images are copied out before the message moves into edit.original, which stays
  // unchanged so that a cancelled edit can put back exactly what was taken.
  const std::string content = m.Content;
  attachments = m.Images;
  edit.original = std::move(m);
  editing = std::move(edit);
  // The hold covers the whole time the entry shows the queued message: it is set before that text
  // goes in, and finishEdit lifts it only after the draft is back.
  entry->holdDraft(true);
  entry->setPlainText(QString::fromStdString(content));
  QTextCursor cursor = entry->textCursor();
  cursor.movePosition(QTextCursor::End);
  entry->setTextCursor(cursor);
  renderAttachments();
  if (ui_.editBar) ui_.editBar->show();
  renderQueue();
  entry->setFocus();
}

// Closes the edit, keeping the changes or dropping them, and restores the draft either way. A save
// with an attachment problem returns before anything is touched, so the edit stays open; a cancel
// is not held up by one.
void Composer::finishEdit(bool save) {
  if (save) {
    if (std::string problem = attachmentProblem(); !problem.empty()) {
      ui_.notice("Attachments", QString::fromStdString(problem));
      return;
    }
  }
  if (!editing) return;
  QueueEdit edit = std::move(*editing);
  // Moving the value out leaves editing set, so it is this reset that marks the edit as over.
  editing.reset();
  agent::Message m = std::move(edit.original);
  if (save) {
    m.Content = agent::AttachmentText(std::string(core::TrimSpace(entry->text())), fileAttachments);
    m.Images = attachments;
  }
  // A message left with neither text nor images is not put back, so a save that ends up empty
  // removes it from its list.
  if (!m.Content.empty() || !m.Images.empty()) {
    // The chat is found by the ID noted when the edit began, not by what is on screen. If it no
    // longer exists, the message goes with it.
    if (auto chat = ui_.runs->conversation(edit.chat)) {
      auto& list = edit.steer ? chat->steer : chat->queue;
      // The list may have become shorter during the edit: a message taken from place 3 goes to the
      // end, place 2, when only two are left.
      const std::size_t at = std::min(std::size_t(std::max(0, edit.index)), list.size());
      list.insert(list.begin() + std::ptrdiff_t(at), std::move(m));
    }
  }
  entry->setPlainText(QString::fromStdString(edit.draft));
  entry->holdDraft(false);
  QTextCursor cursor = entry->textCursor();
  cursor.movePosition(QTextCursor::End);
  entry->setTextCursor(cursor);
  attachments = std::move(edit.images);
  fileAttachments = std::move(edit.files);
  renderAttachments();
  if (ui_.editBar) ui_.editBar->hide();
  renderQueue();
}

// A message open for editing is in neither list, so it outlasts the clearing and returns when the
// edit ends.
void Composer::clearQueue() {
  if (auto chat = current()) {
    chat->queue.clear();
    chat->steer.clear();
  }
  renderQueue();
}

// --- Attachments --------------------------------------------------------------------------

bool Composer::pasteFromClipboard() {
  // The result says whether an image was found, not whether it could be attached: it is true even
  // when pasteImage goes on to report a problem.
  auto png = clipboardImage ? clipboardImage() : core::Result<std::string>(core::Failure("No image in the clipboard"));
  if (!png) return false;
  pasteImage(*png);
  return true;
}

// The reader works in the background and answers through the callback. When it declines the job,
// read returns false and the clipboard is asked directly instead. A second request during a read
// is ignored.
void Composer::pasteImageFromClipboard() {
  if (!imageReader_) imageReader_ = new ClipboardReader(this);
  if (imageReader_->reading()) return;
  const bool waiting = imageReader_->read(ClipboardSource::Clipboard, true, [this](ClipboardContent got) {
    HideFieldNote(entry);
    if (const QString why = ClipboardReader::Refusal(got); !why.isEmpty()) {
      ShowFieldNote(entry, why);
    } else if (got.image && !got.imageBytes.empty()) {
      pasteImage(got.imageBytes);
    } else {
      ui_.notice("Paste", "No image in the clipboard.");
    }
  });
  if (waiting) {
    ShowFieldNote(entry, QString::fromUtf8("Pasting\u2026"), true);
  } else if (!pasteFromClipboard()) {
    // This program's own clipboard, or a platform without the reader.
    ui_.notice("Paste", "No image in the clipboard.");
  }
}

void Composer::pasteImage(const std::string& bytes) {
  auto image = DecodeAttachmentImage(bytes);
  if (!image) {
    ui_.notice("Paste", QString::fromStdString(image.error().Message()));
  } else {
    attachImage(*image);
  }
}

// Pasted and chosen images both end here. One that cannot be turned into an attachment is
// reported, and the list stays as it was.
void Composer::attachImage(const agent::Pixels& image) {
  auto part = AttachmentImage(image);
  if (!part) {
    ui_.notice("Image", QString::fromStdString(part.error().Message()));
    return;
  }
  attachments.push_back(std::move(*part));
  renderAttachments();
}

void Composer::pickImages() {
  PickRequest r;
  r.title = "Attach images";
  r.start = ui_.cfg.Workspace;
  r.multiple = true;
  r.filterName = "Images";
  r.extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  pick(
      [this](std::vector<std::string> paths) {
        // A file that cannot be read or decoded gets its own notice, and the loop goes on with the
        // rest.
        for (const std::string& path : paths) {
          auto bytes = ReadImageFile(path);
          if (!bytes) {
            ui_.notice("Image", QString::fromStdString(bytes.error().Message()));
            continue;
          }
          auto image = DecodeAttachmentImage(*bytes);
          if (!image) {
            ui_.notice("Image", QString::fromStdString(path + ": " + image.error().Message()));
            continue;
          }
          attachImage(*image);
        }
      },
      r);
}

void Composer::pickFiles() {
  PickRequest r;
  r.title = "Attach files";
  r.start = ui_.cfg.Workspace;
  r.multiple = true;
  pick([this](std::vector<std::string> paths) { attachFiles(std::move(paths)); }, r);
}

// Copies the files into the workspace on a thread of its own, so that large ones do not freeze the
// window. The raised count marks the copy as unfinished until its result has been taken in on the
// UI thread. Files that fail are gathered into one notice, while the others are still attached.
void Composer::attachFiles(std::vector<std::string> paths) {
  // Threads that have ended are cleared away here, so the list does not grow with each attach.
  joinCopies(false);
  const std::string workspace = ui_.cfg.Workspace;
  ++filesAttaching;
  auto done = std::make_shared<std::atomic<bool>>(false);
  const core::Context ctx = ui_.ctx;
  QPointer<Composer> self(this);
  // The thread works on its own copies of the workspace and the paths, and never looks through
  // self. The composer is touched only in the posted call, which runs on the application's thread.
  copies_.push_back(Copy{std::jthread([self, workspace, paths = std::move(paths), done, ctx] {
                           std::vector<agent::FileAttachment> copied;
                           std::vector<std::string> lines;
                           for (const std::string& path : paths) {
                             auto a = CopyAttachmentFrom(workspace, path);
                             if (a) {
                               copied.push_back(std::move(*a));
                             } else {
                               lines.push_back(std::filesystem::path(path).filename().string() + ": " +
                                               a.error().Message());
                             }
                           }
                           // Set before the result is posted. Once the count has dropped,
                           // joinCopies(false) is thus sure to find this thread marked as
                           // finished.
                           done->store(true);
                           QMetaObject::invokeMethod(
                               qApp,
                               [self, copied = std::move(copied), lines = std::move(lines), ctx]() mutable {
                                 // A result that arrives after the composer is gone, or after the
                                 // desktop's context has ended, is dropped.
                                 if (!self || ctx.Done()) return;
                                 --self->filesAttaching;
                                 for (auto& a : copied) self->fileAttachments.push_back(std::move(a));
                                 self->renderAttachments();
                                 if (!lines.empty()) {
                                   std::string text;
                                   for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
                                   self->ui_.notice("Attach files", QString::fromStdString(text));
                                 }
                               },
                               Qt::QueuedConnection);
                         }),
                    done});
}

// With all set, waits for each thread however long its copy takes. Otherwise it joins only those
// whose done flag is set; they have at most the posting of their result left, so the UI thread
// hardly waits.
void Composer::joinCopies(bool all) {
  for (auto it = copies_.begin(); it != copies_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = copies_.erase(it);
    } else {
      ++it;
    }
  }
}

// Has to run the event loop while it waits, since the count falls only through calls queued to
// this thread; sleeping alone would always reach the limit. The count includes drops still being
// read, not just copies. False means that time ran out with work still open.
bool Composer::waitCopies(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (filesAttaching > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  joinCopies(false);
  return true;
}

// An empty text means that the message may go. submit, steerNow and a saved edit all ask this
// first.
std::string Composer::attachmentProblem() const {
  return AttachmentProblem(filesAttaching, fileAttachments, ui_.cfg.Workspace);
}

void Composer::renderAttachments() {
  if (!attachItems || !ui_.attachTray) return;
  attachItems->clear();
  int shown = 0;
  for (std::size_t i = 0; i < fileAttachments.size(); ++i) {
    auto* chip = new Box(false, kit::Theme::Get().Size("padding"));
    chip->add(new ChipLabel(QString::fromStdString(fileAttachments[i].Name)));
    // The button remembers its place in the list, and the redraw after a removal gives the
    // remaining chips their new places. The bounds test covers a place that no longer exists.
    chip->add(new Center(RemoveButton([this, i] {
      if (i < fileAttachments.size()) fileAttachments.erase(fileAttachments.begin() + std::ptrdiff_t(i));
      renderAttachments();
    })));
    attachItems->add(new kit::Surface(chip, kit::Opaque(0x0E0E0E), kit::Opaque(0x1E1E1E), 8, 6));
    ++shown;
  }
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    QImage picture;
    if (auto bytes = agent::base64Decode(attachments[i].data)) {
      if (auto pixels = agent::decodeImage(*bytes)) {
        // A QImage built on outside memory does not own it, so copy() must take the pixels before
        // the decoded image goes out of scope. Each pixel has 4 bytes: a picture 100 wide has rows
        // of 400 bytes.
        picture = QImage(pixels->rgba.data(), pixels->width, pixels->height, pixels->width * 4,
                         QImage::Format_RGBA8888)
                      .copy();
      }
    }
    auto* remove = RemoveButton([this, i] {
      if (i < attachments.size()) attachments.erase(attachments.begin() + std::ptrdiff_t(i));
      renderAttachments();
    });
    // An image that cannot be decoded still gets an empty tile of the same 64 by 64 size, so that
    // its remove button can be reached.
    QWidget* thumb = picture.isNull() ? static_cast<QWidget*>(new Rect(kit::kTransparent))
                                      : static_cast<QWidget*>(new Thumbnail(std::move(picture)));
    if (auto* r = qobject_cast<Rect*>(thumb)) r->minimum = QSizeF(64, 64);
    auto* corner = new Border(nullptr, nullptr, nullptr, remove, nullptr);
    auto* tile = new Stack({new kit::Surface(thumb, kit::Opaque(0x0E0E0E), kit::Opaque(0x1E1E1E), 8, 0), corner});
    attachItems->add(tile);
    ++shown;
  }
  ui_.attachTray->setVisible(shown > 0);
}

// Asks the native chooser first. An unset chooser gives the same failure as one that reports
// kNoNativeChooser, and that message alone leads to the program's own dialog; other failures
// become a notice.
void Composer::pick(std::function<void(std::vector<std::string>)> done, PickRequest request) {
  const std::string handle = PortalHandle(ui_.window);
  auto result = nativeChooser ? nativeChooser(handle, request)
                              : core::Result<std::vector<std::string>>(core::Failure(std::string(kNoNativeChooser)));
  // The answer is handled on the next turn of the event loop, as a task's would be.
  QPointer<Composer> self(this);
  QTimer::singleShot(0, this, [self, done = std::move(done), request = std::move(request), result]() mutable {
    if (!self) return;
    if (!result) {
      if (result.error().Message() == kNoNativeChooser) {
        self->dialogPick(std::move(done), request);
      } else {
        self->ui_.notice(request.title, QString::fromStdString(result.error().Message()));
      }
      return;
    }
    // An empty list means that nothing was chosen: done is not called and no notice appears.
    if (!result->empty()) done(std::move(*result));
  });
}

void Composer::dialogPick(std::function<void(std::vector<std::string>)> done, const PickRequest& request) {
  if (!fileDialog) return;
  auto chosen = fileDialog(ui_.window, request);
  if (!chosen) {
    ui_.notice(request.title, QString::fromStdString(chosen.error().Message()));
    return;
  }
  if (chosen->empty()) return;
  done({chosen->front()});
}

// --- Context ring ----------------------------------------------------------------------------

void Composer::refreshContextRing() {
  // Cleared first, so that plan figures from claudecode do not stay on the ring after a change of
  // provider.
  ring->plan = agent::PlanUsage{};
  if (ui_.cfg.Provider == "claudecode") ring->plan = plan;
  auto chat = current();
  if (!chat) {
    setContextUsage(0, agent::ModelContextWindow(ui_.cfg));
    return;
  }
  long long used = 0;
  // Takes the largest figure in the history, not the sum or the last one: usages of 1200, 0 and
  // 5400 give 5400. Messages without a figure count as 0 and change nothing.
  for (const auto& m : *chat->History) used = std::max(used, m.Usage);
  const SavedChat* saved = ui_.runs->savedChat(chat->ID);
  // The window size follows the configuration saved with the chat, which may differ from the
  // desktop's present one; that one serves only for a chat not saved yet.
  setContextUsage(used, agent::ModelContextWindow(saved ? saved->Config : ui_.cfg));
}

void Composer::setContextUsage(long long used, long long window) { ring->set(used, window); }

// Events of a chat that is not on screen are skipped, because the ring describes the visible one;
// chatShown works the figures out again when the user returns. Within a batch the last event of a
// kind wins.
void Composer::runEvents(const Conversation& chat, const std::vector<agent::Event>& batch) {
  auto onScreen = current();
  if (!onScreen || onScreen->ID != chat.ID) return;
  for (const agent::Event& e : batch) {
    if (e.kind == "usage") {
      if (const auto* used = std::get_if<long long>(&e.value)) {
        const SavedChat* saved = ui_.runs->savedChat(chat.ID);
        setContextUsage(*used, agent::ModelContextWindow(saved ? saved->Config : ui_.cfg));
      }
    } else if (e.kind == "plan") {
      if (const auto* p = std::get_if<agent::PlanUsage>(&e.value)) {
        // Kept in the composer as well as on the ring, because refreshContextRing clears the
        // ring's plan and fills it again from this copy.
        plan = *p;
        ring->plan = *p;
      }
    }
  }
}

}  // namespace corvel::ui
