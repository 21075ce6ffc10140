#include "agent/todo_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <set>

#include "agent/tool_schema.h"
#include "core/core.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace corvel::agent {
namespace {

using core::Json;
using core::OrderedJson;
using Time = TodoItem::Time;

constexpr std::string_view kPending = "pending";
constexpr std::string_view kInProgress = "in_progress";
constexpr std::string_view kCompleted = "completed";
constexpr std::size_t kStepTextLimit = 800;

// An absent key or an empty string leaves out untouched and counts as success; a non-empty text
// that ParseTime refuses is an error naming the key.
core::Status readTime(const Json& object, std::string_view key, std::optional<Time>& out) {
  std::string text;
  if (auto st = core::ReadField(object, key, text); !st) return st;
  if (text.empty()) return {};
  auto t = core::ParseTime(text);
  if (!t) return core::Failure(fmt::format("The value of {} is not an RFC 3339 time: {}", core::Quote(key), core::Quote(text)));
  out = *t;
  return {};
}

// ---------------------------------------------------------------------------
// The arguments of update_todo.

struct UpdateEntry {
  std::string id;
  std::optional<std::string> status;  // absent: unchanged
  std::optional<std::string> text;    // absent: unchanged
};

// The defaults mean "no change", so a call that sets nothing leaves the list as it was.
struct UpdateArgs {
  std::vector<std::string> add;
  std::vector<UpdateEntry> updates;
  std::vector<std::string> remove;
  std::vector<std::string> order;
  bool clear = false;
};

// Gives the JSON type with its article, ready for the "must be …, not …" messages. Signed,
// unsigned and floating-point numbers are separate kinds in the library and share the default.
std::string_view typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

core::Status wrongType(std::string_view key, std::string_view want, const Json& got) {
  return core::Failure(fmt::format("The value of {} must be {}, not {}", core::Quote(key), want, typeName(got)));
}

// Absent and null both give an empty list. For a bad element the error names the element's type,
// not the array's: {"add":[1]} is reported as "a number". Elements before it are already in out,
// which does not matter because decodeArgs drops its args on failure.
core::Status readStrings(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = core::Field(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return wrongType(key, "a list of texts", *v);
  for (const Json& e : *v) {
    if (!e.is_string()) return wrongType(key, "a list of texts", e);
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Null and an absent key both leave out empty, which applyUpdate takes as "keep this field".
core::Status readOptional(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = core::Field(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrongType(key, "a string or null", *v);
  out = v->get<std::string>();
  return {};
}

core::Status readUpdates(const Json& object, std::vector<UpdateEntry>& out) {
  const Json* v = core::Field(object, "updates");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return wrongType("updates", "a list of objects", *v);
  for (const Json& e : *v) {
    if (!e.is_object()) return wrongType("updates", "a list of objects", e);
    // An unknown key fails the whole call, so a misspelt field is reported to the model instead of
    // being silently ignored.
    if (auto st = core::CheckKnownKeys(e, {"id", "status", "text"}); !st) return st;
    UpdateEntry entry;
    if (auto st = core::ReadField(e, "id", entry.id); !st) return st;
    if (auto st = readOptional(e, "status", entry.status); !st) return st;
    if (auto st = readOptional(e, "text", entry.text); !st) return st;
    out.push_back(std::move(entry));
  }
  return {};
}

// A JSON null gives default arguments, just like {}; an empty text is a parse error. Nothing here
// looks at the list, so unknown IDs and statuses come to light later, in apply.
core::Result<UpdateArgs> decodeArgs(std::string_view raw) {
  auto parsed = core::Parse(raw);
  if (!parsed) return core::Unexpected(parsed.error());
  UpdateArgs args;
  const Json& j = *parsed;
  if (j.is_null()) return args;
  if (!j.is_object()) return core::Failure(fmt::format("The update_todo arguments must be an object, not {}", typeName(j)));
  if (auto st = core::CheckKnownKeys(j, {"add", "updates", "remove", "order", "clear"}); !st) {
    return core::Unexpected(st.error());
  }
  // Each read runs only while st is still good, so the first failing key, in this order, supplies
  // the error.
  core::Status st = readStrings(j, "add", args.add);
  if (st) st = readUpdates(j, args.updates);
  if (st) st = readStrings(j, "remove", args.remove);
  if (st) st = readStrings(j, "order", args.order);
  if (st) st = core::ReadField(j, "clear", args.clear);
  if (!st) return core::Unexpected(st.error());
  return args;
}

// ---------------------------------------------------------------------------
// Applying a call to a working copy of the list.

core::Error unknownID(std::string_view id) { return core::Error(fmt::format("Unknown TODO id: {}", id)); }
core::Error emptyText() { return core::Error("A task needs a non-empty text"); }

bool knownStatus(std::string_view s) { return s == kPending || s == kInProgress || s == kCompleted; }

// The pointer leads into the vector and is valid only until items are added, erased or reordered.
TodoItem* findItem(std::vector<TodoItem>& items, std::string_view id) {
  auto it = std::ranges::find(items, id, &TodoItem::ID);
  return it == items.end() ? nullptr : &*it;
}

// Moves an item to a status that knownStatus has accepted and keeps its times in step. Setting the
// same status again returns early, so repeating in_progress does not restart the clock.
void setStatus(TodoItem& item, const std::string& status, Time now) {
  if (status == item.Status) return;
  if (status == kCompleted) {
    // StartedAt is left alone: a step completed straight from pending has a completion time but no
    // start time.
    item.CompletedAt = now;
  } else if (status == kInProgress) {
    // Reopening a completed step counts as a new start. A step started at 9:00, completed at 10:00
    // and reopened at 11:00 gets StartedAt 11:00 and loses its CompletedAt.
    if (!item.StartedAt || item.Status == kCompleted) item.StartedAt = now;
    item.CompletedAt.reset();
  } else {
    item.StartedAt.reset();
    item.CompletedAt.reset();
  }
  // Comes last because the branches above compare with the old status.
  item.Status = status;
}

// The text is written before the status is checked, so an unknown status can leave the item half
// changed; the caller must work on a copy.
core::Status applyUpdate(std::vector<TodoItem>& items, const UpdateEntry& u, Time now) {
  TodoItem* item = findItem(items, u.id);
  if (item == nullptr) return core::Unexpected(unknownID(u.id));
  if (u.text) {
    std::string_view text = core::TrimSpace(*u.text);
    if (text.empty()) return core::Unexpected(emptyText());
    item->Text = std::string(text);
  }
  if (u.status) {
    if (!knownStatus(*u.status)) return core::Failure(fmt::format("Unknown TODO status: {}", *u.status));
    setStatus(*item, *u.status, now);
  }
  return {};
}

// Equal sizes, known IDs and no repeats together prove that order is a permutation of the items.
// With items a, b, c, the order a, a, b has the right size but fails at the second a. An empty
// order keeps the present sequence.
core::Status applyOrder(std::vector<TodoItem>& items, const std::vector<std::string>& order) {
  if (order.empty()) return {};
  if (order.size() != items.size()) return core::Failure("order must contain every remaining task ID exactly once");
  std::vector<TodoItem> placed;
  placed.reserve(items.size());
  std::set<std::string_view> seen;
  for (const std::string& id : order) {
    TodoItem* item = findItem(items, id);
    if (item == nullptr || !seen.insert(id).second) {
      return core::Failure(fmt::format("Unknown or repeated TODO id in order: {}", id));
    }
    // Copied rather than moved, because later rounds still search items by ID and a failure must
    // leave it whole.
    placed.push_back(*item);
  }
  items = std::move(placed);
  return {};
}

// The sequence clear, updates, removals, additions, order is part of the tool's behaviour. Updates
// cannot reach an item that clear dropped, a text removed here can be added again as a new item,
// and order must cover the list as it stands after the additions.
core::Status apply(std::vector<TodoItem>& items, const UpdateArgs& args, Time now) {
  if (args.clear) items.clear();
  for (const UpdateEntry& u : args.updates) {
    if (auto st = applyUpdate(items, u, now); !st) return st;
  }
  for (const std::string& id : args.remove) {
    auto it = std::ranges::find(items, id, &TodoItem::ID);
    if (it == items.end()) return core::Unexpected(unknownID(id));
    // The item is gone at once, so the same ID twice in remove fails on the second.
    items.erase(it);
  }
  for (const std::string& raw : args.add) {
    std::string_view text = core::TrimSpace(raw);
    if (text.empty()) return core::Unexpected(emptyText());
    // An exact match with the trimmed text skips the addition without an error, whatever the
    // status of the existing item. Items added earlier in this call count too: adding X twice
    // gives one X.
    if (std::ranges::find(items, text, &TodoItem::Text) != items.end()) continue;
    items.push_back(TodoItem{.ID = core::Identifier().substr(0, 12), .Text = std::string(text), .Status = std::string(kPending)});
  }
  return applyOrder(items, args.order);
}

// ---------------------------------------------------------------------------
// Texts for the model.

std::string currentStep(const std::vector<TodoItem>& items) {
  if (items.empty()) return "TODO is currently empty. Do not restore an older list from a summary.";
  std::string lines;
  // Positions count the whole list, not just the active steps: with five items of which the second
  // and fourth are in progress, the lines say 2/5 and 4/5.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].Status != kInProgress) continue;
    lines += fmt::format("\nStep {}/{} · ID {} · in_progress · {}", i + 1, items.size(), items[i].ID,
                         core::TruncateText(items[i].Text, kStepTextLimit));
  }
  if (!lines.empty()) return "Current TODO work:" + lines;
  // Reached only when nothing is in progress; the first pending item in list order is named and
  // the rest are left out.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].Status != kPending) continue;
    return fmt::format("Next pending TODO step {}/{} · ID {} · {}", i + 1, items.size(), items[i].ID,
                       core::TruncateText(items[i].Text, kStepTextLimit));
  }
  return "All current TODO tasks are completed. The full requested work may now be reviewed; clear only if the "
         "work is finished or the user asks.";
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

void to_json(OrderedJson& j, const TodoItem& item) {
  j = OrderedJson::object();
  // The keys are written in the order they are set here, so moving these lines changes the
  // persisted text.
  j["id"] = item.ID;
  j["text"] = item.Text;
  j["status"] = item.Status;
  if (item.StartedAt) j["startedAt"] = core::FormatTime(*item.StartedAt);
  if (item.CompletedAt) j["completedAt"] = core::FormatTime(*item.CompletedAt);
}

// Fills a local item first, so out keeps its old value on any error.
core::Status DecodeJSON(const Json& j, TodoItem& out) {
  if (!j.is_object()) return core::Failure(fmt::format("A TODO item must be an object, not {}", typeName(j)));
  TodoItem item;
  core::Status st = core::ReadField(j, "id", item.ID);
  if (st) st = core::ReadField(j, "text", item.Text);
  if (st) st = core::ReadField(j, "status", item.Status);
  if (st) st = readTime(j, "startedAt", item.StartedAt);
  if (st) st = readTime(j, "completedAt", item.CompletedAt);
  if (!st) return st;
  out = std::move(item);
  return {};
}

std::string todoJSON(const std::vector<TodoItem>& items) {
  // Starting from an explicit array makes an empty list come out as "[]" rather than null.
  OrderedJson array = OrderedJson::array();
  for (const TodoItem& item : items) array.push_back(item);
  return core::Marshal(array);
}

// ---------------------------------------------------------------------------
// TodoState.

std::vector<TodoItem> TodoState::Snapshot() const {
  // The returned copy is made before the lock is released.
  std::lock_guard lock(mu_);
  return items_;
}

std::shared_ptr<TodoState> TodoState::Copy() const { return std::make_shared<TodoState>(Snapshot()); }

std::string TodoState::MarshalJSON() const { return todoJSON(Snapshot()); }

core::Status TodoState::UnmarshalJSON(std::string_view data) {
  auto parsed = core::Parse(data);
  if (!parsed) return core::Unexpected(parsed.error());
  std::vector<TodoItem> items;
  if (!parsed->is_null()) {
    if (!parsed->is_array()) return core::Failure(fmt::format("The TODO list must be an array, not {}", typeName(*parsed)));
    for (const Json& e : *parsed) {
      TodoItem item;
      if (auto st = DecodeJSON(e, item); !st) return st;
      items.push_back(std::move(item));
    }
  }
  // Assigned only after every element has decoded, so a bad one cannot leave a partial list.
  items_ = std::move(items);
  return {};
}

// Arguments are decoded before locking, so malformed input never holds up other users of the list.
core::Result<std::vector<TodoItem>> TodoState::update(std::string_view raw) {
  auto args = decodeArgs(raw);
  if (!args) return core::Unexpected(args.error());
  // Held from the copy to the assignment; releasing it in between would let two calls start from
  // the same list and lose one's changes.
  std::lock_guard lock(mu_);
  std::vector<TodoItem> working = items_;
  // One time serves the whole call: a step completed and the next one started together carry the
  // same instant.
  if (auto st = apply(working, *args, std::chrono::system_clock::now()); !st) return core::Unexpected(st.error());
  // Copied, not moved, since working is also the result.
  items_ = working;
  return working;
}

// ---------------------------------------------------------------------------
// Tool definition and model-facing texts.

Json todoToolDefinition() {
  const Json strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
  // Status and text admit null so that the model can name a field and still leave it unchanged;
  // readOptional turns that null into an empty optional.
  const Json update = strictObject(
      {{"id", {{"type", "string"}}},
       {"status",
        {{"type", Json::array({"string", "null"})},
         {"enum", Json::array({"pending", "in_progress", "completed", nullptr})}}},
       {"text", {{"type", Json::array({"string", "null"})}}}});
  // The property names must match the keys that decodeArgs accepts, or a call that follows the
  // definition would be refused.
  return functionTool(
      "update_todo",
      "Change the conversation's persistent TODO. The current list already comes with every request (the TODO "
      "snapshot): never call this tool just to read it. Call it only when the list changes, and make all the "
      "changes of a moment in one call (for example, complete one step and start the next). Plan all steps of "
      "multi-step work up front. Keep pending, in-progress and completed steps of the current request together; "
      "update existing IDs as work progresses. Remove tasks only when cancelled or explicitly requested. Use null "
      "text/status to leave that field unchanged. When a new user request starts and every task of the list is "
      "completed, start the new request's list with clear=true and its steps in add, in the same call.",
      {{"add", strings},
       {"updates", {{"type", "array"}, {"items", update}}},
       {"remove", strings},
       {"order", strings},
       {"clear", {{"type", "boolean"}}}});
}

std::string todoSnapshot(const Config& cfg) {
  if (!cfg.Todo) return {};
  // One snapshot feeds both parts, so the JSON and the step line describe the same moment even if
  // an update lands in between.
  std::vector<TodoItem> items = cfg.Todo->Snapshot();
  return "\nTODO snapshot (later tool results take precedence): " + todoJSON(items) + "\n" + currentStep(items);
}

std::string todoCurrentStep(const Config& cfg) {
  return currentStep(cfg.Todo ? cfg.Todo->Snapshot() : std::vector<TodoItem>{});
}

std::string todoResumeReminder(const Config& cfg) {
  if (!cfg.Todo) return {};
  // The prefix depends on the configuration, so that the text uses the name under which the model
  // sees the tool.
  const std::string tool = toolNamePrefix(cfg) + "update_todo";
  return "[corvel TODO reminder after context compaction]\n" + todoCurrentStep(cfg) +
         "\nThe live list is in the TODO snapshot that comes with each request: resume from it without calling " +
         tool + " to read it. Keep it updated as work progresses; do not clear or rebuild it because of compaction. "
                "Continue the existing user request.";
}

}  // namespace corvel::agent
