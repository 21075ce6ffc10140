// Flowing rich text: spans laid out in lines for a width, with word
// wrapping, mixed sizes and styles, code boxes, link underlines,
// strike-through, formula pictures, a list marker with a hanging indent and
// centring. Words are cut into atoms once and measured through the measure
// cache; a new width only re-breaks lines. Each atom keeps its laid-out
// glyphs, so painting never shapes a word twice.
#pragma once

#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QEvent>
#include <QStaticText>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "ui/kit/inline_spans.h"
#include "ui/kit/math_tex.h"
#include "ui/kit/selection_piece.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {

// The laid-out glyphs of one atom, shared by the atom's copies.
struct GlyphCache {
  QStaticText glyphs;
  QFont font;
  bool ready = false;
};

struct Atom {
  QString text;
  int span = 0;
  TextStyle style;
  float size = 14;
  Rgba ink;
  float width = 0, height = 0, base = 0;
  float lead = 0, trail = 0;
  bool space = false;
  bool hard = false;
  MathPicturePtr image;
  std::shared_ptr<GlyphCache> glyphs;
};

struct FlowLine {
  std::vector<Atom> atoms;
  bool hard = false;
};

struct FlowLink {
  QRectF rect;
  QString url;
};

// Drawn objects, in painting order.
struct FlowRect {
  QRectF rect;
  Rgba fill;
  Rgba stroke;  // alpha 0: none
  float radius = 0;
};
// One atom of a text run where it is drawn; the atom belongs to the flow
// text that made it and lives until its next layout.
struct FlowGlyphs {
  QPointF at;
  const Atom* atom = nullptr;
};
struct FlowTextRun {
  QString text;
  Rgba color;
  float textSize = 14;
  TextStyle style;
  QRectF rect;
  uint32_t glyphBegin = 0, glyphEnd = 0;  // the run's atoms in the glyph list
};
struct FlowPicture {
  QRectF rect;
  MathPicturePtr picture;
};
using FlowObject = std::variant<FlowRect, FlowTextRun, FlowPicture>;

// Opens web and mail addresses with the system's handler; returns whether
// the address was handed on. `open` stands in for the system (tests).
bool openLink(const QString& address, const std::function<bool(const QUrl&)>& open = {});

// Sent to a flowing text's ancestors, nearest first, when its height changed
// by itself (a formula became a picture); an ancestor that lays its items
// out by stored sizes accepts it and the walk ends there.
class HeightChangedEvent : public QEvent {
 public:
  static inline const QEvent::Type kType = QEvent::Type(QEvent::registerEventType());
  explicit HeightChangedEvent(QWidget* source) : QEvent(kType), source(source) {}
  QWidget* source;
};

class FlowText : public Widget, public SelSource, public LinkSource {
  Q_OBJECT
 public:
  explicit FlowText(QWidget* parent = nullptr);
  FlowText(std::vector<Span> spans, float size, Rgba ink, QWidget* parent = nullptr);

  std::vector<Span> spans;
  float size = 14;
  Rgba ink = colorText;
  bool bold = false;
  bool mono = false;
  bool center = false;
  bool tight = false;
  QString marker;
  float hang = 0;
  QString tail;
  // Where formulas are made; null: the shared typesetter.
  Typesetter* typesetter = nullptr;
  // Stands in for the system's link handler (tests).
  std::function<bool(const QUrl&)> linkOpener;

  // After changing spans: drops the atoms, flows at the current width and repaints.
  void spansChanged();
  // Lays the text out for a width.
  void flow(float width);
  std::vector<Atom> atoms();
  // The lines of atoms for a width (a copy; flow keeps its own).
  std::vector<FlowLine> lines(const std::vector<Atom>& atoms, float width);

  float laidWidth() const { return width_; }
  // Forgets the laid-out width, so that the next layout flows again.
  void forgetWidth() { width_ = 0; }
  float textHeight() const { return height_; }
  float natural() const { return natural_; }
  float widest() const { return widest_; }
  bool waiting() const { return waiting_; }
  const std::vector<FlowObject>& objects() const { return objects_; }
  const std::vector<FlowGlyphs>& glyphs() const { return glyphs_; }
  const std::vector<FlowLink>& links() const { return links_; }

  std::vector<SelPiece> selPieces() const override;
  QString linkAt(QPointF at) const override;

  QSizeF minSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void tapped(QPointF at) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  // Wheel turns pass on to the enclosing scroller.
  void wheelEvent(QWheelEvent* event) override;

 private:
  Atom makeAtom(const QString& text, int span, const Span& s, bool space) const;
  struct LineRef {
    uint32_t begin = 0, end = 0;  // in laid
    bool hard = false;
  };
  // Greedy line breaking: the atoms of every line in order, and the atoms
  // that breaking changed (split words, shrunk pictures).
  struct Broken {
    std::vector<const Atom*> laid;
    std::vector<LineRef> lines;
    std::deque<Atom> extra;
  };
  void breakLines(const std::vector<Atom>& atoms, float width, Broken& out) const;
  Typesetter& setter() const;

  std::vector<Atom> cut_;
  float width_ = 0, height_ = 0, natural_ = 0, widest_ = 0;
  bool waiting_ = false;
  bool registered_ = false;
  std::vector<FlowObject> objects_;
  std::vector<FlowGlyphs> glyphs_;
  Broken broken_;  // what objects_ and glyphs_ point into
  std::unique_ptr<Atom> markerAtom_;
  // Selection pieces with their text still as laid out; selPieces() makes
  // the characters, so that a layout pays nothing for them.
  std::vector<std::pair<SelPiece, QString>> pieces_;
  std::vector<FlowLink> links_;
};

// A status or error line: one plain text that wraps at words, and inside a
// word longer than its line, so whatever it says never asks for more width
// than FlowText's least.
class StatusText : public FlowText {
  Q_OBJECT
 public:
  StatusText(const QString& text, float size, Rgba ink, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setColor(Rgba color);
  QString text() const;
};

// Draws flow objects (shared with widgets that paint flow text themselves);
// with `exposed`, only the words near it.
void paintFlowObjects(QPainter& painter, const std::vector<FlowObject>& objects,
                      const std::vector<FlowGlyphs>& glyphs, const QRectF& exposed = QRectF());

}  // namespace corvel::ui::kit
