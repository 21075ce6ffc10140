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

QWidget* RemoteDesktop::itemWidget(std::int64_t index) {
  if (index < firstItem || index - firstItem >= static_cast<std::int64_t>(renderedItems.size())) return nullptr;
  const remoteapi::Item& item = renderedItems[static_cast<std::size_t>(index - firstItem)];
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
    box->setItems({w, itemImages(static_cast<std::size_t>(index), item.Images)});
    w = box;
  }
  w->setProperty("remoteItem", Q(item.ID));
  return w;
}

bool RemoteDesktop::holdItem(std::size_t i, remoteapi::Item item) {
  if (i < renderedItems.size() && renderedItems[i] == item) return false;
  // An answer that grew (a streamed one) renders into the view it has, as
  // the main window's live turn does: only its changed blocks are made.
  if (i < renderedItems.size() && item.Kind == "assistant" && item.Images == 0) {
    const remoteapi::Item& held = renderedItems[i];
    auto* md = qobject_cast<kit::MarkdownView*>(messageBox->widgetAt(i));
    if (md && held.ID == item.ID && held.Kind == item.Kind && held.Images == 0) {
      md->ParseMarkdown(item.Text);
      renderedItems[i] = std::move(item);
      messageBox->forget(md);
      return true;
    }
  }
  // Each item's widget is built when it comes near the view (the message
  // box deletes it again far from it); until then the item counts with an
  // estimated height.
  ItemEstimate estimate(item.Kind, item.Text, item.Images > 0, false);
  const std::int64_t index = firstItem + static_cast<std::int64_t>(i);
  auto build = [this, index] { return itemWidget(index); };
  if (i < renderedItems.size()) {
    renderedItems[i] = std::move(item);
    messageBox->replace(i, build, {}, std::move(estimate));
  } else {
    renderedItems.push_back(std::move(item));
    messageBox->add(build, {}, std::move(estimate));
  }
  return true;
}

void RemoteDesktop::applyItems(RefreshView& v) {
  const double visible = scroll->viewport()->height();
  const double content = scroll->content() ? scroll->content()->height() : 0;
  const double offset = scroll->offset().y();
  const bool following = visible + offset >= content - 40;

  bool changed = false, gap = false, paged = false;
  auto end = [this] { return firstItem + static_cast<std::int64_t>(renderedItems.size()); };
  auto cut = [&](std::int64_t n) {  // holds the items before the chat's item n
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, n - firstItem));
    if (keep >= renderedItems.size()) return;
    messageBox->truncate(keep);
    renderedItems.resize(keep);
    changed = true;
  };
  auto reset = [&](std::int64_t first) {
    if (first == firstItem && !renderedItems.empty()) return;
    messageBox->clear();
    renderedItems.clear();
    firstItem = first;
    changed = true;
  };
  // Announced items: a change of one held, or the next after them; one
  // further on leaves a gap that the newest page fills.
  for (auto& [index, item] : v.items) {
    if (renderedItems.empty() && firstItem == 0 && index > 0) firstItem = index;
    if (index < firstItem) continue;
    if (index > end()) {
      gap = true;
      continue;
    }
    changed |= holdItem(static_cast<std::size_t>(index - firstItem), std::move(item));
  }
  if (v.page) {
    // The newest items: they replace the held ones from their first on.
    // Held items before them stay, unless a gap would part the two or the
    // chat was replaced.
    ItemPage& page = *v.page;
    paged = true;
    if (v.reset || page.first < firstItem || page.first > end()) reset(page.first);
    cut(page.total);
    for (std::size_t k = 0; k < page.items.size(); ++k) {
      changed |= holdItem(static_cast<std::size_t>(page.first - firstItem) + k, std::move(page.items[k]));
    }
    cut(page.first + static_cast<std::int64_t>(page.items.size()));
    gap = false;
  } else if (v.meta && !current.empty()) {
    // A transcript that became shorter drops the items at its end.
    if (v.meta->Items < firstItem) {
      gap = true;
    } else {
      cut(v.meta->Items);
    }
  }
  if (changed) messageBox->layoutItems();
  changed |= renderCards();
  if (changed) {
    approvalBox->relayout();
    scroll->relayout();
    transcript->relayout();
    if (following) scroll->setOffset(QPointF(0, scroll->maxOffset().y()));
  }
  if (gap) {
    std::lock_guard lock(wakeMu_);
    changes_.page = true;
    wake_ = true;
    wakeCv_.notify_all();
  }
  if (paged) loadOlder();
}

bool RemoteDesktop::renderCards() {
  // The cards: rebuilt only when the pending approval or question changed,
  // so that a form being filled in keeps its state across refreshes.
  std::string key = meta.Approval ? meta.Approval->ID : std::string();
  if (meta.Question) key += "?" + meta.Question->ID;
  if (key == renderedApproval) return false;
  renderedApproval = key;
  for (QWidget* w : approvalBox->items()) {
    w->hide();
    w->deleteLater();
  }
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
  return true;
}

void RemoteDesktop::loadOlder() {
  if (olderLoading || current.empty() || firstItem <= 0) return;
  // Within a view's height (at least 600) of the held items' top.
  const double near = std::max<double>(600, scroll->viewport()->height());
  if (scroll->offset().y() - messageBox->mapTo(scroll->content(), QPoint(0, 0)).y() > near) return;
  olderLoading = true;
  const std::string chat = current;
  const std::int64_t before = firstItem;
  startTask([this, chat, before] {
    std::optional<RemoteError> failed;
    const core::Context limit = ctx.WithTimeout(10s);
    auto answer = readPage(limit, chat, before, failed);
    limit.Cancel();
    if (ctx.Done()) return;
    core::Result<ItemPage> page = ItemPage{};
    if (failed) {
      page = core::Failure(answer.error().Message());
    } else if (auto s = ReadItemPage(*answer, *page, nullptr); !s) {
      page = core::Failure("The server's answer could not be read: " + s.error().Message());
    }
    later([this, chat, before, page = std::move(page)]() mutable {
      if (chat != current) return;
      olderLoading = false;
      if (before != firstItem) {  // the held items were read afresh meanwhile
        loadOlder();
        return;
      }
      if (!page) {
        setStatus(Q(page.error().Message()));
        return;
      }
      prependItems(std::move(*page));
    });
  });
}

void RemoteDesktop::prependItems(ItemPage page) {
  // The page must end where the held items begin: else the chat changed
  // meanwhile and the next refresh brings it.
  if (page.items.empty() || page.first + static_cast<std::int64_t>(page.items.size()) != firstItem) return;
  std::vector<TranscriptView::Lazy> lazy;
  lazy.reserve(page.items.size());
  for (std::size_t k = 0; k < page.items.size(); ++k) {
    const remoteapi::Item& item = page.items[k];
    const std::int64_t index = page.first + static_cast<std::int64_t>(k);
    lazy.push_back({[this, index] { return itemWidget(index); }, {},
                    ItemEstimate(item.Kind, item.Text, item.Images > 0, false)});
  }
  const std::size_t moved = page.items.size();
  renderedItems.insert(renderedItems.begin(), std::make_move_iterator(page.items.begin()),
                       std::make_move_iterator(page.items.end()));
  firstItem = page.first;
  // What was in view stays in view: it moved down by where the item that
  // was first begins now, above it.
  const QPointF at = scroll->offset();
  const double was = messageBox->top(0);
  messageBox->prepend(std::move(lazy));
  scroll->relayout();
  transcript->relayout();
  messageBox->layoutItems();
  scroll->setOffset(at + QPointF(0, messageBox->top(moved) - was));
}

bool RemoteDesktop::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Move && scroll && watched == scroll->content()) loadOlder();
  return QWidget::eventFilter(watched, e);
}

void RemoteDesktop::bindTranscript() {
  messageBox->setScroll(scroll);
  messageBox->followScroll();
  // Scrolled near the top of the held items, the page before them is read.
  if (scroll->content()) scroll->content()->installEventFilter(this);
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
