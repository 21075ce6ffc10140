/*
 * Checks flowing text by its results and not by its pixels: line breaks come from lines(), while
 * drawn objects, links and selection pieces are read after flow() has laid the text out. Fields
 * such as hang, marker and tail are set before that call, which turns them into objects. Expected
 * positions are built from measureText, so they follow whatever font is at hand. The last two
 * tests stand apart and cover the address filter and the process-wide measure cache.
 */
#include "ui/kit/flow_text.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ui/kit/measure.h"

namespace corvel::ui::kit {
namespace {

float W(const QString& text, TextStyle style = {}, float size = 14) { return measureText(text, style, size).width; }

Span Plain(std::string t) { return textSpan(std::move(t)); }
Span With(std::string t, void (*set)(Span&)) {
  Span s = textSpan(std::move(t));
  set(s);
  return s;
}
TextStyle Mono() {
  TextStyle s;
  s.monospace = true;
  return s;
}

// A typesetter that finds no TeX: every formula shows as its source.
Typesetter& NoTeX() {
  static Typesetter t([] {
    TypesetterOptions o;
    o.path = "/nonexistent";
    o.cacheDir = "";
    return o;
  }());
  return t;
}

// The texts of the lines, atoms joined, lines separated by "|".
std::string Lines(FlowText& f, float width) {
  std::string out;
  for (const FlowLine& line : f.lines(f.atoms(), width)) {
    if (!out.empty()) out += "|";
    for (const Atom& a : line.atoms) out += a.text.toStdString();
  }
  return out;
}

template <class T>
std::vector<T> ObjectsOf(const FlowText& f) {
  std::vector<T> out;
  for (const auto& o : f.objects()) {
    if (auto* t = std::get_if<T>(&o)) out.push_back(*t);
  }
  return out;
}

TEST(FlowText, BreaksLinesGreedily) {
  const float space = W(" ");
  struct Case {
    std::string text;
    float width;
    std::string want;
  };
  // The extra 0.5 keeps float rounding from deciding a break. In the first case two words and one
  // gap fit and the third word does not. Runs of blanks, tabs and newlines count as one gap, and
  // gaps at the ends of a line are dropped.
  const std::vector<Case> cases = {
      {"aaa bbb ccc", W("aaa") + space + W("bbb") + 0.5f, "aaa bbb|ccc"},
      {"aaa bbb ccc", 1000, "aaa bbb ccc"},
      {"  aaa   bbb  ", 1000, "aaa bbb"},
      {"aaa\tbbb\nccc", 1000, "aaa bbb ccc"},
      {"aaa bbb", std::max(W("aaa"), W("bbb")) + 0.5f, "aaa|bbb"},
  };
  for (const auto& c : cases) {
    FlowText f({Plain(c.text)}, 14, colorText);
    f.typesetter = &NoTeX();
    EXPECT_EQ(Lines(f, c.width), c.want) << c.text << " at " << c.width;
  }
  // A hard break ends the line; trailing gaps before it vanish.
  FlowText hard({Plain("a "), hardSpan(), Plain(" b")}, 14, colorText);
  auto lines = hard.lines(hard.atoms(), 1000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].hard);
  EXPECT_EQ(lines[0].atoms.size(), 1u);
  // No gap atom follows another, also across spans.
  FlowText across({Plain("a "), With(" b", [](Span& x) { x.bold = true; })}, 14, colorText);
  // Three atoms: "a", one gap, "b". The blank that opens the bold span is left out because the
  // span before it already ended in one.
  EXPECT_EQ(across.atoms().size(), 3u);
}

TEST(FlowText, BreaksAWordLongerThanTheLineAtCharacters) {
  // The first width takes four letters and then has to break inside the word; at 1 no two letters
  // fit together, so ten letters make ten lines.
  for (float width : {W("abcd") + 0.1f, 1.f}) {
    FlowText f({Plain("abcdefghij")}, 14, colorText);
    auto lines = f.lines(f.atoms(), width);
    QString joined;
    for (const FlowLine& l : lines) {
      ASSERT_EQ(l.atoms.size(), 1u);
      const Atom& a = l.atoms[0];
      EXPECT_GE(a.text.size(), 1);
      // A lone character may be wider than its line, since a line has to take at least one; the
      // width limit therefore holds from two characters on.
      if (a.text.size() > 1) {
        EXPECT_LE(a.width, width) << a.text.toStdString();
      }
      joined += a.text;
    }
    EXPECT_EQ(joined, "abcdefghij");
    EXPECT_GT(lines.size(), 1u);
    if (width == 1.f) {
      EXPECT_EQ(lines.size(), 10u);
    }
  }
}

TEST(FlowText, HangMarkerAndCentre) {
  std::string words;
  for (int i = 0; i < 12; ++i) words += "ab ";
  FlowText f({Plain(words)}, 14, colorText);
  f.hang = 24;
  f.marker = "•";
  f.flow(50);
  auto atoms = f.atoms();
  // The two widths must break differently, or the count below could not tell them apart. Flowing
  // at 50 with a hang of 24 leaves only 26, yet the lines match those for 40, so the text keeps
  // that much beside its hang.
  ASSERT_NE(f.lines(atoms, 40).size(), f.lines(atoms, 26).size());
  const auto texts = ObjectsOf<FlowTextRun>(f);
  int lineCount = 0;
  for (const auto& t : texts) lineCount += t.text != "•";
  EXPECT_EQ(size_t(lineCount), f.lines(atoms, 40).size());
  // The marker's right edge sits 7 left of the text, or at 0 when no room.
  const float mw = W("•");
  ASSERT_EQ(texts[0].text, "•");
  EXPECT_FLOAT_EQ(float(texts[0].rect.x()), std::max(24 - mw - 7, 0.f));
  EXPECT_EQ(f.selPieces()[0].runes, U"• ");
  EXPECT_TRUE(f.selPieces()[0].solid);
  // The marker would now start at 5 - mw - 7, which is below 0, so it is held at 0 while the text
  // still begins at 5.
  f.hang = 5;
  f.flow(300);
  EXPECT_FLOAT_EQ(float(ObjectsOf<FlowTextRun>(f)[0].rect.x()), 0);
  EXPECT_FLOAT_EQ(float(ObjectsOf<FlowTextRun>(f)[1].rect.x()), 5);

  FlowText c({Plain("mid")}, 14, colorText);
  c.center = true;
  // Centring goes by the full 200 and leaves the hang out.
  c.hang = 30;
  c.flow(200);
  EXPECT_FLOAT_EQ(float(ObjectsOf<FlowTextRun>(c)[0].rect.x()), (200 - W("mid")) / 2);
}

TEST(FlowText, MonoKeepsLinesAndShowsTabsAsSpaces) {
  FlowText f({Plain("\tint x = 1; // a long line of code"), hardSpan(), Plain("")}, 13, colorText);
  f.mono = true;
  // The code line is much wider than 60 but stays whole: mono text ends a line only at a hard
  // break, and its least width is that of its longest line.
  f.flow(60);
  const auto texts = ObjectsOf<FlowTextRun>(f);
  ASSERT_EQ(texts.size(), 2u);  // the empty last line keeps an empty run
  EXPECT_EQ(texts[0].text, "    int x = 1; // a long line of code");
  EXPECT_EQ(texts[1].text, "");
  EXPECT_GT(f.natural(), 60);
  EXPECT_FLOAT_EQ(float(f.minSize().width()), f.natural());
  // Two lines (the last one empty), 3 apart.
  TextStyle mono = Mono();
  EXPECT_FLOAT_EQ(f.textHeight(), 2 * measureText("Ag", mono, 13).height + 3);
}

TEST(FlowText, MixedStylesCodeLinksAndStrike) {
  std::vector<Span> spans = {Plain("see "), With("code", [](Span& x) { x.code = true; }), Plain(" and "),
                             With("docs", [](Span& x) { x.link = "https://x.org"; }), Plain(" "),
                             With("old", [](Span& x) { x.strike = true; })};
  FlowText f(spans, 14, colorText);
  f.tail = "\n\n";
  f.flow(1000);
  const auto texts = ObjectsOf<FlowTextRun>(f);
  // One run for each span, the lone blank after the link included, so the link is found at index
  // 3.
  ASSERT_EQ(texts.size(), 6u);
  // The code run: monospace at 0.93 x size, its own colour, a box behind it.
  const FlowTextRun& code = texts[1];
  EXPECT_TRUE(code.style.monospace);
  EXPECT_FLOAT_EQ(code.textSize, 0.93f * 14);
  EXPECT_EQ(code.color, colorCodeText);
  const auto rects = ObjectsOf<FlowRect>(f);
  ASSERT_EQ(rects.size(), 3u);  // code box, link underline, strike line
  EXPECT_EQ(rects[0].fill, colorCodeChip);
  EXPECT_EQ(rects[0].stroke, colorCodeChipBorder);
  EXPECT_FLOAT_EQ(float(rects[0].rect.x()), float(code.rect.x()) - 4);
  EXPECT_FLOAT_EQ(float(rects[0].rect.width()), float(code.rect.width()) + 8);
  // The link: its colour, an underline at alpha 144, a link rectangle.
  const FlowTextRun& link = texts[3];
  EXPECT_EQ(link.color, colorLink);
  EXPECT_EQ(rects[1].fill, WithAlpha(0xFFC23D, 144));
  EXPECT_FLOAT_EQ(float(rects[1].rect.y()), float(link.rect.y()) + measureText("docs", {}, 14).base + 2);
  ASSERT_EQ(f.links().size(), 1u);
  const QRectF lr = f.links()[0].rect;
  // The left and top edges belong to the link, the right and bottom ones do not.
  EXPECT_EQ(f.linkAt(lr.topLeft()), "https://x.org");
  EXPECT_EQ(f.linkAt(lr.topLeft() + QPointF(lr.width(), 0)), "");
  EXPECT_EQ(f.linkAt(lr.topLeft() + QPointF(0, lr.height())), "");
  // Baselines line up across sizes: every run's top + base is the same.
  const float baseline = float(texts[0].rect.y()) + measureText("see", {}, 14).base;
  EXPECT_NEAR(float(code.rect.y()) + measureText("code", Mono(), 0.93f * 14).base, baseline,
              0.01);
  EXPECT_EQ(f.selPieces().back().after, "\n\n");
}

TEST(FlowText, PiecesCarryTheBreakAfterThem) {
  FlowText f({Plain("one two"), hardSpan(), Plain("three")}, 14, colorText);
  f.tail = "\t";
  // Each piece names what follows it: a blank where the line wrapped, a newline at the hard break,
  // and the tail after the last one.
  f.flow(W("one") + 1);
  std::vector<std::pair<std::u32string, QString>> got;
  for (const SelPiece& p : f.selPieces()) got.emplace_back(p.runes, p.after);
  const std::vector<std::pair<std::u32string, QString>> want = {{U"one", " "}, {U"two", "\n"}, {U"three", "\t"}};
  EXPECT_EQ(got, want);
}

TEST(FlowText, FormulaWithoutTeXShowsItsSourceAsCode) {
  Span math = With("$x^2 + y$", [](Span& x) { x.math = "x^2 + y"; });
  FlowText f({math}, 14, colorText);
  f.typesetter = &NoTeX();
  f.flow(1000);
  EXPECT_FALSE(f.waiting());
  const auto texts = ObjectsOf<FlowTextRun>(f);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "$x^2 + y$");
  EXPECT_TRUE(texts[0].style.monospace);
  EXPECT_EQ(ObjectsOf<FlowRect>(f).size(), 1u);
}

TEST(FlowText, OpensOnlyWebAndMailLinks) {
  struct Case {
    QString address;
    bool opened;
  };
  const std::vector<Case> cases = {{"https://x.org/a", true}, {"HTTP://x.org", true},   {"mailto:a@b.c", true},
                                   {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"", false},
                                   {"p.png", false}};
  for (const auto& c : cases) {
    int calls = 0;
    bool got = openLink(c.address, [&](const QUrl&) {
      ++calls;
      return true;
    });
    EXPECT_EQ(got, c.opened) << c.address.toStdString();
    // The return value alone would not show that a refused address never reached the opener.
    EXPECT_EQ(calls, c.opened ? 1 : 0);
  }
}

TEST(MeasureCache, EmptiesAtOnceWhenFull) {
  // Fill the process-wide cache to 200,001 entries with new texts.
  int n = 0;
  // Earlier tests may have left entries in the cache, so the loop goes by its size and not by the
  // number of texts measured.
  TextStyle style;
  while (measureCacheSize() <= 200000) measureText(QString("fill-%1").arg(n++), style, 9);
  // Fullness is tested before storing: with 200,000 entries one more still goes in, and the next
  // new text finds 200,001, empties the cache and is stored alone, leaving 1.
  EXPECT_EQ(measureCacheSize(), 200001u);
  measureText("one more", style, 9);
  EXPECT_EQ(measureCacheSize(), 1u);
  measureText("one more", style, 9);  // a hit stores nothing
  EXPECT_EQ(measureCacheSize(), 1u);
}

}  // namespace
}  // namespace corvel::ui::kit
