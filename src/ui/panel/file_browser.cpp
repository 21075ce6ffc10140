/*
 * Switches one widget between two screens, a folder's listing and a file's preview. open() and
 * show() work alike: they take a new screen number, build the widgets, swap them in with set(),
 * point the member pointers at them and start a background load, whose result is dropped once the
 * number has changed. Tapping a row leads to another open() or to show(), and the preview's back
 * button returns through open(folder_), which loads again. addFiles() does not use the number:
 * when its task ends it compares the folder and previewing_ to choose between updating the listing
 * and keeping an error for later.
 */
#include "ui/panel/file_browser.h"

#include <QPainter>
#include <memory>

#include "ui/kit/kinetic.h"
#include "ui/kit/tap_row.h"
#include "ui/panel/diff_view.h"

namespace corvel::ui {

namespace {

kit::TapRow* Button(kit::RowStyle style, const QString& text, kit::IconPtr icon, std::function<void()> tap,
                    float size = 13) {
  return kit::IconRow(style, size, text, std::move(icon), std::move(tap));
}

QWidget* Dimmed(const QString& text) {
  return new Padded(Wrapped(text, 13, kit::colorMuted), Insets{20, 20, 18, 18});
}

// Gives the folder that the up button opens: "a/b/c" becomes "a/b", while "a" has no slash and
// becomes "", the root.
std::string Parent(const std::string& folder) {
  auto slash = folder.rfind('/');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

}  // namespace

FileBrowser::FileBrowser(core::Context ctx, std::vector<FileAction> actions, PickFiles pick, FileSource source,
                         QWidget* parent)
    : Slot(nullptr, parent), actions_(std::move(actions)), pick_(std::move(pick)), source_(std::move(source)),
      tasks_(this, ctx) {
  open("");
}

FileBrowser::~FileBrowser() = default;

QString FileBrowser::location() const { return location_ ? location_->text() : QString(); }
QString FileBrowser::status() const { return status_ ? status_->text() : QString(); }
QWidget* FileBrowser::previewContent() const { return previewArea_ ? previewArea_->child() : nullptr; }

std::vector<kit::TapRow*> FileBrowser::entryRows() const {
  // list_ is null while a preview is on screen, so it decides which kind of row is returned.
  if (list_) return list_->shownRows();
  std::vector<kit::TapRow*> out;
  for (const auto& row : actionRows_) {
    if (row) out.push_back(row);
  }
  return out;
}

// Does nothing during a preview, because show() sets status_ to null. A message that must survive
// that has to be kept elsewhere, as addFiles() does with addError_.
void FileBrowser::setStatus(const QString& text) {
  if (status_) status_->setText(text);
}

void FileBrowser::open(const std::string& folder) {
  folder_ = folder;
  previewing_ = false;
  actionRows_.clear();
  // Results are matched by this number and not by folder, since a refresh starts a second load of
  // the same folder and the older result must not fill the list.
  const std::uint64_t screen = ++screen_;
  QString where = source_.name;
  // With the source name "site" and the folder "src/ui" the label reads "site / src / ui".
  if (!folder.empty()) where += " / " + QString::fromStdString(folder).replace("/", " / ");
  auto* location = new FitLabel(where, kit::colorText, 13);
  auto* up = Button(kit::rowIcon, "", kit::icon("chevron-left"), [this] { open(Parent(folder_)); }, 14);
  if (folder.empty()) up->Disable();
  auto* refresh = Button(kit::rowCompact, "Refresh", nullptr, [this] { open(folder_); });
  auto* right = new Box(false, kit::Theme::Get().Size("padding"));
  right->add(new Center(refresh));
  kit::TapRow* add = nullptr;
  // The button needs both functions. addFiles() tests them again because it is public and can be
  // called without the button.
  if (pick_ && source_.add) {
    add = Button(kit::rowCompact, "Add files", kit::icon("plus"), [this] { addFiles(); });
    right->add(new Center(add));
  }
  auto* header = new Padded(new Border(nullptr, nullptr, new Center(up), right, new Padded(location, Insets{0, 0, 8, 8})),
                            Insets{8, 8, 10, 10});
  auto* status = new kit::StatusText(QString::fromUtf8("Loading…"), 13, kit::colorText);
  auto* prototype = Button(kit::rowList, "", nullptr, nullptr, 13);
  prototype->truncate = true;
  auto* list = new TapList(
      prototype,
      [this](kit::TapRow& row, std::size_t i) {
        if (i >= entries_.size()) return;  // a list on its way out
        const remoteapi::FileEntry& e = entries_[i];
        row.text = QString::fromStdString(e.Name);
        row.icon = e.Dir ? kit::icon("folder") : kit::icon("document");
        row.trailing = e.Dir ? QString() : ByteSize(e.Size);
      },
      [this](std::size_t i) {
        if (i >= entries_.size()) return;
        // What the tap opens replaces the list: do it once the tap has
        // returned.
        QMetaObject::invokeMethod(
            this,
            [this, e = entries_[i]] {
              if (e.Dir) {
                open(e.Path);
              } else {
                show(e);
              }
            },
            Qt::QueuedConnection);
      });
  // The old list exists until set() replaces it, and its callbacks index entries_, so both of them
  // check the range first.
  entries_.clear();
  // Replacing the screen deletes the previous one's widgets.
  set(new Border(header, new Padded(status, Insets{4, 6, 12, 12}), nullptr, nullptr, list));
  location_ = location;
  up_ = up;
  refresh_ = refresh;
  add_ = add;
  status_ = status;
  list_ = list;
  previewArea_ = nullptr;

  // The work function gets copies of the source's function and the folder, not `this`, so it reads
  // no member from a background thread.
  auto source = source_.list;
  tasks_.run<core::Result<std::vector<remoteapi::FileEntry>>>(
      [source, folder](const core::Context& ctx) { return source(ctx, folder); },
      [this, screen, folder](core::Result<std::vector<remoteapi::FileEntry>> got) {
        if (screen != screen_ || !list_) return;  // the user has moved on
        if (!got) {
          entries_.clear();
          list_->setCount(0);
          setStatus(QString::fromStdString(got.error().Message()));
          return;
        }
        // The entries go in before the count is set, because the row callback looks them up by
        // index.
        entries_ = std::move(*got);
        list_->setCount(entries_.size());
        setStatus(entries_.empty() ? QString("This folder is empty.") : QString("%1 item(s)").arg(entries_.size()));
        // An error kept by addFiles() replaces the item count just written. A listing that fails
        // to load returns earlier and leaves the error in place.
        if (addError_ && addError_->first == folder) setStatus(addError_->second);
        addError_.reset();
      });
}

void FileBrowser::show(const remoteapi::FileEntry& entry) {
  previewing_ = true;
  const std::uint64_t screen = ++screen_;
  auto* back = Button(kit::rowIcon, "", kit::icon("chevron-left"), [this] { open(folder_); }, 14);
  auto* name = new FitLabel(QString::fromStdString(entry.Name), kit::colorText, 13);
  auto* top = new Border(nullptr, nullptr, new Center(back), nullptr, new Padded(name, Insets{0, 0, 8, 0}));
  auto* buttons = new Box(false, kit::Theme::Get().Size("padding"));
  std::vector<QPointer<kit::TapRow>> actionRows;
  for (const FileAction& action : actions_) {
    // Each button holds its own copy of the function and the entry, so it depends on neither
    // actions_ nor the caller's reference. An action without a function does nothing when tapped.
    auto run = action.run;
    auto* b = Button(kit::rowCompact, action.label, action.icon, [run, entry] {
      if (run) run(entry);
    });
    buttons->add(b);
    actionRows.emplace_back(b);
  }
  auto* head = new Box(true, kit::Theme::Get().Size("padding"));
  head->add(top);
  auto* strip = PanelScroll(buttons, kit::ScrollDirection::Horizontal);
  // A minimum width of 0 lets the strip become narrower than its buttons and scroll, while the
  // height still fits them.
  strip->setMinSize({0, float(MinSizeOf(buttons).height())});
  head->add(strip);
  auto* area = new Slot(Dimmed(QString::fromUtf8("Loading…")));
  // Replacing the screen deletes the listing's widgets.
  set(new Border(new Padded(head, Insets{8, 8, 10, 10}), nullptr, nullptr, nullptr, area));
  actionRows_ = std::move(actionRows);
  previewArea_ = area;
  location_ = nullptr;
  status_ = nullptr;
  list_ = nullptr;
  up_ = back;
  add_ = refresh_ = nullptr;

  struct Loaded {
    // A placeholder until the task assigns the real result.
    core::Result<remoteapi::FilePreview> preview = core::Failure("");
    std::optional<QImage> picture;
  };
  auto preview = source_.preview;
  auto picture = source_.picture;
  tasks_.run<Loaded>(
      [preview, picture, path = entry.Path](const core::Context& ctx) {
        Loaded out;
        out.preview = preview(ctx, path);
        // A picture that fails to load turns the whole preview into that error. Without a picture
        // function the image stays undecoded, and the result handler falls through to its "Binary
        // file" note.
        if (out.preview && out.preview->Image && picture) {
          auto image = picture(ctx, path);
          if (!image) {
            out.preview = std::unexpected(image.error());
          } else {
            out.picture = std::move(*image);
          }
        }
        return out;
      },
      [this, screen, name = entry.Name](Loaded got) {
        if (screen != screen_ || !previewArea_) return;
        if (!got.preview) {
          previewArea_->set(Dimmed(QString::fromStdString(got.preview.error().Message())));
        } else if (got.picture) {
          previewArea_->set(new Padded(new FittedImage(std::move(*got.picture), {240, 240}), Insets{12, 12, 12, 12}));
        } else if (!got.preview->Binary && !got.preview->Image) {
          std::string text = got.preview->Text;
          if (got.preview->Truncated) {
            // The note is added to the text itself, so it shows as the last line in the code view.
            // Its first size counts the bytes received, the second is the whole file's.
            text += QString::fromUtf8("\n… (the preview shows the first %1 of %2)")
                        .arg(ByteSize(qint64(got.preview->Text.size())), ByteSize(got.preview->Size))
                        .toStdString();
          }
          previewArea_->set(NewCodeView(name, text));
        } else {
          previewArea_->set(Dimmed(QString::fromUtf8("Binary file · %1. Download it to open it.").arg(ByteSize(got.preview->Size))));
        }
      });
}

void FileBrowser::addFiles() {
  if (!pick_ || !source_.add) return;
  // The target is fixed before the picker opens, so files go to the folder the user started from
  // even if another one is open by the time they choose.
  const std::string folder = folder_;
  QPointer<FileBrowser> self(this);
  pick_([self, folder](std::vector<std::string> paths) {
    if (!self || paths.empty()) return;
    self->setStatus(QString::fromUtf8("Adding %1 file(s)…").arg(paths.size()));
    auto add = self->source_.add;
    self->tasks_.run<core::Status>(
        [add, folder, paths](const core::Context& ctx) { return add(ctx, folder, paths); },
        [self, folder](core::Status done) {
          if (!self) return;
          FileBrowser& b = *self;
          // Only the listing of the target folder can show the outcome directly. On success any
          // other screen needs nothing, since opening that folder later loads it afresh.
          const bool listing = !b.previewing_ && b.folder_ == folder;
          if (!done) {
            const QString error = QString::fromStdString(done.error().Message());
            if (listing) {
              b.setStatus(error);
            } else {
              b.addError_ = std::make_pair(folder, error);
            }
            return;
          }
          if (listing) b.open(folder);
        });
  });
}

}  // namespace corvel::ui
