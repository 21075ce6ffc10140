/*
 * Builds and runs the content of one browser tab. User actions (address, viewport, script) become
 * jobs queued on the page with Async. The page's side answers through the shared BrowserLink,
 * whose dispatches land in showFrame and logsArrived, and through changed, which refreshes the
 * entries and the tab titles. applyInfo is the one place that maps the page's state to the
 * widgets, so it must leave alone what the user is typing. The link's frame and pending marks are
 * touched only under its mutex, while the widgets belong to the UI thread.
 */
#include "ui/panel/browser_view.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <utility>

#include "browser/tab.h"
#include "core/text.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/panel/panel_widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/panel_state.h"

namespace corvel::ui {

double CanvasScale(const DesktopUI& ui) { return ui.window ? ui.window->devicePixelRatioF() : 1.0; }

namespace {

constexpr kit::Rgba kStatus = kit::Opaque(0x8C8C8C);
constexpr kit::Rgba kError = kit::Opaque(0xE86A5F);
constexpr kit::Rgba kWarning = kit::Opaque(0xFFB000);
constexpr kit::Rgba kResult = kit::Opaque(0xF4F4F4);

// The screen over the console: the console takes the smaller of 0.45 of
// the height and 300 units at the bottom while it is shown.
class BrowserBody : public Container {
 public:
  // Keeps a reference to the view's flag, not a copy, so the next layout sees a toggle without
  // being told. The flag must therefore outlive the layouts.
  BrowserBody(QWidget* screen, QWidget* console, const bool& consoleShown)
      : screen_(screen), console_(console), shown_(consoleShown) {
    adopt(screen_);
    adopt(console_);
  }
  QSizeF minSize() const override { return {240, 200}; }

 protected:
  void layoutChildren(QSizeF size) override {
    // With the console shown, a height of 500 gives it 225 and the screen 275; a height of 1000
    // would give 450, so the cap leaves it 300 and the screen 700. Hidden, h stays 0 and the
    // screen takes everything.
    const double W = size.width(), H = size.height();
    double h = 0;
    if (shown_) {
      h = std::min(0.45 * H, 300.0);
      console_->setGeometry(0, int(std::lround(H - h)), int(W), int(std::lround(h)));
    }
    console_->setVisible(shown_);
    screen_->setGeometry(0, 0, int(W), std::max(0, int(std::lround(H - h))));
  }

 private:
  QWidget *screen_, *console_;
  const bool& shown_;
};

}  // namespace

// The order of the tests matters: an adaptive page that happens to measure 390 × 844 is still
// "Adaptive". The phone size needs the Mobile flag as well, so 390 × 844 without it is "Custom",
// while the tablet and desktop sizes match whatever that flag says.
QString ViewportPreset(const browser::Info& info) {
  if (info.Adaptive) return "Adaptive";
  if (info.Mobile && info.Width == 390 && info.Height == 844) return "Mobile";
  if (info.Width == 768 && info.Height == 1024) return "Tablet";
  if (info.Width == 1280 && info.Height == 800) return "Desktop";
  return "Custom";
}

Dimensions ParseDimensions(const QString& text) {
  // A run of mixed separators counts as one and empty parts are dropped, so " 1024 ,x× 768 " still
  // gives two fields. A capital X is not a separator: "1024X768" stays one field and is refused.
  static const QRegularExpression separators(QStringLiteral("[ ,x\u00D7]+"));
  const QStringList fields = text.split(separators, Qt::SkipEmptyParts);
  Dimensions out;
  if (fields.size() != 2) {
    out.error = "Use width \u00D7 height";
    return out;
  }
  bool okW = false, okH = false;
  out.width = fields[0].toInt(&okW, 10);
  out.height = fields[1].toInt(&okH, 10);
  // A field that is no number leaves 0 in its place, so width and height mean something only while
  // error is empty. The range is not checked here.
  if (!okW || !okH) out.error = "Use numeric dimensions";
  return out;
}

BrowserView::BrowserView(DesktopUI& ui, std::optional<std::string> chat, std::shared_ptr<browser::DevToolsPage> page,
                         QWidget* parent)
    : Container(parent), ui_(ui), chat_(std::move(chat)), page_(std::move(page)),
      link_(std::make_shared<BrowserLink>()) {
  link_->view = this;
  status_ = new kit::StatusText("", 11, kStatus);
  screen_ = new BrowserScreen(*this);

  // Address row.
  back_ = kit::IconRow(kit::rowIcon, 14, "", kit::icon("back"), [this] { navigate("back", ""); });
  forward_ = kit::IconRow(kit::rowIcon, 14, "", kit::icon("forward"), [this] { navigate("forward", ""); });
  reload_ = kit::IconRow(kit::rowIcon, 14, "", kit::icon("reload"), [this] { navigate("reload", ""); });
  auto* buttons = new Box(false, 2);
  buttons->add(new Center(back_));
  buttons->add(new Center(forward_));
  buttons->add(new Center(reload_));
  consoleToggle_ = kit::IconRow(kit::rowCompact, 13, "Console", kit::icon("terminal"), [this] { toggleConsole(); });
  address_ = new QLineEdit;
  address_->setObjectName("browserAddress");
  address_->setPlaceholderText("Enter a URL");
  address_->setText(QString::fromStdString(page_->Snapshot().URL));
  // Moving the focus to the screen also lets applyInfo write the page's URL into the entry again,
  // which it does not do while the entry has the focus.
  connect(address_, &QLineEdit::returnPressed, this, [this] {
    navigate("navigate", address_->text().toStdString());
    screen_->setFocus(Qt::OtherFocusReason);
  });
  auto* addressRow = new Border(nullptr, nullptr, buttons, new Center(consoleToggle_), address_);

  // Viewport row.
  picker_ = new kit::Picker(ui_.root ? ui_.root : ui_.window, "Viewport", kit::rowCompact,
                            [this](const QString& option) { choose(option); });
  picker_->Options = {"Adaptive", "Desktop", "Tablet", "Mobile", "Custom"};
  picker_->Details = {{"Adaptive", "Follow the panel size"},
                      {"Desktop", "1280 \u00D7 800"},
                      {"Tablet", "768 \u00D7 1024"},
                      {"Mobile", "390 \u00D7 844"},
                      {"Custom", "Choose CSS viewport dimensions"}};
  apply_ = kit::IconRow(kit::rowSecondary, 14, "Apply", nullptr, [this] { applyDimensions(); });
  apply_->center = true;
  apply_->refresh();
  dimensions_ = new QLineEdit;
  dimensions_->setPlaceholderText("width \u00D7 height");
  connect(dimensions_, &QLineEdit::returnPressed, this, [this] { applyDimensions(); });
  // textEdited fires for the user's edits but not for setText, so text written by applyInfo never
  // counts as the user correcting a refused entry.
  connect(dimensions_, &QLineEdit::textEdited, this, [this] { inputError_.clear(); });
  auto* viewportRow = new Border(nullptr, nullptr, new Center(picker_->row()), new Center(apply_), dimensions_);

  auto* rows = new Box(true, 6);
  rows->add(addressRow);
  rows->add(viewportRow);
  auto* header = new Padded(rows, Insets{6, 6, 8, 8});
  auto* statusLine = new Padded(status_, Insets{4, 5, 10, 10});

  // Console.
  consoleRows_ = new RowList(true, 4);
  consoleScroll_ = new kit::KineticScroll(new Padded(consoleRows_, Insets{4, 4, 8, 8}), kit::ScrollDirection::Vertical);
  script_ = new QPlainTextEdit;
  script_->setPlaceholderText("JavaScript expression");
  // Two lines of text plus 12 pixels: a line spacing of 17 gives a height of 46.
  script_->setFixedHeight(int(std::ceil(script_->fontMetrics().lineSpacing() * 2 + 12)));
  runJS_ = kit::IconRow(kit::rowSecondary, 14, "Run JS", kit::icon("send"), [this] { runScript(); });
  auto* entry = new Border(nullptr, nullptr, nullptr, new Center(runJS_), script_);
  console_ = new Border(nullptr, entry, nullptr, nullptr, consoleScroll_);
  console_->hide();

  auto* body = new BrowserBody(screen_, console_, consoleVisible_);
  content_ = new Border(header, statusLine, nullptr, nullptr, body);
  adopt(content_);
  // Comes last because it writes to the entries, the picker, the status line and the screen, which
  // must all exist by now.
  applyInfo(page_->Snapshot());
}

// Page tasks may hold the link longer than the view lives. Taking the mutex waits for a dispatch
// that is just being posted; whoever locks it later finds a null view.
BrowserView::~BrowserView() {
  std::lock_guard lock(link_->mu);
  link_->view = nullptr;
}

bool BrowserView::alive() const { return !page_->Life().Done(); }

void BrowserView::layoutChildren(QSizeF size) { content_->setGeometry(0, 0, int(size.width()), int(size.height())); }

void BrowserView::navigate(std::string action, std::string address) {
  // A file the user types is theirs to open: the tab's fence lets it load.
  if (action == "navigate") {
    // The path is allowed before the job is queued, so the fence already knows it when the page
    // starts to load. An address that URL does not accept changes nothing here and still goes to
    // Navigate as typed.
    if (auto normal = browser::URL(address)) {
      if (auto path = browser::LocalFilePath(*normal)) page_->AllowFile(*path);
    }
  }
  page_->Async([action = std::move(action), address = std::move(address)](const core::Context& ctx,
                                                                          browser::DevToolsPage& page) {
    return page.Navigate(ctx, action, address);
  });
}

void BrowserView::resize(int width, int height, bool mobile, bool adaptive) {
  // Dropping the refusal lets the next applyInfo show the page's own size and status again.
  inputError_.clear();
  page_->Async([width, height, mobile, adaptive](const core::Context& ctx, browser::DevToolsPage& page) {
    return page.Resize(ctx, width, height, mobile, adaptive, std::nullopt);
  });
}

void BrowserView::choose(const QString& preset) {
  // "Custom" has no size of its own: the user types one into the dimensions entry, and
  // applyDimensions sends it.
  if (preset == "Custom") return;
  int w = 1280, h = 800;
  bool mobile = false, adaptive = false;
  if (preset == "Adaptive") {
    w = screen_->width();
    h = screen_->height();
    adaptive = true;
  } else if (preset == "Tablet") {
    w = 768;
    h = 1024;
  } else if (preset == "Mobile") {
    w = 390;
    h = 844;
    mobile = true;
  }
  // The limits matter for "Adaptive", whose size comes from the widget: a screen 180 wide and 700
  // high asks for 240 × 700. The fixed presets already lie within them.
  resize(std::clamp(w, 240, 3840), std::clamp(h, 200, 2160), mobile, adaptive);
}

void BrowserView::applyDimensions() {
  const Dimensions d = ParseDimensions(dimensions_->text());
  if (!d.error.isEmpty()) {
    // Kept in a member as well as shown, so that a page update arriving meanwhile does not replace
    // the message or the typed text.
    inputError_ = d.error;
    status_->setText(d.error);
    status_->setColor(kError);
    return;
  }
  // Typed sizes are sent without the mobile flag, so typing 390 × 844 is not the same as picking
  // "Mobile".
  resize(d.width, d.height, false, false);
}

void BrowserView::toggleConsole() {
  consoleVisible_ = !consoleVisible_;
  consoleToggle_->SetSelected(consoleVisible_);
  // logsArrived skips the rebuild while the console is hidden, so opening it has to catch up with
  // the log.
  if (consoleVisible_) refreshLogs();
  console_->setVisible(consoleVisible_);
  relayout();
  // A toggle does not change the body's own size, only how it is split, so the body is asked
  // directly to lay out again.
  if (auto* body = qobject_cast<Container*>(console_->parentWidget())) body->relayout();
}

void BrowserView::runScript() {
  const std::string text(core::TrimSpace(script_->toPlainText().toStdString()));
  if (text.empty()) return;
  // The command is logged before its job is queued, so it stands above its result in the console.
  // A failed evaluation adds no result line; its error becomes the job's status.
  page_->AddLog("command", text, "JavaScript");
  page_->Async([text](const core::Context& ctx, browser::DevToolsPage& page) -> core::Status {
    auto value = page.Evaluate(ctx, text);
    if (!value) return core::Unexpected(value.error());
    page.AddLog("result", *value, "JavaScript");
    return {};
  });
}

void BrowserView::showFrame() {
  std::optional<QImage> picture;
  {
    std::lock_guard lock(link_->mu);
    picture = std::move(link_->latest);
    // Moving out of an optional leaves it engaged, so it needs the reset to read as "no frame".
    // Clearing the mark in the same locked step lets the next frame post a new dispatch.
    link_->latest.reset();
    link_->framePending = false;
  }
  if (!alive() || !picture) return;
  // QImage shares its pixels between copies. Once setImage replaces the screen's copy, this one is
  // normally the last owner, which the link needs to draw the next frame into that memory. The
  // lock is not held during setImage, so page tasks need not wait for the layout.
  QImage previous = screen_->image();
  screen_->setImage(std::move(*picture));
  std::lock_guard lock(link_->mu);
  link_->spare = std::move(previous);
}

void BrowserView::logsArrived() {
  {
    std::lock_guard lock(link_->mu);
    // Cleared before the log is read, so an entry added during the rebuild can ask for another
    // refresh, and cleared even when the console is hidden, or later refreshes would stay blocked.
    link_->logPending = false;
  }
  if (alive() && consoleVisible_) refreshLogs();
}

void BrowserView::refreshLogs() {
  consoleRows_->clear();
  const std::vector<browser::browserLog> logs = page_->LogSnapshot(0);
  for (const auto& entry : logs) {
    kit::Rgba ink = kStatus;
    if (entry.Level == "error") ink = kError;
    else if (entry.Level == "warn" || entry.Level == "warning") ink = kWarning;
    else if (entry.Level == "result") ink = kResult;
    auto* line = Wrapped(QString::fromStdString(entry.Time + "  " + entry.Level + "  " + entry.Text), 11.5f, ink);
    line->setObjectName("browserLog");
    consoleRows_->add(line);
  }
  if (logs.empty()) {
    auto* none = Wrapped("No browser logs yet.", 11.5f, kit::Theme::Get().Color("disabled"));
    none->setObjectName("browserLog");
    consoleRows_->add(none);
  }
  // Rows and scroll area are laid out first because maxOffset depends on the new content height.
  // Each refresh then jumps to the newest entry.
  consoleRows_->relayout();
  consoleScroll_->relayout();
  consoleScroll_->setOffset(QPointF(0, consoleScroll_->maxOffset().y()));
}

// Reads the text back from the row widgets, not from the page's log, so entries added since the
// last rebuild are absent.
QStringList BrowserView::consoleLines() const {
  QStringList out;
  for (QWidget* row : consoleRows_->rows()) {
    if (auto* f = qobject_cast<kit::FlowText*>(row)) {
      QString line;
      for (const auto& s : f->spans) line += QString::fromStdString(s.text);
      out << line;
    }
  }
  return out;
}

void BrowserView::applyInfo(const browser::Info& info) {
  if (!address_->hasFocus()) address_->setText(QString::fromStdString(info.URL));
  if (!dimensions_->hasFocus() && inputError_.isEmpty()) {
    dimensions_->setText(QString("%1 \u00D7 %2").arg(info.Width).arg(info.Height));
  }
  const QString preset = ViewportPreset(info);
  picker_->Selected = preset;
  picker_->refresh();
  // The page's error goes before a refused entry, and both go before the plain size, such as "1280
  // × 800 CSS px".
  if (!info.Error.empty()) {
    status_->setText(QString::fromStdString(info.Error));
    status_->setColor(kError);
  } else if (!inputError_.isEmpty()) {
    status_->setText(inputError_);
    status_->setColor(kError);
  } else {
    status_->setText(QString("%1 \u00D7 %2 CSS px").arg(info.Width).arg(info.Height));
    status_->setColor(kStatus);
  }
  screen_->refreshLayout();
}

void BrowserView::changed(const browser::Info& info) {
  applyInfo(info);
  ToolPanel* panel = ui_.toolPanel;
  if (!panel) return;
  const QString title = info.Title.empty() ? QString("Browser") : QString::fromStdString(info.Title);
  // Tabs are matched by the page they share with this view, not by title or position.
  auto retitle = [&](std::vector<PanelTabPtr>& tabs) {
    for (auto& tab : tabs) {
      if (tab->browser == page_) tab->title = title;
    }
  };
  const bool onScreen = panel->owner == chat_;
  retitle(panel->tabs);
  if (!onScreen) {
    // A tab whose chat is not on screen sits in a stored list: home for the new-chat screen,
    // otherwise the chat's own state, if the panel has one.
    if (!chat_) {
      retitle(panel->home.tabs);
    } else if (panel->hasState(*chat_)) {
      retitle(panel->stateOf(chat_).tabs);
    }
  }
  if (onScreen) {
    // Only this tab's row changes.
    for (std::size_t i = 0; i < panel->tabs.size(); ++i) {
      if (panel->tabs[i]->browser == page_) panel->renderTitle(int(i));
    }
  }
  ui_.save();
}

}  // namespace corvel::ui
