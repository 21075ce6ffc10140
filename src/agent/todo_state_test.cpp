#include "agent/todo_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "agent/tools_catalogue.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;

// Items a (completed), b (in progress) and c (pending, never started), with
// times from 2020 so that a time set by an update is told apart.
constexpr std::string_view kFixture =
    R"([{"id":"a","text":"Plan","status":"completed","startedAt":"2020-01-01T00:00:00Z","completedAt":"2020-01-01T00:00:00Z"},)"
    R"({"id":"b","text":"Build","status":"in_progress","startedAt":"2020-01-01T00:00:00Z"},)"
    R"({"id":"c","text":"Test","status":"pending"}])";

// Builds a new state on each call, so one case's changes cannot reach the next and a second call
// can serve as the untouched reference.
std::shared_ptr<TodoState> fixture() {
  auto state = std::make_shared<TodoState>();
  EXPECT_TRUE(state->UnmarshalJSON(kFixture));
  return state;
}

// One item as "<id> <status> <text>", then " s"/" S" for a startedAt kept
// from the fixture or set by the update, and " c"/" C" likewise. New items
// show their ID as "*".
std::string describe(const TodoItem& item, const std::vector<std::string>& fixture_ids) {
  // Any instant between the fixture's 2020 times and the current clock would do; the start of 2021
  // separates them.
  const auto old = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2021) / 1 / 1));
  // An ID outside the fixture was generated during the call and cannot be predicted, so it is
  // masked.
  bool known = std::ranges::find(fixture_ids, item.ID) != fixture_ids.end();
  std::string out = (known ? item.ID : std::string("*")) + " " + item.Status + " " + item.Text;
  if (item.StartedAt) out += *item.StartedAt < old ? " s" : " S";
  if (item.CompletedAt) out += *item.CompletedAt < old ? " c" : " C";
  return out;
}

std::vector<std::string> describe(const std::vector<TodoItem>& items) {
  std::vector<std::string> out;
  for (const TodoItem& item : items) out.push_back(describe(item, {"a", "b", "c"}));
  return out;
}

// This is kFixture as describe shows it, so the two must be changed together. Item a has both
// times, b only a start and c none.
const std::vector<std::string> kUnchanged = {"a completed Plan s c", "b in_progress Build s", "c pending Test"};

// Each case sends one raw call to a fresh fixture and expects either a new list or an exact error
// message.
TEST(TodoUpdate, Table) {
  struct Case {
    std::string name;
    std::string args;
    std::vector<std::string> want;  // the new list, when the call succeeds
    std::string error{};            // the error, when it fails
  };
  // An upper-case S or C marks a time set by the call. Completing b gives "s C", since its old
  // start is kept, while restarting a gives only "S", since its completion is cleared. In the case
  // with five additions, Build is already in the list and the second Deploy and X repeat earlier
  // ones, so two items are added.
  const Case cases[] = {
      {"empty object changes nothing", "{}", kUnchanged},
      {"null changes nothing", "null", kUnchanged},
      {"complete one step and start the next",
       R"({"updates":[{"id":"b","status":"completed","text":null},{"id":"c","status":"in_progress","text":null}]})",
       {"a completed Plan s c", "b completed Build s C", "c in_progress Test S"}},
      {"clear with add replaces the list", R"({"clear":true,"add":["One","Two"]})",
       {"* pending One", "* pending Two"}},
      {"restarting a completed step", R"({"updates":[{"id":"a","status":"in_progress","text":null}]})",
       {"a in_progress Plan S", "b in_progress Build s", "c pending Test"}},
      {"the same status changes no time", R"({"updates":[{"id":"b","status":"in_progress","text":null}]})",
       kUnchanged},
      {"completing a step never started", R"({"updates":[{"id":"c","status":"completed","text":null}]})",
       {"a completed Plan s c", "b in_progress Build s", "c completed Test C"}},
      {"pending clears both times", R"({"updates":[{"id":"a","status":"pending","text":null}]})",
       {"a pending Plan", "b in_progress Build s", "c pending Test"}},
      {"null text and status keep both", R"({"updates":[{"id":"b","status":null,"text":null}]})", kUnchanged},
      {"a new text is trimmed", R"({"updates":[{"id":"c","text":" \u00a0Test more\n"}]})",
       {"a completed Plan s c", "b in_progress Build s", "c pending Test more"}},
      {"added texts are trimmed and never doubled", R"({"add":["  Deploy ","Build","Deploy","X","X"]})",
       {"a completed Plan s c", "b in_progress Build s", "c pending Test", "* pending Deploy", "* pending X"}},
      {"remove keeps the order of the rest", R"({"remove":["b"]})", {"a completed Plan s c", "c pending Test"}},
      {"order rebuilds the list", R"({"order":["c","a","b"]})",
       {"c pending Test", "a completed Plan s c", "b in_progress Build s"}},
      {"removal, addition and order in one call", R"({"remove":["a"],"add":["Ship"],"order":[]})",
       {"b in_progress Build s", "c pending Test", "* pending Ship"}},
      {"keys in any letter case", R"({"Remove":["c"]})", {"a completed Plan s c", "b in_progress Build s"}},

      {"update of an id that clear removed", R"({"clear":true,"updates":[{"id":"a","status":"completed","text":null}]})",
       {}, "Unknown TODO id: a"},
      {"a failing second update undoes the first and the additions",
       R"({"add":["New"],"updates":[{"id":"b","status":"completed","text":null},{"id":"zz","status":null,"text":"x"}]})",
       {}, "Unknown TODO id: zz"},
      {"removal of an unknown id", R"({"remove":["c","c"]})", {}, "Unknown TODO id: c"},
      {"unknown status", R"({"updates":[{"id":"a","status":"done","text":null}]})", {}, "Unknown TODO status: done"},
      {"blank update text", R"({"updates":[{"id":"a","status":null,"text":" \n"}]})", {},
       "A task needs a non-empty text"},
      {"blank addition", R"({"add":["ok",""]})", {}, "A task needs a non-empty text"},
      {"order missing an id", R"({"order":["a","b"]})", {}, "order must contain every remaining task ID exactly once"},
      {"order with an id twice", R"({"order":["a","a","b"]})", {}, "Unknown or repeated TODO id in order: a"},
      {"order with a stranger", R"({"order":["a","b","q"]})", {}, "Unknown or repeated TODO id in order: q"},
      {"unknown key", R"({"add":[],"note":"x"})", {}, R"(json: unknown field "note")"},
      {"unknown key inside an update", R"({"updates":[{"id":"a","priority":1}]})", {}, R"(json: unknown field "priority")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = fixture();
    auto got = state->update(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // Compares the full JSON with a fresh fixture, which also catches a changed time that
      // describe would show with the same letter.
      EXPECT_EQ(state->MarshalJSON(), fixture()->MarshalJSON()) << "a failed call changed the list";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(describe(*got), c.want);
    // The returned list and the stored one are separate copies, so both are checked.
    EXPECT_EQ(describe(state->Snapshot()), c.want);
  }
}

// Covers input that fails while decoding: empty text, values that are not objects, wrong types
// inside known keys, and a second JSON value after the first. Only the failure is checked, not the
// wording.
TEST(TodoUpdate, ArgumentsOfTheWrongShapeFail) {
  for (std::string_view args : {"", "[1]", "\"x\"", R"({"add":"one"})", R"({"add":[1]})", R"({"clear":"yes"})",
                                R"({"updates":[{"id":"a","status":3}]})", "{} {}"}) {
    SCOPED_TRACE(args);
    auto state = fixture();
    EXPECT_FALSE(state->update(args).has_value());
    EXPECT_EQ(describe(state->Snapshot()), kUnchanged);
  }
}

// Starts from an empty list, so both results are new items with generated IDs.
TEST(TodoUpdate, NewItemsGetTwelveHexCharacterIDs) {
  TodoState state;
  auto got = state.update(R"({"add":["one","two"]})");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  for (const TodoItem& item : *got) {
    EXPECT_EQ(item.ID.size(), 12u);
    EXPECT_EQ(item.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << item.ID;
  }
  // Later calls address items by ID, so two additions in one call must not share one.
  EXPECT_NE((*got)[0].ID, (*got)[1].ID);
}

// Eight threads add 25 items each, so 200 must remain. If two calls copied the same list and both
// stored their result, one addition would vanish and the count would fall short.
TEST(TodoUpdate, ConcurrentCallsLoseNothing) {
  // Declared before the threads, so it is destroyed after they have been joined, even if the test
  // leaves early.
  TodoState state;
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&state, t] {
      for (int i = 0; i < 25; ++i) {
        // The doubled braces are fmt escapes: for t 3 and i 7 the call is {"add":["task 3 7"]}.
        // The numbers keep every text distinct; equal texts would be skipped as duplicates and
        // spoil the count. A failed assertion here ends only this thread's loop.
        ASSERT_TRUE(state.update(fmt::format(R"({{"add":["task {} {}"]}})", t, i)).has_value());
      }
    });
  }
  // Destroying a jthread joins it, so every addition is finished before the list is counted.
  tasks.clear();
  EXPECT_EQ(state.Snapshot().size(), 200u);
}

// Times are written in the local zone; fix the zone for the test.
class TodoPersisted : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX zone strings count hours west of Greenwich as positive, so the minus sign means east
    // and local times end in +01:00.
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no daylight saving
    // Makes the C library read the changed variable.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so a variable that was absent before is
    // removed again rather than set to an empty text.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TodoPersisted, RoundTripsTheBareArray) {
  const std::string text =
      R"([{"id":"a","text":"x \u003c y","status":"completed","startedAt":"2026-03-01T10:15:02.25+01:00",)"
      R"("completedAt":"2026-03-01T10:16:00.000000001+01:00"},{"id":"b","text":"y","status":"pending"}])";
  TodoState state;
  ASSERT_TRUE(state.UnmarshalJSON(text));
  EXPECT_EQ(state.MarshalJSON(), text);
  EXPECT_EQ(state.Copy()->MarshalJSON(), text);

  // Other offsets and a whole-second time come back in the local zone.
  TodoState other;
  // Capitalised keys must be accepted and come back in lower case. The time 09:15:02.500Z becomes
  // 10:15:02.5+01:00: one hour is added for the zone and the trailing zeros are dropped.
  ASSERT_TRUE(other.UnmarshalJSON(R"([{"ID":"a","Text":"t","Status":"in_progress","startedAt":"2026-03-01T09:15:02.500Z"}])"));
  EXPECT_EQ(other.MarshalJSON(), R"([{"id":"a","text":"t","status":"in_progress","startedAt":"2026-03-01T10:15:02.5+01:00"}])");
}

// An untouched state and one loaded from null both count as an empty list.
TEST_F(TodoPersisted, EmptyAndNullAndBadInput) {
  TodoState state;
  EXPECT_EQ(state.MarshalJSON(), "[]");
  ASSERT_TRUE(state.UnmarshalJSON("null"));
  EXPECT_TRUE(state.Snapshot().empty());

  // Loads one valid item first, so that a failed load that emptied or replaced the list would be
  // noticed.
  ASSERT_TRUE(state.UnmarshalJSON(R"([{"id":"a","text":"t","status":"pending"}])"));
  // In turn: not an array, a time that does not parse, an element that is not an object, broken
  // JSON, and an ID of the wrong type.
  for (std::string_view bad : {"{}", R"([{"id":"a","startedAt":"yesterday"}])", R"([1])", "[", R"([{"id":1}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(state.UnmarshalJSON(bad).has_value());
    EXPECT_EQ(state.Snapshot().size(), 1u) << "a failed load changed the list";
  }
}

// Clearing the copy must leave the original's three items in place, which shows that the two share
// no storage.
TEST(TodoState, CopyIsIndependent) {
  auto state = fixture();
  auto copy = state->Copy();
  ASSERT_TRUE(copy->update(R"({"clear":true})").has_value());
  EXPECT_EQ(state->Snapshot().size(), 3u);
  EXPECT_TRUE(copy->Snapshot().empty());
}

// Builds a configuration around a list given as JSON. The provider matters only to texts that
// contain the tool's name.
Config withTodo(std::string_view items, std::string provider = "") {
  Config cfg;
  cfg.Provider = std::move(provider);
  cfg.Todo = std::make_shared<TodoState>();
  EXPECT_TRUE(cfg.Todo->UnmarshalJSON(items));
  return cfg;
}

TEST(TodoTexts, CurrentStep) {
  // Longer than the 800 limit of the step lines, so the last case must be cut.
  const std::string long_text(1000, 'x');
  struct Case {
    std::string name;
    std::string items;
    std::string want;
  };
  // The cases follow the order in which the text is chosen: empty list, steps in progress, first
  // pending step, everything completed. In the second case two steps are active, so both are
  // listed and the pending ones are not mentioned.
  const Case cases[] = {
      {"empty list", "[]", "TODO is currently empty. Do not restore an older list from a summary."},
      {"two steps in progress",
       R"([{"id":"1","text":"a","status":"completed"},{"id":"2","text":"b","status":"in_progress"},)"
       R"({"id":"3","text":"c","status":"pending"},{"id":"4","text":"d","status":"in_progress"},)"
       R"({"id":"5","text":"e","status":"pending"}])",
       "Current TODO work:\nStep 2/5 · ID 2 · in_progress · b\nStep 4/5 · ID 4 · in_progress · d"},
      {"first pending step",
       R"([{"id":"1","text":"a","status":"completed"},{"id":"2","text":"b","status":"pending"},)"
       R"({"id":"3","text":"c","status":"pending"}])",
       "Next pending TODO step 2/3 · ID 2 · b"},
      {"all completed", R"([{"id":"1","text":"a","status":"completed"}])",
       "All current TODO tasks are completed. The full requested work may now be reviewed; clear only if the work is "
       "finished or the user asks."},
      {"long text cut", R"([{"id":"1","text":")" + long_text + R"(","status":"in_progress"}])",
       "Current TODO work:\nStep 1/1 · ID 1 · in_progress · " + core::TruncateText(long_text, 800)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(todoCurrentStep(withTodo(c.items)), c.want);
  }
}

TEST(TodoTexts, SnapshotCarriesTheWholeList) {
  // A configuration without a list gives no text at all, whereas an empty list still gives the
  // heading, "[]" and the line for an empty list.
  EXPECT_EQ(todoSnapshot(Config{}), "");
  EXPECT_EQ(todoSnapshot(withTodo("[]")),
            "\nTODO snapshot (later tool results take precedence): []\n"
            "TODO is currently empty. Do not restore an older list from a summary.");

  const std::string long_text(1000, 'y');
  // The same text of 1000 characters must appear whole in the JSON and shortened in the closing
  // line, so the limit applies to the step line alone.
  std::string snapshot = todoSnapshot(withTodo(R"([{"id":"1","text":")" + long_text + R"(","status":"pending"}])"));
  EXPECT_NE(snapshot.find(R"("text":")" + long_text + "\""), std::string::npos) << "the JSON keeps the whole text";
  EXPECT_TRUE(snapshot.ends_with("Next pending TODO step 1/1 · ID 1 · " + core::TruncateText(long_text, 800)));
}

// Checks the whole reminder for the default provider, then only the tool name for a provider that
// puts a prefix before it.
TEST(TodoTexts, ResumeReminderNamesTheToolAsTheModelSeesIt) {
  EXPECT_EQ(todoResumeReminder(Config{}), "");
  const std::string items = R"([{"id":"1","text":"a","status":"pending"}])";
  EXPECT_EQ(todoResumeReminder(withTodo(items)),
            "[corvel TODO reminder after context compaction]\nNext pending TODO step 1/1 · ID 1 · a\nThe live list is "
            "in the TODO snapshot that comes with each request: resume from it without calling update_todo to read "
            "it. Keep it updated as work progresses; do not clear or rebuild it because of compaction. Continue the "
            "existing user request.");
  EXPECT_NE(todoResumeReminder(withTodo(items, "claudecode")).find("without calling mcp__corvel_todo__update_todo to"),
            std::string::npos);
}

// The definition and the catalogue must agree, so that the model is offered the same tool wherever
// the definition is taken from.
TEST(TodoTool, DefinitionIsTheCatalogueEntry) {
  core::Json def = todoToolDefinition();
  EXPECT_EQ(toolName(def), "update_todo");
  // All five arguments are required, in this order.
  EXPECT_EQ(def["function"]["parameters"]["required"], core::Json::array({"add", "updates", "remove", "order", "clear"}));
  // Without this flag the loop would also pass if the catalogue had no update_todo entry.
  bool listed = false;
  for (const core::Json& tool : coreToolDefinitions()) {
    if (toolName(tool) != "update_todo") continue;
    listed = true;
    EXPECT_EQ(core::Marshal(tool), core::Marshal(def));
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace corvel::agent
