#include "ui/remote/remote_desktop.h"
#include "ui/remote/remote_tools.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <memory>
#include <fmt/format.h>

#include "agent/handoff.h"
#include "core/core.h"
#include "core/http.h"
#include "platform/devlog.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/composer.h"
#include "ui/chat/drafts.h"
#include "ui/chat/handoff_dialog.h"
#include "ui/chat/item_boxes.h"
#include "ui/kit/boxes.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/layout.h"
#include "ui/shell/main_window.h"
#include "ui/shell/screen_fit.h"

namespace corvel::ui {
using core::TextField;

std::string Segment(const std::string& id) { return QUrl::toPercentEncoding(Q(id)).toStdString(); }

namespace {

using namespace std::chrono_literals;

// The server pings its event stream every 15 s: a stream that stays quiet
// for three of those is dead, though its connection may look open.
constexpr auto kStreamSilence = 45s;
// After a stream that failed or ended, a new one counts as following the
// server once it stayed open this long.
constexpr auto kStreamProven = 3s;
// A server whose certificate no longer matches is asked again after a
// pause that doubles at each refusal, up to this.
constexpr auto kCertificateRetryMax = 60s;

// What the user can do about a certificate that no longer matches the pin.
constexpr std::string_view kCertificateAdvice =
    "If the server was reinstalled or given a new certificate, compare the fingerprint on its console, close this "
    "window and connect again with the new fingerprint (\"This computer\" in the main window); if it was not, do not "
    "connect: someone may be intercepting the connection.";

// A request that got no answer within its time limit.
bool NoAnswer(const RemoteError& e) {
  return e.transport && (e.timedOut || e.error.Kind() == core::ErrorKind::DeadlineExceeded);
}

bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// A member decoded into `out`; a missing or null member leaves it alone, a
// member of the wrong shape is an error that names it.
template <class T>
core::Status DecodeMember(const core::Json& j, std::string_view key, T& out) {
  const core::Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  T value{};
  if (auto decoded = remoteapi::DecodeJSON(*v, value); !decoded) {
    return core::Failure("\"" + std::string(key) + "\": " + decoded.error().Message());
  }
  out = std::move(value);
  return {};
}

core::Status NeedObject(const core::Json& j, std::string_view what) {
  if (j.is_object()) return {};
  return core::Failure("the " + std::string(what) + " is not a JSON object");
}

// The settings object of a state answer or a "settings" event.
core::Status ReadSettings(const core::Json& j, RemoteSettings& out) {
  if (auto s = NeedObject(j, "settings"); !s) return s;
  if (auto s = DecodeMember(j, "models", out.models); !s) return s;
  if (auto s = core::ReadField(j, "model", out.model); !s) return s;
  if (auto s = core::ReadField(j, "effort", out.effort); !s) return s;
  if (auto s = core::ReadField(j, "approvalMode", out.approvalMode); !s) return s;
  return core::ReadField(j, "autoMode", out.autoMode);
}

// The chat list of a state answer or a "chats" event.
core::Status ReadChats(const core::Json& j, RefreshView& v) {
  std::vector<remoteapi::Chat> chats;
  if (auto s = DecodeMember(j, "chats", chats); !s) return s;
  v.chats = std::move(chats);
  return {};
}

core::Status ReadState(const core::Json& j, RefreshView& v) {
  if (auto s = NeedObject(j, "state"); !s) return s;
  std::pair<std::string, std::string> server;
  if (auto s = core::ReadField(j, "name", server.first); !s) return s;
  if (auto s = core::ReadField(j, "workspace", server.second); !s) return s;
  v.server = std::move(server);
  if (auto s = ReadChats(j, v); !s) return s;
  RemoteSettings settings;
  if (const core::Json* o = core::Field(j, "settings"); o != nullptr && !o->is_null()) {
    if (auto s = ReadSettings(*o, settings); !s) return s;
  }
  v.settings = std::move(settings);
  return {};
}

// The events announced since the last refresh, as the window shows them.
core::Status ReadChanges(const RemoteChanges& c, RefreshView& v) {
  if (c.chats) {
    if (auto s = NeedObject(*c.chats, "chat list"); !s) return s;
    if (auto s = ReadChats(*c.chats, v); !s) return s;
  }
  if (c.settings) {
    RemoteSettings settings;
    if (auto s = ReadSettings(*c.settings, settings); !s) return s;
    v.settings = std::move(settings);
  }
  if (c.meta) {
    remoteapi::Meta meta;
    if (auto s = remoteapi::DecodeJSON(*c.meta, meta); !s) return s;
    v.meta = std::move(meta);
  }
  for (const auto& [index, j] : c.items) {
    remoteapi::Item item;
    if (auto s = remoteapi::DecodeJSON(j, item); !s) return s;
    v.items.emplace(index, std::move(item));
  }
  return {};
}

core::Status Unreadable(const core::Status& s) {
  if (s) return s;
  return core::Failure("The server's answer could not be read: " + s.error().Message());
}

// The composer's controls in a line: the selects at their preferred
// widths, then the buttons at the line's end. Where the column is too
// narrow for that, they flow onto more lines (the buttons stay together,
// at the end of the last), so that no select's text is cut to make room
// for the others while a line of its own would hold it.
class ComposerControls : public Container {
 public:
  ComposerControls(std::vector<QWidget*> selects, QWidget* buttons) : buttons_(adopt(buttons)) {
    for (QWidget* w : selects) selects_.push_back(adopt(w));
  }

  QSizeF minSize() const override {
    qreal w = 0;
    for (const QRectF& r : place(width())) w = std::max(w, r.right());
    return {w, place(width()).back().bottom()};
  }
  QSizeF prefSize() const override { return {lineWidth(), lineHeight()}; }

 protected:
  void layoutChildren(QSizeF size) override {
    const std::vector<QRectF> at = place(size.width());
    const qreal height = at.back().bottom();
    if (height != laidHeight_) {
      laidHeight_ = height;
      updateGeometry();  // the lines changed: so did the height
    }
    for (std::size_t i = 0; i < selects_.size(); ++i) selects_[i]->setGeometry(at[i].toRect());
    buttons_->setGeometry(at.back().toRect());
  }

 private:
  static constexpr qreal kGap = 8;

  qreal lineHeight() const {
    qreal h = MinSizeOf(buttons_).height();
    for (QWidget* w : selects_) h = std::max(h, MinSizeOf(w).height());
    return h;
  }
  qreal lineWidth() const {
    qreal w = PrefSizeOf(buttons_).width();
    for (QWidget* s : selects_) w += PrefSizeOf(s).width() + kGap;
    return w;
  }
  // Where each select and then the buttons go at `width`.
  std::vector<QRectF> place(qreal width) const {
    const qreal h = lineHeight();
    if (width <= 0) width = lineWidth();
    std::vector<QRectF> out;
    qreal x = 0, y = 0;
    for (QWidget* s : selects_) {
      qreal w = PrefSizeOf(s).width();
      if (x > 0 && x + w > width) {
        x = 0;
        y += h + kGap;
      }
      w = std::min(w, width - x);
      out.emplace_back(x, y, w, h);
      x += w + kGap;
    }
    const qreal bw = std::min(PrefSizeOf(buttons_).width(), width);
    if (x > 0 && x + bw > width) y += h + kGap;
    out.emplace_back(width - bw, y, bw, h);
    return out;
  }

  std::vector<QWidget*> selects_;
  QWidget* buttons_;
  qreal laidHeight_ = 0;
};

// Sets a select's options and shows `value` when it is among them; any
// other value leaves the shown one in place.
void SetOptions(kit::Picker* picker, const QStringList& options, const std::string& value) {
  picker->Options = options;
  if (options.contains(Q(value))) picker->Selected = Q(value);
  picker->refresh();
}

}  // namespace

// The status line's text for a failed request of the window: its own
// sentence, with what the user can do about a changed certificate; a
// request that waited out its `limit` says that the link seems down.
std::string Said(const RemoteError& e, std::chrono::seconds limit) {
  if (e.certificate) return e.text() + ". " + std::string(kCertificateAdvice);
  if (NoAnswer(e)) {
    return "No answer from the server within " + std::to_string(limit.count()) +
           " s: the link to it seems to be down.";
  }
  return e.text();
}

// A page of a chat's items with its header: GET /api/chats/{id}.
core::Status ReadItemPage(const core::Json& j, ItemPage& page, remoteapi::Meta* meta) {
  if (auto s = j.is_object() ? core::Status{} : core::Failure("the chat is not a JSON object"); !s) return s;
  if (meta != nullptr) {
    if (auto s = DecodeMember(j, "meta", *meta); !s) return s;
  }
  if (auto s = DecodeMember(j, "items", page.items); !s) return s;
  long long first = 0, total = -1;
  if (auto s = core::ReadField(j, "first", first); !s) return s;
  if (auto s = core::ReadField(j, "total", total); !s) return s;
  // A server that does not page answers the whole transcript.
  if (total < 0) total = first + static_cast<long long>(page.items.size());
  page.first = first;
  page.total = total;
  return {};
}

RemoteDesktop::RemoteDesktop(DesktopUI& ui, std::shared_ptr<RemoteClient> c)
    : QWidget(nullptr), parent(ui), client(std::move(c)), ctx(ui.ctx.WithCancel()) {
  setObjectName("remoteDesktop");
  setAttribute(Qt::WA_DeleteOnClose);
  if (Composer* composer = ComposerOf(ui); composer && composer->drafts) {
    drafts_ = composer->drafts;
  } else {
    drafts_ = PromptDrafts::Load("");
  }
}

RemoteDesktop::~RemoteDesktop() {
  // Every task watches the window's context: it ends, then they are joined.
  ctx.Cancel();
  wakeCv_.notify_all();
  for (auto& [key, cancel] : tabCancel) {
    if (cancel) cancel();
  }
  if (refresher_.joinable()) refresher_.join();
  if (reader_.joinable()) reader_.join();
  if (ticker_.joinable()) ticker_.join();
  tasks_.clear();
  // Browser screens join their own threads, which use the client: they go
  // before the members do.
  for (QPointer<QWidget>& screen : browserScreens_) delete screen.data();
}

void RemoteDesktop::closeEvent(QCloseEvent* e) {
  ctx.Cancel();
  wakeCv_.notify_all();
  for (auto& [key, cancel] : tabCancel) {
    if (cancel) cancel();
  }
  e->accept();
}


void RemoteDesktop::open() {
  build();
  ticker_ = std::jthread([this] {
    while (ctx.Sleep(1s)) later([this] { renderTasks(); });
  });
  refresher_ = std::jthread([this] { refreshLoop(); });
  reader_ = std::jthread([this] { events(); });
  checkServerUpdate();
  notify();
  show();
}

void RemoteDesktop::later(std::function<void()> work) {
  if (ctx.Done()) return;
  QMetaObject::invokeMethod(this, [this, work = std::move(work)] {
    if (!ctx.Done()) work();
  }, Qt::QueuedConnection);
}

void RemoteDesktop::build() {
  setWindowTitle(Q("corvel \u00b7 " + client->address.URL));
  // 1500 x 950, or as much of it as the screen's available area holds.
  QSize size(1500, 950);
  if (const QScreen* screen = parent.window ? parent.window->screen() : QGuiApplication::primaryScreen()) {
    size = size.boundedTo(screen->availableGeometry().size());
  }
  resize(size);
  ScreenFit::Install(this);
  canvas = this;
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kit::colorBackground.q());
  setPalette(pal);
  setAutoFillBackground(true);

  // Left column.
  left = new Box(true, 2);
  left->add(kit::IconRow(kit::rowCompact, 13, "New chat", kit::icon("plus"), [this] { selectChat(""); }));
  left->add(kit::IconRow(kit::rowCompact, 13, "Refresh", nullptr, [this] { notify(); }));
  left->add(kit::IconRow(kit::rowCompact, 13, "Hooks", nullptr, [this] { editHooks(); }));
  left->add(kit::IconRow(kit::rowCompact, 13, "Copy project", nullptr, [this] { copyProject(); }));
  serverUpdate = kit::IconRow(kit::rowCompact, 13, "", kit::icon("arrow-turn"), nullptr);
  serverUpdate->setObjectName("remoteServerUpdate");
  serverUpdate->hide();
  left->add(serverUpdate);
  // The list may hold thousands of chats: as the transcript does, it lays
  // out and builds only the rows near its view.
  chatList = new TranscriptView;
  chatList->setObjectName("remoteChats");
  chatList->setGap(2);
  chatScroll = new kit::KineticScroll(chatList);
  chatList->setScroll(chatScroll);
  chatList->followScroll();
  chatList->itemHeightChanged = [this] { chatScroll->relayout(); };
  auto* leftColumn = new Border(left, nullptr, nullptr, nullptr, new Padded(chatScroll, Insets{8, 0, 0, 0}));

  // Centre column: transcript, status line and composer.
  messageBox = new TranscriptView;
  messageBox->setGap(12);
  approvalBox = new kit::VBox(12);
  transcript = new kit::VBox(12);
  transcript->setItems({messageBox, approvalBox});
  scroll = new kit::KineticScroll(new kit::Padded(transcript, 0, 12, 0, 12));
  scroll->setObjectName("remoteTranscript");
  bindTranscript();

  status = new kit::StatusText(QString::fromUtf8("Connecting\u2026"), 13, kit::colorMuted);
  status->setObjectName("remoteStatus");

  prompt = new ChatEntry;
  prompt->setObjectName("remotePrompt");
  prompt->setPlaceholderText(QString::fromUtf8("Describe what you want to build on the server\u2026"));
  prompt->setDrafts(drafts_);
  prompt->switchDraft(draftKey());
  prompt->send = [this] { send("send"); };
  prompt->steer = [this] { send("steer"); };

  approval = new kit::Picker(this, "(Select one)", kit::rowField, [this](const QString& mode) {
    if (rebuilding) return;
    action("/api/approval-mode", core::OrderedJson{{"mode", mode.toStdString()}});
  });
  approval->Options = {"approval", "yolo", "auto"};
  approval->refresh();
  model = new kit::Picker(this, "(Select one)", kit::rowField, [this](const QString& label) {
    if (rebuilding) return;
    action("/api/model", core::OrderedJson{{"chat", current}, {"label", label.toStdString()}});
  });
  effort = new kit::Picker(this, "(Select one)", kit::rowField, [this](const QString& value) {
    if (rebuilding) return;
    action("/api/model", core::OrderedJson{{"chat", current}, {"effort", value.toStdString()}});
  });
  stop = kit::TextButton(kit::rowSecondary, "Stop", [this] { action("/api/stop", core::OrderedJson{{"chat", current}}); });
  sendButton = kit::TextButton(kit::rowPrimary, "Send", [this] { send("send"); });
  auto* buttons = new Box(false, 8);
  buttons->add(stop);
  buttons->add(sendButton);
  auto* controls = new ComposerControls({approval->row(), model->row(), effort->row()}, buttons);
  for (kit::Picker* picker : {approval, model, effort}) picker->relayout = [controls] { controls->relayout(); };
  auto* composerBox = new Box(true, 8);
  composerBox->add(prompt);
  composerBox->add(controls);
  auto* composer = new kit::Surface(composerBox, kit::Opaque(0x1A1A1A), kit::Opaque(0x555555), 14, 12);
  auto* bottom = new Box(true, 8);
  bottom->add(status);
  bottom->add(composer);
  auto* centre = new Border(nullptr, new Padded(bottom, Insets{8, 0, 0, 0}), nullptr, nullptr, scroll);

  // Right column: the server's tools.
  auto* header = new Box(false, 8);
  header->add(new FitLabel("Server tools", kit::Opaque(0x8C8C8C), 14));
  header->addSpacer();
  addRow = kit::IconRow(kit::rowCompact, 13, "+", nullptr, [this] { showAddMenu(); });
  header->add(addRow);
  tabs = new QTabWidget;
  tabs->setObjectName("remoteTabs");
  tabs->setTabsClosable(true);
  tabs->setDocumentMode(true);
  connect(tabs, &QTabWidget::tabCloseRequested, this, [this](int index) { closeTab(index); });
  connect(tabs, &QTabWidget::currentChanged, this, [this](int) { activateTabs(); });
  linkNote = MutedLabel(
      "No link to the server: its browser and terminals show nothing new and take no keys until it is back.");
  linkNote->setObjectName("remoteLinkDown");
  linkNote->hide();
  auto* top = new Box(true, 8);
  top->add(header);
  top->add(linkNote);
  auto* right = new Border(new Padded(top, Insets{0, 8, 0, 0}), nullptr, nullptr, nullptr, tabs);

  auto* inner = new QSplitter(Qt::Horizontal);
  inner->addWidget(centre);
  inner->addWidget(right);
  auto* outer = new QSplitter(Qt::Horizontal);
  outer->addWidget(leftColumn);
  outer->addWidget(inner);
  const int w = size.width() - 24;
  outer->setSizes({int(w * 0.17), w - int(w * 0.17)});
  const int rest = w - int(w * 0.17);
  inner->setSizes({rest / 2, rest - rest / 2});

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->addWidget(outer);
}

std::string RemoteDesktop::keyFor(const std::string& chat) const {
  return "server:" + client->address.URL + "|" + (chat.empty() ? std::string("new:") : chat);
}

std::string RemoteDesktop::draftKey() const { return keyFor(current); }

QString RemoteDesktop::statusText() const { return status ? status->text() : QString(); }

void RemoteDesktop::setStatus(const QString& text) {
  if (status) status->setText(text);
}

void RemoteDesktop::setLink(bool down, const QString& problem) {
  linkDown = down;
  linkProblem = down ? problem : QString();
  if (linkNote && linkNote->isHidden() == down) linkNote->setVisible(down);
}

void RemoteDesktop::notify(bool now) {
  {
    std::lock_guard lock(wakeMu_);
    changes_.all = true;
    wake_ = true;
    wakeNow_ = wakeNow_ || now;
  }
  wakeCv_.notify_all();
}

void RemoteDesktop::announced(std::string_view kind, std::string_view data) {
  // Nothing the window shows: the pairing listener's state, the project list.
  if (kind == "sharing" || kind == "projects") return;
  auto parsed = core::Parse(data);
  {
    std::lock_guard lock(wakeMu_);
    RemoteChanges& c = changes_;
    const bool known = kind == "item" || kind == "meta" || kind == "chats" || kind == "settings" || kind == "replace";
    if (!parsed || !parsed->is_object() || !known) {
      c.all = true;
    } else if (kind == "chats") {
      c.chats = std::move(*parsed);
    } else if (kind == "settings") {
      c.settings = std::move(*parsed);
    } else if (selected_.empty() || TextField(*parsed, "chat") != selected_) {
      return;  // another chat's: read afresh when it is selected
    } else if (kind == "meta") {
      c.meta = std::move(*parsed);
    } else if (kind == "replace") {
      c.reset = c.page = c.tabs = true;
      c.items.clear();
    } else {
      const core::Json* index = core::Field(*parsed, "index");
      const core::Json* item = core::Field(*parsed, "item");
      if (index == nullptr || !index->is_number_integer() || index->get<long long>() < 0 || item == nullptr) {
        c.all = true;
      } else {
        // A tool call may have opened a tab of the panel.
        if (TextField(*item, "kind") == "tool") c.tabs = true;
        c.items[index->get<long long>()] = std::move(*item);
      }
    }
    wake_ = true;
  }
  wakeCv_.notify_all();
}

void RemoteDesktop::startTask(std::function<void()> work) {
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([work = std::move(work), done] {
    work();
    *done = true;
  });
  tasks_.push_back(Task{std::move(done), std::move(thread)});
}

void RemoteDesktop::selectChat(const std::string& id) {
  current = id;
  {
    std::lock_guard lock(wakeMu_);
    selected_ = id;
    changes_ = {};  // announced for the chat shown before
  }
  fileAttachments.clear();
  prompt->switchDraft(draftKey());
  dropTabs();
  messageBox->clear();
  for (QWidget* w : approvalBox->items()) {
    w->hide();
    w->deleteLater();
  }
  approvalBox->setItems({});
  renderedItems.clear();
  firstItem = 0;
  olderLoading = false;
  renderedApproval.clear();
  // The emptied transcript fits its scroller: no scroll bar stays behind.
  scroll->relayout();
  // The user waits for the chat: no other wakes are waited for.
  notify(true);
}

void RemoteDesktop::action(const std::string& path, core::OrderedJson body,
                           std::function<void(const core::Json&)> answered) {
  startTask([this, path, body = std::move(body), answered = std::move(answered)] {
    core::Json answer;
    auto done = client->json(ctx.WithTimeout(15s), "POST", path, body, answered ? &answer : nullptr);
    if (!done && !ctx.Done()) {
      const QString text = Q(Said(done.error(), 15s));
      QMetaObject::invokeMethod(this, [this, text] { setStatus(text); }, Qt::QueuedConnection);
    }
    if (done && answered) later([answered, answer = std::move(answer)] { answered(answer); });
    notify();
  });
}

void RemoteDesktop::send(const std::string& mode) {
  const std::string text = prompt->text();
  if (Blank(text) && fileAttachments.empty()) return;
  // The server reads a message's request up to its limit and refuses a
  // longer one without saying why: tell the user before anything is sent,
  // and keep the text in the composer.
  // (The rest of the request is short: 1 KiB holds it.)
  if (core::Marshal(core::OrderedJson(text)).size() + 1024 > core::kMaxJSONBodyBytes) {
    const double mib = double(text.size()) / double(1 << 20);
    setStatus(Q(fmt::format("This message is {:.1f} MiB, over the server's limit of 1 MiB a message: shorten it, "
                            "or save it in a file on the server and attach that from the Files tab.",
                            mib)));
    return;
  }
  const std::string sendingKey = "sending:" + core::Identifier() + "|" + draftKey();
  drafts_->set(sendingKey, text);
  prompt->clearSent();
  std::vector<agent::FileAttachment> files = std::move(fileAttachments);
  fileAttachments.clear();
  post(current, text, mode, std::nullopt, std::move(files), sendingKey);
}

void RemoteDesktop::post(const std::string& chat, const std::string& text, const std::string& mode,
                         std::optional<agent::HandoffChoice> handoff, std::vector<agent::FileAttachment> attachments,
                         const std::string& sendingKey) {
  core::OrderedJson body = {{"chat", chat}, {"text", text}, {"mode", mode}};
  if (attachments.empty()) {
    body["attachments"] = nullptr;
  } else {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& a : attachments) {
      list.push_back({{"name", a.Name}, {"path", a.Path}, {"workspace", a.Workspace}});
    }
    body["attachments"] = std::move(list);
  }
  if (handoff) body["handoff"] = *handoff;
  startTask([this, chat, text, mode, attachments, sendingKey, body = std::move(body)] {
    core::Json answer;
    auto sent = client->json(ctx.WithTimeout(15s), "POST", "/api/send", body, &answer);
    if (ctx.Done()) return;
    const std::string newChat = TextField(answer, "chat");
    QMetaObject::invokeMethod(this, [this, chat, text, mode, attachments, sendingKey, sent, newChat] {
      if (!sent) {
        if (sent.error().handoff) {
          showHandoffDialog(
              parent.modalFactory, canvas,
              [this, chat, text, mode, attachments, sendingKey](agent::HandoffChoice choice) {
                post(chat, text, mode, std::move(choice), attachments, sendingKey);
              },
              [this, chat, text, attachments, sendingKey] { restore(chat, text, attachments, sendingKey); },
              sent.error().handoff->plan);
          return;
        }
        std::string said = Said(sent.error(), 15s);
        if (NoAnswer(sent.error())) {
          said += chat == current ? " The message is back in the composer: send it again once the link is back."
                                  : " The message is kept in its chat's draft: send it again once the link is back.";
        }
        setStatus(Q(said));
        restore(chat, text, attachments, sendingKey);
        return;
      }
      drafts_->set(sendingKey, "");
      if (chat.empty() && current.empty() && !newChat.empty()) {
        prompt->renameDraft(keyFor(newChat));
        selectChat(newChat);
      }
      notify();
    }, Qt::QueuedConnection);
  });
}

void RemoteDesktop::restore(const std::string& chat, const std::string& text,
                            std::vector<agent::FileAttachment> attachments, const std::string& sendingKey) {
  const bool selected = chat == current;
  if (selected) {
    prompt->restoreDraft(text);
  } else {
    const std::string key = keyFor(chat);
    const std::string old = drafts_->get(key);
    drafts_->set(key, old.empty() || old == text ? text : old + "\n\n" + text);
  }
  drafts_->set(sendingKey, "");
  if (selected) fileAttachments.insert(fileAttachments.begin(), attachments.begin(), attachments.end());
}

void RemoteDesktop::addTab(const std::string& kind) {
  if (current.empty()) {
    setStatus("Start a conversation before opening server tools.");
    return;
  }
  const std::string chat = current;
  action("/api/chats/" + Segment(chat) + "/panel", core::OrderedJson{{"action", "open"}, {"kind", kind}},
         [this, kind, chat](const core::Json& answer) {
           // A new terminal is shown and takes the keys: what is typed next
           // is for its shell. The tool's result names it.
           if (kind != "terminal" || chat != current) return;
           auto result = core::Parse(TextField(answer, "result"));
           const std::string id = result ? TextField(*result, "session_id") : std::string();
           if (!id.empty()) showTab("terminal-" + id);
         });
}

core::Result<core::Json> RemoteDesktop::readPage(const core::Context& limit, const std::string& chat,
                                                  std::int64_t before, std::optional<RemoteError>& failed) const {
  std::string path = "/api/chats/" + Segment(chat) + "?";
  if (before >= 0) path += "before=" + std::to_string(before) + "&";
  // A page of items too large for one answer is asked for in fewer items.
  for (std::int64_t items = kPageItems;; items = std::max<std::int64_t>(1, items / 10)) {
    core::Json answer;
    auto got = client->json(limit, "GET", path + "limit=" + std::to_string(items), std::nullopt, &answer);
    if (got) return answer;
    if (!got.error().tooLarge || items == 1) {
      failed = got.error();
      return core::Failure(Said(got.error(), 10s));
    }
  }
}

void RemoteDesktop::refreshLoop() {
  for (;;) {
    RemoteChanges changes;
    std::string chat;
    {
      std::unique_lock lock(wakeMu_);
      if (!wakeCv_.wait(lock, ctx.StopToken(), [this] { return wake_; })) return;
      wake_ = false;
      // Wakes that come while this refresh waits or runs leave one more; a
      // wake for now ends the wait.
      wakeCv_.wait_for(lock, ctx.StopToken(), 100ms, [this] { return wakeNow_; });
      if (ctx.Done()) return;
      wakeNow_ = false;
      changes = std::exchange(changes_, RemoteChanges{});
      chat = selected_;
    }
    // What the events announced is shown as they said it; what they could
    // not say is read: everything after a wake of the window's own, the
    // newest items of a chat that was replaced, the tabs after a tool call.
    RefreshView view;
    core::Status readable;
    if (!changes.all) {
      readable = ReadChanges(changes, view);
      if (!readable) {
        platform::Devf("remote", "event: {}; reading afresh", readable.error().Message());
        changes.all = true;
      }
    }
    if (changes.all) {
      view = RefreshView{};
      readable = {};
    }
    const bool wantState = changes.all;
    const bool wantPage = !chat.empty() && (changes.all || changes.page);
    const bool wantTabs = !chat.empty() && (changes.all || changes.tabs);
    core::Json state, page, panel;
    auto read = [&]() -> std::optional<RemoteError> {
      const core::Context limit = ctx.WithTimeout(10s);
      std::optional<RemoteError> failed;
      if (wantState) {
        if (auto st = client->json(limit, "GET", "/api/state", std::nullopt, &state); !st) failed = st.error();
      }
      if (!failed && wantPage) {
        if (auto p = readPage(limit, chat, -1, failed); p) page = std::move(*p);
      }
      if (!failed && wantTabs) {
        const std::string path = "/api/chats/" + Segment(chat) + "/panel";
        if (auto p = client->json(limit, "GET", path, std::nullopt, &panel); !p) failed = p.error();
      }
      limit.Cancel();
      return failed;
    };
    std::optional<RemoteError> failed;
    if (wantState || wantPage || wantTabs) {
      failed = read();
      // A request that got no answer in time may have gone out on a kept
      // connection that no longer passes bytes (the network changed under
      // it). The client has closed those, so one more try dials afresh.
      if (failed && failed->transport && failed->error.Kind() == core::ErrorKind::DeadlineExceeded &&
          !ctx.Done()) {
        platform::Devf("remote", "refresh: {}; trying once more", failed->text());
        failed = read();
      }
    }
    if (ctx.Done()) return;
    // A long transcript takes a while to read: not on the UI thread.
    if (!failed) {
      if (wantState) readable = Unreadable(ReadState(state, view));
      if (readable && wantPage) {
        ItemPage items;
        remoteapi::Meta meta;
        readable = Unreadable(ReadItemPage(page, items, &meta));
        view.page = std::move(items);
        view.meta = std::move(meta);
        view.reset = changes.reset;
      }
      if (readable && wantTabs) {
        readable = Unreadable(NeedObject(panel, "tab list"));
        std::vector<remoteapi::Tab> tabs;
        if (readable) readable = Unreadable(DecodeMember(panel, "tabs", tabs));
        view.tabs = std::move(tabs);
      }
    }
    if (failed || !readable) {
      // What was to be read is read at the next wake.
      std::lock_guard lock(wakeMu_);
      if (selected_ == chat) {
        changes_.all = changes_.all || wantState || !readable;
        changes_.page = changes_.page || wantPage;
        changes_.reset = changes_.reset || changes.reset;
        changes_.tabs = changes_.tabs || wantTabs;
      }
    }
    core::Result<RefreshView> result = std::move(view);
    if (failed) {
      result = core::Failure(Said(*failed, 10s));
    } else if (!readable) {
      result = core::Failure(readable.error().Message());
    }
    RemoteRefresh r{chat, std::move(result)};
    QMetaObject::invokeMethod(this, [this, r = std::move(r)]() mutable { apply(std::move(r)); }, Qt::QueuedConnection);
  }
}

void RemoteDesktop::events() {
  // The pause after the last refusal for the certificate; zero after any
  // other outcome.
  std::chrono::milliseconds certificatePause{0};
  while (!ctx.Done()) {
    // An opened stream wakes the loop too: a server that is back after a
    // restart says nothing until its next change, and the status line
    // would go on showing the failure until then.
    auto ended = client->lines(
        ctx, "/api/events",
        [this, kind = std::string()](std::string_view line) mutable {
          // "event: kind" names the "data: …" line that follows it.
          auto value = [&line](std::size_t at) {
            std::string_view v = line.substr(at);
            if (v.starts_with(' ')) v.remove_prefix(1);
            return v;
          };
          if (line.starts_with("event:")) {
            kind = value(6);
          } else if (line.starts_with("data:")) {
            announced(kind, value(5));
          } else if (line.empty()) {
            kind.clear();
          }
          return !ctx.Done();
        },
        RemoteClient::kAnswerLimit,
        [this] {
          later([this] {
            following = true;
            const int attempt = ++streamAttempt;
            if (!linkDown) {
              setLink(false);
              return;
            }
            // After a stream that failed or ended, one that opens counts
            // once it has stayed open a while: a stream that opens and
            // ends again at once follows nothing.
            QTimer::singleShot(kStreamProven, this, [this, attempt] {
              if (ctx.Done() || attempt != streamAttempt || !following) return;
              setLink(false);
              notify();
            });
          });
          notify();
        },
        kStreamSilence);
    if (ctx.Done()) return;
    std::chrono::milliseconds pause = 1s;
    if (ended) {
      // The server ended it (a restart, a full buffer): dial again.
      later([this] {
        following = false;
        ++streamAttempt;
        setLink(true, QString::fromUtf8("Live updates from the server stopped. Reconnecting\u2026"));
      });
    } else {
      const RemoteError& e = ended.error();
      platform::Devf("remote", "event stream: {}", e.text());
      if (e.certificate) {
        // Asking again each second changes nothing until someone acts on
        // the server or here: ask less and less often.
        certificatePause = std::min<std::chrono::milliseconds>(
            certificatePause.count() == 0 ? std::chrono::milliseconds(2s) : 2 * certificatePause,
            kCertificateRetryMax);
        pause = certificatePause;
      }
      // Until the stream is open again the window follows nothing: the
      // status line says why in place of "Connected".
      QString problem;
      if (e.timedOut) {
        problem = QString::fromUtf8("Lost the link to the server: nothing came from it for %1 s. Reconnecting\u2026")
                      .arg(std::chrono::seconds(kStreamSilence).count());
      } else if (e.certificate) {
        problem = Q(Said(e, 0s));
      } else {
        problem = Q("No live updates from the server: " + e.text() + ". Trying again every second.");
      }
      const bool silent = e.timedOut;
      later([this, silent, problem] {
        following = false;
        ++streamAttempt;
        setLink(true, problem);
        if (!silent) return;
        // A stream that went quiet lost its link without a word: say so at
        // once, and start the tabs that stream from the server again,
        // since their requests wait on connections of the same dead link.
        setStatus(problem);
        restartStreamingTabs();
      });
    }
    if (ended || !ended.error().certificate) certificatePause = {};
    notify();
    if (!ctx.Sleep(pause)) return;
  }
}

kit::TapRow* RemoteDesktop::chatRow(std::size_t i) const {
  return static_cast<kit::TapRow*>(chatList->widgetAt(i));
}

void RemoteDesktop::updateChatList(std::vector<remoteapi::Chat> next) {
  chats = std::move(next);
  // Row i shows chats[i] and opens it: a changed list moves no widget, it
  // only sets the texts of the rows built.
  auto text = [this](std::size_t i) { return Q(chats[i].Title + (chats[i].Running ? " \u00b7 working" : "")); };
  auto build = [this, text](std::size_t i) -> QWidget* {
    if (i >= chats.size()) return nullptr;
    return kit::IconRow(kit::rowCompact, 13, text(i), nullptr, [this, i] {
      if (i < chats.size()) selectChat(chats[i].ID);
    });
  };
  // Every row has the height of one line of text.
  static const double rowHeight = [] {
    std::unique_ptr<kit::TapRow> probe(kit::IconRow(kit::rowCompact, 13, "Ag", nullptr, nullptr));
    return probe->minSize().height();
  }();
  if (chatList->count() > chats.size()) chatList->truncate(chats.size());
  for (std::size_t i = chatList->count(); i < chats.size(); ++i) {
    chatList->add([build, i] { return build(i); }, {}, [](float) { return rowHeight; });
  }
  for (std::size_t i = 0; i < chats.size(); ++i) {
    if (kit::TapRow* row = chatRow(i); row && row->text != text(i)) row->SetText(text(i));
  }
  chatList->layoutItems();
  chatScroll->relayout();
}

void RemoteDesktop::apply(RemoteRefresh r) {
  if (r.chat != current || ctx.Done()) return;
  if (!r.view) {
    setStatus(Q(r.view.error().Message()));
    return;
  }
  RefreshView& v = *r.view;
  rebuilding = true;
  if (v.server) {
    serverName = v.server->first;
    defaultWorkspace = v.server->second;
    stateKnown = true;
  }
  if (v.settings) {
    settings = std::move(*v.settings);
    models = settings.models;
  }
  if (r.chat.empty()) {
    meta = {};
  } else if (v.meta) {
    meta = std::move(*v.meta);
  }

  // The chat list, changed only where it differs.
  if (v.chats && *v.chats != chats) updateChatList(std::move(*v.chats));
  if (v.settings || v.meta) renderSelects();
  applyItems(v);
  renderStatus();
  if (v.tabs) {
    syncTabs(*v.tabs);
  } else if (v.meta) {
    renderTasks();
  }
  rebuilding = false;
}

void RemoteDesktop::renderSelects() {
  QStringList labels;
  for (const auto& m : models) labels.push_back(Q(m.Label));
  std::sort(labels.begin(), labels.end(), [](const QString& a, const QString& b) {
    return a.toStdString() < b.toStdString();
  });
  const std::string modelValue = current.empty() ? settings.model : meta.Model;
  SetOptions(model, labels, modelValue);
  QStringList efforts;
  for (const auto& m : models) {
    if (m.Label != modelValue) continue;
    for (const auto& e : m.Efforts) efforts.push_back(Q(e.Value));
  }
  effort->placeholder = "Default";
  SetOptions(effort, efforts, current.empty() ? settings.effort : meta.Effort);
  if (efforts.isEmpty()) {
    effort->Disable();
  } else {
    effort->Enable();
  }
  QStringList modes = {"approval", "yolo"};
  if (settings.autoMode) modes.push_back("auto");
  SetOptions(approval, modes, settings.approvalMode);
}

void RemoteDesktop::renderStatus() {
  if (!stateKnown) return;
  std::string line = "Connected to " + serverName + " \u00b7 " + defaultWorkspace;
  if (meta.Running) line += " \u00b7 " + meta.Label;
  if (meta.Window > 0) line += " \u00b7 context " + std::to_string(meta.Used * 100 / meta.Window) + "%";
  // Until the event stream is open again the window follows nothing: the
  // lost link stays said.
  setStatus(linkProblem.isEmpty() ? Q(line) : linkProblem);
}

}  // namespace corvel::ui
