// The JSON records of the remote HTTPS API, shared by both servers and the
// desktop's client, and the two helpers both servers use to answer a
// transcript (Page, ItemVersions).
//
// Every record encodes to core::OrderedJson with its keys in the record's
// order; optional keys are left out when they hold "", 0, false or none,
// the others are always written; lists are written as [] when empty, never
// null. Decoding matches keys
// in any letter case, ignores unknown keys and fails with a sentence naming
// the key when a member has the wrong type. Time points are RFC 3339 texts
// with fractional seconds as needed and the local zone offset; Unix
// milliseconds are integers where 0 means none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "agent/capabilities.h"
#include "agent/records.h"
#include "net/http_server.h"

namespace corvel::remoteapi {

using Time = std::chrono::system_clock::time_point;

// One chat in a chat list.
struct Chat {
  std::string ID;
  std::string Title;
  std::string Workspace;
  bool Running = false;
  std::int64_t Items = 0;
  bool operator==(const Chat&) const = default;
};

// A transcript item's place among message versions; present only when its
// family holds two or more.
struct Versions {
  std::string Anchor;  // a user item's id, or that id + ":reply"
  std::int64_t Current = 0;  // 1-based
  std::int64_t Total = 0;
  bool operator==(const Versions&) const = default;
};

// One transcript item as a remote client shows it. The fields after
// `images` are filled for tool items only.
struct Item {
  std::string ID;
  std::optional<remoteapi::Versions> Versions;
  std::string Kind;  // "user", "assistant", "tool", "note" or "error"
  std::string Text;
  std::int64_t Images = 0;
  std::string Tool;
  std::string Verb;
  std::string Target;
  bool Mono = false;
  std::string Meta;
  std::string Tone;  // "amber", "muted", "danger" or "added"
  std::string State;
  std::string Args;  // raw JSON text of the call's arguments
  std::string Diff;
  std::int64_t Millis = 0;
  std::string Failed;
  bool operator==(const Item&) const = default;
};

// A tool call waiting for the user's approval.
struct Approval {
  std::string Chat;
  std::string ID;
  std::string Title;
  std::string Preview;
  bool operator==(const Approval&) const = default;
};

// Questions the model asks the user, as the engine's question records.
struct Question {
  std::string Chat;
  std::string ID;
  std::vector<agent::Question> Questions;
  bool operator==(const remoteapi::Question&) const = default;
};

// One TODO entry; times in Unix milliseconds, 0 for none.
struct Todo {
  std::string ID;
  std::string Text;
  std::string Status;  // "pending", "in_progress" or "completed"
  std::int64_t Started = 0;
  std::int64_t Completed = 0;
  bool operator==(const Todo&) const = default;
};

// The header state of one chat. `tasks` holds the engine's background task
// records in their own JSON form.
struct Meta {
  std::string ContextStatus;
  std::string Chat;
  std::string Title;
  bool Running = false;
  std::string Label;
  std::string Mark;
  std::vector<std::string> Queue;
  std::vector<std::string> Steer;
  std::int64_t Items = 0;
  std::optional<remoteapi::Approval> Approval;
  std::optional<remoteapi::Question> Question;
  std::string Model;
  std::string Effort;
  std::string Tier;
  std::int64_t Used = 0;
  std::int64_t Window = 0;
  std::vector<remoteapi::Todo> Todo;
  std::vector<core::OrderedJson> Tasks;
  bool operator==(const Meta&) const = default;
};

// One reasoning-effort choice.
struct Effort {
  std::string Value;
  std::string Label;
  std::string About;
  bool operator==(const Effort&) const = default;
};

// The texts a model's efforts carry, as the desktop shows them.
using agent::EffortAbout;

// One selectable model. `service_tiers` holds the engine's service tier
// records ({"id", "name", "description"}) in their own JSON form.
struct Model {
  std::string Label;
  std::string Name;
  std::string Detail;
  std::string Account;
  std::vector<Effort> Efforts;
  std::vector<core::OrderedJson> ServiceTiers;
  std::string DefaultServiceTier;
  bool operator==(const Model&) const = default;
};

// One enabled model connection.
struct Account {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Kind;
  std::string Problem;
  bool operator==(const Account&) const = default;
};

// An account's kind, as the desktop names its provider.
using agent::ProviderKind;

struct LimitWindow {
  std::string Label;
  double Left = 0;  // percent still available, 0 to 100
  std::int64_t Reset = 0;  // Unix milliseconds, 0 for none
  bool operator==(const LimitWindow&) const = default;
};

// The usage limits of one connection's account.
struct Limits {
  std::string Account;
  std::string Note;
  std::vector<LimitWindow> Windows;
  bool operator==(const Limits&) const = default;
};

// 100 minus the used percentage, kept between 0 and 100.
double PercentLeft(double used_percent);

// One tab of a chat's side panel.
struct Tab {
  std::string Key;
  std::string Kind;
  std::string Title;
  std::string URL;
  std::int64_t Index = 0;
  bool operator==(const Tab&) const = default;
};

// One entry of a project folder.
struct FileEntry {
  std::string Name;
  std::string Path;  // relative to the project folder, "/" between parts
  bool Dir = false;
  std::int64_t Size = 0;
  Time Modified{};
  bool operator==(const FileEntry&) const = default;
};

// The preview of one project file.
struct FilePreview {
  std::string Path;
  std::int64_t Size = 0;
  std::string Text;
  bool Binary = false;
  bool Image = false;
  bool Truncated = false;
  bool operator==(const FilePreview&) const = default;
};

// One paired device as both programs store it. The bearer token itself is
// never stored, only its TokenHash.
struct PairedDevice {
  std::string Name;
  std::string TokenHash;
  Time Added{};
  bool operator==(const PairedDevice&) const = default;
};

#define CORVEL_REMOTEAPI_RECORD(T)                 \
  void to_json(core::OrderedJson& j, const T& v); \
  core::Status DecodeJSON(const core::Json& j, T& out);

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
core::Status DecodeJSON(const core::Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return core::Failure("Expected a JSON list");
  out.reserve(j.size());
  for (const auto& element : j) {
    T value{};
    if (auto s = DecodeJSON(element, value); !s) return s;
    out.push_back(std::move(value));
  }
  return {};
}

// The window of a transcript of `total` items that a request asks for:
// items from `first` (included) to `end` (excluded).
struct PageWindow {
  std::int64_t First = 0;
  std::int64_t End = 0;
  bool operator==(const PageWindow&) const = default;
};

// From the query keys `before` (an item index) and `limit` (a count).
PageWindow Page(const net::Request& r, std::int64_t total);
PageWindow Page(std::string_view before, std::string_view limit, std::int64_t total);

// A message-version family as the chat's version state reports it: its
// number of versions and the 0-based place of the current one (an empty
// family for an anchor without one).
struct VersionFamily {
  std::size_t Size = 0;
  std::size_t Current = 0;
};
using FamilyLookup = std::function<VersionFamily(std::string_view anchor)>;

// The version anchor of transcript item `index`: a user item is its own
// anchor; an assistant or error item takes the nearest user item before it
// with ":reply" appended, or its own id when none precedes it; any other
// kind has none.
std::optional<std::string> VersionAnchor(std::span<const agent::ChatItem> items, std::size_t index);

// The Versions record of transcript item `index`, or none when the item has
// no family of two or more versions. The caller assigns missing item
// identifiers first and keeps `index` inside the list.
std::optional<Versions> ItemVersions(std::span<const agent::ChatItem> items, std::size_t index,
                                     const FamilyLookup& family);

}  // namespace corvel::remoteapi
