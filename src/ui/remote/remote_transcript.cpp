// The remote window's transcript: item widgets kept while their items stay
// the same, the approval and question cards, item images and tool details.
#include <QButtonGroup>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRadioButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>

#include "ui/chat/item_boxes.h"
#include "ui/chat/tool_row.h"
#include "ui/chat/transcript.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/boxes.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/markdown.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/panel/diff_view.h"
#include "ui/remote/remote_desktop.h"
#include "ui/remote/remote_tools.h"
#include "ui/shell/modal.h"

namespace corvel::ui {

namespace {

using namespace std::chrono_literals;

// A card under the transcript.
QWidget* Card(QWidget* content) { return new RoundBox(content, kit::Opaque(0x1A1A1A), kit::Opaque(0x555555), 12, 12); }

// A picture fitted inside the widget, keeping its aspect ratio.
class ImageView : public kit::Widget {
 public:
  ImageView(QSizeF min, float radius) : min_(min), radius_(radius) {}
  QImage image;
  std::function<void()> onTap;
  QSizeF minSize() const override { return min_; }

 protected:
  void tapped(QPointF) override {
    if (onTap) onTap();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    if (radius_ > 0) {
      p.fillPath(clip, kit::Opaque(0x0E0E0E).q());
      p.setPen(kit::Opaque(0x1E1E1E).q());
      p.drawPath(clip);
      p.setClipPath(clip);
    }
    if (image.isNull()) return;
    QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    QRectF at(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(at, image);
  }

 private:
  QSizeF min_;
  float radius_;
};

}  // namespace

void RemoteDesktop::renderTranscript(const std::vector<remoteapi::Item>& items) {
  const double visible = scroll->viewport()->height();
  const double content = scroll->content() ? scroll->content()->height() : 0;
  const double offset = scroll->offset().y();
  const bool following = visible + offset >= content - 40;

  bool changed = false;
  auto drop = [](QWidget* w) {
    w->hide();
    w->deleteLater();
  };
  if (items.size() < renderedItems.size()) {
    messageBox->truncate(items.size());
    renderedItems.resize(items.size());
    changed = true;
  }
  // Each item's widget is built when it comes near the view (the message
  // box deletes it again far from it); until then the item counts with an
  // estimated height.
  auto build = [this](std::size_t i) -> QWidget* {
    if (i >= renderedItems.size()) return nullptr;
    const remoteapi::Item& item = renderedItems[i];
    QWidget* w = nullptr;
    if (item.Kind == "tool") {
      auto* row = new kit::TapRow;
      row->style = kit::rowCompact;
      row->size = 13;
      row->icon = ToolGlyph(item.Tool);
      // A call that failed says how, as the main window's row does: a
      // denied command did not run, whatever its verb says.
      std::string text = item.Verb + " " + item.Target;
      if (item.Failed == "Stopped") {
        text += " \u00b7 Stopped";
      } else if (!item.Failed.empty()) {
        text += " \u00b7 " + ShortError(item.Failed);
      }
      row->text = Q(text);
      row->onTap = [this, item] { showTool(item); };
      row->refresh();
      w = row;
    } else if (item.Kind == "user") {
      // A pasted text of megabytes shows its beginning.
      std::size_t rest = 0;
      std::string shown(ShownText(item.Text, kBubbleLimit, &rest));
      if (rest > 0) shown += "\n\n\u2026 " + std::to_string(rest) + " more characters";
      w = new RoundBox(new kit::MarkdownView(shown), kit::Opaque(0x242424), kit::Opaque(0x1E1E1E), 12, 12);
    } else {
      w = new kit::MarkdownView(item.Text);
    }
    if (item.Images > 0) {
      auto* box = new kit::VBox(8);
      box->setItems({w, itemImages(i, item.Images)});
      w = box;
    }
    w->setProperty("remoteItem", Q(item.ID));
    return w;
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const remoteapi::Item& item = items[i];
    if (i < renderedItems.size() && renderedItems[i] == item) continue;
    ItemEstimate estimate(item.Kind, item.Text, item.Images > 0, false);
    if (i < renderedItems.size()) {
      renderedItems[i] = item;
      messageBox->replace(i, [build, i] { return build(i); }, {}, std::move(estimate));
    } else {
      renderedItems.push_back(item);
      messageBox->add([build, i] { return build(i); }, {}, std::move(estimate));
    }
    changed = true;
  }
  if (changed) messageBox->layoutItems();

  // The cards: rebuilt only when the pending approval or question changed,
  // so that a form being filled in keeps its state across refreshes.
  std::string key = meta.Approval ? meta.Approval->ID : std::string();
  if (meta.Question) key += "?" + meta.Question->ID;
  if (key != renderedApproval) {
    renderedApproval = key;
    for (QWidget* w : approvalBox->items()) drop(w);
    std::vector<QWidget*> cards;
    if (meta.Approval) {
      const std::string id = meta.Approval->ID;
      auto* box = new kit::VBox(8);
      auto* buttons = new HRow(8);
      buttons->addSpacer();
      buttons->add(kit::TextButton(kit::rowSecondary, "Deny", [this, id] {
        action("/api/approve", core::OrderedJson{{"id", id}, {"allow", false}});
      }));
      buttons->add(kit::TextButton(kit::rowPrimary, "Allow", [this, id] {
        action("/api/approve", core::OrderedJson{{"id", id}, {"allow", true}});
      }));
      box->setItems({MutedLabel(Q(meta.Approval->Title)), codeBlock(Q(meta.Approval->Preview), 200), buttons});
      QWidget* card = Card(box);
      card->setObjectName("remoteApproval");
      cards.push_back(card);
    }
    if (meta.Question) {
      QWidget* card = Card(questionForm(*meta.Question));
      card->setObjectName("remoteQuestion");
      cards.push_back(card);
    }
    approvalBox->setItems(cards);
    for (QWidget* card : cards) card->show();
    changed = true;
  }

  if (changed) {
    approvalBox->relayout();
    scroll->relayout();
    transcript->relayout();
    if (following) scroll->setOffset(QPointF(0, scroll->maxOffset().y()));
  }
}

void RemoteDesktop::bindTranscript() {
  messageBox->setScroll(scroll);
  messageBox->followScroll();
  // A view at the end (within 40, as a refresh has it) stays at the end
  // when an item's height changes.
  auto atEnd = [this] { return scroll->offset().y() >= scroll->maxOffset().y() - 40; };
  messageBox->itemHeightChanged = [this, atEnd] {
    const bool end = atEnd();
    scroll->relayout();
    transcript->relayout();
    if (end) scroll->setOffset(QPointF(0, scroll->maxOffset().y()));
  };
  messageBox->followsEnd = atEnd;
}

QWidget* RemoteDesktop::questionForm(const remoteapi::Question& question) {
  auto answers = std::make_shared<std::map<std::string, std::string>>();
  std::vector<QWidget*> rows;
  for (const agent::Question& q : question.Questions) {
    const std::string qid = q.ID;
    rows.push_back(MutedLabel(Q(q.Question)));
    auto* group = new QWidget;
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* radios = new QButtonGroup(group);
    auto* other = new QLineEdit;
    other->setPlaceholderText("Other: your own answer");
    QPalette pal = other->palette();
    pal.setColor(QPalette::Base, kit::colorInput.q());
    pal.setColor(QPalette::Text, kit::colorText.q());
    other->setPalette(pal);
    QPointer<QLineEdit> entry(other);
    for (const auto& option : q.Options) {
      auto* radio = new QRadioButton(Q(option.Label));
      kit::SetTextColor(radio, kit::colorText);
      radios->addButton(radio);
      layout->addWidget(radio);
      const std::string label = option.Label;
      connect(radio, &QRadioButton::toggled, radio, [answers, qid, label, entry](bool on) {
        if (!on || label.empty()) return;
        (*answers)[qid] = label;
        if (entry) entry->clear();
      });
    }
    connect(other, &QLineEdit::textEdited, other, [answers, qid, radios](const QString& text) {
      const QString trimmed = text.trimmed();
      if (trimmed.isEmpty()) return;
      (*answers)[qid] = "Other: " + trimmed.toStdString();
      if (QAbstractButton* checked = radios->checkedButton()) {
        radios->setExclusive(false);
        checked->setChecked(false);
        radios->setExclusive(true);
      }
    });
    rows.push_back(group);
    rows.push_back(other);
  }
  const std::string id = question.ID;
  auto* sendRow = new HRow(8);
  sendRow->addSpacer();
  sendRow->add(kit::TextButton(kit::rowPrimary, "Send answers", [this, id, answers] {
    core::OrderedJson table = core::OrderedJson::object();
    for (const auto& [qid, answer] : *answers) table[qid] = answer;
    action("/api/answer", core::OrderedJson{{"id", id}, {"answers", table}});
  }));
  rows.push_back(sendRow);
  auto* form = new kit::VBox(8);
  form->setItems(rows);
  return form;
}

QWidget* RemoteDesktop::itemImages(std::size_t index, std::int64_t count) {
  auto* strip = new HRow(8);
  const std::string chat = current;
  for (std::int64_t n = 0; n < count; ++n) {
    auto* tile = new ImageView(QSizeF(200, 130), 8);
    QPointer<ImageView> view(tile);
    tile->onTap = [this, view] {
      if (view && !view->image.isNull()) showImage(view->image);
    };
    strip->add(tile);
    const std::string path = "/api/chats/" + QUrl::toPercentEncoding(Q(chat)).toStdString() + "/items/" +
                             std::to_string(index) + "/images/" + std::to_string(n);
    startTask([this, path, view] {
      auto got = client->request(ctx.WithTimeout(30s), "GET", path, std::nullopt, RemoteClient::kAnswerLimit);
      if (!got || got->truncated || got->body.size() > RemoteClient::kAnswerLimit) return;
      QImage image = QImage::fromData(QByteArray::fromStdString(got->body));
      if (image.isNull()) return;
      QMetaObject::invokeMethod(this, [view, image] {
        if (!view) return;
        view->image = image;
        view->update();
      }, Qt::QueuedConnection);
    });
  }
  return strip;
}

void RemoteDesktop::showImage(const QImage& image) {
  const float w = float(canvas->width());
  auto* view = new ImageView(QSizeF(0.66 * w, 0.62 * canvas->height()), 0);
  view->image = image;
  auto* row = new HRow(8);
  row->addSpacer();
  kit::TapRow* close = kit::TextButton(kit::rowSecondary, "Close", nullptr);
  row->add(close);
  auto* box = new kit::VBox(0);
  box->setItems({view, new kit::Padded(row, 10, 0, 0, 0)});
  auto* sheet = new kit::Sheet(canvas, box, false);
  sheet->width = 0.72f * w;
  sheet->deleteWhenHidden = true;
  QPointer<kit::Sheet> shown(sheet);
  close->onTap = [shown] {
    if (shown) shown->Hide();
  };
  sheet->Show();
}

void RemoteDesktop::showTool(const remoteapi::Item& item) {
  QWidget* page = nullptr;
  if (!item.Diff.empty()) {
    QWidget* diff = NewDiffView(item.Diff);
    diff->setObjectName("remoteToolDiff");
    page = new kit::KineticScroll(diff);
  } else {
    auto* box = new kit::VBox(8);
    box->setItems({MutedLabel(Q(item.Args)), codeBlock(Q(item.Text), 600)});
    page = new kit::KineticScroll(new kit::Padded(box, 8, 8, 8, 8));
  }
  tabs->setCurrentIndex(tabs->addTab(page, Q(item.Tool)));
}

}  // namespace corvel::ui
