/*
 * Makes the texts and rows for waiting messages. A QueueRow keeps one hover flag for its text and
 * one for each button; any set flag reveals the buttons at once, while clearing the last one
 * starts a short timer. That delay lets the pointer cross from one part to the next without the
 * buttons fading out in between.
 */
#include "ui/chat/queue_tray.h"

#include <QPainter>
#include <QTimer>

#include "core/text.h"
#include "ui/kit/animation.h"
#include "ui/kit/icons.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/tooltip.h"

namespace corvel::ui {
namespace {

// The mark at a row's left: the steering arrow or the queued position.
class QueueMark : public kit::Widget {
 public:
  // Ignores the mouse, so the mark never takes hover or clicks from what lies beneath it.
  QueueMark(bool steer, int index) : steer_(steer), index_(index) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  QSizeF minSize() const override { return {20, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF cell((width() - 20) / 2.0, (height() - 20) / 2.0, 20, 20);
    if (steer_) {
      // Rendered at device pixels and drawn into a 16 unit square: at a ratio of 1.5 the image is
      // 24 pixels wide and stays sharp.
      QImage img = kit::iconImage(kit::tinted(kit::icon("arrow-turn"), kit::colorAccent), int(16 * devicePixelRatioF()));
      img.setDevicePixelRatio(devicePixelRatioF());
      p.drawImage(QRectF(cell.x() + 2, cell.y() + 2, 16, 16), img);
      return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kit::Opaque(0x2A2A2A).q());
    p.drawEllipse(cell);
    kit::TextObject t = kit::textLine(QString::number(index_ + 1), kit::colorMuted, 11);
    t.pos = QPointF(cell.center().x() - t.size.width() / 2, cell.center().y() - t.size.height() / 2);
    kit::drawText(p, t);
  }

 private:
  bool steer_;
  int index_;
};

kit::TapRow* IconButton(const char* icon, std::function<void()> onTap) {
  auto* b = kit::IconRow(kit::rowIcon, 14, "", kit::icon(icon), std::move(onTap));
  // Starts invisible; reveal() fades it in.
  b->alpha = 0;
  b->refresh();
  return b;
}

}  // namespace

// Walks whole code points, so multi-byte characters stay intact. " a\n\nb " gives "a b": leading
// space is dropped because `joined` is still empty, a run adds one blank, and the trim removes the
// last.
QString QueueRowLabel(const agent::Message& message) {
  std::string joined;
  std::size_t i = 0;
  const std::string& s = message.Content;
  while (i < s.size()) {
    auto r = core::DecodeRune(std::string_view(s).substr(i));
    if (core::IsSpace(r.rune)) {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined.append(s, i, r.size);
    }
    // Steps at least one byte, so the loop ends even if a decode reports size 0.
    i += std::max<std::size_t>(1, r.size);
  }
  QString label = QString::fromStdString(std::string(core::TrimSpace(joined)));
  // Returns before the image count is added, so a message without text reads "[image]" however
  // many images it has.
  if (label.isEmpty()) return "[image]";
  if (!message.Images.empty()) label += QString("  [+%1 image]").arg(message.Images.size());
  return label;
}

// With 2 queued, 1 steering and no run: "2 queued · 1 steering · press Enter to send". With
// nothing queued the steering text is used and its count is not shown.
QString QueueTitle(std::size_t queued, std::size_t steering, bool running) {
  QString title;
  if (queued > 0) {
    title = QString("%1 queued").arg(queued);
    if (steering > 0) title += QString::fromUtf8(" \u00b7 %1 steering").arg(steering);
  } else {
    title = "Steering the current task";
  }
  if (!running) title += QString::fromUtf8(" \u00b7 press Enter to send");
  return title;
}

QueueRow::QueueRow(bool steer, int index, std::size_t queueLength, const agent::Message& message,
                   QueueRowActions actions, kit::TipLayer* tips, QWidget* parent)
    : Container(parent), tips_(tips) {
  // Adopted before the body, so the body is drawn over it.
  background_ = static_cast<Rect*>(adopt(new Rect(kit::kTransparent)));
  background_->radius = 8;

  text_ = new kit::TapRow;
  text_->style = kit::rowCompact;
  text_->size = 13.5f;
  text_->truncate = true;
  text_->text = QueueRowLabel(message);
  text_->onTap = actions.edit;
  text_->refresh();

  auto* box = new Box(false, 0);
  if (!steer) {
    // The ends of the queue lack the move that would leave it: of 3 messages, index 0 has no "Move
    // up" and index 2 no "Move down", as 2 + 1 is not below 3.
    if (index > 0) buttons_.emplace_back("Move up", IconButton("chevron-up", actions.up));
    if (std::size_t(index) + 1 < queueLength) buttons_.emplace_back("Move down", IconButton("chevron", actions.down));
    buttons_.emplace_back("Send now, at the next step", IconButton("arrow-turn", actions.sendNow));
  }
  buttons_.emplace_back("Edit in the prompt", IconButton("rename", actions.edit));
  buttons_.emplace_back("Remove", IconButton("close", actions.remove));
  for (auto& [tip, b] : buttons_) box->add(b);
  fades_.resize(buttons_.size());
  // Slot 0 is the text and slot i + 1 is button i; the handlers below use the same numbering.
  hover_.assign(buttons_.size() + 1, false);

  text_->onHover = [this](bool in) { hovered(0, in); };
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    kit::TapRow* b = buttons_[i].second;
    QString tip = buttons_[i].first;
    b->onHover = [this, i, b, tip](bool in) {
      hovered(i + 1, in);
      // The tip layer may be null or already destroyed; hovering still reveals the buttons then.
      if (!tips_) return;
      if (in) {
        tips_->show(b, tip);
      } else {
        tips_->hide();
      }
    };
  }
  auto* mark = new Padded(new Center(new QueueMark(steer, index)), Insets{0, 0, 0, 4});
  body_ = adopt(new Padded(new Border(nullptr, nullptr, mark, new Center(box), text_), Insets{0, 0, 4, 2}));

  hide_ = new QTimer(this);
  hide_->setSingleShot(true);
  hide_->setInterval(80);
  connect(hide_, &QTimer::timeout, this, [this] { reveal(false); });
}

// Defined here because the header only declares kit::Animation, and destroying fades_ needs the
// complete type.
QueueRow::~QueueRow() = default;

// Matches the tooltip text exactly; null when the row lacks that button, such as "Move up" on a
// steering row.
kit::TapRow* QueueRow::button(const QString& tip) const {
  for (auto& [t, b] : buttons_) {
    if (t == tip) return b;
  }
  return nullptr;
}

QSizeF QueueRow::minSize() const { return MinSizeOf(body_); }

void QueueRow::layoutChildren(QSizeF size) {
  const QRect all(0, 0, int(size.width()), int(size.height()));
  background_->setGeometry(all);
  body_->setGeometry(all);
}

void QueueRow::hovered(std::size_t which, bool in) {
  hover_[which] = in;
  // Cancels a pending hide first, or the timer from the part just left would hide the buttons
  // under the pointer.
  hide_->stop();
  bool any = false;
  for (bool h : hover_) any = any || h;
  if (any) {
    reveal(true);
  } else {
    hide_->start();
  }
}

void QueueRow::reveal(bool shown) {
  // Moving between parts calls this repeatedly; without the check each call would start the fades
  // again.
  if (shown == shown_) return;
  shown_ = shown;
  background_->fill = shown ? kit::WithAlpha(0xFFFFFF, 0x0C) : kit::kTransparent;
  background_->update();
  for (std::size_t i = 0; i < buttons_.size(); ++i) kit::fadeRow(*buttons_[i].second, fades_[i], shown ? 1 : 0);
}

}  // namespace corvel::ui
