/*
 * Checks the stored JSON form of the agent's records and the scanner that cuts raw text out of
 * JSON. Records are compared with exact expected strings, so key order and omitted members count
 * as much as values, and are then decoded again to show that nothing persisted is lost. Further
 * cases cover older stored forms, keys in other letter cases and errors that must name the bad
 * member.
 */
#include "agent/records.h"

#include <gtest/gtest.h>

namespace corvel::agent {
namespace {

// Constructing the OrderedJson calls the record's own to_json, so the tests go through the same
// path as nested records do.
std::string json(const auto& record) { return core::Marshal(core::OrderedJson(record)); }

TEST(Records, ConfigKeepsOnlyPersistedFieldsInOrder) {
  Config empty;
  // The four members without the when-set mark appear even when empty. RanWith lacks the mark too,
  // but an unset optional is not written.
  EXPECT_EQ(json(empty), R"({"provider":"","baseURL":"","model":"","workspace":""})");

  Config full;
  full.ConnectionID = "c1";
  // This field, the key, the instructions, the approval mode and the Browser handler are set only
  // to prove that they stay out of the output.
  full.AccountID = "acct";
  full.APIKey = "sk-secret";
  full.UserInstructions = "be brief";
  full.ApprovalMode = "yolo";
  full.Effort = "high";
  // The outer braces become an object, the inner ones an array. The order "b", "a" shows that
  // arrays are not sorted.
  full.Routing = {{"order", {"b", "a"}}};
  full.Provider = "openrouter";
  full.Model = "m";
  full.SessionMark = 3;
  full.RanWith = RunIdentity{.Provider = "vllm", .Model = "x"};
  full.Browser = [](const core::Context&, std::string_view, std::string_view) -> core::Result<PanelToolResult> {
    return PanelToolResult{};
  };
  // Keys follow the member table, not the order of the assignments above. The empty baseURL and
  // workspace are still present.
  EXPECT_EQ(json(full),
            R"({"connectionId":"c1","effort":"high","routing":{"order":["b","a"]},"provider":"openrouter",)"
            R"("baseURL":"","model":"m","workspace":"","sessionMark":3,"ranWith":{"provider":"vllm","model":"x"}})");

  Config back;
  ASSERT_TRUE(DecodeJSON(core::Parse(json(full)).value(), back));
  EXPECT_EQ(back.ConnectionID, "c1");
  EXPECT_EQ(back.Routing, full.Routing);
  EXPECT_EQ(back.RanWith, full.RanWith);
  // The key does not survive a round trip, so whoever loads a saved configuration has to supply it
  // again.
  EXPECT_TRUE(back.APIKey.empty());
}

TEST(Records, MessageForms) {
  struct Case {
    Message message;
    std::string want;
  };
  const Case cases[] = {
      {Message{.Role = "user", .Content = "hi"}, R"({"role":"user","content":"hi"})"},
      // A provider that reported zero cached tokens differs from one that said nothing.
      {Message{.Role = "assistant", .Content = "", .CachedTokens = 0},
       R"({"role":"assistant","content":"","cachedTokens":0})"},
      {Message{.RecallID = "r",
               .Internal = true,
               .Role = "tool",
               .Content = "out",
               .ToolCallID = "c1",
               .UsageEstimated = true,
               .Usage = 9},
       R"({"recallId":"r","internal":true,"role":"tool","content":"out","tool_call_id":"c1","usageEstimated":true,"usage":9})"},
      {Message{.Role = "assistant",
               .Content = "x",
               .ToolCalls = {ToolCall{.ID = "c1", .Function = {.Name = "read_file", .Arguments = "{}"}}}},
       R"({"role":"assistant","content":"x","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}}]})"},
      // Reasoning blocks keep their keys sorted; images keep their order.
      {Message{.ReasoningContent = "r",
               .ReasoningDetails = {core::Json{{"type", "text"}, {"b", 1}, {"a", 2}}},
               .Role = "user",
               .Content = "",
               .Images = {{.mime = "image/png", .data = "AA=="}}},
       R"({"reasoning_content":"r","reasoning_details":[{"a":2,"b":1,"type":"text"}],"role":"user","content":"",)"
       R"("images":[{"mime":"image/png","data":"AA=="}]})"},
  };
  // Each case is checked both ways. Decoding starts from the expected text rather than from the
  // encoder's output, so matching mistakes in writer and reader cannot hide each other.
  for (const Case& c : cases) {
    EXPECT_EQ(json(c.message), c.want);
    Message back;
    ASSERT_TRUE(DecodeJSON(core::Parse(c.want).value(), back)) << c.want;
    EXPECT_EQ(back, c.message) << c.want;
  }
}

TEST(Records, RawItemsKeepTheirTextAndOlderFilesLoad) {
  const std::string text = R"({"type":"message", "text":"a \u003c b caf\u00e9","n":1.50})";
  Message m{.Role = "assistant"};
  m.Responses = {RawItem::FromText(text).value()};
  const std::string file = json(m);
  // Marshalling the text as a JSON string adds the quotes and escapes that the stored form has
  // around the item.
  EXPECT_EQ(file, R"({"responses":[)" + core::Marshal(core::Json(text)) + R"(],"role":"assistant","content":""})");
  Message back;
  ASSERT_TRUE(DecodeJSON(core::Parse(file).value(), back));
  ASSERT_EQ(back.Responses.size(), 1u);
  EXPECT_EQ(back.Responses[0].Text(), text);
  EXPECT_EQ(back.Responses[0].Value().at("n"), 1.5);

  // Earlier files hold the items as values.
  ASSERT_TRUE(DecodeJSON(core::Parse(R"({"role":"assistant","responses":[{"type":"message","id":"m"}]})").value(), back));
  // `back` still held the item from the first half; a size of 1 shows that decoding replaces the
  // list instead of adding to it.
  ASSERT_EQ(back.Responses.size(), 1u);
  EXPECT_EQ(back.Responses[0].Value(), (core::Json{{"type", "message"}, {"id", "m"}}));

  // The element is a valid JSON string, but its content is not JSON, so the item reader refuses
  // it.
  auto bad = DecodeJSON(core::Parse(R"({"role":"assistant","responses":["{broken"]})").value(), back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("responses"), std::string::npos) << bad.error().Message();
}

TEST(RawJson, FindsTheTextOfMembersAndElements) {
  // Built to mislead a simple bracket counter: brackets and an escaped quote sit inside strings,
  // spaces surround the colons, and "item" occurs twice.
  const std::string_view text = R"( { "a" : [1, "x\"]}", {"b":{}}] ,"item":{"k":"}"} , "n":-1.50e2,"item" :true} )";
  EXPECT_EQ(rawMember(text, "a"), R"([1, "x\"]}", {"b":{}}])");
  EXPECT_EQ(rawMember(text, "item"), "true");  // the last of a repeated key, as the parser keeps
  EXPECT_EQ(rawMember(text, "n"), "-1.50e2");
  EXPECT_EQ(rawMember(text, "missing"), std::nullopt);
  EXPECT_EQ(rawMember("[1]", "a"), std::nullopt);
  // The text ends before the value begins, which gives no result rather than an empty one.
  EXPECT_EQ(rawMember(R"({"a":)", "a"), std::nullopt);

  auto elements = rawElements(*rawMember(text, "a"));
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", R"("x\"]}")", R"({"b":{}})"}));
  // An empty array yields an empty list, while an object or a cut-off array yields nullopt;
  // callers can tell the two apart.
  EXPECT_EQ(rawElements(" [ ] "), std::vector<std::string_view>{});
  EXPECT_EQ(rawElements("{}"), std::nullopt);
  EXPECT_EQ(rawElements("[1,"), std::nullopt);

  // Elements the scanner cannot match one to one fall back to their values.
  const core::Json list = core::Json::array({1, 2});
  // One element in the text against two in the list, so the text is dropped and "2" comes from the
  // value.
  EXPECT_EQ(rawItems(std::string_view("[1]"), list)[1].Text(), "2");
  // Both sides have two elements, so the source text "2.0" is kept although the value would be
  // written as 2.
  EXPECT_EQ(rawItems(std::string_view("[ 1 , 2.0 ]"), list)[1].Text(), "2.0");
}

TEST(Records, DecodingMatchesKeysInAnyCaseAndNamesTheBadMember) {
  Message m;
  ASSERT_TRUE(DecodeJSON(core::Parse(R"({"ROLE":"user","Content":"hi","unknown":1})").value(), m));
  EXPECT_EQ(m.Role, "user");
  EXPECT_EQ(m.Content, "hi");

  auto bad = DecodeJSON(core::Parse(R"({"role":"user","usage":"many"})").value(), m);
  ASSERT_FALSE(bad);
  // Only the key is looked for, which leaves the wording of the sentence free to change.
  EXPECT_NE(bad.error().Message().find("usage"), std::string::npos) << bad.error().Message();
}

TEST(Records, ConnectionOmitsEmptyMembers) {
  Connection c{.ID = "id", .Name = "n", .Provider = "vllm", .BaseURL = "http://h"};
  EXPECT_EQ(json(c), R"({"id":"id","name":"n","provider":"vllm","baseURL":"http://h","enabled":false,"allModels":false})");
  c.ModelOptions["m"] = ModelPreferences{.Parameters = {{"temperature", 0.5}}};
  Connection back;
  ASSERT_TRUE(DecodeJSON(core::Parse(json(c)).value(), back));
  // The preference's Provider was never set; it is left out of the text and comes back as null, so
  // the records compare equal.
  EXPECT_EQ(back, c);
}

TEST(Records, ModelTextAddsTheError) {
  ToolOutcome o{.Output = "partial"};
  EXPECT_EQ(o.modelText(), "partial");
  o.Err = core::Error("boom");
  EXPECT_EQ(o.modelText(), "partial\nError: boom");
}

}  // namespace
}  // namespace corvel::agent
