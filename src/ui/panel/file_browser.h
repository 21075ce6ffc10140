// The file browser: walks the folders of a project, previews a file
// (highlighted text, a picture or a note), runs per-file actions and adds
// files from the computer to the folder on screen. Where the entries come
// from is the caller's `FileSource`. Every load runs as one of the
// browser's background tasks, bound to its context; a result for a screen
// the user has left, or after the context ended, is dropped. The listing is
// a virtualised list: only the entries in sight have a row.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "remoteapi/records.h"
#include "ui/kit/icons.h"
#include "ui/kit/tap_row.h"
#include "ui/panel/panel_widgets.h"
#include "ui/panel/tap_list.h"
#include "ui/shell/tasks.h"
#include "ui/shell/fit_label.h"

namespace corvel::ui {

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
  // The listing's rows in sight in entry order, or the preview's action
  // rows.
  std::vector<kit::TapRow*> entryRows() const;
  // The listing's entry list (none while a preview is on screen).
  TapList* list() const { return list_; }
  // The listing's up button, or the preview's back button.
  kit::TapRow* upButton() const { return up_; }
  kit::TapRow* addButton() const { return add_; }
  kit::TapRow* refreshButton() const { return refresh_; }
  // The browser's background tasks (tests read how many it holds).
  const Tasks& tasks() const { return tasks_; }
  // The preview's content once loaded (a code view, a picture or a label).
  QWidget* previewContent() const;
  bool previewing() const { return previewing_; }

 private:
  // The listing's status text, when the listing is on screen.
  void setStatus(const QString& text);

  std::vector<FileAction> actions_;
  PickFiles pick_;
  FileSource source_;
  Tasks tasks_;
  std::string folder_;
  std::vector<remoteapi::FileEntry> entries_;
  // The widgets of the screen on screen: replacing the screen deletes
  // them, and these then read null.
  std::vector<QPointer<kit::TapRow>> actionRows_;
  QPointer<kit::TapRow> up_, add_, refresh_;
  QPointer<FitLabel> location_;
  QPointer<kit::StatusText> status_;
  QPointer<TapList> list_;
  QPointer<Slot> previewArea_;
  bool previewing_ = false;
  std::uint64_t screen_ = 0;  // numbers what is on screen
  // A failed add's error for its folder, shown when that listing is next
  // on screen (the user was previewing a file when it failed).
  std::optional<std::pair<std::string, QString>> addError_;
};

}  // namespace corvel::ui
