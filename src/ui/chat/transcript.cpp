/*
 * Shows the current chat as a scrolling column of widgets and keeps it in step with the stored
 * items. An item comes in through addItem() or the run hooks, gets a place in appendItem(),
 * becomes a widget in itemWidget() when it is near the view, and is placed by relayoutColumn();
 * reload() starts over for another chat. views and copyRows map item indexes to widgets that exist
 * now, and shown_ names the chat they belong to. ui_.followTail decides whether a layout ends at
 * the bottom, and scrolled() sets it from the scroll position. The functions on items at the top
 * need no widgets.
 */
#include "ui/chat/transcript.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "core/core.h"
#include "core/text.h"
#include "platform/devlog.h"
#include "ui/chat/item_boxes.h"
#include "ui/chat/live_turn.h"
#include "ui/chat/tool_row.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/markdown.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

// --- Item texts ----------------------------------------------------------------------

std::vector<kit::Span> PlainSpans(std::string_view text) {
  std::vector<kit::Span> spans;
  std::size_t at = 0;
  bool first = true;
  while (true) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Breaks stand between lines and empty lines add no text: "a\n\nb" gives a, break, break, b.
    // An empty text gives no spans at all.
    if (!first) spans.push_back(kit::hardSpan());
    if (!line.empty()) spans.push_back(kit::textSpan(std::string(line)));
    first = false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return spans;
}

// Walks back from index to the user message that began the turn and collects the answers on the
// way, skipping tools and notes. The parts are found last to first, so they are joined in reverse.
// An index past the end is clamped, and a negative one gives an empty text.
std::string AnswerText(const std::vector<agent::ChatItem>& items, int index) {
  std::vector<std::string> parts;
  for (int i = std::min(index, int(items.size()) - 1); i >= 0; --i) {
    const agent::ChatItem& item = items[std::size_t(i)];
    if (item.Kind == "user") break;
    if (item.Kind != "assistant") continue;
    std::string t(core::TrimSpace(item.Text));
    if (!t.empty()) parts.push_back(std::move(t));
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += *it;
  }
  return out;
}

bool NeedsUpgrade(const std::vector<agent::ChatItem>& items) {
  return std::ranges::any_of(items, [](const agent::ChatItem& item) {
    return item.ID.empty() || item.Kind == "diff" || (item.Kind == "tool" && item.Tool.empty());
  });
}

// Rewrites items of the older forms that NeedsUpgrade() looks for. The list can get shorter, since
// a diff and its result become one item, so indexes taken before the call no longer hold.
std::vector<agent::ChatItem> UpgradeItems(std::vector<agent::ChatItem> items) {
  const std::string result = " \u00b7 result";
  std::vector<agent::ChatItem> out;
  out.reserve(items.size());
  auto fresh = [] { return core::Identifier().substr(0, 16); };
  for (std::size_t i = 0; i < items.size(); ++i) {
    agent::ChatItem& item = items[i];
    if (item.Kind == "diff") {
      agent::ChatItem next{.ID = fresh(), .Kind = "tool", .Tool = "edit_file", .Diff = item.Text};
      if (i + 1 < items.size() && items[i + 1].Kind == "tool" && items[i + 1].Title == "edit_file" + result) {
        next.Text = items[i + 1].Text;
        ++i;
      }
      out.push_back(std::move(next));
    } else if (item.Kind == "tool" && item.Tool.empty() && item.Title == "Context compacted") {
      // This case is tested before the general one, which would turn the title into a tool name.
      out.push_back(agent::ChatItem{.ID = fresh(), .Kind = "note", .Text = item.Text});
    } else if (item.Kind == "tool" && item.Tool.empty()) {
      std::string title = std::move(item.Title);
      if (title.ends_with(result)) title.resize(title.size() - result.size());
      item.Tool = std::move(title);
      item.Title.clear();
      out.push_back(std::move(item));
    } else {
      out.push_back(std::move(item));
    }
  }
  // Items that were carried over may still lack an ID, so this pass fills the gaps and leaves
  // existing IDs alone.
  for (auto& item : out) {
    if (item.ID.empty()) item.ID = fresh();
  }
  return out;
}

// A turn has one visible copy row, at its last answer. In user, answer, tool, answer the row at
// index 1 stays hidden and the one at 3 is shown.
bool CopyRowShown(const std::vector<agent::ChatItem>& items, int index, bool running) {
  int lastUser = -1;
  for (int i = int(items.size()) - 1; i >= 0; --i) {
    if (items[std::size_t(i)].Kind == "user") {
      lastUser = i;
      break;
    }
  }
  // While a run is on, everything after the last user message belongs to the unfinished turn;
  // earlier turns keep their rows.
  if (!(index <= lastUser || !running)) return false;
  for (std::size_t k = std::size_t(index) + 1; k < items.size() && items[k].Kind != "user"; ++k) {
    if (items[k].Kind == "assistant") return false;
  }
  return true;
}

std::string_view ShownText(std::string_view text, std::size_t limit, std::size_t* rest) {
  if (rest) *rest = 0;
  if (text.size() <= limit) return text;
  // Cut at the last line break in the limit's second half, else before a
  // character's continuation bytes.
  std::size_t cut = text.rfind('\n', limit);
  if (cut == std::string_view::npos || cut < limit / 2) {
    // With a limit of 100, a break at 80 is used but one at 30 is not, as it would drop too much.
    // The text is longer than the limit here, so text[cut] can be read.
    cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  // Counts characters, not bytes, and includes the line break at the cut.
  if (rest) *rest = core::CountRunes(text.substr(cut));
  return text.substr(0, cut);
}

ItemEstimate::ItemEstimate(const agent::ChatItem& item) : ItemEstimate(item.Kind, item.Text, !item.Images.empty()) {}

// Keeps counts instead of the text, so the estimate stays usable after the view passed in is gone.
ItemEstimate::ItemEstimate(std::string kind, std::string_view text, bool images, bool bubble)
    : kind_(std::move(kind)), images_(images), bubble_(bubble) {
  // A bubble shows a limited part of a long message, so the rest must not add to the height.
  if (kind_ == "user") text = ShownText(text, kBubbleLimit, nullptr);
  lines_ = 1 + std::size_t(std::count(text.begin(), text.end(), '\n'));
  chars_ = text.size();
}

double ItemEstimate::operator()(float width) const {
  // Average glyph widths and line heights of the theme's text at its sizes;
  // the rows of a text are its lines plus what its characters wrap into.
  auto rows = [this](double room, double size) {
    // 1000 characters at size 14 in a room of 700 wrap into floor(1000 * 0.5 * 14 / 700) = 10
    // rows, added to the lines. The minimum of 40 keeps a very narrow or negative room from
    // breaking the division.
    return double(lines_) + std::floor(double(chars_) * 0.5 * size / std::max(40.0, room));
  };
  constexpr double kControls = 26;  // a row of compact tap rows
  if (kind_ == "tool") return 30;
  if (kind_ == "note") return (rows(width - 15, 12.5) + 2) * 12.5 * 1.3;
  const double text = 14, line = text * 1.45;
  if (kind_ == "user") {
    // The bubble takes at most 0.78 of the width, so its text wraps earlier than an answer's.
    const double h = rows((bubble_ ? 0.78 : 1.0) * width - 24, text) * line + 20 + (images_ ? 116 : 0);
    return h + 2 + kControls;
  }
  if (kind_ == "error") return rows(width - 16, text) * line + 16 + 4 + kControls;
  // An answer: Markdown's blocks add some room between paragraphs.
  return rows(width, text) * line + double(lines_) * 2 + 4 + kControls;
}

// --- Small widgets --------------------------------------------------------------------

namespace {

constexpr kit::Rgba kFaint = kit::Opaque(0x5C5C5C);
constexpr kit::Rgba kText = kit::Opaque(0xF4F4F4);

// A picture drawn to fit its box (aspect kept, centred), at least min large.
class Picture : public kit::Widget {
 public:
  Picture(QImage image, QSizeF min) : image_(std::move(image)), min_(min) {}
  QSizeF minSize() const override { return min_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // A picture of 200 x 100 in a box of 110 x 110 becomes 110 x 55 and is drawn 27.5 from the
    // top.
    QSizeF s = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    p.drawImage(QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s), image_);
  }

 private:
  QImage image_;
  QSizeF min_;
};

// An icon of 15 x 15 centred in its box.
class IconBox : public kit::Widget {
 public:
  explicit IconBox(kit::IconPtr icon) : icon_(std::move(icon)) {}
  QSizeF minSize() const override { return {15, 15}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!icon_) return;
    QPainter p(this);
    // Rendered at the screen's pixel ratio, so the icon stays sharp on dense displays.
    const int px = int(std::lround(15 * devicePixelRatioF()));
    p.drawImage(QRectF((width() - 15) / 2.0, (height() - 15) / 2.0, 15, 15), kit::iconImage(icon_, px));
  }

 private:
  kit::IconPtr icon_;
};

// The row comes back without a parent; the caller has to put it into a container, which then owns
// it.
kit::TapRow* CompactRow(const QString& text, const char* icon, std::function<void()> onTap) {
  auto* row = new kit::TapRow;
  row->text = text;
  row->icon = kit::icon(icon);
  row->style = kit::rowCompact;
  row->size = 13;
  row->alpha = 1;
  row->onTap = std::move(onTap);
  row->refresh();
  return row;
}

// A text under a selection layer, padded by the inner padding.
QWidget* SelectableText(kit::FlowText* text, kit::SelectionHolder& holder) {
  auto* layer = new kit::SelectLayer(&holder, text);
  const float in = kit::Theme::Get().Size("innerPadding");
  return new kit::Padded(new kit::Stack({text, layer}), in, in, in, in);
}

}  // namespace

// --- The view ---------------------------------------------------------------------------

ChatView::ChatView(DesktopUI& ui) : QObject(&ui), ui_(ui) {
  // of() finds the view by this name among the direct children of the window object, so the two
  // must agree.
  setObjectName("chatView");
  copyText = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };

  // The scroll container takes the shell's centred column as its content
  // and the shell's scroll slot; the shell's own holder stays hidden.
  QWidget* holder = ui_.scroll;
  auto* conversation = holder ? qobject_cast<Stack*>(holder->parentWidget()) : nullptr;
  auto* content = new Column(ui_.column, 760, 24);
  scroll_ = new kit::KineticScroll(content);
  scroll_->hide();
  if (conversation) conversation->add(scroll_);
  if (holder) holder->hide();
  ui_.scroll = scroll_;
  // The filter on the content sees it move, which is how scrolling is noticed; the one on scroll_
  // sees the view change size.
  content->installEventFilter(this);
  scroll_->installEventFilter(this);

  view_ = new TranscriptView;
  view_->setScroll(scroll_);
  view_->setSelection(&ui_.selection);
  view_->itemHeightChanged = [this] { relayoutColumn(); };
  // Read at each call, so the view follows the flag as it is then and not as it was at
  // construction.
  view_->followsEnd = [this] { return ui_.followTail; };
  if (auto* slot = qobject_cast<Stack*>(ui_.transcript)) slot->add(view_);

  if (ui_.runs) {
    runs_ = ui_.runs;
    // These hooks capture this, which is why the destructor empties them.
    RunViewHooks& hooks = ui_.runs->view;
    hooks.makeTurn = [this](const std::shared_ptr<Conversation>& chat, const std::shared_ptr<ChatRun>& run) {
      agent::Config cfg = ui_.cfg;
      // The saved chat's own settings go before the general ones, which serve when no saved chat
      // is found.
      if (SavedChat* saved = ui_.runs->savedChat(chat->ID)) cfg = saved->Config;
      auto turn = std::make_shared<LiveTurn>(*this, chat, run, std::move(cfg));
      turn->show(run->compaction ? "compact" : "wait");
      return std::static_pointer_cast<RunTurn>(turn);
    };
    hooks.itemAdded = [this](Conversation& chat, int index) { itemAdded(chat, index); };
    hooks.runShown = [this] {
      auto chat = ui_.runs->currentChat();
      // The order matters: the activity and the copy rows can change heights, so the layout comes
      // last.
      if (auto turn = chat ? turnOf(*chat) : nullptr) turn->applyActivity();
      syncCopies();
      relayoutColumn();
    };
    hooks.chatOpened = [this] { reload(); };
  }
}

ChatView::~ChatView() {
  // The runs object can outlive the view, and a hook left in place would call into a deleted
  // object.
  if (runs_) runs_->view = {};
  // The selection layers tell the holder when they go.
  if (view_) view_->clear();
}

ChatView* ChatView::of(DesktopUI& ui) { return ui.findChild<ChatView*>("chatView", Qt::FindDirectChildrenOnly); }

bool ChatView::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Move && scroll_ && watched == scroll_->content()) scrolled();
  // A new view size (the window, the panel, the transcript first shown):
  // the column is laid out again once the resize is over, so that the end
  // stays in view.
  if (e->type() == QEvent::Resize && watched == scroll_ && !relayoutPosted_) {
    // Several resizes in a row share one queued layout. The flag is cleared before that layout
    // runs, so a resize during it can queue another. With this as the context, Qt drops the call
    // if the view is deleted first.
    relayoutPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          relayoutPosted_ = false;
          relayoutColumn();
        },
        Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, e);
}

bool ChatView::onScreen(const Conversation& chat) const {
  // The current index may be unset or past the end of the list, so both are checked before the IDs
  // are compared.
  return ui_.current && *ui_.current < ui_.chats.size() && ui_.chats[*ui_.current].ID == chat.ID;
}

std::shared_ptr<LiveTurn> ChatView::turnOf(const Conversation& chat) const {
  if (!chat.run) return nullptr;
  // Gives null both for a chat without a run and for a turn of another type.
  return std::dynamic_pointer_cast<LiveTurn>(chat.run->turn);
}

int ChatView::addItem(Conversation& chat, agent::ChatItem item) {
  // The ID is set before the item is stored and announced, so whoever hears of the item can refer
  // to it.
  if (item.ID.empty()) item.ID = core::Identifier().substr(0, 16);
  chat.Items.push_back(std::move(item));
  const int index = int(chat.Items.size()) - 1;
  itemAdded(chat, index);
  ui_.phoneItem(chat.ID, index);
  return index;
}

void ChatView::itemAdded(Conversation& chat, int index) {
  // A chat in the background gets no widgets; reload() builds from the full list once it is
  // opened.
  if (!onScreen(chat)) return;
  if (!hasShown_ || shown_ != chat.ID) {
    // The item is already in the list, so reload() picks it up; appending as well would show it
    // twice.
    reload();
    return;
  }
  appendItem(chat, index);
  relayoutColumn();
}

void ChatView::reload() {
  const auto start = std::chrono::steady_clock::now();
  view_->clear();
  // The maps hold plain pointers to widgets of the view just cleared, so they are emptied with it.
  views.clear();
  copyRows.clear();
  ui_.followTail = true;
  auto chat = ui_.runs ? ui_.runs->currentChat() : nullptr;
  // Set even when no chat is open; shown_ is then empty.
  hasShown_ = true;
  shown_ = chat ? chat->ID : std::string();
  if (chat) {
    // Older forms are migrated the first time the chat is shown.
    if (NeedsUpgrade(*chat->Items)) chat->Items = UpgradeItems(*chat->Items);
    building = true;
    // Runs after the upgrade, which may merge items, because the index is captured for each
    // widget. Nothing is laid out inside the loop; one layout follows at the end.
    for (int i = 0; i < int(chat->Items.size()); ++i) appendItem(*chat, i);
    building = false;
  }
  syncCopies();
  relayoutColumn();
  platform::DevSlow("opening the chat", std::chrono::milliseconds(30), start);
}

void ChatView::appendItem(Conversation& chat, int index) {
  const std::string& kind = chat.Items[std::size_t(index)].Kind;
  // Other kinds get no place in the view, so a position there can differ from the item's index.
  // The maps therefore use the index.
  if (kind != "note" && kind != "tool" && kind != "user" && kind != "error" && kind != "assistant") return;
  // The delayed builder looks its chat up through the runs object; without one the widget is built
  // at once.
  if (!ui_.runs) {
    if (QWidget* w = itemWidget(chat, index)) view_->add(w);
    return;
  }
  // Built when the item comes near the view, deleted again when it is far
  // from it: a long chat keeps widgets for the part around the view only,
  // and an item never near the view counts with an estimated height.
  const std::string id = chat.ID;
  view_->add(
      [this, id, index]() -> QWidget* {
        auto c = ui_.runs ? ui_.runs->conversation(id) : nullptr;
        // By the time the item comes near the view, the chat may be gone, replaced on screen or
        // shorter, and no widget is made then.
        if (!c || shown_ != id || std::size_t(index) >= c->Items.size()) return nullptr;
        return itemWidget(*c, index);
      },
      [this, index] {
        // The widget is going away, so its entries go too; otherwise syncCopies() would touch a
        // deleted row.
        views.erase(index);
        copyRows.erase(index);
      },
      ItemEstimate(chat.Items[std::size_t(index)]));
}

QWidget* ChatView::itemWidget(Conversation& chat, int index) {
  const agent::ChatItem item = chat.Items[std::size_t(index)];
  if (item.Kind == "note") return noteWidget(item);
  if (item.Kind == "user") return userWidget(chat, index, item);
  if (item.Kind == "error") return errorWidget(chat, index, item);
  if (item.Kind == "assistant") return answerWidget(chat, index, item);
  if (item.Kind != "tool") return nullptr;
  auto* row = new ToolRow;
  row->item = item;
  row->chat = chat.ID;
  row->index = index;
  row->state = "done";
  if (auto turn = turnOf(chat)) {
    // A live turn knows the state of its own calls by item index; calls it does not list stay
    // "done".
    if (auto it = turn->states.find(index); it != turn->states.end()) row->state = it->second;
  }
  const std::string id = chat.ID;
  row->onTap = [this, id, index] {
    // openTool is looked up at the tap, so it may be set after the row was built.
    if (openTool) openTool(id, index);
  };
  row->selected = toolSelected && toolSelected(chat.ID, index);
  row->refresh();
  views[index] = row;
  return row;
}

QWidget* ChatView::noteWidget(const agent::ChatItem& item) {
  auto* icon = new IconBox(kit::tinted(kit::icon("compact"), kFaint));
  auto* text = new kit::FlowText({kit::textSpan(item.Text)}, 12.5f, kFaint);
  text->tail = "\n\n";
  return new kit::BorderBox(nullptr, nullptr, icon, nullptr, text);
}

QWidget* ChatView::userWidget(Conversation& chat, int index, const agent::ChatItem& item) {
  const kit::Theme& theme = kit::Theme::Get();
  const float pad = theme.Size("padding");
  const float in = theme.Size("innerPadding");
  std::vector<QWidget*> parts;
  HRow* tiles = nullptr;
  for (const core::ImagePart& part : item.Images) {
    // Strict decoding gives no result for broken data. Such a picture, or one Qt cannot read, is
    // left out and the rest of the message still shows.
    auto bytes = QByteArray::fromBase64Encoding(QByteArray::fromStdString(part.data),
                                                QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) continue;
    QImage image = QImage::fromData(*bytes);
    if (image.isNull()) continue;
    // Created at the first readable picture, so a message without one gets no empty row.
    if (!tiles) tiles = new HRow(6);
    tiles->add(new RoundBox(new Picture(std::move(image), {110, 110}), kit::Opaque(0x0E0E0E), kit::Opaque(0x1E1E1E), 8,
                            0));
  }
  if (tiles) parts.push_back(tiles);
  kit::FlowText* text = nullptr;
  if (!item.Text.empty()) {
    // A pasted text of megabytes shows its beginning; Copy and Edit take
    // the whole message.
    std::size_t rest = 0;
    std::vector<kit::Span> spans = PlainSpans(ShownText(item.Text, kBubbleLimit, &rest));
    if (rest > 0) {
      // Two breaks leave an empty line between the cut text and the count of what is missing.
      spans.push_back(kit::hardSpan());
      spans.push_back(kit::hardSpan());
      spans.push_back(kit::textSpan("\u2026 " + std::to_string(rest) + " more characters"));
    }
    text = new kit::FlowText(std::move(spans), theme.Size("text"), kText);
    text->tight = true;
    parts.push_back(SelectableText(text, ui_.selection));
  }
  auto* box = new kit::VBox(pad);
  box->setItems(std::move(parts));
  // text is null for a message of pictures alone, and tiles is null for one without pictures.
  auto* bubble =
      new BubbleBox(new RoundBox(box, kit::Opaque(0x242424), std::nullopt, 14, 2), text, tiles, 2 * in + 4);

  auto* controls = new HRow(pad);
  controls->addSpacer();
  // The copy holds the whole message, also when the bubble shows its beginning only.
  const std::string copy = item.Text;
  controls->add(copyChip([copy] { return copy; }));
  const std::string id = chat.ID;
  controls->add(CompactRow("Edit", "pencil", [this, id, index] {
    if (editMessage) editMessage(id, index);
  }));
  if (versionControls) {
    if (QWidget* v = versionControls(chat.ID, item.ID)) controls->add(v);
  }
  auto* outer = new kit::VBox(2);
  outer->setItems({bubble, controls});
  return outer;
}

QWidget* ChatView::errorWidget(Conversation& chat, int index, const agent::ChatItem& item) {
  const kit::Theme& theme = kit::Theme::Get();
  auto* text = new kit::FlowText(PlainSpans(item.Text), theme.Size("text"), kit::colorDanger);
  text->tight = true;
  auto* box = new kit::VBox(theme.Size("padding"));
  // These controls are not put into copyRows, so syncCopies() leaves them visible during a run.
  box->setItems({SelectableText(text, ui_.selection), responseControls(chat, index)});
  return box;
}

QWidget* ChatView::answerWidget(Conversation& chat, int index, const agent::ChatItem& item) {
  auto* md = new kit::MarkdownView(item.Text);
  // Built even if they start hidden, so that syncCopies() can show them when the turn ends without
  // building the answer again.
  QWidget* controls = responseControls(chat, index);
  // Hidden until the answer's turn has ended; a row built later, as the
  // view comes near, starts as the copy rows shown already.
  if (!CopyRowShown(*chat.Items, index, chat.run != nullptr)) controls->hide();
  copyRows[index] = controls;
  views[index] = md;
  auto* layer = new kit::SelectLayer(&ui_.selection, md);
  md->setLayer(layer);
  auto* box = new kit::VBox(kit::Theme::Get().Size("padding"));
  box->setItems({new kit::Stack({md, layer}), controls});
  return box;
}

QWidget* ChatView::responseControls(Conversation& chat, int index) {
  auto* row = new HRow(kit::Theme::Get().Size("padding"));
  const agent::ChatItem& item = chat.Items[std::size_t(index)];
  if (item.Kind == "error") {
    const std::string text = item.Text;
    row->add(copyChip([text] { return text; }));
  } else {
    // The text is gathered at the tap from the chat as it is then. The weak pointer does not keep
    // a closed chat alive; if it is gone, the copied text is empty.
    std::weak_ptr<Conversation> weak;
    if (ui_.runs) weak = ui_.runs->conversation(chat.ID);
    row->add(copyChip([weak, index] {
      auto c = weak.lock();
      return c ? AnswerText(*c->Items, index) : std::string();
    }));
  }
  // Finds the message this reply answers. Without one there is nothing to send again, so the row
  // ends at Copy.
  int user = index;
  while (user >= 0 && chat.Items[std::size_t(user)].Kind != "user") --user;
  if (user < 0) return row;
  const std::string id = chat.ID;
  row->add(CompactRow("Retry", "arrow-turn", [this, id, index] {
    // Passes the index of the reply or error, not that of the user message found above.
    if (retryMessage) retryMessage(id, index);
  }));
  if (versionControls) {
    // The suffix keeps the versions of a reply apart from those of the message, which userWidget()
    // asks for by the plain ID.
    if (QWidget* v = versionControls(chat.ID, chat.Items[std::size_t(user)].ID + ":reply")) row->add(v);
  }
  return row;
}

kit::TapRow* ChatView::copyChip(std::function<std::string()> text) {
  auto* row = CompactRow("Copy", "copy", nullptr);
  // Set after the row exists, because the handler changes the label of that same row.
  row->onTap = [this, row, text = std::move(text)] {
    if (copyText) copyText(QString::fromStdString(text()));
    row->SetText("Copied");
    // The row is the timer's context, so Qt drops the call if the row is deleted within the 1.4
    // seconds.
    QTimer::singleShot(1400, row, [row] { row->SetText("Copy"); });
  };
  return row;
}

void ChatView::syncCopies() {
  auto chat = ui_.runs ? ui_.runs->currentChat() : nullptr;
  if (!chat || shown_ != chat->ID) return;
  const bool running = chat->run != nullptr;
  for (auto& [j, row] : copyRows) {
    const bool show = CopyRowShown(*chat->Items, j, running);
    // isHidden() differs from show when the row is already as it should be: hidden and not wanted,
    // or visible and wanted. Such rows are skipped.
    if (row->isHidden() != show) continue;
    row->setVisible(show);
    view_->forget(row);
  }
}

// Lays the items out three times, since each step feeds the next: the first pass gives heights to
// the containers around them, the second uses the sizes those settled on, and the third builds
// what lies near the new scroll position.
void ChatView::relayoutColumn() {
  const auto start = std::chrono::steady_clock::now();
  view_->layoutItems();
  scroll_->relayout();
  if (auto* content = qobject_cast<Container*>(scroll_->content())) content->relayout();
  if (ui_.column) ui_.column->relayout();
  if (auto* slot = qobject_cast<Container*>(ui_.transcript)) slot->relayout();
  view_->layoutItems();
  // Only now is the largest offset up to date; set before the containers, it would stop short of
  // the end.
  if (ui_.followTail) scroll_->setOffset(QPointF(0, scroll_->maxOffset().y()));
  view_->layoutItems();
  platform::DevSlow("laying the conversation out", std::chrono::milliseconds(6), start);
}

void ChatView::scrolled() {
  // Content shorter than the view would give a negative bottom, so it is held at zero and counts
  // as being at the end.
  const double bottom = std::max(0.0, double(scroll_->content()->height() - scroll_->viewport()->height()));
  // A distance of up to 2 counts as the end: with the bottom at 1000, an offset of 998.5 keeps
  // following and 990 stops it.
  ui_.followTail = bottom - scroll_->offset().y() <= 2;
  view_->layoutItems();
}

void InstallChatView(DesktopUI& ui) {
  // A second call changes nothing. The new view is a child of ui, which deletes it.
  if (!ChatView::of(ui)) new ChatView(ui);
}

}  // namespace corvel::ui
