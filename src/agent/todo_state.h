// The chat's persistent TODO list, which the model keeps with update_todo,
// and the texts built from it for each request.
//
// Persisted form: the bare JSON array of the items, in list order:
//   [{"id":"3f2a…","text":"Write the parser","status":"in_progress",
//     "startedAt":"2026-03-01T10:15:02.25+01:00"}, …]
// startedAt and completedAt are left out when absent; times are RFC 3339 in
// the local zone with up to nine fraction digits, trailing zeros dropped.
// The same array is update_todo's result and the body of the TODO snapshot.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

struct TodoItem {
  using Time = std::chrono::system_clock::time_point;

  std::string ID{};      // 12 lower-case hex characters; never changes
  std::string Text{};    // trimmed, never empty
  std::string Status{};  // pending, in_progress or completed
  std::optional<Time> StartedAt{};    // when the step last went into progress
  std::optional<Time> CompletedAt{};  // when the step was completed
  bool operator==(const TodoItem&) const = default;
};

void to_json(core::OrderedJson& j, const TodoItem& item);
// Keys in any letter case, unknown keys ignored.
core::Status DecodeJSON(const core::Json& j, TodoItem& out);

// The list of one chat, shared by reference between the run's tools, the
// Claude Code tool server and the user interfaces. Every method but
// UnmarshalJSON takes the lock.
class TodoState {
 public:
  TodoState() = default;
  explicit TodoState(std::vector<TodoItem> items) : items_(std::move(items)) {}
  TodoState(const TodoState&) = delete;
  TodoState& operator=(const TodoState&) = delete;

  // A copy of the items, taken under the lock.
  std::vector<TodoItem> Snapshot() const;
  // An independent state holding a snapshot of the items.
  std::shared_ptr<TodoState> Copy() const;
  // The JSON array of Snapshot; "[]" for no items.
  std::string MarshalJSON() const;
  // Replaces the items with the decoded array ("null" gives none). For a
  // fresh state while its chat loads, before it is shared; takes no lock.
  // On error the items are unchanged.
  core::Status UnmarshalJSON(std::string_view data);

  // Applies one update_todo call (raw JSON arguments) and returns a copy of
  // the new list. On error the list is exactly as it was.
  core::Result<std::vector<TodoItem>> update(std::string_view args);

 private:
  mutable std::mutex mu_;
  std::vector<TodoItem> items_;
};

// The JSON array of the items, as persisted.
std::string todoJSON(const std::vector<TodoItem>& items);

// The definition of the update_todo tool (chat-completions form).
core::Json todoToolDefinition();

// The TODO snapshot that travels with every request: a line break, the
// heading, the JSON list, a line break and todoCurrentStep. Empty without
// a TODO list.
std::string todoSnapshot(const Config& cfg);
// The line or lines that name the current work of the list (an absent list
// counts as empty).
std::string todoCurrentStep(const Config& cfg);
// The reminder inserted after compaction or a handoff; empty without a TODO
// list.
std::string todoResumeReminder(const Config& cfg);

}  // namespace corvel::agent
