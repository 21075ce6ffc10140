/*
 * Lays out styled spans as wrapped text and paints them. Spans are first cut into measured atoms,
 * which are kept; flow() then breaks the atoms into lines for one width and builds the drawing
 * objects, the selection pieces and the link areas. A new width repeats only the second step,
 * while changed spans must go through spansChanged() so that the atoms are cut again. The glyph
 * entries point into the kept atoms and the line breaker's storage, so nothing may change those
 * without a new flow() before the next paint. Formulas that are still being typeset show their
 * source text and trigger a new layout when done.
 */
#include "ui/kit/flow_text.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegularExpression>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "platform/devlog.h"
#include "ui/kit/measure.h"
#include "ui/kit/system_open.h"

namespace corvel::ui::kit {

namespace {

// A no-break space is not a gap, so the words on both sides of it stay in one atom.
bool isGap(QChar c) { return c == u' ' || c == u'\t' || c == u'\n'; }

// Counts are in code points, so a cut cannot split a surrogate pair as it could in a QString.
QString fromRunes(const std::u32string& runes, size_t from, size_t n) {
  return QString::fromUcs4(runes.data() + from, qsizetype(n));
}

std::u32string toRunes(const QString& s) {
  QList<uint> ucs = s.toUcs4();
  return std::u32string(ucs.begin(), ucs.end());
}

}  // namespace

// The whole piece answers with its laid-out width; only a true prefix is measured. A solid piece
// has no inner positions, so any n above 0 gives its full width.
float SelPiece::width(int n) const {
  if (n <= 0) return 0;
  if (n >= count() || solid) return float(size.width());
  return float(kit::textSize(fromRunes(runes, 0, size_t(n)), style, textSize).width());
}

// Finds the caret position nearest to x: a binary search takes the longest prefix not wider than
// x, then the next position wins if it is closer. With prefix widths 10 and 18 and x = 15, the
// search gives 1, and 18 - 15 = 3 is less than 15 - 10 = 5, so the result is 2. A solid piece is
// split at its middle into start and end.
int SelPiece::offsetAt(float x) const {
  if (solid) return x > float(size.width()) / 2 ? count() : 0;
  if (x <= 0) return 0;
  if (x >= float(size.width())) return count();
  int lo = 0, hi = count();
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (width(mid) <= x) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  if (lo < count() && width(lo + 1) - x < x - width(lo)) return lo + 1;
  return lo;
}

// Lets through only http, https and mailto addresses that parse strictly. Without an opener the
// system is asked and true means only that the request was handed over, as a failure arrives later
// in the callback; with an opener its own result is returned.
bool openLink(const QString& address, const std::function<bool(const QUrl&)>& open) {
  if (address.isEmpty()) return false;
  QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) {
    platform::Devf("ui", "link not opened (not a web or mail address): {}", address.toStdString());
    return false;
  }
  platform::Devf("ui", "open link {}", address.toStdString());
  if (!open) {
    openWithSystem(url.toString(QUrl::FullyEncoded), [](const QString& problem) {
      platform::Devf("ui", "could not open it: {}", problem.toStdString());
    });
    return true;
  }
  const bool ok = open(url);
  if (!ok) platform::Devf("ui", "could not open it: {}", "the system has no handler for the address");
  return ok;
}

FlowText::FlowText(QWidget* parent) : Widget(parent) {}

FlowText::FlowText(std::vector<Span> spans_, float size_, Rgba ink_, QWidget* parent)
    : Widget(parent), spans(std::move(spans_)), size(size_), ink(ink_) {}

namespace {
std::vector<Span> PlainSpans(const QString& text) {
  Span span;
  span.text = text.toStdString();
  return {span};
}
}  // namespace

StatusText::StatusText(const QString& text, float size, Rgba ink, QWidget* parent)
    : FlowText(PlainSpans(text), size, ink, parent) {}

void StatusText::setText(const QString& text) {
  // An unchanged text returns early and so costs no new measuring and layout.
  if (text == this->text()) return;
  spans = PlainSpans(text);
  spansChanged();
}

void StatusText::setColor(Rgba color) {
  if (color == ink) return;
  ink = color;
  // The colour is copied into atoms and text runs, so a repaint alone would still show the old
  // one.
  spansChanged();
}

QString StatusText::text() const { return spans.empty() ? QString() : QString::fromStdString(spans.front().text); }

Typesetter& FlowText::setter() const { return typesetter ? *typesetter : Typesetter::Shared(); }

// Dropping the atoms makes flow() cut them again from the spans. It must run at once, because the
// glyph entries still point at the dropped atoms. Before the first layout width_ is 0 and the
// widget's own width is used.
void FlowText::spansChanged() {
  cut_.clear();
  flow(width_ > 0 ? width_ : float(width()));
  updateGeometry();
  update();
}

// Measures one word or space. Code text is set at 0.93 of the size, so 15 becomes 13.95, and its
// colour wins over the link colour. The glyph cache starts empty and is shared by copies of the
// atom, so a copy that gets another text needs a new cache.
Atom FlowText::makeAtom(const QString& text, int span, const Span& s, bool space) const {
  Atom a;
  a.text = text;
  a.span = span;
  a.space = space;
  a.style.bold = s.bold || bold;
  a.style.italic = s.italic;
  a.style.monospace = s.code || mono;
  if (s.code) {
    a.size = 0.93f * size;
    a.ink = colorCodeText;
  } else {
    a.size = size;
    a.ink = s.link.empty() ? ink : colorLink;
  }
  Measured m = measureText(text, a.style, a.size);
  a.width = m.width;
  a.height = m.height;
  a.base = m.base;
  a.glyphs = std::make_shared<GlyphCache>();
  return a;
}

std::vector<Atom> FlowText::atoms() {
  waiting_ = false;
  std::vector<Atom> out;
  // Pads a code span by 4 at both ends and counts the padding in the atom widths, so line breaking
  // allows for it. A single word 30 wide becomes 38; a span that gave no atoms is left alone.
  auto padCode = [&](size_t first) {
    if (first >= out.size()) return;
    out[first].lead = 4;
    out[first].width += 4;
    out.back().width += 4;
    out.back().trail = 4;
  };
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    const int si = int(i);
    if (s.hard) {
      Atom a;
      a.hard = true;
      a.span = si;
      out.push_back(std::move(a));
      continue;
    }
    if (!s.math.empty()) {
      std::function<void()> onReady;
      // One callback per widget is enough, since it lays out the whole text again. The QPointer
      // turns null if the widget is deleted before the callback runs.
      if (!registered_) {
        // Lays the widget out again once a formula is done, if it still waits.
        QPointer<FlowText> self(this);
        onReady = [self] {
          if (!self) return;
          // Cleared before flow(), so that cutting the atoms again can register a new callback for
          // formulas that are still pending.
          self->registered_ = false;
          if (!self->waiting_) return;
          self->cut_.clear();
          self->flow(self->width_);
          self->updateGeometry();
          self->update();
          HeightChangedEvent changed(self);
          for (QWidget* w = self->parentWidget(); w; w = w->parentWidget()) {
            // A Qt event starts out accepted and keeps its flag between sends, so it is reset for
            // each ancestor; otherwise one that does not handle it would end the walk.
            changed.ignore();
            QCoreApplication::sendEvent(w, &changed);
            if (changed.isAccepted()) break;
          }
        };
      }
      // Noted before the call, because the move leaves onReady in an unspecified state.
      const bool offered = bool(onReady);
      Typesetter::Result r = setter().typeset(s.math, center, size, std::move(onReady));
      if (r.pending && offered) registered_ = true;
      if (r.picture) {
        Atom a;
        a.text = QString::fromStdString(s.text);
        a.span = si;
        a.size = size;
        a.ink = ink;
        a.image = r.picture;
        a.width = r.picture->width;
        a.height = r.picture->height;
        // The base is measured from the top: height 20 and depth 5 give 15, which puts the formula
        // on the baseline of the words around it.
        a.base = r.picture->height - r.picture->depth;
        out.push_back(std::move(a));
        continue;
      }
      // Without a picture the formula's text is shown as code, for good if typesetting is not
      // pending. Only a pending one marks the widget as waiting.
      if (r.pending) waiting_ = true;
      Span shown = s;
      shown.code = true;
      const QStringList words = QString::fromStdString(s.text).split(QRegularExpression(QStringLiteral("\\s+")),
                                                                      Qt::SkipEmptyParts);
      const size_t first = out.size();
      for (qsizetype w = 0; w < words.size(); ++w) {
        if (w > 0) out.push_back(makeAtom(QStringLiteral(" "), si, shown, true));
        out.push_back(makeAtom(words[w], si, shown, false));
      }
      padCode(first);
      continue;
    }
    const QString text = QString::fromStdString(s.text);
    const size_t first = out.size();
    // Monospace text keeps its spaces: the whole span is one atom, with each tab as four spaces.
    if (mono) {
      QString t = text;
      t.replace(u'\t', QStringLiteral("    "));
      out.push_back(makeAtom(t, si, s, false));
    } else {
      qsizetype pos = 0;
      while (pos < text.size()) {
        if (isGap(text[pos])) {
          while (pos < text.size() && isGap(text[pos])) ++pos;
          // A run of gaps becomes one space, also across spans: "a " followed by " b" gives a
          // single space atom.
          if (out.empty() || !out.back().space) out.push_back(makeAtom(QStringLiteral(" "), si, s, true));
          continue;
        }
        qsizetype end = pos;
        while (end < text.size() && !isGap(text[end])) ++end;
        out.push_back(makeAtom(text.mid(pos, end - pos), si, s, false));
        pos = end;
      }
    }
    if (s.code) padCode(first);
  }
  return out;
}

// Fills lines greedily. The result holds pointers to the caller's atoms, so these must stay in
// place as long as the result is used; scaled pictures and parts of split words live in out.extra.
void FlowText::breakLines(const std::vector<Atom>& atoms, float width, Broken& out) const {
  std::vector<const Atom*>& laid_ = out.laid;
  std::vector<LineRef>& lineRefs_ = out.lines;
  // A deque keeps the addresses of its elements when more are appended, which the pointers in laid
  // rely on.
  std::deque<Atom>& extra_ = out.extra;
  laid_.clear();
  lineRefs_.clear();
  extra_.clear();
  uint32_t start = 0;
  float run = 0;
  // Spaces at the end of a line are dropped so they do not shift centred text; the check against
  // start protects the lines before it.
  auto endLine = [&](bool hard) {
    while (laid_.size() > start && laid_.back()->space) laid_.pop_back();
    lineRefs_.push_back(LineRef{start, uint32_t(laid_.size()), hard});
    start = uint32_t(laid_.size());
    run = 0;
  };
  for (const Atom& src : atoms) {
    if (src.hard) {
      endLine(true);
      continue;
    }
    if (src.space && laid_.size() == start) continue;
    const Atom* a = &src;
    // A picture that is too wide shrinks in proportion: 400 x 100 in a width of 200 becomes 200 x
    // 50, and its base halves too.
    if (a->image && a->width > width) {
      Atom& scaled = extra_.emplace_back(*a);
      const float f = width / a->width;
      scaled.width *= f;
      scaled.height *= f;
      scaled.base *= f;
      a = &scaled;
    }
    if (!mono && !a->space && laid_.size() > start && run + a->width > width) endLine(false);
    // A word wider than a whole line is cut into parts that fit. The line before it has already
    // been ended, so each part starts a line.
    if (!mono && !a->image && a->width > width) {
      Atom rest = *a;
      while (rest.width > width) {
        const std::u32string runes = toRunes(rest.text);
        // A single character cannot be cut further and stays even if it is too wide, which also
        // ends the loop.
        if (runes.size() <= 1) break;
        // The longest prefix (at least one character) that fits with the lead.
        size_t lo = 1, hi = runes.size() - 1;
        while (lo < hi) {
          size_t mid = (lo + hi + 1) / 2;
          if (measureText(fromRunes(runes, 0, mid), rest.style, rest.size).width + rest.lead <= width) {
            lo = mid;
          } else {
            hi = mid - 1;
          }
        }
        Atom& head = extra_.emplace_back(rest);
        head.text = fromRunes(runes, 0, lo);
        head.width = rest.lead + measureText(head.text, rest.style, rest.size).width;
        // Only the first part keeps the lead and only the last the trail, so the code padding
        // appears once at each end of the word.
        head.trail = 0;
        // The copy would otherwise share the cache of the uncut word and could draw its glyphs.
        head.glyphs = std::make_shared<GlyphCache>();
        laid_.push_back(&head);
        endLine(false);
        rest.text = fromRunes(runes, lo, runes.size() - lo);
        rest.lead = 0;
        rest.width = measureText(rest.text, rest.style, rest.size).width + rest.trail;
        rest.glyphs = std::make_shared<GlyphCache>();
      }
      a = &extra_.emplace_back(std::move(rest));
    }
    run += a->width;
    laid_.push_back(a);
  }
  // A hard break at the very end adds no empty line after it, while a text without atoms still
  // gets one line.
  if (laid_.size() == start && !lineRefs_.empty()) return;
  endLine(true);
}

std::vector<FlowLine> FlowText::lines(const std::vector<Atom>& atoms, float width) {
  Broken broken;
  breakLines(atoms, width, broken);
  std::vector<FlowLine> out;
  for (const LineRef& l : broken.lines) {
    FlowLine line;
    line.hard = l.hard;
    // The atoms are copied, because the pointers lead into a local result that ends with this
    // call.
    for (uint32_t i = l.begin; i < l.end; ++i) line.atoms.push_back(*broken.laid[i]);
    out.push_back(std::move(line));
  }
  return out;
}

void FlowText::flow(float width) {
  width_ = width;
  objects_.clear();
  glyphs_.clear();
  pieces_.clear();
  links_.clear();
  // The atoms do not depend on the width, so a resize reuses them with their measurements and
  // prepared glyphs.
  if (cut_.empty()) cut_ = atoms();
  widest_ = 0;
  for (const Atom& a : cut_) {
    if (!a.space && !a.hard) widest_ = std::max(widest_, a.width);
  }
  natural_ = 0;
  TextStyle refStyle;
  refStyle.bold = bold;
  refStyle.monospace = mono;
  // The reference text gives each line a minimum height, so an empty line takes up room too.
  const Measured ref = measureText(QStringLiteral("Ag"), refStyle, size);
  breakLines(cut_, std::max(width - hang, 40.f), broken_);
  const std::vector<const Atom*>& laid_ = broken_.laid;
  const std::vector<LineRef>& lineRefs_ = broken_.lines;

  // Boxes first, then the marker and the texts, then underlines and strike
  // lines, then pictures; texts go straight into objects_.
  std::vector<FlowRect> boxes, strokes;
  std::vector<FlowPicture> pictures;
  std::vector<FlowObject> texts;
  texts.reserve(lineRefs_.size() * 2 + 1);
  glyphs_.reserve(laid_.size() + 1);
  pieces_.reserve(lineRefs_.size() * 2 + 1);
  if (!marker.isEmpty()) {
    const Measured m = measureText(marker, TextStyle{}, size);
    // The marker's atom survives a new flow with its glyphs and is replaced only when its text or
    // size changes.
    if (!markerAtom_ || markerAtom_->text != marker || markerAtom_->size != size) {
      markerAtom_ = std::make_unique<Atom>(makeAtom(marker, 0, Span{}, false));
      // makeAtom() applies the widget's bold and monospace settings; the marker was measured in
      // the plain style and must be drawn in it.
      markerAtom_->style = TextStyle{};
    }
    FlowTextRun t;
    t.text = marker;
    t.color = colorMuted;
    t.textSize = size;
    // The marker ends 7 before the text: with hang 24 and width 8 it starts at 9. It starts at 0
    // when there is no room.
    t.rect = QRectF(std::max(hang - m.width - 7, 0.f), 0, m.width, m.height);
    t.glyphBegin = uint32_t(glyphs_.size());
    glyphs_.push_back(FlowGlyphs{t.rect.topLeft(), markerAtom_.get()});
    t.glyphEnd = uint32_t(glyphs_.size());
    texts.push_back(std::move(t));
    SelPiece p;
    p.at = QPointF(std::max(hang - m.width - 7, 0.f), 0);
    p.size = QSizeF(m.width, m.height);
    p.textSize = size;
    p.solid = true;
    pieces_.emplace_back(std::move(p), marker + " ");
  }

  // Rounds to a whole number: size 15 gives 5.1 and a gap of 5.
  const float gap = tight ? 0 : mono ? 3 : float(int(0.34f * size + 0.5f));
  float top = 0, lastHeight = 0;
  for (size_t li = 0; li < lineRefs_.size(); ++li) {
    const LineRef& line = lineRefs_[li];
    const Atom* const* atoms = laid_.data() + line.begin;
    const size_t count = line.end - line.begin;
    // Here a is the line's baseline below its top and h its height. With a reference of base 12
    // and height 16, a picture of base 20 and height 28 first gives a = 20 and h = 24, and the
    // next loop raises h to 28 for the part below the baseline.
    float a = ref.base, h = ref.height;
    for (size_t k = 0; k < count; ++k) {
      if (atoms[k]->base > a) {
        h += atoms[k]->base - a;
        a = atoms[k]->base;
      }
    }
    float sum = 0;
    for (size_t k = 0; k < count; ++k) {
      h = std::max(h, atoms[k]->height - atoms[k]->base + a);
      sum += atoms[k]->width;
    }
    natural_ = std::max(natural_, hang + sum);
    float x0 = center ? std::max((width - sum) / 2, 0.f) : hang;

    size_t i = 0;
    while (i < count) {
      size_t j = i + 1;
      // Neighbouring words of one span share their style and become a single run and selection
      // piece; a picture stands alone.
      if (!atoms[i]->image) {
        while (j < count && !atoms[j]->image && atoms[j]->span == atoms[i]->span) ++j;
      }
      const Atom& first = *atoms[i];
      const Atom& last = *atoms[j - 1];
      QString after;
      if (j == count) {
        // The text that follows the line's last piece: the tail on the last line, a newline at a
        // hard break, or a space in place of the one dropped at a wrap.
        after = li + 1 == lineRefs_.size() ? tail : line.hard ? QStringLiteral("\n") : QStringLiteral(" ");
      }
      float w = 0;
      for (size_t k = i; k < j; ++k) w += atoms[k]->width;
      const float y = top + a - first.base;
      const Span& span = spans[size_t(first.span)];
      if (first.image) {
        pictures.push_back(FlowPicture{QRectF(x0, y, w, first.height), first.image});
        SelPiece p;
        p.at = QPointF(x0, y);
        p.size = QSizeF(w, first.height);
        p.textSize = first.size;
        // A formula is selected as a whole and carries its span's text.
        p.solid = true;
        p.after = std::move(after);
        pieces_.emplace_back(std::move(p), first.text);
      } else {
        QString text = first.text;
        if (j - i > 1) {
          qsizetype n = 0;
          for (size_t k = i; k < j; ++k) n += atoms[k]->text.size();
          text.reserve(n);
          for (size_t k = i + 1; k < j; ++k) text += atoms[k]->text;
        }
        // The text excludes the code padding, while the chip and the link area below use the full
        // x0 and w.
        const float tx = x0 + first.lead;
        const float tw = w - first.lead - last.trail;
        FlowTextRun t;
        t.text = text;
        t.color = first.ink;
        t.textSize = first.size;
        t.style = first.style;
        t.rect = QRectF(tx, y, tw, first.height);
        t.glyphBegin = uint32_t(glyphs_.size());
        float gx = x0;
        for (size_t k = i; k < j; ++k) {
          // Spaces need no glyphs and only move gx on, so the run's range in glyphs_ can be
          // shorter than its atom count.
          if (!atoms[k]->space) glyphs_.push_back(FlowGlyphs{QPointF(gx + atoms[k]->lead, y), atoms[k]});
          gx += atoms[k]->width;
        }
        t.glyphEnd = uint32_t(glyphs_.size());
        texts.push_back(std::move(t));
        SelPiece p;
        p.at = QPointF(tx, y);
        p.size = QSizeF(tw, first.height);
        p.textSize = first.size;
        p.style = first.style;
        p.after = std::move(after);
        pieces_.emplace_back(std::move(p), std::move(text));
        if (span.code || !span.math.empty()) {
          boxes.push_back(FlowRect{QRectF(x0, y - 1, w, first.height + 2), colorCodeChip, colorCodeChipBorder, 4});
        }
        if (!span.link.empty()) {
          Rgba underline = colorLink;
          underline.a = 144;
          strokes.push_back(FlowRect{QRectF(tx, y + first.base + 2, tw, 1), underline, kTransparent, 0});
          links_.push_back(FlowLink{QRectF(x0, y, w, first.height), QString::fromStdString(span.link)});
        }
        if (span.strike) {
          strokes.push_back(FlowRect{QRectF(tx, y + 0.68f * first.base, tw, 1), first.ink, kTransparent, 0});
        }
      }
      x0 += w;
      i = j;
    }
    lastHeight = h;
    // No gap follows the last line; its height is added after the loop.
    if (li + 1 < lineRefs_.size()) top += h + gap;
  }
  height_ = top + lastHeight;
  if (boxes.empty() && strokes.empty() && pictures.empty()) {
    objects_ = std::move(texts);
  } else {
    objects_.reserve(boxes.size() + texts.size() + strokes.size() + pictures.size());
    for (auto& o : boxes) objects_.push_back(std::move(o));
    for (auto& o : texts) objects_.push_back(std::move(o));
    for (auto& o : strokes) objects_.push_back(std::move(o));
    for (auto& o : pictures) objects_.push_back(std::move(o));
  }
}

std::vector<SelPiece> FlowText::selPieces() const {
  std::vector<SelPiece> out;
  out.reserve(pieces_.size());
  for (const auto& [piece, text] : pieces_) {
    out.push_back(piece);
    // The conversion to code points is left until the pieces are asked for, so layout does not pay
    // for it.
    out.back().runes = toRunes(text);
  }
  return out;
}

QString FlowText::linkAt(QPointF at) const {
  for (const FlowLink& l : links_) {
    const QRectF& r = l.rect;
    // The right and bottom edges do not count, so a point on the border of two touching links
    // belongs to one of them.
    if (at.x() >= r.left() && at.y() >= r.top() && at.x() < r.right() && at.y() < r.bottom()) return l.url;
  }
  return {};
}

void FlowText::tapped(QPointF at) {
  const QString url = linkAt(at);
  if (!url.isEmpty()) openLink(url, linkOpener);
}

// Before the first real layout the size comes from a trial flow at 600, and width_ goes back to 0
// so that the trial is not taken for a real width. Monospace text does not wrap and needs its
// natural width; other text can shrink to 40.
QSizeF FlowText::minSize() const {
  auto* self = const_cast<FlowText*>(this);
  if (width_ == 0) {
    self->flow(600);
    self->width_ = 0;
  }
  return {mono ? natural_ : 40.f, height_};
}

// Asking lays the text out at that width and leaves it so; paintEvent() flows again if the widget
// ended up with another. Rounding up keeps the last line from being cut.
int FlowText::heightForWidth(int width) const {
  auto* self = const_cast<FlowText*>(this);
  if (width > 0 && float(width) != width_) self->flow(float(width));
  return int(std::ceil(height_));
}

// Ignoring the event passes it on to the parent, which can scroll.
void FlowText::wheelEvent(QWheelEvent* event) { event->ignore(); }

void FlowText::resizeEvent(QResizeEvent* event) {
  const float w = float(event->size().width());
  if (w <= 0 || w == width_) return;
  const float before = height_;
  flow(w);
  // The height follows the width: a text first laid out narrow (while its
  // page was still being built) tells its parent that it needs less, or
  // more, room now, so rows do not keep the height of the narrow pass.
  if (height_ != before) updateGeometry();
}

void paintFlowObjects(QPainter& painter, const std::vector<FlowObject>& objects,
                      const std::vector<FlowGlyphs>& glyphs, const QRectF& exposed) {
  for (const FlowObject& o : objects) {
    if (const auto* r = std::get_if<FlowRect>(&o)) {
      if (r->radius > 0) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath path;
        // The inset of half a pixel puts the 1-pixel border on pixel centres and keeps it inside
        // the rectangle.
        QRectF rect = r->stroke.a ? r->rect.adjusted(0.5, 0.5, -0.5, -0.5) : r->rect;
        path.addRoundedRect(rect, r->radius, r->radius);
        painter.fillPath(path, r->fill.q());
        if (r->stroke.a) painter.strokePath(path, QPen(r->stroke.q(), 1));
        painter.setRenderHint(QPainter::Antialiasing, false);
      } else {
        painter.fillRect(r->rect, r->fill.q());
      }
    } else if (const auto* t = std::get_if<FlowTextRun>(&o)) {
      painter.setPen(t->color.q());
      for (uint32_t i = t->glyphBegin; i < t->glyphEnd && i < glyphs.size(); ++i) {
        const Atom& atom = *glyphs[i].atom;
        // Words well above or below the exposed part are not drawn (nor
        // prepared): a long text costs the lines on screen.
        const double y = glyphs[i].at.y();
        // An empty exposed rectangle at the origin is null and means that everything is drawn. The
        // margin of one atom height allows for glyphs that reach out of their box.
        if (!exposed.isNull() && (y + 2 * atom.height < exposed.top() || y - atom.height > exposed.bottom())) continue;
        GlyphCache& c = *atom.glyphs;
        if (!c.ready) {
          c.font = Theme::Get().Font(atom.style, atom.size);
          c.glyphs = QStaticText(atom.text);
          // Without this QStaticText would guess the format and could read text that looks like
          // markup as rich text.
          c.glyphs.setTextFormat(Qt::PlainText);
          c.glyphs.setPerformanceHint(QStaticText::AggressiveCaching);
          c.glyphs.prepare(QTransform(), c.font);
          c.ready = true;
        }
        painter.setFont(c.font);
        painter.drawStaticText(glyphs[i].at, c.glyphs);
      }
    } else if (const auto* p = std::get_if<FlowPicture>(&o)) {
      painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
      painter.drawImage(p->rect, p->picture->image);
    }
  }
}

void FlowText::paintEvent(QPaintEvent* e) {
  // A height query may have left the layout at another width, so it is brought back to the real
  // one before drawing.
  if (width_ != float(width()) && width() > 0) flow(float(width()));
  QPainter painter(this);
  paintFlowObjects(painter, objects_, glyphs_, e->rect());
}

}  // namespace corvel::ui::kit
