/*
 * Checks the JSON answer and body helpers without a server. The answer tests use a recording
 * writer and compare exact bytes, escapes and the final line feed included. The body test fills in
 * requests by hand from a table of inputs around the size limit.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include "kit/recording_writer.h"

namespace corvel::core {
namespace {

using testkit::RecordingWriter;

TEST(Http, FailAnswersWithAnErrorObject) {
  RecordingWriter w;
  Fail(w, 400, "bad <input> & more");
  EXPECT_EQ(w.status_, 400);
  EXPECT_EQ(w.headers_.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body_, "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n");
  auto back = Parse(w.body_);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)["error"], "bad <input> & more");
}

TEST(Http, WriteJSONKeepsRecordOrder) {
  RecordingWriter w;
  // Set beforehand so that the check below proves WriteJSON replaces the type instead of adding a
  // second one.
  w.Header().Set("Content-Type", "text/plain");
  WriteJSON(w, 201, OrderedJson{{"z", 1}, {"a", "\u2028"}});
  EXPECT_EQ(w.status_, 201);
  EXPECT_EQ(w.headers_.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body_, "{\"z\":1,\"a\":\"\\u2028\"}\n");
}

TEST(Http, ReadJSONReadsTheFirstValueOfAtMostOneMiB) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
  };
  // With its quotes this is two bytes over the limit, so the cut takes the closing quote and
  // leaves an unfinished string.
  const std::string big_string = "\"" + std::string(kMiB, 'x') + "\"";
  const std::string padded = "{\"a\":1}" + std::string(kMiB, ' ') + "garbage";
  // Two quotes and 2^20 - 2 letters make exactly 1 MiB, so the cut removes just the tail.
  const std::string fits = "\"" + std::string(kMiB - 2, 'y') + "\"" + "tail";
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"blank", " \r\n", "EOF"},
      {"value then garbage", "{\"a\":1} {not json", ""},
      {"value ends early in a long body", padded, ""},
      {"value ends exactly at the limit", fits, ""},
      {"value longer than the limit", big_string, "unexpected EOF"},
      {"cut short", "{\"a\":", "unexpected EOF"},
      {"syntax error", "{\"a\" 1}", "invalid JSON at line 1, column 6"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.body = c.body;
    auto got = ReadJSON(r);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the start is compared, because a syntax error goes on in the decoder's own words.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvel::core
