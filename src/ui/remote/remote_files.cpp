// The remote window's "Files" tab (the desktop's folder browser over the
// server's file routes), downloads into the user's Downloads folder, and
// the server's hooks editor and update row.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabWidget>
#include <QUrl>
#include <algorithm>
#include <filesystem>

#include "core/core.h"
#include "core/text.h"
#include "remoteapi/files.h"
#include "ui/chat/composer.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/panel/file_browser.h"
#include "ui/remote/remote_desktop.h"
#include "ui/remote/remote_tools.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/modal.h"

namespace corvel::ui {

namespace {

using namespace std::chrono_literals;

// Encodes everything but letters, digits and "-", ".", "_", "~", slashes included, so a value
// cannot end its parameter early: "src/a b" becomes "src%2Fa%20b".
std::string Escape(const std::string& s) { return QUrl::toPercentEncoding(Q(s)).toStdString(); }

// The pair of parameters that the file routes used here share. Callers may append further
// parameters with "&", as the upload does with the name.
std::string Query(const std::string& workspace, const std::string& path) {
  return "workspace=" + Escape(workspace) + "&path=" + Escape(path);
}

// The part after the last slash, or the whole string when there is none: "a/b.txt" gives "b.txt".
// A path that ends in a slash gives an empty string, so callers with folder paths strip it first.
std::string LastName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file browser's callbacks answer with core::Result, which carries a core::Error, so only that
// part of the client's error is passed on.
core::Error Cause(const RemoteError& e) { return e.error; }

}  // namespace

// Used when downloadsFolder is empty.
std::string DefaultDownloads() { return QDir::homePath().toStdString() + "/Downloads"; }

// --- Files --------------------------------------------------------------------------------

void RemoteDesktop::openFiles() {
  // The held pointer turns null when the browser is destroyed, and indexOf gives -1 when it is no
  // longer in the strip. In both cases the code goes on to build a new tab, which replaces the old
  // map entries.
  if (auto it = tabViews.find("files"); it != tabViews.end() && it->second) {
    if (int index = tabs->indexOf(it->second); index >= 0) {
      tabs->setCurrentIndex(index);
      return;
    }
  }
  // The tab gets a context of its own under the window's, so that closing the tab can end its
  // requests without ending those of the window.
  const core::Context tab = ctx.WithCancel();
  // The workspace is that of the selected chat, or the default one when no chat is selected or the
  // list does not hold it. The callbacks below copy it, so an open tab stays on this workspace
  // when another chat is selected.
  std::string workspace = defaultWorkspace;
  for (const auto& chat : chats) {
    if (!current.empty() && chat.ID == current) workspace = chat.Workspace;
  }
  std::string title = workspace;
  // Server paths may use backslashes. Only the title is rewritten: "C:\work\app\" becomes
  // "C:/work/app/", loses its last slash and gives "app", while requests send the workspace
  // unchanged.
  std::replace(title.begin(), title.end(), '\\', '/');
  while (title.size() > 1 && title.back() == '/') title.pop_back();
  title = LastName(title);
  // An empty workspace ends here, and so does "/": the loop above keeps its single slash, after
  // which no name follows.
  if (title.empty()) title = "Project";

  // The source callbacks hold the client and the workspace by copy and not the window, so a call
  // that is still running touches none of the window's members.
  const std::shared_ptr<RemoteClient> c = client;
  FileSource source;
  source.name = Q(title);
  source.list = [c, workspace](const core::Context& ctx,
                               const std::string& folder) -> core::Result<std::vector<remoteapi::FileEntry>> {
    core::Json answer;
    if (auto got = c->json(ctx, "GET", "/api/files?" + Query(workspace, folder), std::nullopt, &answer); !got) {
      return std::unexpected(Cause(got.error()));
    }
    std::vector<remoteapi::FileEntry> entries;
    // A missing or null list counts as an empty folder; only entries that fail to decode are an
    // error.
    if (const core::Json* e = answer.is_object() ? core::Field(answer, "entries") : nullptr; e && !e->is_null()) {
      if (auto st = remoteapi::DecodeJSON(*e, entries); !st) return std::unexpected(st.error());
    }
    return entries;
  };
  source.preview = [c, workspace](const core::Context& ctx, const std::string& path) -> core::Result<remoteapi::FilePreview> {
    core::Json answer;
    if (auto got = c->json(ctx, "GET", "/api/files/content?" + Query(workspace, path), std::nullopt, &answer); !got) {
      return std::unexpected(Cause(got.error()));
    }
    remoteapi::FilePreview preview;
    if (auto st = remoteapi::DecodeJSON(answer, preview); !st) return std::unexpected(st.error());
    return preview;
  };
  source.picture = [c, workspace](const core::Context& ctx, const std::string& path) -> core::Result<QImage> {
    constexpr std::size_t kPictureLimit = 64u << 20;
    std::string bytes;
    auto got = c->stream(ctx, "GET", "/api/files/download?" + Query(workspace, path), "", "application/json",
                         [&](std::string_view piece) {
                           // Takes no more of a piece than the limit leaves room for. With 60 MiB
                           // held, a piece of 6 MiB adds 4 MiB, and the false returned next stops
                           // the stream. The min keeps the unsigned subtraction from wrapping
                           // around.
                           bytes.append(piece.substr(0, kPictureLimit - std::min(kPictureLimit, bytes.size())));
                           return bytes.size() < kPictureLimit;
                         });
    if (!got) return std::unexpected(Cause(got.error()));
    QImage image;
    // The size fits an int because the callback above never lets the buffer grow past 64 MiB.
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()))) {
      return core::Failure("The picture cannot be decoded");
    }
    return image;
  };
  // Uploads one file after another and stops at the first failure, whose error is wrapped with
  // that file's name. Files sent before it are not taken back.
  source.add = [c, workspace](const core::Context& ctx, const std::string& folder,
                              const std::vector<std::string>& paths) -> core::Status {
    for (const std::string& path : paths) {
      const std::string name = LastName(path);
      auto sent = c->upload(ctx, "/api/files/upload?" + Query(workspace, folder) + "&name=" + Escape(name), path);
      if (!sent) return std::unexpected(core::Error::Wrap(name, sent.error().error));
    }
    return {};
  };

  std::vector<FileAction> actions;
  // Attaching records the file's name, path and workspace and reads no content. The count shown
  // covers everything waiting for the next message, not just this file.
  actions.push_back({"Attach", kit::icon("plus"), [this, workspace](const remoteapi::FileEntry& e) {
                       fileAttachments.push_back(agent::FileAttachment{e.Name, e.Path, workspace});
                       setStatus(QString("%1 file(s) attached to the next message").arg(fileAttachments.size()));
                     }});
  actions.push_back({"Download", kit::icon("document"), [this, workspace](const remoteapi::FileEntry& e) {
                       download(Query(workspace, e.Path), e.Name);
                     }});
  actions.push_back({"Copy path", kit::icon("copy"), [](const remoteapi::FileEntry& e) {
                       QApplication::clipboard()->setText(Q(e.Path));
                     }});
  // The choice comes back later through `done`, which is not called for an empty choice, so
  // cancelling uploads nothing.
  PickFiles pick = [this](std::function<void(std::vector<std::string>)> done) {
    PickRequest r;
    r.title = "Add files to the server project";
    r.start = QDir::homePath().toStdString();
    r.multiple = true;
    Composer* composer = ComposerOf(parent);
    if (!composer) return;
    composer->pick([done = std::move(done)](std::vector<std::string> paths) {
      if (!paths.empty()) done(std::move(paths));
    }, r);
  };
  auto* browser = new FileBrowser(tab, std::move(actions), std::move(pick), std::move(source));
  browser->setObjectName("remoteFiles");
  tabViews["files"] = browser;
  // The lambda keeps its own copy of the context, so the tab's work can be ended after this
  // function has returned.
  tabCancel["files"] = [tab] { tab.Cancel(); };
  tabs->setCurrentIndex(tabs->addTab(browser, "Files"));
}

// Expects `query` already encoded, as Query builds it. The transfer runs on a task, and its
// outcome, good or bad, ends up in the status line.
void RemoteDesktop::download(const std::string& query, const std::string& name) {
  const core::Context job = ctx.WithCancel();
  // Read here, on the UI thread, so that the task works with a copy and not with the window's
  // field.
  const std::string folder = downloadsFolder.empty() ? DefaultDownloads() : downloadsFolder;
  startTask([this, job, folder, query, name] {
    auto fetch = [&]() -> core::Result<std::string> {
      std::error_code ec;
      const bool made = std::filesystem::create_directories(folder, ec);
      if (ec) return core::Failure("mkdir " + folder + ": " + ec.message());
      // create_directories returns true only when it made the folder, so a Downloads folder that
      // already exists keeps the permissions its user gave it.
      if (made) ::chmod(folder.c_str(), 0755);
      // The answer is written once, to a hidden file beside its destination
      // that SaveFile moves into place under a free name when it arrived
      // whole and removes otherwise.
      constexpr std::uint64_t kLimit = remoteapi::kMaxUploadBytes;
      return remoteapi::SaveFile(folder, "", name, [&](const remoteapi::FileWriter& write) -> core::Status {
        std::uint64_t total = 0;
        bool tooLarge = false;
        auto got = client->stream(job, "GET", "/api/files/download?" + query, "", "application/json",
                                  [&](std::string_view piece) {
                                    // The piece is counted before it is written, so the one that
                                    // crosses the limit never reaches the disk. A file of exactly
                                    // the limit still passes.
                                    total += piece.size();
                                    tooLarge = total > kLimit;
                                    return !tooLarge && write(piece);
                                  });
        if (!got) return std::unexpected(got.error().error);
        // Returning a failure here is what makes SaveFile discard the part that has already
        // arrived.
        if (tooLarge) return core::Failure("The file is larger than 512 MiB");
        return {};
      });
    };
    auto saved = fetch();
    job.Cancel();
    // Shows the name SaveFile answered with, which can differ from `name` when that one was taken.
    const QString text = saved ? Q("Downloaded to " + (std::filesystem::path(folder) / *saved).string())
                               : Q("Download: " + saved.error().Message());
    later([this, text] { setStatus(text); });
  });
}

// --- Hooks --------------------------------------------------------------------------------

void RemoteDesktop::editHooks() {
  // Alternates between two threads: a task reads the hooks, the UI thread builds the sheet, a tap
  // on Save starts another task for the POST, and its outcome returns to the UI thread. Widgets
  // are touched only in the UI steps.
  startTask([this] {
    core::Json answer;
    auto got = client->json(ctx.WithTimeout(15s), "GET", "/api/hooks", std::nullopt, &answer);
    std::string content;
    if (got && answer.is_object()) {
      if (const core::Json* c = core::Field(answer, "content"); c != nullptr && c->is_string()) content = c->get<std::string>();
    }
    const std::optional<std::string> error = got ? std::nullopt : std::optional(got.error().text());
    later([this, error, content] {
      if (error) {
        setStatus(Q("Hooks: " + *error));
        return;
      }
      auto* box = new Box(true, 10);
      box->add(MutedLabel(
          "Hooks of the server: commands before or after its tools, when a message is sent, or when its agent stops."));
      auto* editor = new QPlainTextEdit(Q(content));
      editor->setObjectName("remoteHooksText");
      editor->setLineWrapMode(QPlainTextEdit::NoWrap);
      kit::TextStyle mono;
      mono.monospace = true;
      editor->setFont(kit::Theme::Get().Font(mono, 13));
      editor->setMinimumSize(560, 360);
      box->add(editor);
      QLabel* problem = MutedLabel("");
      problem->setObjectName("remoteHooksError");
      box->add(problem);
      kit::TapRow* cancel = kit::TextButton(kit::rowSecondary, "Cancel");
      kit::TapRow* save = kit::TextButton(kit::rowPrimary, "Save");
      // The buttons' handlers are made before the sheet exists, since showModal takes the buttons.
      // They share this holder, which stays null until showModal has returned.
      auto sheet = std::make_shared<ModalSheet*>(nullptr);
      cancel->onTap = [sheet] {
        if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
      };
      // The sheet can be closed while a save is still running. These pointers turn null when their
      // widgets are destroyed, and each step checks them before use.
      QPointer<kit::TapRow> button(save);
      QPointer<QPlainTextEdit> text(editor);
      QPointer<QLabel> errorLabel(problem);
      save->onTap = [this, sheet, button, text, errorLabel] {
        if (!button || !text) return;
        // Keeps a second tap from sending another POST while the first is running; the button is
        // enabled again whatever the outcome.
        button->Disable();
        // The text is taken on the UI thread, before the task starts, because a widget must not be
        // read from another thread.
        const std::string body = text->toPlainText().toStdString();
        startTask([this, sheet, button, errorLabel, body] {
          auto saved = client->json(ctx.WithTimeout(15s), "POST", "/api/hooks", core::OrderedJson{{"content", body}},
                                    nullptr);
          const std::optional<std::string> failed = saved ? std::nullopt : std::optional(saved.error().text());
          later([sheet, button, errorLabel, failed] {
            if (button) button->Enable();
            // On failure the sheet stays open with the reason under the editor, so the user's text
            // is kept for another try. Only a successful save closes it.
            if (failed) {
              if (errorLabel) errorLabel->setText(Q(*failed));
              return;
            }
            if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
          });
        });
      };
      *sheet = showModal(parent.modalFactory, canvas, "Hooks", box, nullptr, 640, {cancel, save});
    });
  });
}

// --- Server update ------------------------------------------------------------------------

void RemoteDesktop::checkServerUpdate() {
  startTask([this] {
    core::Json answer;
    auto got = client->json(ctx.WithTimeout(40s), "GET", "/api/update", std::nullopt, &answer);
    // A failed check is silent and leaves the row as it was.
    if (!got) return;
    using core::FlagField, core::TextField;
    const bool available = FlagField(answer, "available"), canUpdate = FlagField(answer, "canUpdate");
    // Here `current` is the server's version and hides the member of the same name, which is the
    // selected chat.
    const std::string current = TextField(answer, "current"), latest = TextField(answer, "latest"),
                      problem = TextField(answer, "problem");
    later([this, available, canUpdate, current, latest, problem] {
      // The row has three states: hidden without a newer release, a button that installs it when
      // the server can do so itself, and otherwise a notice whose tap puts the server's reason in
      // the status line. With 1.4 running and 1.5 released, the notice reads "Server 1.4 · 1.5 is
      // out".
      if (!available) {
        serverUpdate->hide();
      } else if (canUpdate) {
        serverUpdate->text = Q("Update server to " + latest);
        serverUpdate->onTap = [this] { updateServer(); };
        serverUpdate->refresh();
        serverUpdate->show();
      } else {
        serverUpdate->text = Q("Server " + current + " \u00b7 " + latest + " is out");
        serverUpdate->onTap = [this, problem] { setStatus(Q(problem)); };
        serverUpdate->refresh();
        serverUpdate->show();
      }
      // Showing or hiding the row changes what the left column holds, so it is laid out again in
      // every case.
      left->relayout();
    });
  });
}

void RemoteDesktop::updateServer() {
  // Disabled before the task starts, so a second tap cannot ask for the update twice.
  serverUpdate->Disable();
  setStatus(QString::fromUtf8("The server is downloading its update\u2026"));
  startTask([this] {
    core::Json answer;
    // The limit is far longer than for the other calls because the request stays open while the
    // server downloads its update.
    auto got = client->json(ctx.WithTimeout(30min), "POST", "/api/update", core::OrderedJson::object(), &answer);
    std::string version;
    if (got && answer.is_object()) {
      if (const core::Json* v = core::Field(answer, "version"); v != nullptr && v->is_string()) version = v->get<std::string>();
    }
    const std::optional<std::string> failed = got ? std::nullopt : std::optional(got.error().text());
    later([this, failed, version] {
      // Enabled before the outcome is looked at: after a failure the row can be tapped again, and
      // after a success it is hidden but ready for a later check to show.
      serverUpdate->Enable();
      if (failed) {
        setStatus(Q("Server update: " + *failed));
        return;
      }
      serverUpdate->hide();
      left->relayout();
      setStatus(Q("The server restarts with " + version + "; this window reconnects by itself."));
    });
  });
}

}  // namespace corvel::ui
