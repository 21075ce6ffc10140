/*
 * Copies a project's files and chats between this desktop and the server a remote window is
 * connected to, in either direction. SyncEngine wraps the desktop as one side of a projectsync
 * copy: its callbacks go to the UI thread through onUI, since the chats, projects and runs they
 * read or change are desktop state. CopyProject opens a dialog whose buttons start a dry run in
 * RunCopy; ShowPlan then offers the real copy, which goes through RunCopy again. The copy itself
 * runs in a window task, and its outcome is posted back to the window, the only place where the
 * dialog is updated.
 */
#include "ui/remote/project_copy.h"

#include <unistd.h>

#include <QLabel>
#include <QPointer>
#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agent/context_cache.h"
#include "agent/todo_state.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "projectsync/copy.h"
#include "ui/kit/boxes.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/remote/remote_desktop.h"
#include "ui/shell/desktop.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/modal.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The last component of a path. Trailing slashes go first because the filename of "/srv/app/"
// would be empty; with them dropped it is "app". A lone "/" stays as it is and gives an empty
// name.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).filename().string();
}

std::string HostName() {
  char buf[256] = {};
  // One byte is held back from the zero-filled buffer, so the name is terminated even when the
  // system cuts it short.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Desktop";
  return buf;
}

// The identity a chat configuration last ran with, for the next run's
// handoff check: its own record, else its provider's, else none.
std::optional<agent::RunIdentity> IdentityOf(const agent::Config& c) {
  if (c.RanWith) return c.RanWith;
  if (c.Provider.empty()) return std::nullopt;
  // The model is left blank for claudecode, so its identity rests on provider, connection and
  // profile alone.
  return agent::RunIdentity{c.Provider, c.ConnectionID, c.AuthProfile, c.Provider == "claudecode" ? "" : c.Model};
}

bool Running(DesktopUI& ui, const std::string& chatID) {
  auto live = ui.runs ? ui.runs->conversation(chatID) : nullptr;
  return live && live->run;
}

// Takes a snapshot of a chat for the other side, on the UI thread. History and items come from the
// live conversation, version data from the saved record; Portable() then gives the form that is
// sent.
projectsync::Chat PortableOf(DesktopUI& ui, SavedChat& saved) {
  projectsync::Chat c;
  c.ID = saved.ID;
  c.Title = saved.Title;
  c.Config = saved.Config;
  auto live = ui.runs->conversation(saved);
  c.History = *live->History;
  c.Items = *live->Items;
  if (live->todo) {
    if (auto j = core::Parse(live->todo->MarshalJSON()); j && !j->is_null()) c.Todo = *j;
  } else if (auto it = saved.Rest.find("todo"); it != saved.Rest.end() && !it->is_null()) {
    if (auto j = core::Parse(it->dump())) c.Todo = *j;
  }
  if (auto v = saved.Rest.find("version"); v != saved.Rest.end() && v->is_string()) c.Version = *v;
  if (auto list = saved.Rest.find("versions"); list != saved.Rest.end() && list->is_array()) {
    if (auto parsed = core::Parse(list->dump())) (void)agent::DecodeJSON(*parsed, c.Versions);
  }
  return c.Portable();
}

// Writes an arrived chat's content into the desktop's records of it.
void TakeContent(SavedChat& saved, Conversation& live, const projectsync::Chat& chat) {
  saved.Title = chat.Title;
  // Fresh vectors replace the old ones instead of being edited in place, so whoever still holds
  // the earlier history keeps it unchanged.
  live.History = std::make_shared<const std::vector<agent::Message>>(chat.History);
  live.Items = agent::SharedItems(chat.Items);
  live.todo = std::make_shared<agent::TodoState>();
  if (!chat.Todo.is_null()) (void)live.todo->UnmarshalJSON(chat.Todo.dump());
  saved.Rest["todo"] = core::OrderedJson::parse(live.todo->MarshalJSON());
  StoreVersions(saved, chat.Version, chat.Versions);
  // What the provider cached belongs to the old content.
  live.cache = std::make_shared<agent::ContextCache>();
  saved.Rest.erase("contextCache");
  // A review, queued messages and steering input refer to the transcript just replaced and must
  // not carry over into the new one.
  live.review.reset();
  live.queue.clear();
  live.steer.clear();
}

// Stores an arrived chat and returns its title. An unknown ID is added as a new chat, a known ID
// in the same folder is overwritten, and keepBoth or a known ID in another folder makes a copy.
// For example, a chat held here under /a that arrives for /b is added to /b as "Title (copy)", and
// the one in /a stays untouched.
core::Result<std::string> AddChat(DesktopUI& ui, const std::string& folder, const projectsync::Chat& incoming,
                                  bool keepBoth) {
  SavedChat* existing = ui.runs->savedChat(incoming.ID);
  projectsync::Chat chat = incoming;
  const bool copy = keepBoth || (existing && existing->Config.Workspace != folder);
  if (copy || !existing) {
    if (copy) {
      chat.ID = core::Identifier().substr(0, 16);
      chat.Title += " (copy)";
    }
    // A new chat takes this desktop's settings, not the sender's, and starts without a session.
    // Only the identity it last ran with comes from the sender, for the handoff check of its next
    // run.
    agent::Config cfg = ui.cfg;
    cfg.Workspace = folder;
    cfg.Session.clear();
    cfg.SessionMark = 0;
    cfg.RanWith = IdentityOf(incoming.Config);
    projectsync::Chat bound = chat.AtWorkspace(cfg);
    SavedChat saved;
    saved.ID = bound.ID;
    saved.Title = bound.Title;
    saved.Config = cfg;
    ui.chats.insert(ui.chats.begin(), saved);
    // ui.current is an index into ui.chats, and the insertion at the front moved every chat down
    // by one: 2 must become 3 to keep the same chat selected.
    if (ui.current) ++*ui.current;
    auto live = ui.runs->conversation(ui.chats.front());
    TakeContent(ui.chats.front(), *live, bound);
    return bound.Title;
  }
  // Only overwriting needs this check; adding a chat or a copy leaves the running one alone.
  if (Running(ui, existing->ID)) {
    return core::Failure(fmt::format("\u201c{}\u201d is running here: stop it before copying", existing->Title));
  }
  // The overwritten chat keeps its own settings. Its session is dropped, since that belongs to the
  // content being replaced, and RanWith follows the sender, or the chat's own settings when the
  // sender has no identity.
  projectsync::Chat bound = chat.AtWorkspace(existing->Config);
  agent::Config& cfg = existing->Config;
  cfg.Session.clear();
  cfg.SessionMark = 0;
  auto identity = IdentityOf(incoming.Config);
  cfg.RanWith = identity ? identity : IdentityOf(bound.Config);
  auto live = ui.runs->conversation(*existing);
  TakeContent(*existing, *live, bound);
  const std::string id = existing->ID;
  if (ui.current && ui.chats.at(*ui.current).ID == id && ui.side) ui.side->reloadChat(id);
  return bound.Title;
}

}  // namespace

projectsync::Local SyncEngine(DesktopUI& ui) { return SyncEngine(ui, ui.ctx); }

// Call on the UI thread: device name, identity and state path are read right here. The returned
// callbacks can be called from a worker, and they keep a plain pointer to the desktop, which they
// use on the UI thread through `root`.
projectsync::Local SyncEngine(DesktopUI& ui, const core::Context& ctx) {
  projectsync::Local local;
  local.Device = HostName();
  if (ui.remote) local.Identity = ui.remote->identity();
  local.Bases = std::make_shared<projectsync::BaseStore>(
      projectsync::BaseStore{(fs::path(ui.statePath).parent_path() / "sync-bases.json").string()});
  local.DataDir = fs::path(ui.statePath).parent_path().string();
  const core::Context root = ctx;
  DesktopUI* desk = &ui;

  // Turns a project name or path into a folder of this desktop. A full path that matches exactly
  // wins, then a bare name; when nothing matches, `create` decides between a NotFound error and a
  // new folder.
  local.Resolve = [desk, root](const std::string& given, bool create) -> core::Result<std::string> {
    std::optional<std::string> found;
    std::optional<core::Error> problem;
    onUI(root, desk, [&] {
      std::vector<std::string> candidates;
      if (!desk->cfg.Workspace.empty()) candidates.push_back(desk->cfg.Workspace);
      for (const auto& p : desk->projects) {
        if (!p.empty()) candidates.push_back(p);
      }
      for (const auto& c : candidates) {
        if (c == given) found = c;
      }
      // Only a bare name gets here: "app" can match "/home/me/app", while a path with a slash had
      // to match in full above. One folder listed twice, as workspace and as project, is no
      // conflict; two different folders named "app" are.
      if (!found && !given.empty() && BaseName(given) == given) {
        for (const auto& c : candidates) {
          if (BaseName(c) != given) continue;
          if (found && *found != c) {
            problem = core::Error("More than one project has this name: select its full folder");
            return;
          }
          found = c;
        }
      }
      if (!found) return;
      // A running chat could change its files and transcript during the copy, so one such chat in
      // the project refuses the whole request.
      for (const SavedChat& chat : desk->chats) {
        if (chat.Config.Workspace == *found && Running(*desk, chat.ID)) {
          problem = core::Error("Stop the running project conversations before copying");
          return;
        }
      }
    });
    if (problem) return core::Unexpected(*problem);
    if (found) return *found;
    if (!create) {
      return core::Unexpected(core::Error::WithKind(
          fmt::format("No project {} on this computer: file does not exist", core::Quote(given)),
          core::ErrorKind::NotFound, core::Error("file does not exist", core::ErrorKind::NotFound)));
    }
    // Only the last component of the given path is used, so "/srv/work/app/" becomes "app" and the
    // new folder sits directly in corvel-projects. Normalizing first turns "a/.." into ".", which
    // the check on a leading dot refuses along with ".." and hidden names.
    std::string cleaned = fs::path(given).lexically_normal().generic_string();
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    const std::string name = cleaned == "/" ? cleaned : fs::path(cleaned).filename().string();
    if (name.empty() || name == "/" || name == "\\" || name.starts_with('.')) {
      return core::Failure("Invalid project name");
    }
    auto home = platform::UserHomeDir();
    if (!home) return core::Unexpected(home.error());
    const std::string folder = (fs::path(*home) / "corvel-projects" / name).string();
    if (auto st = platform::MakeFolders(folder, 0755); !st) return core::Unexpected(st.error());
    // The folder was made off the UI thread; listing it as a project is desktop state and needs a
    // second step there.
    onUI(root, desk, [&] {
      if (std::find(desk->projects.begin(), desk->projects.end(), folder) == desk->projects.end()) {
        desk->projects.push_back(folder);
      }
      desk->save();
      if (desk->side) desk->side->renderChats();
    });
    return folder;
  };

  // Workspaces are compared as text, so `folder` must be spelled as the desktop stores it, which
  // is how Resolve returns it.
  local.Chats = [desk, root](const std::string& folder) {
    std::vector<projectsync::Chat> out;
    onUI(root, desk, [&] {
      for (SavedChat& chat : desk->chats) {
        if (chat.Config.Workspace == folder) out.push_back(PortableOf(*desk, chat));
      }
    });
    return out;
  };

  local.AddChat = [desk, root](const std::string& folder, const projectsync::Chat& chat,
                               bool keepBoth) -> core::Result<std::string> {
    // A desktop that is closing takes no chat.
    core::Result<std::string> out = core::Failure("corvel is shutting down");
    onUI(root, desk, [&] {
      out = AddChat(*desk, folder, chat, keepBoth);
      if (out && desk->side) desk->side->renderChats();
    });
    return out;
  };

  local.Saved = [desk, root]() -> core::Status {
    // This text stands when onUI comes back without running the step. Once the step has run,
    // saveError alone decides, and an empty one means success.
    std::string problem = "corvel is shutting down";
    onUI(root, desk, [&] {
      problem.clear();
      desk->persist(true);
      problem = desk->saveError;
      if (desk->side) desk->side->renderChats();
    });
    if (!problem.empty()) return core::Failure(problem);
    return {};
  };
  return local;
}

// --- The dialog ------------------------------------------------------------------------------

namespace {

QLabel* Muted(const QString& text) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  // Plain text keeps project names and error messages from being read as rich text.
  l->setTextFormat(Qt::PlainText);
  kit::SetTextColor(l, kit::colorMuted);
  return l;
}

// One dialog's state, shared by its buttons and the copies they start.
struct CopyDialog {
  RemoteDesktop* window = nullptr;
  projectsync::Peer peer;
  std::string serverProject, localProject;
  std::shared_ptr<projectsync::BaseStore> bases;
  // A QPointer, because the label can go with its sheet while a copy is still running; it turns
  // null then.
  QPointer<QLabel> status;
  ModalSheet* first = nullptr;
};

// Declared ahead because the two call each other: a dry run opens the plan, and the plan's button
// starts the real copy.
void RunCopy(const std::shared_ptr<CopyDialog>& d, bool bring, bool dryRun);

void ShowPlan(const std::shared_ptr<CopyDialog>& d, bool bring) {
  RemoteDesktop& w = *d->window;
  auto* cancel = kit::TextButton(kit::rowSecondary, "Cancel");
  auto* now = kit::TextButton(kit::rowPrimary, "Copy now");
  // The cancel handler is made before the sheet exists, so it holds a shared slot that showModal's
  // result fills at the end.
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  auto* content = new kit::VBox(8);
  // The status label moves into this sheet with the plan's text, and the real copy reports its
  // progress and result in it.
  content->setItems({d->status.data()});
  cancel->onTap = [sheet] {
    if (*sheet) (*sheet)->dismiss();
  };
  QPointer<kit::TapRow> nowRow(now);
  now->onTap = [d, bring, nowRow] {
    // Disabling the row keeps a second tap from starting the same copy twice.
    if (!nowRow || nowRow->disabled) return;
    nowRow->Disable();
    RunCopy(d, bring, false);
  };
  *sheet = showModal(w.parent.modalFactory, w.canvas, "Copy project", content, nullptr, 620, {cancel, now});
}

void RunCopy(const std::shared_ptr<CopyDialog>& d, bool bring, bool dryRun) {
  RemoteDesktop& w = *d->window;
  if (d->status) d->status->setText(QString::fromUtf8("Comparing both sides\u2026"));
  DesktopUI* desk = &w.parent;
  // The window joins its tasks before it goes, and a queued call to it is
  // dropped once it has gone.
  RemoteDesktop* window = &w;
  // Derived from the window's context, so the copy ends with the window, or after an hour at the
  // latest.
  const core::Context ctx = w.ctx.WithTimeout(1h);
  // The engine reads the desktop's state here, on the UI thread.
  projectsync::Local local = SyncEngine(*desk);
  w.startTask([d, local, window, ctx, bring, dryRun]() mutable {
    projectsync::Peer peer = d->peer;
    auto report = std::make_shared<projectsync::Report>();
    // The source side comes first, then the target. The target is given only the last component of
    // the source path, as the two computers may keep the project in different places: "/srv/app"
    // is asked for as "app".
    core::Status st = bring ? projectsync::Copy(ctx, peer, d->serverProject, local, *d->bases,
                                                BaseName(d->serverProject), dryRun, *report)
                            : projectsync::Copy(ctx, local, d->localProject, peer, *d->bases,
                                                BaseName(d->localProject), dryRun, *report);
    std::optional<core::Error> err;
    if (!st) err = st.error();
    QMetaObject::invokeMethod(
        window,
        [d, window, bring, dryRun, report, err] {
          // Comes before the check on the label, so the window hears of a real copy even when it
          // failed or the dialog was closed meanwhile.
          if (!dryRun) window->notify();
          if (!d->status) return;
          if (err) {
            d->status->setText(Q(err->Message()));
            return;
          }
          if (dryRun) {
            // With nothing to copy the first sheet stays open and shows the summary; no plan is
            // offered.
            if (report->Plan.Empty()) {
              d->status->setText(Q(report->Summary()));
              return;
            }
            d->status->setText(Q("Will copy: " + report->Summary()));
            // The first sheet gives way to the plan with its two buttons.
            if (d->first && d->first->isOpen()) {
              d->first->dismiss();
            }
            d->first = nullptr;
            ShowPlan(d, bring);
            return;
          }
          std::string text = "Copied: " + report->Summary() + "\nTo " + report->Workspace;
          if (!report->Result.Conflicts.empty()) {
            text += "\nKept twice: ";
            for (std::size_t i = 0; i < report->Result.Conflicts.size(); ++i) {
              if (i > 0) text += ", ";
              text += report->Result.Conflicts[i];
            }
          }
          if (!report->Result.LeftOut.empty()) {
            text += "\nGit settings left out: ";
            for (std::size_t i = 0; i < report->Result.LeftOut.size(); ++i) {
              if (i > 0) text += ", ";
              text += report->Result.LeftOut[i];
            }
          }
          d->status->setText(Q(text));
        },
        Qt::QueuedConnection);
    ctx.Cancel();
  });
}

}  // namespace

// Chooses both projects and opens the first sheet. The server's is the workspace of the window's
// current chat, else its default one, else the local project's name; the local one is the
// desktop's workspace.
void CopyProject(RemoteDesktop& w) {
  auto d = std::make_shared<CopyDialog>();
  d->window = &w;
  d->peer.URL = w.client->address.URL;
  d->peer.Token = w.client->address.Token;
  d->peer.Fingerprint = w.client->address.Fingerprint;
  for (const auto& chat : w.chats) {
    if (chat.ID == w.current) d->serverProject = chat.Workspace;
  }
  if (d->serverProject.empty()) d->serverProject = w.defaultWorkspace;
  d->localProject = w.parent.cfg.Workspace;
  if (d->serverProject.empty()) d->serverProject = BaseName(d->localProject);
  d->bases = std::make_shared<projectsync::BaseStore>(
      projectsync::BaseStore{(fs::path(w.parent.statePath).parent_path() / "sync-bases.json").string()});

  auto* intro = Muted(QString::fromUtf8(
      "Copies the project's files and its conversations. Each copy sends only what changed since the last one; what "
      "changed on both sides is kept twice, and a file deleted on one side goes to the other side's trash. Local "
      "credentials, .env files, private keys and generated caches are excluded. Links are not copied. Compare again "
      "after an interruption to retry only what is still missing."));
  auto* bring = kit::TextButton(kit::rowSecondary, Q("Bring \u201c" + BaseName(d->serverProject) + "\u201d to this computer"));
  auto* send = kit::TextButton(kit::rowSecondary, Q("Send \u201c" + BaseName(d->localProject) + "\u201d to the server"));
  auto* status = Muted("");
  status->setObjectName("copyStatus");
  d->status = status;
  // Both buttons only compare (dryRun is true); files move after "Copy now" in the plan. The
  // handlers share `d`, which keeps the dialog's state alive for them and for a running copy.
  bring->onTap = [d] { RunCopy(d, true, true); };
  send->onTap = [d] { RunCopy(d, false, true); };
  auto* content = new kit::VBox(8);
  content->setItems({intro, bring, send, status});
  d->first = showModal(w.parent.modalFactory, w.canvas, "Copy project", content, nullptr, 620, {});
}

void RemoteDesktop::copyProject() { CopyProject(*this); }

}  // namespace corvel::ui
