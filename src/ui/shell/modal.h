// Modal sheets and notices: a title with a close button, any content and a
// right-aligned row of buttons, shown over the window by a ModalFactory.
// Also the small services of the shell: read-only code and diff text,
// desktop notifications and the clipboard's image.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.h"
#include "ui/kit/system_open.h"

class QWidget;

namespace corvel::ui::kit {
class TapRow;
}

namespace corvel::ui {

// A shown modal sheet as the modal functions hold it.
class ModalSheet {
 public:
  virtual ~ModalSheet() = default;
  // The user's way out: hides the sheet and runs its dismiss callback.
  virtual void dismiss() = 0;
  virtual bool isOpen() const = 0;
};

// Shows `body` (the whole dialog: title row, content, buttons) as a modal
// over `canvas`, `width` wide (0: the body's width); onDismiss runs on every
// dismissal by the user. The sheet gets the keyboard focus. The returned
// handle stays valid while the canvas lives.
using ModalFactory = std::function<ModalSheet*(QWidget* canvas, QWidget* body, float width,
                                               std::function<void()> onDismiss)>;

// The factory the program uses: a modal sheet of the kit over the canvas,
// stacked over the overlays shown before it.
ModalFactory SheetModalFactory();

// The dialog's body: a border with the title row (title at 16, bold, and a
// close button that dismisses) at the top, the buttons at the bottom (a
// single "Close" that dismisses when none are given) and `content` in the
// centre. `sheet` is filled once the sheet exists, for the buttons.
struct ModalBody {
  QWidget* body = nullptr;
  kit::TapRow* close = nullptr;
  std::vector<kit::TapRow*> buttons;
};
ModalBody makeModalBody(const QString& title, QWidget* content, std::vector<kit::TapRow*> buttons,
                        std::shared_ptr<ModalSheet*> sheet);

ModalSheet* showModal(const ModalFactory& factory, QWidget* canvas, const QString& title, QWidget* content,
                      std::function<void()> onDismiss, float width, std::vector<kit::TapRow*> buttons);

// The word-wrapped label of a notice.
QWidget* noticeContent(const QString& text);

// Read-only text: a diff ("--- " or "diff --git " first) coloured by line,
// anything else a selectable monospace label; long lines break anywhere.
QWidget* codeText(const QString& text);
// codeText in a scroller on a rounded surface, at most maxHeight high.
QWidget* codeBlock(const QString& text, float maxHeight);
// The colour name of one diff line ("success", "error", "placeholder",
// "foreground").
const char* diffLineColor(const QString& line);
// The scroller height of codeBlock: min(maxHeight, max(48, 16 + (n + 1) x
// (spacing + h))), n the text's line ends.
float codeBlockHeight(const QString& text, float maxHeight, float lineSpacing, float lineHeight);

using kit::openWithSystem;

// Sends a desktop notification over the session bus; an absent service is
// not an error.
void sendDesktopNotification(const QString& title, const QString& body);

}  // namespace corvel::ui
