/*
 * Checks identifiers, text shortening and the JSON form of images. The shortening tests compare
 * whole output strings, so they pin down the rounding of the head and tail lengths as well as the
 * marker text.
 */
#include "core/core.h"

#include <gtest/gtest.h>

#include <set>

#include "core/text.h"

namespace corvel::core {
namespace {

TEST(Identifier, Is48LowerHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = Identifier();
    ASSERT_EQ(id.size(), 48u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TruncateText, CutsByCharacters) {
  // 200 characters: the first 106 and the last 53 stay, 41 are left out.
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(char('a' + i % 26));
  const std::string cut = TruncateText(text, 160);
  EXPECT_EQ(cut, text.substr(0, 106) + " …[41 chars skipped]… " + text.substr(147));

  const std::string exact(160, 'x');
  EXPECT_EQ(TruncateText(exact, 160), exact);
  // One over the limit is cut even though the result is longer.
  const std::string over(161, 'x');
  // The head keeps 2*160/3 = 106 and the tail 160/3 = 53, together 159, so two characters go
  // although the text is only one over.
  EXPECT_EQ(TruncateText(over, 160),
            std::string(106, 'x') + " …[2 chars skipped]… " + std::string(53, 'x'));
  EXPECT_GT(TruncateText(over, 160).size(), over.size());
  // With n = 0 both head and tail are empty and only the marker is left.
  EXPECT_EQ(TruncateText("abc", 0), " …[3 chars skipped]… ");
}

TEST(TruncateText, NeverSplitsACharacter) {
  const std::string text = Repeat("é☺😀", 30);  // 90 characters, 270 bytes
  const std::string cut = TruncateText(text, 10);
  // Head 2*10/3 = 6 and tail 10/3 = 3 characters, so 90 - 9 = 81 are skipped.
  EXPECT_EQ(cut, "é☺😀é☺😀 …[81 chars skipped]… é☺😀");
  EXPECT_EQ(ValidUTF8(cut), cut);
  // Invalid bytes count as one character each and come out as U+FFFD.
  const std::string broken = "ab\xff\xfe" + std::string(20, 'z');
  const std::string fixed = TruncateText(broken, 6);
  // 24 characters in all: 4 stay in front, 2 at the end.
  EXPECT_EQ(fixed, "ab\xEF\xBF\xBD\xEF\xBF\xBD …[18 chars skipped]… zz");
}

TEST(ImagePart, JsonForm) {
  const ImagePart img{"image/png", "iVBORw0KGgo="};
  EXPECT_EQ(Marshal(OrderedJson(img)), R"({"mime":"image/png","data":"iVBORw0KGgo="})");
  EXPECT_EQ(Json(img).get<ImagePart>(), img);
  // Member names match despite their different case, and the unknown member is ignored.
  const auto parsed = Parse(R"({"MIME":"image/jpeg","Data":"AA==","extra":1})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->get<ImagePart>(), (ImagePart{"image/jpeg", "AA=="}));
}

}  // namespace
}  // namespace corvel::core
