// The desktop's window content: the header, the sidebar's and the side
// panel's slots, the conversation with its footer (folder row, queue tray,
// composer) and the settings screen's slot; and the new-chat screen.
#include <QFileInfo>
#include <QPainter>
#include <QPlainTextEdit>
#include <algorithm>
#include <cmath>

#include "platform/devlog.h"
#include "ui/kit/brand.h"
#include "ui/kit/icons.h"
#include "ui/kit/measure.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/main_window.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using kit::TapRow;

// The stop button's own icon: a rounded square in the current colour.
kit::IconPtr StopIcon() {
  static const kit::IconPtr icon = std::make_shared<const kit::Icon>(kit::Icon{
      "corvel-stop.svg",
      QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><rect x=\"4.5\" y=\"4.5\" "
                 "width=\"7\" height=\"7\" rx=\"1.4\" fill=\"currentColor\"/></svg>"),
      QString()});
  return icon;
}

TapRow* MakeRow(kit::RowStyle style, const QString& text, kit::IconPtr icon, std::function<void()> onTap,
            float size = 14) {
  auto* r = new TapRow;
  r->style = style;
  r->text = text;
  r->icon = std::move(icon);
  r->onTap = std::move(onTap);
  r->size = size;
  r->refresh();
  return r;
}

// A compact row (style 1) at 13, or at the given size.
TapRow* MakeCompact(const QString& text, kit::IconPtr icon, std::function<void()> onTap, float size = 13) {
  return MakeRow(kit::rowCompact, text, std::move(icon), std::move(onTap), size);
}

// A plain line of text (the welcome block's lines).
class TextLine : public kit::Widget {
 public:
  TextLine(const QString& text, kit::Rgba color, float size) : obj_(kit::textLine(text, color, size)) {}
  QSizeF minSize() const override { return obj_.size; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    kit::TextObject t = obj_;
    t.pos = QPointF((width() - obj_.size.width()) / 2, (height() - obj_.size.height()) / 2);
    kit::drawText(p, t);
  }

 private:
  kit::TextObject obj_;
};

// The composer's entry until the chat view's entry replaces it: a plain
// editor without background or border of its own.
QPlainTextEdit* NewPrompt() {
  auto* e = new QPlainTextEdit;
  e->setPlaceholderText(QString::fromUtf8("Describe what you want to build…"));
  e->setFrameShape(QFrame::NoFrame);
  e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette pal = e->palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, kit::colorText.q());
  pal.setColor(QPalette::PlaceholderText, kit::colorMuted.q());
  e->setPalette(pal);
  e->setMinimumHeight(int(std::ceil(kit::textSize("Ag", kit::TextStyle{}, 14).height())) + 12);
  return e;
}

// The conversation area: the chat (transcript, welcome, footer) over all of
// it, and the activity row's dock beside the composer, in the free margin
// left of the centred 760-wide column. A margin of 200 or more docks the
// activity row there; the switch reaches the desktop after the layout pass.
class DockLayout : public Container {
 public:
  DockLayout(DesktopRecord& ui, QWidget* main, QWidget* dock) : ui_(ui), main_(adopt(main)), dock_(adopt(dock)) {}
  QSizeF minSize() const override { return MinSizeOf(main_); }

 protected:
  void layoutChildren(QSizeF size) override {
    main_->setGeometry(0, 0, size.toSize().width(), size.toSize().height());
    const qreal h = ui_.composer ? ui_.composer->height() : 0;
    const qreal free = size.width() - 48;
    const qreal w = std::max<qreal>(0, (free - std::min<qreal>(free, 760)) / 2 - 24);
    dock_->setGeometry(24, int(std::lround(size.height() - 18 - h)), int(std::lround(w)), int(std::lround(h)));
    const bool dock = w >= 200;
    if (dock != ui_.docked) {
      QMetaObject::invokeMethod(this, [this, dock] { ui_.setDocked(dock); }, Qt::QueuedConnection);
    }
  }

 private:
  DesktopRecord& ui_;
  QWidget* main_;
  QWidget* dock_;
};

}  // namespace

// --- build ---------------------------------------------------------------------------

QWidget* DesktopUI::build() {
  const float pad = kit::Theme::Get().Size("padding");

  // The tooltip layer's slot and the settings screen's slot.
  tips = new Stack;
  tips->setAttribute(Qt::WA_TransparentForMouseEvents);
  prefs = new Stack({new Rect(kit::colorBackground)});
  prefs->hide();

  // The sidebar column's slot.
  sidebar = new Stack({new Rect(kit::colorSidebar)});

  // Transcript parts and marks.
  mark = new kit::CorvelMark(60);
  workMark = new kit::CorvelMark(40);
  transcript = new Stack;
  thinkLabel = new FitLabel("", kit::colorMuted, 14);
  thinking = new Border(nullptr, nullptr, new Center(workMark), nullptr, new Padded(thinkLabel, Insets{0, 0, 12, 0}));
  inlineSlot = new Stack({thinking});
  inlineRow = new Padded(inlineSlot, Insets{6, 0, 4, 0});
  inlineRow->hide();
  column = new Box(true, pad);
  column->add(transcript);
  column->add(inlineRow);
  scroll = new Column(column, 760, 24);
  scroll->hide();

  auto* welcomeBox = new Box(true, pad);
  welcomeBox->add(new Center(mark));
  welcomeBox->addGap(18);
  welcomeBox->add(new TextLine("What shall we build today?", kit::colorText, 24));
  welcomeBox->addGap(4);
  welcomeBox->add(new TextLine("Your project. Your model. corvel.", kit::colorMuted, 14));
  welcomeBox->addGap(40);
  welcome = new Center(welcomeBox);

  QWidget* footer = buildFooter();

  // The side panel's slot: closed (no width) until the side panel fills it.
  panel = new Stack({new Rect(kit::colorBackground)});
  panel->hide();
  dockRow = new Stack;
  dockRow->hide();
  auto* conversation =
      new DockLayout(*this, new Border(nullptr, footer, nullptr, nullptr, new Stack({welcome, scroll})), dockRow);
  split = new PanelSplit(*this, conversation, panel);

  // Header.
  header = new FitLabel("New chat", kit::colorMuted, 14);
  expand = MakeRow(kit::rowIcon, "", kit::icon("sidebar"), [] {});
  expand->hide();
  panelToggle = MakeRow(kit::rowIcon, "", kit::icon("panel"), [this] { panel->setVisible(panel->isHidden()); });
  auto* toggles = new Box(false, 2);
  toggles->add(new Center(panelToggle));
  auto* expandSlot = new Padded(new Center(expand), Insets{0, 0, 0, 8});
  expandSlot->hide();
  headerBar = new Border(nullptr, nullptr, expandSlot, toggles, header);
  auto* headerBlock = new Padded(headerBar, Insets{14, 8, 24, 24});

  auto* main = new Stack({new Rect(kit::colorBackground), new Border(headerBlock, nullptr, nullptr, nullptr,
                                                                     new Stack({split, prefs}))});
  auto* shade = new Rect(kit::WithAlpha(0x000000, 42));
  shade->gradientEnd = kit::kTransparent;
  shade->angle = 270;
  pane = new PaneLayout(sidebar, main, shade, 1, 14);
  root = pane;
  return new Stack({root, tips});
}

QWidget* DesktopUI::buildFooter() {
  const float pad = kit::Theme::Get().Size("padding");

  folder = MakeCompact(WorkspaceName(cfg.Workspace), kit::toolkitIcon("folder"), [] {});
  computerRow = MakeCompact("This computer", kit::toolkitIcon("computer"), [this] {
    if (connectServer) connectServer();
  });
  auto* folderRow = new Box(false, pad);
  folderRow->add(folder);
  folderRow->add(computerRow);
  folderRow->addSpacer();
  auto* folderBlock = new Padded(folderRow, Insets{0, 6, 4, 4});

  // Queue tray.
  auto* trayBack = new Rect(kit::colorMenu);
  trayBack->radius = 12;
  trayBack->topOnly = true;
  trayBack->stroke = kit::colorDivider;
  queueTitle = new FitLabel("", kit::colorMuted, 12.5f);
  auto* clear = MakeCompact("Clear", nullptr, [] {}, 12.5f);
  auto* trayHead = new Border(nullptr, nullptr, nullptr, clear, new Padded(queueTitle, Insets{0, 0, 8, 0}));
  queueList = new Box(true, 0);
  auto* trayBox = new Box(true, pad);
  trayBox->add(trayHead);
  trayBox->add(queueList);
  queueTray = new Padded(new Stack({trayBack, new Padded(trayBox, Insets{4, 6, 4, 4})}), Insets{0, 0, 16, 16});
  queueTray->hide();

  // Edit bar.
  auto* editLeft = new Box(false, pad);
  auto* pencil = MakeRow(kit::rowIcon, "", kit::tinted(kit::icon("pencil"), kit::colorAccent), {});
  pencil->setAttribute(Qt::WA_TransparentForMouseEvents);
  editLeft->add(new Center(pencil));
  editLeft->add(new TextLine("Editing a queued message", kit::colorAccent, 12.5f));
  auto* editRight = new Box(false, pad);
  editRight->add(new Center(new TextLine(QString::fromUtf8("Enter to save · Esc to cancel"), kit::colorFaint, 12)));
  editRight->add(MakeCompact("Cancel", nullptr, [] {}, 12.5f));
  editBar = new Padded(new Border(nullptr, nullptr, editLeft, editRight, nullptr), Insets{0, 0, 4, 0});
  editBar->hide();

  // Attachments.
  attachRow = new Box(false, 8);
  attachTray = new Padded(attachRow, Insets{2, 4, 2, 0});
  attachTray->hide();

  // Entry row.
  prompt = NewPrompt();
  attach = MakeRow(kit::rowRoundIcon, "", kit::icon("plus"), [] {});
  attach->fill = kit::WithAlpha(0xFFFFFF, 13);
  attach->iconPx = 18;
  attach->padPx = 6;
  attach->refresh();
  auto* entryRow = new Border(nullptr, nullptr, new Center(attach), nullptr, prompt);

  // Controls.
  approvalControl = MakeCompact("", kit::icon("shield"), [] {});
  auto* ring = new Rect(kit::kTransparent);
  ring->minimum = QSizeF(20, 20);
  contextRing = ring;
  model = MakeCompact(QString::fromUtf8("Loading models…"), nullptr, [] {});
  send = MakeRow(kit::rowRoundIcon, "", kit::icon("send"), [this] { runs->submit(); });
  send->fill = kit::colorAccent;
  send->ink = kit::colorOnAccent;
  send->iconPx = 20;
  send->refresh();
  stop = MakeRow(kit::rowRoundIcon, "", StopIcon(), [this] { runs->stopCurrent(); });
  stop->fill = kit::colorText;
  stop->ink = kit::colorOnAccent;
  stop->iconPx = 20;
  stop->refresh();
  stop->hide();
  auto* right = new Box(false, 4);
  right->add(new Center(contextRing));
  right->add(model);
  right->add(new Stack({send, stop}));
  controls = new Border(nullptr, nullptr, new Center(approvalControl), right, nullptr);

  auto* card = new Rect(kit::colorSurface);
  card->radius = 16;
  card->stroke = kit::colorBorder;
  auto* inside = new Box(true, pad);
  inside->add(editBar);
  inside->add(attachTray);
  inside->add(entryRow);
  inside->add(controls);
  composer = new Stack({card, new Padded(inside, Insets{8, 8, 10, 10})});

  auto* stackBox = new Box(true, 0);
  stackBox->add(folderBlock);
  stackBox->add(queueTray);
  stackBox->add(composer);
  return new Padded(new Column(new Padded(stackBox, Insets{0, 18, 0, 0}), 760, 0), Insets{0, 0, 24, 24});
}

void DesktopUI::startNew() {
  // The settings screen is left through its guards (an editor with unsaved
  // changes asks first); the new-chat screen follows once it has closed.
  if (settingsOpen() && leaveSettings) {
    leaveSettings([this] {
      if (!settingsOpen()) startNew();
    });
    return;
  }
  platform::Devf("ui", "new chat screen (workspace {})", cfg.Workspace);
  for (auto& hook : leavingChat) hook();
  clearSelection();
  if (settingsOpen()) prefs->hide();
  current.reset();
  cfg.Session.clear();
  cfg.RanWith.reset();
  followTail = true;
  showTranscript(false);
  mark->intro();
  updateHeader();
  if (toolPanel) toolPanel->switchTo(std::nullopt);
  if (side) side->renderChats();
  for (auto& hook : chatShown) hook();
  // A run of the chat left keeps going; this screen has none.
  if (runs) runs->syncRun();
  if (prompt) prompt->setFocus();
}

}  // namespace corvel::ui
