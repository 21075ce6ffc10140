/*
 * Pins down the exact text the JSON writer produces, the wording and kind of parse errors, and the
 * way members are found and decoded. Most tests run a table of cases and name the failing one in
 * the message. Field is tested twice: against hand-picked keys and against a plain scan over
 * pseudo-random objects, each with and without a FieldScope. The reader tests also check that a
 * failed or skipped read leaves its destination alone.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace corvel::core {
namespace {

// One value and the exact compact text expected for it; `name` only labels a failure.
struct MarshalCase {
  const char* name;
  Json value;
  std::string want;
};

TEST(Json, MarshalEscapesAndForms) {
  // Strings with bad bytes or a nul carry an explicit length, since a nul would otherwise end them
  // early. Literals are split after some hex escapes because a following "b" or "c" would be read
  // as another hex digit. The floats sit on both sides of the switch to exponents: 1e20 is written
  // out in full and 1e21 is not, 0.000001 stays plain and 1e-7 does not.
  const MarshalCase cases[] = {
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"controls", std::string("\b\f\n\r\t\x01\x1f", 7), R"("\b\f\n\r\t\u0001\u001f")"},
      {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      // An escape written out literally in the text stays literal.
      {"literal escape text", "\\u003c<", R"("\\u003c\u003c")"},
      {"invalid UTF-8", std::string("a\xff" "b\xe2\x82" "c\xed\xa0\x80", 9),
       R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd")"},
      {"valid multibyte kept", "é ☺ 😀", "\"é ☺ 😀\""},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"integers", Json::array({0, -12, 18446744073709551615ULL}), "[0,-12,18446744073709551615]"},
      {"floats", Json::array({1.5, 3.0, -0.25, 1e21, 1e20, 1e-7, 0.000001}),
       "[1.5,3,-0.25,1e+21,100000000000000000000,1e-7,0.000001]"},
      {"literals", Json::array({true, false, nullptr}), "[true,false,null]"},
      {"empty containers", Json{{"a", Json::array()}, {"b", Json::object()}}, R"({"a":[],"b":{}})"},
      {"keys sorted and escaped", Json{{"b", 1}, {"a<", 2}, {"B", 3}}, R"({"B":3,"a\u003c":2,"b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.value), c.want) << c.name;
  }
}

TEST(Json, RecordsKeepFieldOrder) {
  OrderedJson record;
  record["zeta"] = 1;
  // The keys are added against alphabetical order at both levels, so a sorted container anywhere
  // would change the text.
  record["alpha"] = OrderedJson{{"y", true}, {"x", "&"}};
  EXPECT_EQ(Marshal(record), R"({"zeta":1,"alpha":{"y":true,"x":"\u0026"}})");
  EXPECT_EQ(MarshalIndent(record),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"y\": true,\n    \"x\": \"\\u0026\"\n  }\n}");
  // Empty containers stay closed on one line, while their neighbours are spread over several.
  EXPECT_EQ(MarshalIndent(Json{{"list", Json::array({1, Json::array()})}, {"o", Json::object()}}),
            "{\n  \"list\": [\n    1,\n    []\n  ],\n  \"o\": {}\n}");
}

// Compares values rather than text. The 0.1 comes back equal because the writer emits enough
// digits to read back as the same double.
TEST(Json, ParseRoundTrips) {
  const Json doc = {{"text", "line\n<tag> \u2028 ☺"}, {"n", -3}, {"f", 0.1}, {"list", {1, "two", nullptr}}};
  auto parsed = Parse(Marshal(doc));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(*parsed, doc);
}

TEST(Json, ParseErrors) {
  struct Case {
    std::string input;
    std::string message;  // exact, or the start of it for syntax errors
    ErrorKind kind;
  };
  // Text that stops inside a value is told apart from text that goes wrong: {"a":1 is cut short,
  // while {"a":1] fails at its seventh byte, the bracket. The 20000 open brackets pass the depth
  // limit long before their end, so the depth error wins over "unexpected EOF".
  const Case cases[] = {
      {"", "EOF", ErrorKind::EndOfFile},
      {" \n\t ", "EOF", ErrorKind::EndOfFile},
      {"{", "unexpected EOF", ErrorKind::UnexpectedEOF},
      {R"({"a":1)", "unexpected EOF", ErrorKind::UnexpectedEOF},
      {R"({"a":"abc)", "unexpected EOF", ErrorKind::UnexpectedEOF},
      {"[1,", "unexpected EOF", ErrorKind::UnexpectedEOF},
      {"tru", "unexpected EOF", ErrorKind::UnexpectedEOF},
      {R"({"a":1])", "invalid JSON at line 1, column 7", ErrorKind::None},
      {"[1 2]", "invalid JSON at line 1, column 4", ErrorKind::None},
      {R"({"a":1} x)", "invalid JSON", ErrorKind::None},
      {"nope", "invalid JSON", ErrorKind::None},
      {std::string(20000, '['), "invalid JSON: exceeded max depth", ErrorKind::None},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_TRUE(r.error().Message().starts_with(c.message))
        << c.input.substr(0, 20) << " gave " << r.error().Message();
    EXPECT_EQ(r.error().Kind(), c.kind) << c.input.substr(0, 20);
  }
  // What the decoder last read is quoted only while it is plain text: line
  // ends and other control characters would show as escapes.
  EXPECT_EQ(Parse("{\"a\": tx}").error().Message(),
            "invalid JSON at line 1, column 8: syntax error while parsing value - invalid literal; last read: "
            "'\"a\": tx'");
  // The same mistake after line feeds: the quoted part would hold <U+000A>, so it is dropped and
  // the message ends after "invalid literal".
  EXPECT_EQ(Parse("{\n\"a\":\n tx}").error().Message(),
            "invalid JSON at line 3, column 3: syntax error while parsing value - invalid literal");
  EXPECT_EQ(Parse("{\"a\": \"x\ny\"}").error().Message(),
            "invalid JSON at line 2, column 0: syntax error while parsing value - invalid string: control character "
            "U+000A (LF) must be escaped to \\u000A or \\n");
}

TEST(Json, ParseFirstIgnoresWhatFollows) {
  auto r = ParseFirst(R"({"a":1} trailing {)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, Json({{"a", 1}}));
  // Ignoring what follows does not excuse a missing or unfinished first value; both still fail as
  // they do in Parse.
  EXPECT_EQ(ParseFirst("  ").error().Message(), "EOF");
  EXPECT_EQ(ParseFirst(R"({"a":)").error().Message(), "unexpected EOF");
}

TEST(Json, ParseReplacesInvalidUTF8InStrings) {
  auto r = Parse(std::string("{\"k\":\"a\xff" "b\"}"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The single bad byte became the three bytes of U+FFFD and its neighbours are untouched.
  EXPECT_EQ((*r)["k"], "a\xEF\xBF\xBD" "b");
}

// Which member a key finds: an exact match wins; otherwise the first member
// in key order whose key differs only in ASCII letter case; nothing else.
// The same with the object's scope open, and after a nested one closes.
TEST(Json, FieldMatchesKeysInAnyCase) {
  const std::string longKey(80, 'k');
  const std::string longUpper(80, 'K');
  // Holds several spellings of one key, which sort with capitals first, and near misses around
  // "usage" that differ from it by one byte or by length.
  const Json obj = {{"Name", "folded"}, {"name", "exact"}, {"ID", "first fold"},
                    {"Id", "second fold"}, {"iD", "third fold"}, {"cachedTokens", "camel"},
                    {"_Under", "underscore"}, {"a1B", "digit"}, {"\xC3\x89t\xC3\xA9", "accented"},
                    {"usagf", "near miss"}, {"USAGE_", "longer"}, {"Usag", "shorter"},
                    {longUpper, "long"}, {"", "empty key"}};
  struct Case {
    std::string key;
    const char* want;  // nullptr: no member
  };
  // The key that differs from the accented one only in its second byte has the same length, first
  // byte and last byte. It therefore shares the spelling bit, and only the full comparison can
  // turn it down.
  const Case cases[] = {
      {"name", "exact"},          // exact beats a fold that sorts first
      {"Name", "folded"},         // exact
      {"NAME", "folded"},         // folds only: the first in key order
      {"nAmE", "folded"},
      {"id", "first fold"},       // "ID" < "Id" < "iD"
      {"Id", "second fold"},
      {"iD", "third fold"},
      {"cachedtokens", "camel"},  // other case in the middle of the key
      {"CACHEDTOKENS", "camel"},
      {"_under", "underscore"},   // first byte is no letter
      {"_UNDER", "underscore"},
      {"A1b", "digit"},
      {"\xC3\x89T\xC3\xA9", "accented"},  // ASCII letters fold, other bytes match exactly
      {"\xC3\xA9t\xC3\xA9", nullptr},
      {"usage", nullptr},         // neighbours that differ by a byte or a length
      {"USAGE", nullptr},
      {longKey, "long"},
      {"", "empty key"},
      {"missing", nullptr},
  };
  // Runs the whole table again for each scope state; `scoped` tells in a failure which state it
  // was.
  auto check = [&](const char* scoped) {
    for (const auto& c : cases) {
      const Json* v = Field(obj, c.key);
      if (c.want == nullptr) {
        EXPECT_EQ(v, nullptr) << scoped << c.key;
      } else {
        ASSERT_NE(v, nullptr) << scoped << c.key;
        EXPECT_EQ(*v, c.want) << scoped << c.key;
      }
    }
  };
  check("");
  {
    const FieldScope scope(obj);
    check("in a scope: ");
    {
      // Now the current summary describes `inner`. Using it for `obj` would wrongly report members
      // as absent, so Field has to notice that the objects differ.
      const Json inner = {{"NAMES", 1}};
      const FieldScope nested(inner);
      check("in a scope of another object: ");
    }
    // The nested scope has closed, so the summary of `obj` must be current again.
    check("after a nested scope: ");
  }
  // An empty object and values that are not objects have no members to find, whatever the key.
  EXPECT_EQ(Field(Json::object(), ""), nullptr);
  EXPECT_EQ(Field(Json::array({1}), "x"), nullptr);
  EXPECT_EQ(Field(Json("text"), "x"), nullptr);
}

// Field against the plain definition (an exact match, else the first fold
// in key order) on many small objects of keys that crowd each other, with
// and without a scope summarising the object.
TEST(Json, FieldAgreesWithAScanOfEveryMember) {
  // Few letters in both cases, plus two bytes that are not ASCII letters, make exact matches,
  // folds and near misses frequent in keys of at most three bytes.
  constexpr char kBytes[] = {'a', 'A', 'b', 'B', '_', 'z', 'Z', '\xC3'};
  // A fixed seed repeats the same objects on every run, so a failure can be reproduced.
  unsigned seed = 12345;
  // Unsigned arithmetic wraps by definition. The shift drops the low bits, which repeat quickly in
  // this kind of generator.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  auto randomKey = [&] {
    std::string key(next() % 4, ' ');
    for (char& c : key) c = kBytes[next() % sizeof kBytes];
    return key;
  };
  for (int round = 0; round < 300; ++round) {
    Json obj = Json::object();
    // Keys may repeat, in which case the later number replaces the earlier one and the object has
    // fewer than 12 members.
    for (int n = 0; n < 12; ++n) obj[randomKey()] = n;
    for (int probe = 0; probe < 20; ++probe) {
      const std::string key = randomKey();
      const Json* want = nullptr;
      if (auto it = obj.find(key); it != obj.end()) {
        want = &*it;
      } else {
        for (auto it = obj.begin(); it != obj.end() && want == nullptr; ++it) {
          if (EqualFoldAscii(it.key(), key)) want = &it.value();
        }
      }
      // Compares pointers, so finding a different member fails even if its value were equal.
      ASSERT_EQ(Field(obj, key), want) << Marshal(obj) << " " << key;
      // Opened only after the first check, so each probe covers both the plain lookup and the
      // summarised one before the scope closes.
      const FieldScope scope(obj);
      ASSERT_EQ(Field(obj, key), want) << "in a scope: " << Marshal(obj) << " " << key;
    }
  }
}

// Wrong types, null and absence all read as the empty answer.
TEST(Json, TextAndFlagFieldsReadOnlyTheirOwnType) {
  const Json obj = {{"text", "t"}, {"flag", true}, {"off", false}, {"number", 1}, {"nil", nullptr}};
  EXPECT_EQ(TextField(obj, "TEXT"), "t");
  EXPECT_TRUE(FlagField(obj, "flag"));
  for (const char* key : {"off", "number", "nil", "text", "missing"}) EXPECT_FALSE(FlagField(obj, key)) << key;
  for (const char* key : {"flag", "number", "nil", "missing"}) EXPECT_EQ(TextField(obj, key), "") << key;
  // An array that contains the text, and below it a bare boolean, are not objects and so have no
  // fields.
  EXPECT_EQ(TextField(Json::array({"text"}), "text"), "");
  EXPECT_FALSE(FlagField(Json(true), "flag"));
}

TEST(Json, ReadFieldDecodesOrNamesTheKey) {
  // 5000000000 is beyond a 32-bit int but fits long long; 18446744073709551615 is 2^64 - 1 and
  // fits neither. "Text" is capitalised to send the reads of "text" through the letter-case match.
  const Json obj = {{"Text", "hi"},       {"flag", true}, {"n", 42},        {"big", 5000000000LL},
                    {"neg", -7},          {"f", 2.5},     {"nil", nullptr}, {"huge", 18446744073709551615ULL}};

  std::string text = "old";
  EXPECT_TRUE(ReadField(obj, "text", text));
  EXPECT_EQ(text, "hi");
  std::string untouched = "keep";
  // Null and absence both count as success and must not overwrite the value already there.
  EXPECT_TRUE(ReadField(obj, "nil", untouched));
  EXPECT_TRUE(ReadField(obj, "absent", untouched));
  EXPECT_EQ(untouched, "keep");

  bool flag = false;
  EXPECT_TRUE(ReadField(obj, "FLAG", flag));
  EXPECT_TRUE(flag);

  int n = 0;
  EXPECT_TRUE(ReadField(obj, "n", n));
  EXPECT_EQ(n, 42);
  EXPECT_TRUE(ReadField(obj, "neg", n));
  EXPECT_EQ(n, -7);
  long long big = 0;
  EXPECT_TRUE(ReadField(obj, "big", big));
  EXPECT_EQ(big, 5000000000LL);
  double f = 0;
  EXPECT_TRUE(ReadField(obj, "f", f));
  EXPECT_EQ(f, 2.5);
  // A whole number is accepted where a double is wanted; the reverse, 2.5 into an int, is among
  // the failures below.
  EXPECT_TRUE(ReadField(obj, "n", f));
  EXPECT_EQ(f, 42.0);

  struct Bad {
    const char* key;
    Status status;
  };
  // All the reads happen while this table is built, into variables that already hold good values.
  const Bad bad[] = {
      {"text", ReadField(obj, "text", flag)},  {"flag", ReadField(obj, "flag", text)},
      {"big", ReadField(obj, "big", n)},       {"f", ReadField(obj, "f", n)},
      {"huge", ReadField(obj, "huge", big)},   {"text", ReadField(obj, "text", f)},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.status.has_value()) << b.key;
    // The key must appear in quotes, so that the message tells which member was wrong.
    EXPECT_NE(b.status.error().Message().find(std::string("\"") + b.key + "\""), std::string::npos)
        << b.status.error().Message();
  }
  // Still the value read from "neg", although "big" and "f" were both tried on `n` since.
  EXPECT_EQ(n, -7);  // failures leave the destination alone
}

TEST(Json, CheckKnownKeysRefusesUnknownKeys) {
  const Json args = {{"Action", "open"}, {"url", "x"}};
  // "Action" passes through the letter-case match, and a known key that the object lacks is no
  // error.
  EXPECT_TRUE(CheckKnownKeys(args, {"action", "url", "tab_id"}));
  const auto bad = CheckKnownKeys(args, {"action"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(json: unknown field "url")");
  // An array passes even with no known keys, because checking the type is left to the caller.
  EXPECT_TRUE(CheckKnownKeys(Json::array(), {}));
}

}  // namespace
}  // namespace corvel::core
