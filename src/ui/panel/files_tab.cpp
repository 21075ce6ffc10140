// The "Files" tab: the file browser over the project folder on the local
// disk, through the same file functions the remote API serves, with the
// per-file actions and "Add files".
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <streambuf>

#include "agent/workspace_path.h"
#include "remoteapi/files.h"
#include "ui/chat/composer.h"
#include "ui/panel/file_browser.h"
#include "ui/panel/panel.h"
#include "ui/shell/tasks.h"
#include "ui/shell/desktop.h"
#include "ui/shell/modal.h"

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

// A local file read for a copy. Every wait for bytes is bounded to a tenth
// of a second and followed by a look at the context, so a source that
// stalls (a pipe, a hung mount) ends the copy once the context ends; the
// stream then reports a failure and the partial copy is discarded.
class SourceFile : public std::streambuf {
 public:
  SourceFile(const std::string& path, core::Context ctx) : ctx_(std::move(ctx)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
  }
  ~SourceFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  // The reason the file could not be opened, or 0.
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    for (;;) {
      if (ctx_.Done()) throw std::runtime_error("stopped");
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) throw std::runtime_error(std::strerror(errno));
      if (n == 0) return traits_type::eof();
      setg(buf_.data(), buf_.data(), buf_.data() + n);
      return traits_type::to_int_type(buf_[0]);
    }
  }

 private:
  core::Context ctx_;
  int fd_ = -1;
  int error_ = 0;
  std::array<char, 64 * 1024> buf_{};
};

// Saves a copy of a local file into a project folder under a free name. An
// error opening the local file comes as it is; a failed save is `save`'s
// to word.
core::Status CopyInto(const core::Context& ctx, const std::string& path, const std::string& project,
                      const std::string& folder, const std::string& name,
                      const std::function<core::Error(core::Error)>& save = nullptr) {
  SourceFile file(path, ctx);
  if (file.error()) return core::Failure("open " + path + ": " + std::strerror(file.error()));
  std::istream in(&file);
  auto saved = remoteapi::SaveFile(project, folder, name, in);
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (!saved) return std::unexpected(save ? save(saved.error()) : saved.error());
  return {};
}

// Saves a copy of each local file into the project's folder under a free
// name; the first failure ends it, files saved before it stay.
core::Status AddFiles(const core::Context& ctx, const std::string& project, const std::string& folder,
                      const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::string name = BaseOf(path);
    auto done = CopyInto(ctx, path, project, folder, name, [&](core::Error e) { return core::Error::Wrap(name, e); });
    if (!done) return done;
  }
  return {};
}

// The copies of "Download", each a background task of the desktop's that
// reports through a notice.
class Downloads : public QObject {
 public:
  explicit Downloads(DesktopUI& ui) : QObject(&ui), ui_(ui), tasks_(this, ui.ctx) {}
  void start(std::string source, std::string name, std::string folder) {
    tasks_.run<core::Status>(
        [source, name, folder](const core::Context& ctx) { return CopyInto(ctx, source, folder, "", name); },
        [this, folder](core::Status done) {
          ui_.notice("Download", done ? QString::fromStdString("Saved a copy in " + folder)
                                      : QString::fromStdString(done.error().Message()));
        });
  }

 private:
  DesktopUI& ui_;
  Tasks tasks_;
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
  source.add = [folder](const core::Context& ctx, const std::string& at, const std::vector<std::string>& paths) {
    return AddFiles(ctx, folder, at, paths);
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
  if (ui.sendProjectFile) {
    actions.push_back({QString::fromUtf8("Send to\u2026"), nullptr, [root, folder](const remoteapi::FileEntry& e) {
                         if (root->sendProjectFile) root->sendProjectFile(folder, e.Path, e.Name);
                       }});
  }
  actions.push_back({"Attach", kit::icon("plus"), [root, absolute, folder](const remoteapi::FileEntry& e) {
                       Composer* composer = ComposerOf(*root);
                       if (!composer) return;
                       composer->fileAttachments.push_back(agent::FileAttachment{e.Name, absolute(e), folder});
                       composer->renderAttachments();
                     }});
  actions.push_back({"Open", kit::icon("document"), [root, absolute](const remoteapi::FileEntry& e) {
                       QPointer<DesktopUI> ui(root);
                       openWithSystem(QString::fromStdString(absolute(e)), [ui, name = e.Name](const QString& problem) {
                         if (ui) ui->notice("Open file", QString::fromStdString("Unable to open " + name + ": ") + problem);
                       });
                     }});
  actions.push_back({"Copy path", kit::icon("copy"), [](const remoteapi::FileEntry& e) {
                       QApplication::clipboard()->setText(QString::fromStdString(e.Path));
                     }});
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
