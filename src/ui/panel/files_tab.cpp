// The "Files" tab: the file browser over the project folder on the local
// disk, through the same file functions the remote API serves, with the
// per-file actions and "Add files".
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QUrl>
#include <fstream>
#include <list>
#include <thread>

#include "agent/workspace_path.h"
#include "remoteapi/files.h"
#include "ui/chat/composer.h"
#include "ui/panel/file_browser.h"
#include "ui/panel/panel.h"
#include "ui/shell/desktop.h"

namespace corvel::ui {

namespace {

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Asks through the composer's chooser (the file dialog the program uses).
void Pick(DesktopUI& ui, PickRequest request, std::function<void(std::vector<std::string>)> done) {
  if (Composer* composer = ComposerOf(ui)) composer->pick(std::move(done), std::move(request));
}

// Saves a copy of each local file into the project's folder under a free
// name; the first failure ends it.
core::Status AddFiles(const std::string& project, const std::string& folder, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::Failure("open " + path + ": " + std::strerror(errno));
    auto saved = remoteapi::SaveFile(project, folder, BaseOf(path), in);
    if (!saved) return std::unexpected(core::Error::Wrap(BaseOf(path), saved.error()));
  }
  return {};
}

// The copies of "Download", each on a thread of its own; a copy started
// runs to its end and reports through the UI thread.
class Downloads : public QObject {
 public:
  explicit Downloads(DesktopUI& ui) : QObject(&ui), ui_(ui) {}
  ~Downloads() override {
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }
  void start(std::string source, std::string name, std::string folder) {
    QPointer<Downloads> self(this);
    workers_.emplace_back([self, source, name, folder] {
      core::Status done;
      std::ifstream in(source, std::ios::binary);
      if (!in) {
        done = core::Failure("open " + source + ": " + std::strerror(errno));
      } else if (auto saved = remoteapi::SaveFile(folder, "", name, in); !saved) {
        done = std::unexpected(saved.error());
      }
      QMetaObject::invokeMethod(
          self.data(),
          [self, done, folder] {
            if (!self) return;
            self->ui_.notice("Download", done ? QString::fromStdString("Saved a copy in " + folder)
                                              : QString::fromStdString(done.error().Message()));
          },
          Qt::QueuedConnection);
    });
  }

 private:
  DesktopUI& ui_;
  std::list<std::jthread> workers_;
};

Downloads& DownloadsOf(DesktopUI& ui) {
  if (auto* d = ui.findChild<Downloads*>("downloads", Qt::FindDirectChildrenOnly)) return *d;
  auto* d = new Downloads(ui);
  d->setObjectName("downloads");
  return *d;
}

}  // namespace

PanelTabPtr FilesTab(DesktopUI& ui, const std::string& folder) {
  core::Context ctx = ui.ctx.WithCancel();
  FileSource source;
  source.name = QFileInfo(QString::fromStdString(folder)).fileName();
  if (source.name.isEmpty()) source.name = QString::fromStdString(folder);
  source.list = [folder](const core::Context&, const std::string& at) -> core::Result<std::vector<remoteapi::FileEntry>> {
    auto listing = remoteapi::ListDir(folder, at);
    if (!listing) return std::unexpected(listing.error());
    return std::move(listing->Entries);
  };
  source.preview = [folder](const core::Context&, const std::string& at) { return remoteapi::ReadPreview(folder, at); };
  source.picture = [folder](const core::Context&, const std::string& at) -> core::Result<QImage> {
    auto path = remoteapi::projectPath(folder, at);
    if (!path) return std::unexpected(path.error());
    QImageReader reader(QString::fromStdString(*path));
    QImage image = reader.read();
    if (image.isNull()) return core::Failure(reader.errorString().toStdString());
    return image;
  };
  source.add = [folder](const core::Context&, const std::string& at, const std::vector<std::string>& paths) {
    return AddFiles(folder, at, paths);
  };

  auto absolute = [folder](const remoteapi::FileEntry& e) { return folder + "/" + e.Path; };
  DesktopUI* root = &ui;
  std::vector<FileAction> actions;
  actions.push_back({"Download", kit::icon("document"), [root, absolute](const remoteapi::FileEntry& e) {
                       PickRequest r;
                       r.title = "Save a copy in this folder";
                       r.start = QDir::homePath().toStdString() + "/Downloads";
                       r.folder = true;
                       Pick(*root, r, [root, source = absolute(e), name = e.Name](std::vector<std::string> chosen) {
                         if (chosen.empty()) return;
                         DownloadsOf(*root).start(source, name, chosen.front());
                       });
                     }});
  actions.push_back({"Attach", kit::icon("plus"), [root, absolute, folder](const remoteapi::FileEntry& e) {
                       Composer* composer = ComposerOf(*root);
                       if (!composer) return;
                       composer->fileAttachments.push_back(agent::FileAttachment{e.Name, absolute(e), folder});
                       composer->renderAttachments();
                     }});
  actions.push_back({"Open", kit::icon("document"), [root, absolute](const remoteapi::FileEntry& e) {
                       if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(absolute(e))))) {
                         root->notice("Open file", QString::fromStdString("Unable to open " + e.Name));
                       }
                     }});
  actions.push_back({"Copy path", kit::icon("copy"), [](const remoteapi::FileEntry& e) {
                       QApplication::clipboard()->setText(QString::fromStdString(e.Path));
                     }});
  if (ui.sendProjectFile) {
    actions.push_back({QString::fromUtf8("Send to\u2026"), kit::icon("send"), [root, folder](const remoteapi::FileEntry& e) {
                         if (root->sendProjectFile) root->sendProjectFile(folder, e.Path, e.Name);
                       }});
  }
  PickFiles pick = [root](std::function<void(std::vector<std::string>)> done) {
    PickRequest r;
    r.title = "Add files to the project";
    r.start = QDir::homePath().toStdString();
    r.multiple = true;
    Pick(*root, r, [done = std::move(done)](std::vector<std::string> paths) {
      if (!paths.empty()) done(std::move(paths));
    });
  };

  auto tab = std::make_shared<PanelTab>();
  tab->kind = "files";
  tab->title = "Files";
  tab->icon = kit::icon("folder");
  tab->cancel = [ctx] { ctx.Cancel(); };
  tab->workspace = folder;
  tab->content = new FileBrowser(ctx, std::move(actions), std::move(pick), std::move(source));
  return tab;
}

}  // namespace corvel::ui
