/*
 * Pins the JSON text of the remote API's records and the results of the helpers that go with them.
 * Records are encoded through ordered JSON and compared as exact strings, so key order and
 * left-out keys count; they are also parsed, decoded and compared by value. Input of a wrong type
 * must fail, and in two cases the message must name the key. The last tests skip the record
 * encoding and call the paging, item-version, effort, provider and limit helpers directly.
 */
#include "remoteapi/records.h"
#include "kit/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

// Records are built with designated initializers that name only the fields a
// case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvel::remoteapi {
namespace {

using namespace std::chrono;

// The conversion to OrderedJson keeps members in the order they were written, which lets a test
// compare the compact dump with one literal string.
template <class T>
std::string Encode(const T& v) {
  core::OrderedJson j = v;
  return j.dump();
}

// Encodes, parses back through the case-insensitive decoder and compares.
template <class T>
void ExpectRoundTrip(const T& v) {
  // Starts from defaults, so a key that encoding leaves out must stand for the default value, or
  // the comparison below fails.
  T back{};
  auto s = DecodeJSON(core::Json::parse(Encode(v)), back);
  // A failed ASSERT_TRUE returns from this helper only; the calling test goes on with its next
  // record.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(back, v) << Encode(v);
}

TEST(RecordsTest, EmptyMetaWritesListsAndLeavesOutWhatIsNotPending) {
  Meta m;
  m.Chat = "c1";
  // Title, model, effort, the counts and the lists are written even when empty or zero, while
  // contextStatus, label, mark, approval, question and tier disappear when unset.
  EXPECT_EQ(Encode(m),
            R"({"chat":"c1","title":"","running":false,"queue":[],"steer":[],"items":0,"model":"",)"
            R"("effort":"","used":0,"window":0,"todo":[],"tasks":[]})");
}

TEST(RecordsTest, FullMetaKeepsKeyOrderAndRoundTrips) {
  Meta m;
  m.ContextStatus = "40% used";
  m.Chat = "c1";
  m.Title = "T";
  m.Running = true;
  m.Label = "Thinking";
  m.Mark = "think";
  m.Queue = {"q1", "q2"};
  m.Steer = {"s"};
  m.Items = 7;
  m.Approval = Approval{.Chat = "c1", .ID = "a1", .Title = "Run", .Preview = "ls"};
  m.Question = Question{.Chat = "c1", .ID = "r1", .Questions = {agent::Question{.ID = "q", .Header = "H",
                                                                                .Question = "Which?",
                                                                                .Options = {{"A", "first"}}}}};
  m.Model = "m1 · Work";
  m.Effort = "high";
  m.Tier = "flex";
  m.Used = 1234;
  m.Window = 200000;
  // The started value needs more than 32 bits, so a narrower member would fail both the text and
  // the round trip.
  m.Todo = {Todo{.ID = "t1", .Text = "do", .Status = "in_progress", .Started = 1700000000000}};
  m.Tasks = {core::OrderedJson::parse(R"({"id":"b1","command":"make","running":true})")};
  EXPECT_EQ(Encode(m),
            R"({"contextStatus":"40% used","chat":"c1","title":"T","running":true,"label":"Thinking",)"
            R"("mark":"think","queue":["q1","q2"],"steer":["s"],"items":7,)"
            R"("approval":{"chat":"c1","id":"a1","title":"Run","preview":"ls"},)"
            R"("question":{"chat":"c1","id":"r1","questions":[{"id":"q","header":"H","question":"Which?",)"
            R"("options":[{"label":"A","description":"first"}]}]},"model":"m1 · Work","effort":"high",)"
            R"("tier":"flex","used":1234,"window":200000,)"
            R"("todo":[{"id":"t1","text":"do","status":"in_progress","started":1700000000000}],)"
            R"("tasks":[{"id":"b1","command":"make","running":true}]})");

  Meta back;
  auto s = DecodeJSON(core::Json::parse(Encode(m)), back);
  ASSERT_TRUE(s) << s.error().Message();
  // Task records pass through as JSON; their member order is the engine's
  // to keep, so compare them as values.
  ASSERT_EQ(back.Tasks.size(), 1u);
  EXPECT_EQ(core::Json::parse(back.Tasks[0].dump()), core::Json::parse(m.Tasks[0].dump()));
  // The tasks were checked above, so taking over the originals lets one comparison cover all the
  // other members.
  back.Tasks = m.Tasks;
  EXPECT_EQ(back, m);
}

TEST(RecordsTest, OmittedKeysAndRoundTrips) {
  struct Case {
    std::string encoded;
    std::string want;
  };
  // Sparse records show which keys go away and filled ones show the full key order. An Item with
  // just a kind writes nothing else, but a Chat keeps running and items at false and 0, and a
  // FilePreview keeps its three flags. Empty efforts and windows stay as [], whereas empty
  // serviceTiers are left out. In the second Limits row the "week" window loses its zero reset,
  // and its left value of 100 prints as 100.0 because it is a floating-point number.
  const Case cases[] = {
      {Encode(Item{.Kind = "note"}), R"({"kind":"note"})"},
      {Encode(Item{.ID = "i",
                   .Versions = Versions{"u:reply", 2, 3},
                   .Kind = "tool",
                   .Text = "x",
                   .Images = 2,
                   .Tool = "edit",
                   .Verb = "Edited",
                   .Target = "a.go",
                   .Mono = true,
                   .Meta = "+1 −2",
                   .Tone = "added",
                   .State = "done",
                   .Args = "{}",
                   .Diff = "d",
                   .Millis = 5,
                   .Failed = "f"}),
       R"({"id":"i","versions":{"anchor":"u:reply","current":2,"total":3},"kind":"tool","text":"x","images":2,)"
       R"("tool":"edit","verb":"Edited","target":"a.go","mono":true,"meta":"+1 −2","tone":"added",)"
       R"("state":"done","args":"{}","diff":"d","millis":5,"failed":"f"})"},
      {Encode(Todo{.ID = "t", .Text = "x", .Status = "pending"}), R"({"id":"t","text":"x","status":"pending"})"},
      {Encode(Model{.Label = "m", .Name = "M", .Detail = "d"}),
       R"({"label":"m","name":"M","detail":"d","efforts":[]})"},
      {Encode(Model{.Label = "m",
                    .Name = "M",
                    .Detail = "d",
                    .Account = "c",
                    .Efforts = {{"low", "Low", "Quick, light checks"}},
                    .ServiceTiers = {core::OrderedJson::parse(R"({"id":"flex","name":"Flex","description":""})")},
                    .DefaultServiceTier = "flex"}),
       R"({"label":"m","name":"M","detail":"d","account":"c","efforts":[{"value":"low","label":"Low",)"
       R"("about":"Quick, light checks"}],"serviceTiers":[{"id":"flex","name":"Flex","description":""}],)"
       R"("defaultServiceTier":"flex"})"},
      {Encode(Account{.ID = "c", .Name = "Work", .Provider = "vllm", .Kind = "Local vLLM"}),
       R"({"id":"c","name":"Work","provider":"vllm","kind":"Local vLLM"})"},
      {Encode(Limits{.Account = "c"}), R"({"account":"c","windows":[]})"},
      {Encode(Limits{.Account = "c", .Note = "n", .Windows = {{"5h", 12.5, 99}, {"week", 100, 0}}}),
       R"({"account":"c","note":"n","windows":[{"label":"5h","left":12.5,"reset":99},{"label":"week","left":100.0}]})"},
      {Encode(Tab{.Key = "todo", .Kind = "todo", .Title = "Tasks"}), R"({"key":"todo","kind":"todo","title":"Tasks"})"},
      {Encode(Tab{.Key = "tool-3", .Kind = "tool", .Title = "Ran ls", .URL = "u", .Index = 3}),
       R"({"key":"tool-3","kind":"tool","title":"Ran ls","url":"u","index":3})"},
      {Encode(FilePreview{.Path = "a", .Size = 1}),
       R"({"path":"a","size":1,"binary":false,"image":false,"truncated":false})"},
      {Encode(Chat{.ID = "c", .Title = "t", .Workspace = "/w", .Running = false, .Items = 0}),
       R"({"id":"c","title":"t","workspace":"/w","running":false,"items":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.want);

  // These records leave members unset, so they show that a missing key or an empty value decodes
  // back to the default.
  ExpectRoundTrip(Item{.ID = "i", .Versions = Versions{"a", 1, 2}, .Kind = "user", .Text = "hi", .Images = 1});
  ExpectRoundTrip(Model{.Label = "m", .Efforts = {{"high", "High", ""}}});
  ExpectRoundTrip(Limits{.Account = "c", .Windows = {{"5h", 0.5, 7}}});
  ExpectRoundTrip(Tab{.Key = "browser-1", .Kind = "browser", .Title = "Browser", .URL = "about:blank"});
  ExpectRoundTrip(FilePreview{.Path = "p", .Size = 9, .Text = "t", .Truncated = true});
}

// A member set to something other than its default exposes a key that the encoder or decoder
// misses: it comes back as the default and breaks the comparison. When adding a member, set it
// here too.
TEST(RecordsTest, EveryRecordWithEveryMemberSetRoundTrips) {
  ExpectRoundTrip(Chat{.ID = "c", .Title = "t", .Workspace = "/w", .Running = true, .Items = 4});
  ExpectRoundTrip(Versions{"u1", 2, 3});
  ExpectRoundTrip(Approval{.Chat = "c", .ID = "a", .Title = "Run", .Preview = "ls -la"});
  ExpectRoundTrip(Question{.Chat = "c", .ID = "r", .Questions = {{.ID = "q", .Header = "H", .Question = "?",
                                                                  .Options = {{"A", "a"}, {"B", ""}}}}});
  ExpectRoundTrip(Todo{.ID = "t", .Text = "x", .Status = "completed", .Started = 1, .Completed = 2});
  ExpectRoundTrip(Effort{"low", "Low", "Quick, light checks"});
  ExpectRoundTrip(Account{.ID = "c", .Name = "n", .Provider = "vllm", .Kind = "Local vLLM", .Problem = "p"});
  ExpectRoundTrip(LimitWindow{"week", 12.5, 99});
  ExpectRoundTrip(Tab{.Key = "tool-3", .Kind = "tool", .Title = "Ran ls", .URL = "u", .Index = 3});
  ExpectRoundTrip(FilePreview{.Path = "p", .Size = 9, .Text = "t", .Binary = true, .Image = true, .Truncated = true});

  // A nested record's error names its member.
  Meta meta;
  // The wrong type sits one level down, a number where the approval's id is text, yet the message
  // must still contain the outer key.
  auto bad = DecodeJSON(core::Json::parse(R"({"approval":{"id":3}})"), meta);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("approval"), std::string::npos) << bad.error().Message();
  // Type checks reach into list elements: a question that is not an object and a queue entry that
  // is not text each fail the whole decode. The last case fails because a record must be an object
  // at the top level.
  EXPECT_FALSE(DecodeJSON(core::Json::parse(R"({"question":{"questions":[1]}})"), meta));
  EXPECT_FALSE(DecodeJSON(core::Json::parse(R"({"queue":[1]})"), meta));
  EXPECT_FALSE(DecodeJSON(core::Json::parse("[]"), meta));
}

TEST(RecordsTest, DecodingMatchesKeysInAnyCaseAndNamesWrongTypes) {
  Chat chat;
  // Mixed-case keys match, the unknown key "extra" is ignored, and the missing workspace leaves an
  // empty text without an error.
  ASSERT_TRUE(DecodeJSON(core::Json::parse(R"({"ID":"x","Title":"T","RUNNING":true,"items":3,"extra":1})"), chat));
  // The parentheses around the Chat keep the preprocessor from taking the commas inside its braces
  // as macro argument separators.
  EXPECT_EQ(chat, (Chat{.ID = "x", .Title = "T", .Workspace = "", .Running = true, .Items = 3}));

  Todo todo;
  auto bad = DecodeJSON(core::Json::parse(R"({"id":"t","started":"soon"})"), todo);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("started"), std::string::npos) << bad.error().Message();

  std::vector<PairedDevice> devices;
  // A null in place of the list is accepted and gives no devices.
  ASSERT_TRUE(DecodeJSON(core::Json(nullptr), devices));
  EXPECT_TRUE(devices.empty());
  EXPECT_FALSE(DecodeJSON(core::Json::parse(R"([{"name":"p","added":"yesterday"}])"), devices));
}

using TimeTest = testkit::TimeZoneTest;

TEST_F(TimeTest, PairedDeviceAndFileEntryKeepTheirTimes) {
  // Fixes the zone so that the expected time, which ends in Z, does not depend on the machine
  // running the test.
  SetZone("UTC0");
  const PairedDevice d{.Name = "Pixel", .TokenHash = std::string(64, 'a'),
                       .Added = Time(seconds(1700000000) + microseconds(250))};
  // 1700000000 seconds is 22:13:20 UTC on that day, and 250 microseconds print as .00025 with the
  // trailing zeros dropped.
  EXPECT_EQ(Encode(d), R"({"name":"Pixel","tokenHash":")" + std::string(64, 'a') +
                           R"(","added":"2023-11-14T22:13:20.00025Z"})");
  ExpectRoundTrip(d);
  ExpectRoundTrip(FileEntry{.Name = "a", .Path = "d/a", .Dir = false, .Size = 3, .Modified = Time(seconds(5))});
}

TEST(PageTest, WindowFromBeforeAndLimit) {
  struct Case {
    std::string before, limit;
    std::int64_t total;
    PageWindow want;
  };
  // The window runs from First up to but not including End. End is before when that parses and
  // lies from 0 to below total, otherwise total; First is End minus a positive limit, but not
  // below 0. So "6" and "3" give {3, 6}, while "x" and "3" of 10 items give {7, 10}. A limit that
  // is empty, zero, negative or unreadable starts the window at 0. A before of "0" is a real
  // position and gives an empty window, unlike an empty before.
  for (const Case& c : {
           Case{"", "", 10, {0, 10}},
           Case{"0", "", 10, {0, 0}},
           Case{"10", "", 10, {0, 10}},   // at total: ignored
           Case{"11", "3", 10, {7, 10}},  // above total: ignored
           Case{"-1", "3", 10, {7, 10}},
           Case{"x", "3", 10, {7, 10}},
           Case{"6", "3", 10, {3, 6}},
           Case{"+6", "3", 10, {3, 6}},
           Case{"6", "0", 10, {0, 6}},
           Case{"6", "-2", 10, {0, 6}},
           Case{"6", "ten", 10, {0, 6}},
           Case{"6", "50", 10, {0, 6}},
           Case{"", "10", 10, {0, 10}},
           Case{"", "3", 0, {0, 0}},
           Case{"5", "99999999999999999999", 10, {0, 5}},  // does not parse
       }) {
    EXPECT_EQ(Page(c.before, c.limit, c.total), c.want) << "before=" << c.before << " limit=" << c.limit;
  }
  net::Request r;
  // This overload takes both values from the query: the window ends at 4 and starts two items
  // earlier.
  r.query = "before=4&limit=2";
  EXPECT_EQ(Page(r, 10), (PageWindow{2, 4}));
}

TEST(ItemVersionsTest, AnchorsAndFamilies) {
  const std::vector<agent::ChatItem> items = {
      {.ID = "a0", .Kind = "assistant"}, {.ID = "u1", .Kind = "user"}, {.ID = "t1", .Kind = "tool"},
      {.ID = "a1", .Kind = "assistant"}, {.ID = "e1", .Kind = "error"}, {.ID = "n1", .Kind = "note"},
      {.ID = "u2", .Kind = "user"},
  };
  std::vector<std::string> asked;
  // Records each anchor asked for, so the test can check the lookups as well as the results.
  FamilyLookup family = [&](std::string_view anchor) {
    asked.emplace_back(anchor);
    // The family gives the total first and then a position counted from 0, while Versions counts
    // from 1: {3, 1} becomes current 2 of total 3.
    if (anchor == "u1" || anchor == "u1:reply") return VersionFamily{3, 1};
    if (anchor == "a0") return VersionFamily{2, 0};
    return VersionFamily{1, 0};  // u2: a single version
  };
  struct Case {
    std::size_t index;
    std::optional<Versions> want;
  };
  // A user item is its own anchor. An assistant or error item uses the nearest user item before it
  // plus ":reply", so a1 and e1 share "u1:reply". Item 6 does ask, but a family of one version
  // gives no result.
  for (const Case& c : {
           Case{0, Versions{"a0", 1, 2}},  // no user item before it: its own id
           Case{1, Versions{"u1", 2, 3}},
           Case{2, std::nullopt},
           Case{3, Versions{"u1:reply", 2, 3}},
           Case{4, Versions{"u1:reply", 2, 3}},
           Case{5, std::nullopt},
           Case{6, std::nullopt},
       }) {
    EXPECT_EQ(ItemVersions(items, c.index, family), c.want) << "item " << c.index;
  }
  // "u1:reply" appears twice because a1 and e1 each ask; nothing is remembered between calls.
  EXPECT_EQ(asked, (std::vector<std::string>{"a0", "u1", "u1:reply", "u1:reply", "u2"}))
      << "tool and note items never ask for a family";
}

TEST(RecordHelpersTest, EffortsProvidersAndLimits) {
  EXPECT_EQ(EffortAbout("medium"), "Balanced");
  EXPECT_EQ(EffortAbout("max"), "As deep as it goes");
  // An unknown effort has no description, while an unknown provider below falls back to its own
  // name.
  EXPECT_EQ(EffortAbout("turbo"), "");
  EXPECT_EQ(ProviderKind("compatible"), "OpenAI-compatible API");
  EXPECT_EQ(ProviderKind("claudecode"), "Claude Code");
  EXPECT_EQ(ProviderKind("other"), "other");
  // The argument is the percentage used, and the result is held between 0 and 100: 130 used leaves
  // 0, and -5 leaves 100.
  EXPECT_EQ(PercentLeft(30), 70);
  EXPECT_EQ(PercentLeft(130), 0);
  EXPECT_EQ(PercentLeft(-5), 100);
}

}  // namespace
}  // namespace corvel::remoteapi
