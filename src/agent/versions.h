// Message versions: a chat's transcript branches where the user edits a
// message or asks for a fresh answer, and the user moves between the
// versions of one message. Callers copy a chat's five persisted fields into
// a VersionState, call one operation and copy the fields back; nothing here
// locks, and no operation runs while a run of the same chat is in progress.
//
// Fork key: the id of a user item (an edit of that message) or that id with
// ":reply" appended (a fresh answer to it).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// How a version was left, kept while another version is current.
struct VersionSnapshot {
  agent::Config Config{};
  std::vector<Message> History{};
  std::vector<ChatItem> Items{};
};

// One version of a chat.
struct ChatVersion {
  std::string ID{};
  std::string Parent{};  // the version it branched from; "" for the root
  std::string Fork{};    // the fork key it branched at; "" for the root
  std::optional<VersionSnapshot> Snapshot{};
  // Per fork key: the version that was current when the user last was
  // inside this branch.
  std::map<std::string, std::string> Selected{};
};

void to_json(core::OrderedJson& j, const VersionSnapshot& s);
void to_json(core::OrderedJson& j, const ChatVersion& v);
core::Status DecodeJSON(const core::Json& j, VersionSnapshot& out);
core::Status DecodeJSON(const core::Json& j, ChatVersion& out);
// A null value is an empty list.
core::Status DecodeJSON(const core::Json& j, std::vector<ChatVersion>& out);

// The versions of one message: positions into Versions in creation order,
// and the place among them of the version on the current line.
struct VersionFamily {
  std::vector<std::size_t> Members;
  std::size_t Position = 0;
};

struct VersionState {
  agent::Config Config{};
  std::vector<Message> History{};
  std::vector<ChatItem> Items{};
  std::string Version{};  // the current version; "" until the first fork
  std::vector<ChatVersion> Versions{};

  // Gives every item without an id a fresh one; ids never change.
  void IdentifyMessages();
  // The position of the version with this id, or -1.
  long versionIndex(std::string_view id) const;
  // The versions of the message that `key` names, as seen from the
  // current version; no members when it has no other versions.
  VersionFamily Family(std::string_view key) const;
  // Records the current state into the current version, and the current
  // version as the selection of the families it lies in.
  void rememberVersion();
  // The history that precedes item `index`: cut from History where the
  // user messages match, rebuilt from the items otherwise.
  std::vector<Message> historyBefore(std::size_t index) const;
  // Starts a new version at the user item `index` (an edit, or with `reply`
  // a fresh answer): the items and history before it stay, the Claude Code
  // session is cleared. Gives the item's id, which the caller's new user
  // message takes. An index past the items changes nothing and gives "".
  std::string ForkMessage(std::size_t index, bool reply);
  // Shows the version `step` places away among the family of `key`;
  // false (and nothing shown changes) when there is none or it was never
  // left with a snapshot.
  bool SelectVersion(std::string_view key, int step);
};

}  // namespace corvel::agent
