#include "ui/panel/file_browser.h"

#include <QPainter>
#include <QPointer>
#include <memory>

#include "ui/kit/kinetic.h"
#include "ui/kit/tap_row.h"
#include "ui/panel/diff_view.h"

namespace corvel::ui {

namespace {

kit::TapRow* Button(kit::RowStyle style, const QString& text, kit::IconPtr icon, std::function<void()> tap,
                    float size = 13) {
  auto* r = new kit::TapRow;
  r->style = style;
  r->size = size;
  r->text = text;
  r->icon = std::move(icon);
  r->onTap = std::move(tap);
  r->refresh();
  return r;
}

QWidget* Dimmed(const QString& text) {
  return new Padded(Wrapped(text, 13, kit::colorMuted), Insets{20, 20, 18, 18});
}

std::string Parent(const std::string& folder) {
  auto slash = folder.rfind('/');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

}  // namespace

FileBrowser::FileBrowser(core::Context ctx, std::vector<FileAction> actions, PickFiles pick, FileSource source,
                         QWidget* parent)
    : Slot(nullptr, parent), ctx_(std::move(ctx)), actions_(std::move(actions)), pick_(std::move(pick)),
      source_(std::move(source)) {
  open("");
}

FileBrowser::~FileBrowser() {
  // The threads answer through the UI thread, which this destructor holds:
  // they end on their own once their work returns.
  for (auto& w : workers_) w.request_stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

template <class T>
void FileBrowser::background(std::function<T()> work, std::function<void(T)> done) {
  QPointer<FileBrowser> self(this);
  const core::Context ctx = ctx_;
  workers_.emplace_back([self, ctx, work = std::move(work), done = std::move(done)] {
    auto result = std::make_shared<T>(work());
    if (ctx.Done()) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, ctx, result, done] {
          if (!self || ctx.Done()) return;
          done(std::move(*result));
        },
        Qt::QueuedConnection);
  });
}

QString FileBrowser::location() const { return location_ ? location_->text() : QString(); }
QString FileBrowser::status() const { return status_ ? status_->text() : QString(); }
QWidget* FileBrowser::previewContent() const { return previewArea_ ? previewArea_->child() : nullptr; }

void FileBrowser::open(const std::string& folder) {
  folder_ = folder;
  previewing_ = false;
  previewArea_ = nullptr;
  const std::uint64_t screen = ++screen_;
  QString where = source_.name;
  if (!folder.empty()) where += " / " + QString::fromStdString(folder).replace("/", " / ");
  location_ = new Line(where, kit::colorText, 13);
  up_ = Button(kit::rowIcon, "", kit::icon("chevron-left"), [this] { open(Parent(folder_)); }, 14);
  if (folder.empty()) up_->Disable();
  refresh_ = Button(kit::rowCompact, "Refresh", nullptr, [this] { open(folder_); });
  auto* right = new Box(false, kit::Theme::Get().Size("padding"));
  right->add(new Center(refresh_));
  add_ = nullptr;
  if (pick_ && source_.add) {
    add_ = Button(kit::rowCompact, "Add files", kit::icon("plus"), [this] { addFiles(); });
    right->add(new Center(add_));
  }
  auto* header = new Padded(new Border(nullptr, nullptr, new Center(up_), right, new Padded(location_, Insets{0, 0, 8, 8})),
                            Insets{8, 8, 10, 10});
  status_ = new Line(QString::fromUtf8("Loading…"), kit::colorText, 13);
  list_ = new RowList(true, 0);
  rows_.clear();
  entries_.clear();
  auto* scroll = new kit::KineticScroll(list_, kit::ScrollDirection::Vertical);
  set(new Border(header, new Padded(status_, Insets{4, 6, 12, 12}), nullptr, nullptr, scroll));

  auto list = source_.list;
  background<core::Result<std::vector<remoteapi::FileEntry>>>(
      [list, ctx = ctx_, folder] { return list(ctx, folder); },
      [this, screen](core::Result<std::vector<remoteapi::FileEntry>> got) {
        if (screen != screen_) return;  // the user has moved on
        if (!got) {
          entries_.clear();
          status_->setText(QString::fromStdString(got.error().Message()));
          return;
        }
        entries_ = std::move(*got);
        status_->setText(entries_.empty() ? QString("This folder is empty.")
                                          : QString("%1 item(s)").arg(entries_.size()));
        for (std::size_t i = 0; i < entries_.size(); ++i) {
          const remoteapi::FileEntry& e = entries_[i];
          auto* row = Button(kit::rowList, QString::fromStdString(e.Name),
                             e.Dir ? kit::icon("folder") : kit::icon("document"), nullptr, 13);
          row->trailing = e.Dir ? QString() : ByteSize(e.Size);
          row->truncate = true;
          row->onTap = [this, e] {
            // The list is rebuilt by what the tap opens: do it once the
            // tap has returned.
            QMetaObject::invokeMethod(this, [this, e] { e.Dir ? open(e.Path) : show(e); }, Qt::QueuedConnection);
          };
          row->refresh();
          list_->add(row);
          rows_.push_back(row);
        }
        list_->relayout();
      });
}

void FileBrowser::show(const remoteapi::FileEntry& entry) {
  previewing_ = true;
  const std::uint64_t screen = ++screen_;
  auto* back = Button(kit::rowIcon, "", kit::icon("chevron-left"), [this] { open(folder_); }, 14);
  auto* top = new Border(nullptr, nullptr, new Center(back), nullptr,
                         new Padded(new Line(QString::fromStdString(entry.Name), kit::colorText, 13), Insets{0, 0, 8, 0}));
  auto* buttons = new Box(false, kit::Theme::Get().Size("padding"));
  rows_.clear();
  for (const FileAction& action : actions_) {
    auto run = action.run;
    auto* b = Button(kit::rowCompact, action.label, action.icon, [run, entry] {
      if (run) run(entry);
    });
    buttons->add(b);
    rows_.push_back(b);
  }
  auto* head = new Box(true, kit::Theme::Get().Size("padding"));
  head->add(top);
  head->add(new kit::KineticScroll(buttons, kit::ScrollDirection::Horizontal));
  if (auto* s = head->findChild<kit::KineticScroll*>()) s->setMinSize({0, float(MinSizeOf(buttons).height())});
  previewArea_ = new Slot(Dimmed(QString::fromUtf8("Loading…")));
  set(new Border(new Padded(head, Insets{8, 8, 10, 10}), nullptr, nullptr, nullptr, previewArea_));

  struct Loaded {
    core::Result<remoteapi::FilePreview> preview = core::Failure("");
    std::optional<QImage> picture;
  };
  auto preview = source_.preview;
  auto picture = source_.picture;
  background<Loaded>(
      [preview, picture, ctx = ctx_, path = entry.Path] {
        Loaded out;
        out.preview = preview(ctx, path);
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
  const std::string folder = folder_;
  QPointer<FileBrowser> self(this);
  pick_([self, folder](std::vector<std::string> paths) {
    if (!self || paths.empty()) return;
    if (self->status_) self->status_->setText(QString::fromUtf8("Adding %1 file(s)…").arg(paths.size()));
    auto add = self->source_.add;
    self->background<core::Status>([add, ctx = self->ctx_, folder, paths] { return add(ctx, folder, paths); },
                                   [self, folder](core::Status done) {
                                     if (!self) return;
                                     if (!done) {
                                       if (self->status_) self->status_->setText(QString::fromStdString(done.error().Message()));
                                       return;
                                     }
                                     if (!self->previewing_ && self->folder_ == folder) self->open(folder);
                                   });
  });
}

}  // namespace corvel::ui
