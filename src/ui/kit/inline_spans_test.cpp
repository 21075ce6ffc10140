/*
 * Checks the inline Markdown parser through its results, then its scanning helpers directly. The
 * first test feeds a table of inputs to parseInline and compares Show's one-line picture with the
 * expected string, so a case fixes where the spans split as well as how they are styled. The
 * second calls the helpers for limits that the table reaches only indirectly, such as the 0 that
 * stands for no formula.
 */
#include "ui/kit/inline_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::ui::kit {
namespace {

// A compact picture of spans: plain text as it is, styles as tags.
std::string Show(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) {
    // The bar depends on the text so far, not on the index: a first span with empty text and no
    // style would leave no trace in the picture.
    if (!out.empty()) out += "|";
    if (s.hard) {
      out += "<hard>";
      continue;
    }
    std::string tags;
    // The tags go in a fixed order, letters first, then the link, then the formula, so a bold link
    // to u reads {b@u:bold}. Expected strings must keep to it.
    if (s.bold) tags += "b";
    if (s.italic) tags += "i";
    if (s.strike) tags += "s";
    if (s.code) tags += "c";
    if (!s.link.empty()) tags += "@" + s.link;
    if (!s.math.empty()) tags += "$" + s.math;
    out += tags.empty() ? s.text : "{" + tags + ":" + s.text + "}";
  }
  return out;
}

TEST(InlineSpans, SplitsAsTheRulesSay) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a *b* c", "a |{i:b}| c"},
      {"a*b*c", "a|{i:b}|c"},
      {"snake_case_name", "snake_case_name"},
      {"_x_", "{i:x}"},
      {"***x***", "{bi:x}"},
      {"~~x~~", "{s:x}"},
      {"~x~", "~x~"},
      {"* a *", "* a *"},
      {"*a **b** c*", "{i:a }|{bi:b}|{i: c}"},
      {"**a** and **b**", "{b:a}| and |{b:b}"},
      {"\\*x\\*", "*x*"},
      {"``a ` b``", "{c:a ` b}"},
      {"a ` b", "a ` b"},
      {"a $$x$$ b", "a $|{$x:$x$}|$ b"},
      {"$5 and $10", "$5 and $10"},
      {"$x^2$", "{$x^2:$x^2$}"},
      {"\\(a+b\\)", "{$a+b:\\(a+b\\)}"},
      {"see https://x.org/a.", "see |{@https://x.org/a:https://x.org/a}|."},
      {"https://en.wikipedia.org/wiki/C_(language)", "{@https://en.wikipedia.org/wiki/C_(language):https://en.wikipedia.org/wiki/C_(language)}"},
      {"(see https://x.org/a)", "(see |{@https://x.org/a:https://x.org/a}|)"},
      {"xhttps://x.org", "xhttps://x.org"},
      {"[**bold** label](u \"title\")", "{b@u:bold}|{@u: label}"},
      {"![alt](p.png)", "{@p.png:alt}"},
      {"![](p.png)", "{@p.png:p.png}"},
      {"<https://x.org>", "{@https://x.org:https://x.org}"},
      {"a<BR>b<br/>c", "a|<hard>|b|<hard>|c"},
      {"<b>x", "<b>x"},
      {"**a\nb**", "**a b**"},
      {"one  \ntwo\\\nthree", "one|<hard>|two|<hard>|three"},
      {"a\n  b", "a b"},
      {"`x`\ny", "{c:x}| y"},
      {"[no link](", "[no link]("},
      {"[a [b] c](d)", "{@d:a [b] c}"},
      {"[x](<u v>)", "{@u:x}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(parseInline(c.in)), c.want) << c.in;
}

TEST(InlineSpans, HelpersFollowTheirRules) {
  using namespace inline_detail;
  EXPECT_EQ(mathEnd("$x$"), 2u);
  EXPECT_EQ(mathEnd("$x$2"), 0u);   // a digit after the closer: money
  EXPECT_EQ(mathEnd("$ x$"), 0u);   // a blank after the opener
  EXPECT_EQ(mathEnd("$x $"), 0u);   // a blank before the closer
  EXPECT_EQ(mathEnd("$\tx\t$"), 4u);  // a tab is no blank
  EXPECT_EQ(mathEnd("$a\\$b$"), 5u);  // an escaped dollar is skipped
  // The comma and the dot are trailing punctuation, and the ")" has no "(" before it, so all three
  // go.
  EXPECT_EQ(trimURL("http://a.b/c).,"), "http://a.b/c");
  EXPECT_EQ(trimURL("http://a.b/(c)"), "http://a.b/(c)");
  EXPECT_TRUE(isWordByte(0xC3));
  EXPECT_FALSE(isWordByte('_'));
  auto l = linkAt("[a](b c)");
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.label, "a");
  EXPECT_EQ(l.destination, "b");
  // Counts the source bytes of the whole link, the dropped " c" and both brackets included.
  EXPECT_EQ(l.consumed, 8u);
  EXPECT_FALSE(linkAt("[a]()").found);
  EXPECT_FALSE(linkAt("[a](b\nc)").found);
  auto e = emphasis("**a*", 0, 2);
  EXPECT_FALSE(e.found);
}

}  // namespace
}  // namespace corvel::ui::kit
