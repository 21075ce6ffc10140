/*
 * Builds modal dialogs and shows them as sheets over a canvas, and supplies the notices and
 * read-only text views that can go inside them. showModal builds the body first and then hands it
 * to the factory, which wraps it in a KitModal. A shared slot ties the two together: the close
 * buttons are made before the sheet exists, so they look it up only when tapped. Code and diff
 * text go through codeText, which codeBlock puts on a surface of fixed height.
 */
#include "ui/shell/modal.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTextBrowser>
#include <QVariantMap>
#include <algorithm>

#include "ui/kit/icons.h"
#include "ui/kit/label.h"
#include "ui/kit/measure.h"
#include "ui/kit/primitives.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/layout.h"

namespace corvel::ui {
namespace {

// The title of a sheet: bold, 16 units.
kit::Label* TitleText(const QString& text) {
  auto* title = new kit::Label(text, kit::colorText, 16, true);
  title->setAccessibleName(text);
  return title;
}

// A modal of the kit's sheets. The sheet deletes itself once hidden; this
// handle lives as long as the canvas, so callers may keep it after the
// sheet has gone.
class KitModal : public QObject, public ModalSheet {
 public:
  // The canvas owns this handle as its QObject parent, so callers must not delete it. The sheet's
  // callback goes through onDismiss_, which may be empty.
  KitModal(QWidget* canvas, QWidget* body, float width, std::function<void()> onDismiss)
      : QObject(canvas), onDismiss_(std::move(onDismiss)) {
    sheet_ = new kit::Sheet(canvas, body, false);
    sheet_->width = width;
    sheet_->active = -1;
    sheet_->onDismiss = [this] {
      if (onDismiss_) onDismiss_();
    };
    sheet_->deleteWhenHidden = true;
    sheet_->Show();
    sheet_->setFocus(Qt::OtherFocusReason);
  }
  // While the sheet exists, dismissal goes through it; once it has deleted itself the callback is
  // called directly, so a late dismiss() still reaches the caller.
  void dismiss() override {
    if (sheet_) {
      sheet_->dismiss();
    } else if (onDismiss_) {
      onDismiss_();
    }
  }
  bool isOpen() const override { return sheet_ && sheet_->isOpen(); }
  kit::Sheet* sheet() const { return sheet_; }

 private:
  // Turns null by itself when the sheet is deleted, which is what dismiss() and isOpen() test.
  QPointer<kit::Sheet> sheet_;
  std::function<void()> onDismiss_;
};

}  // namespace

ModalFactory SheetModalFactory() {
  return [](QWidget* canvas, QWidget* body, float width, std::function<void()> onDismiss) -> ModalSheet* {
    return new KitModal(canvas, body, width, std::move(onDismiss));
  };
}

ModalBody makeModalBody(const QString& title, QWidget* content, std::vector<kit::TapRow*> buttons,
                        std::shared_ptr<ModalSheet*> sheet) {
  // Copies the shared pointer, so the slot outlives showModal; a tap before the slot is filled
  // does nothing.
  auto dismiss = [sheet] {
    if (*sheet) (*sheet)->dismiss();
  };
  ModalBody out;
  out.close = new kit::TapRow;
  out.close->style = kit::rowIcon;
  out.close->icon = kit::icon("close");
  out.close->size = 14;
  out.close->onTap = dismiss;
  out.close->refresh();
  // Only this default button is wired to dismiss here; buttons from the caller keep the onTap they
  // came with.
  if (buttons.empty()) {
    kit::TapRow* close = kit::TextButton(kit::rowSecondary, "Close");
    close->onTap = dismiss;
    buttons.push_back(close);
  }
  out.buttons = buttons;
  auto* row = new Box(false, 8);
  row->addSpacer();
  for (kit::TapRow* b : buttons) row->add(b);
  auto* buttonRow = new Padded(row, Insets{16, 0, 0, 0});
  const float pad = kit::Theme::Get().Size("padding");
  auto* titleRow = new Box(false, pad);
  titleRow->add(TitleText(title));
  auto* titleBorder = new Border(nullptr, nullptr, nullptr, out.close, titleRow);
  auto* titleBlock = new Padded(titleBorder, Insets{0, 12, 0, 0});
  out.body = new Border(titleBlock, buttonRow, nullptr, nullptr, content);
  return out;
}

ModalSheet* showModal(const ModalFactory& factory, QWidget* canvas, const QString& title, QWidget* content,
                      std::function<void()> onDismiss, float width, std::vector<kit::TapRow*> buttons) {
  // Starts null because the factory needs the finished body to make the sheet; the factory's
  // result then fills the slot for the close buttons.
  auto slot = std::make_shared<ModalSheet*>(nullptr);
  ModalBody body = makeModalBody(title, content, std::move(buttons), slot);
  *slot = factory(canvas, body.body, width, std::move(onDismiss));
  return *slot;
}

QWidget* noticeContent(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  // Shows markup in a message literally instead of rendering it.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  kit::SetTextColor(label, kit::colorText);
  label->setMinimumWidth(380);
  return label;
}

// Looks at the first characters alone, so the file header lines "+++" and "---" take the colours
// of added and removed lines.
const char* diffLineColor(const QString& line) {
  if (line.startsWith("+")) return "success";
  if (line.startsWith("-")) return "error";
  if (line.startsWith("@@")) return "placeholder";
  return "foreground";
}

QWidget* codeText(const QString& text) {
  const kit::Theme& theme = kit::Theme::Get();
  QFont mono = theme.Font(kit::TextStyle{.monospace = true}, theme.Size("text"));
  auto* view = new QTextBrowser;
  view->setReadOnly(true);
  view->setFrameShape(QFrame::NoFrame);
  view->setFont(mono);
  view->setWordWrapMode(QTextOption::WrapAnywhere);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  if (text.startsWith("--- ") || text.startsWith("diff --git ")) {
    QString html = "<pre style=\"white-space: pre-wrap; margin: 0\">";
    qsizetype start = 0;
    while (start < text.size()) {
      qsizetype end = text.indexOf('\n', start);
      // A piece keeps its line end: "--- a\n+b" splits into [0, 6) and [6, 8). A last line without
      // one runs to the end of the text.
      end = end < 0 ? text.size() : end + 1;
      QString piece = text.mid(start, end - start);
      kit::Rgba c = theme.Color(diffLineColor(piece));
      // The two-argument arg() fills both places in one pass, so a "%1" inside the code is left
      // alone; escaping keeps angle brackets and ampersands as text.
      html += QString("<span style=\"color: %1\">%2</span>").arg(QString::fromStdString(c.Hex()), piece.toHtmlEscaped());
      start = end;
    }
    html += "</pre>";
    view->setHtml(html);
  } else {
    view->setPlainText(text);
  }
  return view;
}

// With spacing 4 and height 16, four line ends give 16 + 5 x 20 = 116, and a single line gives 36,
// raised to 48. maxHeight is applied last and wins even below 48. Wrapped lines are not counted.
float codeBlockHeight(const QString& text, float maxHeight, float lineSpacing, float lineHeight) {
  float n = float(text.count('\n'));
  return std::min(maxHeight, std::max(48.f, 16 + (n + 1) * (lineSpacing + lineHeight)));
}

QWidget* codeBlock(const QString& text, float maxHeight) {
  const kit::Theme& theme = kit::Theme::Get();
  QWidget* inner = codeText(text);
  if (auto* browser = qobject_cast<QTextBrowser*>(inner)) {
    // codeText turns its bars off; here the height is fixed, so longer or wrapped text must be
    // scrollable.
    browser->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
  float h = codeBlockHeight(text, maxHeight, theme.Size("lineSpacing"),
                            float(kit::textSize("Ag", kit::TextStyle{.monospace = true}, theme.Size("text")).height()));
  inner->setMinimumSize(0, int(h));
  inner->setMaximumHeight(int(h));
  return new kit::Surface(inner, kit::colorCode, kit::colorDivider, 10, 4);
}

void sendDesktopNotification(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // Qt derives the D-Bus signature from the C++ types, so these arguments must keep both their
  // types and their order.
  call << QString("corvel") << uint(0) << QString() << title << body << QStringList() << QVariantMap() << int(-1);
  // No reply is awaited: an absent service only leaves an error reply unread.
  bus.asyncCall(call);
}

}  // namespace corvel::ui
