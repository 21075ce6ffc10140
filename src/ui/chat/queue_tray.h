// Rows of the tray above the composer that lists a chat's waiting
// messages: steering messages first (the running turn takes them at its
// next step), then the queue (its first message starts when the turn ends).
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"
#include "ui/shell/layout.h"

class QTimer;

namespace corvel::ui::kit {
class Animation;
class TapRow;
class TipLayer;
}  // namespace corvel::ui::kit

namespace corvel::ui {

// The row's text: white-space runs as one blank, ends trimmed; "[image]"
// when that is empty, else "  [+N image]" after it when images ride along.
QString QueueRowLabel(const agent::Message& message);
// The tray's title for the list lengths and whether the chat runs.
QString QueueTitle(std::size_t queued, std::size_t steering, bool running);

// What a row's buttons do.
struct QueueRowActions {
  std::function<void()> edit, remove, up, down, sendNow;
};

// One waiting message: its mark (amber arrow for steering, its position
// for queued), its text (tap: edit) and buttons that show while hovered.
class QueueRow : public Container {
  Q_OBJECT
 public:
  QueueRow(bool steer, int index, std::size_t queueLength, const agent::Message& message, QueueRowActions actions,
           kit::TipLayer* tips, QWidget* parent = nullptr);
  ~QueueRow() override;

  kit::TapRow* textRow() const { return text_; }
  // The buttons by tooltip text, in order.
  const std::vector<std::pair<QString, kit::TapRow*>>& buttons() const { return buttons_; }
  kit::TapRow* button(const QString& tip) const;
  bool revealed() const { return shown_; }
  Rect* background() const { return background_; }

  QSizeF minSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  void hovered(std::size_t which, bool in);
  void reveal(bool shown);

  Rect* background_;
  QWidget* body_;
  kit::TapRow* text_;
  std::vector<std::pair<QString, kit::TapRow*>> buttons_;
  std::vector<std::unique_ptr<kit::Animation>> fades_;
  std::vector<bool> hover_;
  bool shown_ = false;
  QTimer* hide_;
  QPointer<kit::TipLayer> tips_;
};

}  // namespace corvel::ui
