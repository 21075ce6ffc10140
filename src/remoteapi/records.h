// The JSON records of the remote HTTPS API, shared by both servers and the
// desktop's client, and the two helpers both servers use to answer a
// transcript (Page, ItemVersions).
//
// Every record encodes to core::OrderedJson with its keys in the record's
// order; keys marked "omitted when empty" are left out for "", 0, false or
// none; lists are written as [] when empty, never null. Decoding matches keys
// in any letter case, ignores unknown keys and fails with a sentence naming
// the key when a member has the wrong type. Time points are RFC 3339 texts
// with fractional seconds as needed and the local zone offset; Unix
// milliseconds are integers where 0 means none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "net/http_server.h"

namespace corvel::remoteapi {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 with up to nine fractional digits (trailing zeros dropped, none
// when whole) and the local zone offset ("Z" when it is zero).
std::string FormatTime(Time t);
// Any RFC 3339 date-time ("T" or "t", "Z" or an offset, optional fraction).
core::Result<Time> ParseTime(std::string_view text);

// One chat in a chat list.
struct Chat {
  std::string id;
  std::string title;
  std::string workspace;
  bool running = false;
  std::int64_t items = 0;
  bool operator==(const Chat&) const = default;
};

// A transcript item's place among message versions; present only when its
// family holds two or more.
struct Versions {
  std::string anchor;  // a user item's id, or that id + ":reply"
  std::int64_t current = 0;  // 1-based
  std::int64_t total = 0;
  bool operator==(const Versions&) const = default;
};

// One transcript item as a remote client shows it. The fields after
// `images` are filled for tool items only.
struct Item {
  std::string id;
  std::optional<Versions> versions;
  std::string kind;  // "user", "assistant", "tool", "note" or "error"
  std::string text;
  std::int64_t images = 0;
  std::string tool;
  std::string verb;
  std::string target;
  bool mono = false;
  std::string meta;
  std::string tone;  // "amber", "muted", "danger" or "added"
  std::string state;
  std::string args;  // raw JSON text of the call's arguments
  std::string diff;
  std::int64_t millis = 0;
  std::string failed;
  bool operator==(const Item&) const = default;
};

// A tool call waiting for the user's approval.
struct Approval {
  std::string chat;
  std::string id;
  std::string title;
  std::string preview;
  bool operator==(const Approval&) const = default;
};

// Questions the model asks the user. `questions` holds the engine's
// question records in their own JSON form.
struct Question {
  std::string chat;
  std::string id;
  std::vector<core::OrderedJson> questions;
  bool operator==(const Question&) const = default;
};

// One TODO entry; times in Unix milliseconds, 0 for none.
struct Todo {
  std::string id;
  std::string text;
  std::string status;  // "pending", "in_progress" or "completed"
  std::int64_t started = 0;
  std::int64_t completed = 0;
  bool operator==(const Todo&) const = default;
};

// The header state of one chat. `tasks` holds the engine's background task
// records in their own JSON form.
struct Meta {
  std::string context_status;
  std::string chat;
  std::string title;
  bool running = false;
  std::string label;
  std::string mark;
  std::vector<std::string> queue;
  std::vector<std::string> steer;
  std::int64_t items = 0;
  std::optional<Approval> approval;
  std::optional<Question> question;
  std::string model;
  std::string effort;
  std::string tier;
  std::int64_t used = 0;
  std::int64_t window = 0;
  std::vector<Todo> todo;
  std::vector<core::OrderedJson> tasks;
  bool operator==(const Meta&) const = default;
};

// One reasoning-effort choice.
struct Effort {
  std::string value;
  std::string label;
  std::string about;
  bool operator==(const Effort&) const = default;
};

// The one-line description of an effort value ("Balanced" for "medium"),
// "" for a value outside the known ones.
std::string_view EffortAbout(std::string_view value);

// One selectable model. `service_tiers` holds the engine's service tier
// records ({"id", "name", "description"}) in their own JSON form.
struct Model {
  std::string label;
  std::string name;
  std::string detail;
  std::string account;
  std::vector<Effort> efforts;
  std::vector<core::OrderedJson> service_tiers;
  std::string default_service_tier;
  bool operator==(const Model&) const = default;
};

// One enabled model connection.
struct Account {
  std::string id;
  std::string name;
  std::string provider;
  std::string kind;
  std::string problem;
  bool operator==(const Account&) const = default;
};

// The display name of a provider key ("OpenRouter" for "openrouter"); the
// key itself for any other value.
std::string ProviderKind(std::string_view provider);

struct LimitWindow {
  std::string label;
  double left = 0;  // percent still available, 0 to 100
  std::int64_t reset = 0;  // Unix milliseconds, 0 for none
  bool operator==(const LimitWindow&) const = default;
};

// The usage limits of one connection's account.
struct Limits {
  std::string account;
  std::string note;
  std::vector<LimitWindow> windows;
  bool operator==(const Limits&) const = default;
};

// 100 minus the used percentage, kept between 0 and 100.
double PercentLeft(double used_percent);

// One tab of a chat's side panel.
struct Tab {
  std::string key;
  std::string kind;
  std::string title;
  std::string url;
  std::int64_t index = 0;
  bool operator==(const Tab&) const = default;
};

// One entry of a project folder.
struct FileEntry {
  std::string name;
  std::string path;  // relative to the project folder, "/" between parts
  bool dir = false;
  std::int64_t size = 0;
  Time modified{};
  bool operator==(const FileEntry&) const = default;
};

// The preview of one project file.
struct FilePreview {
  std::string path;
  std::int64_t size = 0;
  std::string text;
  bool binary = false;
  bool image = false;
  bool truncated = false;
  bool operator==(const FilePreview&) const = default;
};

// One paired device as both programs store it. The bearer token itself is
// never stored, only its TokenHash.
struct PairedDevice {
  std::string name;
  std::string token_hash;
  Time added{};
  bool operator==(const PairedDevice&) const = default;
};

#define CORVEL_REMOTEAPI_RECORD(T)                       \
  void to_json(core::OrderedJson& j, const T& v);        \
  void to_json(core::Json& j, const T& v);               \
  core::Status FromJson(const core::Json& j, T& out);    \
  /* Throws nlohmann::json::type_error where FromJson fails. */ \
  void from_json(const core::Json& j, T& out);

CORVEL_REMOTEAPI_RECORD(Chat)
CORVEL_REMOTEAPI_RECORD(Versions)
CORVEL_REMOTEAPI_RECORD(Item)
CORVEL_REMOTEAPI_RECORD(Approval)
CORVEL_REMOTEAPI_RECORD(Question)
CORVEL_REMOTEAPI_RECORD(Todo)
CORVEL_REMOTEAPI_RECORD(Meta)
CORVEL_REMOTEAPI_RECORD(Effort)
CORVEL_REMOTEAPI_RECORD(Model)
CORVEL_REMOTEAPI_RECORD(Account)
CORVEL_REMOTEAPI_RECORD(LimitWindow)
CORVEL_REMOTEAPI_RECORD(Limits)
CORVEL_REMOTEAPI_RECORD(Tab)
CORVEL_REMOTEAPI_RECORD(FileEntry)
CORVEL_REMOTEAPI_RECORD(FilePreview)
CORVEL_REMOTEAPI_RECORD(PairedDevice)

#undef CORVEL_REMOTEAPI_RECORD

// Decodes a JSON list of records; a null or missing value is an empty list.
template <class T>
core::Status FromJson(const core::Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return core::Failure("Expected a JSON list");
  out.reserve(j.size());
  for (const auto& element : j) {
    T value{};
    if (auto s = FromJson(element, value); !s) return s;
    out.push_back(std::move(value));
  }
  return {};
}

// The window of a transcript of `total` items that a request asks for:
// items from `first` (included) to `end` (excluded).
struct PageWindow {
  std::int64_t first = 0;
  std::int64_t end = 0;
  bool operator==(const PageWindow&) const = default;
};

// From the query keys `before` (an item index) and `limit` (a count).
PageWindow Page(const net::Request& r, std::int64_t total);
PageWindow Page(std::string_view before, std::string_view limit, std::int64_t total);

// A message-version family as the chat's version state reports it: its
// number of versions and the 0-based place of the current one.
struct VersionFamily {
  std::size_t size = 0;
  std::size_t current = 0;
};
using FamilyLookup = std::function<VersionFamily(std::string_view anchor)>;

// The version anchor of a transcript item given by its kind and id and the
// kinds and ids before it (`kind_at`/`id_at` for indexes below `index`):
// a user item is its own anchor; an assistant or error item takes the
// nearest user item before it with ":reply" appended, or its own id when
// none precedes it; any other kind has none.
std::optional<std::string> VersionAnchor(std::size_t index,
                                         const std::function<std::string_view(std::size_t)>& kind_at,
                                         const std::function<std::string_view(std::size_t)>& id_at);

// The Versions record of item `index` of `items` (any list whose elements
// have `id` and `kind` texts, such as the engine's transcript items), or
// none when the item has no family of two or more. The caller assigns
// missing identifiers first and keeps `index` inside the list.
std::optional<Versions> ItemVersions(std::string_view anchor, const FamilyLookup& family);
template <class Items>
std::optional<Versions> ItemVersions(const Items& items, std::size_t index, const FamilyLookup& family) {
  auto anchor = VersionAnchor(
      index, [&](std::size_t i) -> std::string_view { return items[i].kind; },
      [&](std::size_t i) -> std::string_view { return items[i].id; });
  if (!anchor) return std::nullopt;
  return ItemVersions(*anchor, family);
}

}  // namespace corvel::remoteapi
