// The file browser: walks the folders of a project, previews a file
// (highlighted text, a picture or a note), runs per-file actions and adds
// files from the computer to the folder on screen. Where the entries come
// from is the caller's `FileSource`. Every load runs on a thread of its
// own, bound to the browser's context; a result for a screen the user has
// left, or after the context ended, is dropped.
#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "remoteapi/records.h"
#include "ui/kit/icons.h"
#include "ui/panel/panel_widgets.h"

namespace corvel::ui::kit {
class TapRow;
}

namespace corvel::ui {

class RowsView;

// What a browser browses. Paths are relative to the root, "/" between
// parts, "" for the root. The functions are called on the browser's
// threads.
struct FileSource {
  QString name;
  std::function<core::Result<std::vector<remoteapi::FileEntry>>(const core::Context&, const std::string& folder)> list;
  std::function<core::Result<remoteapi::FilePreview>(const core::Context&, const std::string& path)> preview;
  // May be absent.
  std::function<core::Result<QImage>(const core::Context&, const std::string& path)> picture;
  std::function<core::Status(const core::Context&, const std::string& folder, const std::vector<std::string>& paths)> add;
};

struct FileAction {
  QString label;
  kit::IconPtr icon;
  std::function<void(const remoteapi::FileEntry&)> run;
};

// Asks the user for files and calls back with at least one path (never
// when nothing was chosen).
using PickFiles = std::function<void(std::function<void(std::vector<std::string>)>)>;

class FileBrowser : public Slot {
  Q_OBJECT
 public:
  // Starts on the root's listing, already loading.
  FileBrowser(core::Context ctx, std::vector<FileAction> actions, PickFiles pick, FileSource source,
              QWidget* parent = nullptr);
  ~FileBrowser() override;

  // Shows a folder's listing and loads it.
  void open(const std::string& folder);
  // Shows a file's preview and loads it.
  void show(const remoteapi::FileEntry& entry);
  // Asks for files and adds them to the folder on screen.
  void addFiles();

  // What a user sees (tests read it).
  const std::string& folder() const { return folder_; }
  const std::vector<remoteapi::FileEntry>& entries() const { return entries_; }
  QString location() const;
  QString status() const;
  // The listing's rows in entry order, or the preview's action rows.
  std::vector<kit::TapRow*> entryRows() const { return rows_; }
  kit::TapRow* upButton() const { return up_; }
  kit::TapRow* addButton() const { return add_; }
  kit::TapRow* refreshButton() const { return refresh_; }
  // The preview's content once loaded (a code view, a picture or a label).
  QWidget* previewContent() const;
  bool previewing() const { return previewing_; }

 private:
  // Runs `work` on a thread of its own and `done` on the UI thread unless
  // the context ended or the browser is gone.
  template <class T>
  void background(std::function<T()> work, std::function<void(T)> done);

  core::Context ctx_;
  std::vector<FileAction> actions_;
  PickFiles pick_;
  FileSource source_;
  std::string folder_;
  std::vector<remoteapi::FileEntry> entries_;
  std::vector<kit::TapRow*> rows_;
  kit::TapRow *up_ = nullptr, *add_ = nullptr, *refresh_ = nullptr;
  Line* location_ = nullptr;
  Line* status_ = nullptr;
  class RowList* list_ = nullptr;
  Slot* previewArea_ = nullptr;
  bool previewing_ = false;
  std::uint64_t screen_ = 0;  // numbers what is on screen
  std::list<std::jthread> workers_;
};

}  // namespace corvel::ui
