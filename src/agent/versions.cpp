/*
 * Keeps a chat's versions as a flat list linked by parent ids: the current version lives in the
 * live fields, the ones left behind in snapshots. ForkMessage and SelectVersion both have
 * rememberVersion store the live state before they replace it, or what the user leaves would be
 * lost. Family works out a message's siblings from the Parent and Fork links at each call, and
 * both operations use it to find their place in the tree.
 */
#include "agent/versions.h"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "core/core.h"

namespace corvel::agent {
namespace {

constexpr std::string_view kReply = ":reply";

std::string freshID() { return core::Identifier().substr(0, 16); }

core::Status readText(const core::Json& j, std::string_view key, std::string& out) {
  return core::ReadField(j, key, out);
}

}  // namespace

void to_json(core::OrderedJson& j, const VersionSnapshot& s) {
  j = core::OrderedJson::object();
  to_json(j["config"], s.Config);
  j["history"] = s.History;
  j["items"] = s.Items;
}

void to_json(core::OrderedJson& j, const ChatVersion& v) {
  j = core::OrderedJson::object();
  j["id"] = v.ID;
  if (!v.Parent.empty()) j["parent"] = v.Parent;
  if (!v.Fork.empty()) j["fork"] = v.Fork;
  if (v.Snapshot) to_json(j["snapshot"], *v.Snapshot);
  if (!v.Selected.empty()) {
    core::OrderedJson selected = core::OrderedJson::object();
    for (const auto& [key, id] : v.Selected) selected[key] = id;
    j["selected"] = std::move(selected);
  }
}

core::Status DecodeJSON(const core::Json& j, VersionSnapshot& out) {
  if (!j.is_object()) return core::Failure("A version snapshot must be an object");
  if (const auto* c = core::Field(j, "config"); c && !c->is_null()) {
    if (auto s = DecodeJSON(*c, out.Config); !s) return s;
  }
  if (const auto* h = core::Field(j, "history"); h) {
    if (auto s = DecodeJSON(*h, out.History); !s) return s;
  }
  if (const auto* i = core::Field(j, "items"); i) {
    if (auto s = DecodeJSON(*i, out.Items); !s) return s;
  }
  return {};
}

core::Status DecodeJSON(const core::Json& j, ChatVersion& out) {
  if (!j.is_object()) return core::Failure("A chat version must be an object");
  for (auto [key, field] : {std::pair{"id", &out.ID}, {"parent", &out.Parent}, {"fork", &out.Fork}}) {
    if (auto s = readText(j, key, *field); !s) return s;
  }
  if (const auto* snap = core::Field(j, "snapshot"); snap && !snap->is_null()) {
    VersionSnapshot s;
    if (auto st = DecodeJSON(*snap, s); !st) return st;
    out.Snapshot = std::move(s);
  }
  if (const auto* sel = core::Field(j, "selected"); sel && !sel->is_null()) {
    if (!sel->is_object()) return core::Failure("The selections of a chat version must be an object");
    for (auto it = sel->begin(); it != sel->end(); ++it) {
      if (!it.value().is_string()) return core::Failure("The selections of a chat version must be texts");
      out.Selected[it.key()] = it.value().get<std::string>();
    }
  }
  return {};
}

core::Status DecodeJSON(const core::Json& j, std::vector<ChatVersion>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return core::Failure("The chat versions must be a list");
  for (const auto& e : j) {
    ChatVersion v;
    if (auto s = DecodeJSON(e, v); !s) return s;
    out.push_back(std::move(v));
  }
  return {};
}

void VersionState::IdentifyMessages() {
  for (auto& item : Items) {
    if (item.ID.empty()) item.ID = freshID();
  }
}

long VersionState::versionIndex(std::string_view id) const {
  for (std::size_t i = 0; i < Versions.size(); ++i) {
    if (Versions[i].ID == id) return static_cast<long>(i);
  }
  return -1;
}

// Links each version forked at `key` with its parent, climbs from the current version to the first
// one with such a link, and collects everything connected to it. Say v0 is the root, v1 (from v0)
// and v2 (from v1) forked at "u2", and v3 (from v1) at "u2:reply": key "u2" seen from v3 climbs to
// v1 and gives members 0, 1, 2 at position 1.
VersionFamily VersionState::Family(std::string_view key) const {
  const std::size_t n = Versions.size();
  std::vector<std::vector<std::size_t>> edges(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (Versions[i].Fork != key || Versions[i].Parent.empty()) continue;
    if (long p = versionIndex(Versions[i].Parent); p >= 0) {
      edges[i].push_back(static_cast<std::size_t>(p));
      edges[static_cast<std::size_t>(p)].push_back(i);
    }
  }
  std::optional<std::string_view> edited;
  if (key.ends_with(kReply)) edited = key.substr(0, key.size() - kReply.size());

  long p = Version.empty() ? -1 : versionIndex(Version);
  // Each step goes one version up; a parent loop in a damaged file ends
  // after as many steps as there are versions.
  for (std::size_t steps = 0; p >= 0 && steps <= n; ++steps) {
    const auto at = static_cast<std::size_t>(p);
    if (!edges[at].empty()) {
      std::set<std::size_t> seen{at};
      std::deque<std::size_t> todo{at};
      while (!todo.empty()) {
        const std::size_t v = todo.front();
        todo.pop_front();
        for (std::size_t w : edges[v]) {
          if (seen.insert(w).second) todo.push_back(w);
        }
      }
      // The set iterates in ascending order, which is creation order because ForkMessage appends.
      VersionFamily family{std::vector<std::size_t>(seen.begin(), seen.end()), 0};
      family.Position = static_cast<std::size_t>(std::find(family.Members.begin(), family.Members.end(), at) -
                                                 family.Members.begin());
      return family;
    }
    // This version came from editing the message, so retries further up answered another wording.
    // The link test comes first because retries can branch off an edited version itself.
    if (edited && Versions[at].Fork == *edited) return {};
    p = Versions[at].Parent.empty() ? -1 : versionIndex(Versions[at].Parent);
  }
  return {};
}

void VersionState::rememberVersion() {
  std::set<std::string> keys;
  for (const auto& v : Versions) {
    if (!v.Fork.empty()) keys.insert(v.Fork);
  }
  for (const auto& key : keys) {
    std::string_view base = key;
    if (base.ends_with(kReply)) base.remove_suffix(kReply.size());
    // After a fork further up cuts a message away, Family can still reach its versions by
    // climbing; such a family gets no selection.
    const bool shown = std::any_of(Items.begin(), Items.end(),
                                   [&](const ChatItem& it) { return it.Kind == "user" && it.ID == base; });
    if (!shown) continue;
    const VersionFamily family = Family(key);
    if (family.Members.size() < 2) continue;
    // The selection is kept on the sibling, not on the current version: in the example at Family,
    // v1 records v3 under "u2".
    Versions[family.Members[family.Position]].Selected[key] = Version;
  }
  if (long cur = versionIndex(Version); cur >= 0) {
    Versions[static_cast<std::size_t>(cur)].Snapshot = VersionSnapshot{Config, History, Items};
  }
}

// Pairs user items with user messages from the end backwards, down to `index`. For items u1, a1,
// u2, a2 with one message each and index 2, the search starts at message 3, finds the text of u2
// at 2 and returns messages 0 and 1.
std::vector<Message> VersionState::historyBefore(std::size_t index) const {
  std::size_t j = History.size();
  for (std::size_t k = Items.size(); k-- > index;) {
    const ChatItem& item = Items[k];
    if (item.Kind != "user") continue;
    if (j == 0) break;
    --j;
    bool found = false;
    for (std::size_t m = j + 1; m-- > 0;) {
      const Message& msg = History[m];
      if (msg.Role == "user" && msg.Content == item.Text && msg.Images == item.Images) {
        j = m;
        found = true;
        break;
      }
    }
    // One unmatched user item makes the positions unreliable, so the cut is given up for the
    // rebuild below.
    if (!found) break;
    if (k == index) return std::vector<Message>(History.begin(), History.begin() + static_cast<long>(j));
  }

  std::vector<Message> rebuilt;
  for (std::size_t k = 0; k < index && k < Items.size(); ++k) {
    const ChatItem& item = Items[k];
    if (item.Kind == "user" || item.Kind == "assistant") {
      rebuilt.push_back(Message{.Role = item.Kind, .Content = item.Text, .Images = item.Images});
    } else if (item.Kind == "tool") {
      // A tool item holds both call and result, so it becomes two messages joined by a made-up id;
      // the item's position keeps these ids distinct within one rebuild.
      ToolCall call{.ID = fmt::format("earlier-{}", k),
                    .Type = "function",
                    .Function = {.Name = item.Tool, .Arguments = item.Args.empty() ? "{}" : item.Args}};
      rebuilt.push_back(Message{.Role = "assistant", .ToolCalls = {call}});
      rebuilt.push_back(Message{.Role = "tool", .Content = item.Text, .ToolCallID = call.ID});
    }
  }
  return rebuilt;
}

std::string VersionState::ForkMessage(std::size_t index, bool reply) {
  if (index >= Items.size()) return "";
  IdentifyMessages();
  // A chat that never forked, or whose current version went missing from
  // its list, starts its tree here.
  if (Version.empty() || versionIndex(Version) < 0) {
    Version = freshID();
    Versions = {ChatVersion{.ID = Version}};
  }
  rememberVersion();
  // Copied, since the resize below destroys this item.
  const std::string id = Items[index].ID;
  const std::string key = reply ? id + std::string(kReply) : id;
  std::string parent = Version;
  // Branching from the family's own member keeps the siblings connected. An edit of u2 made from
  // v3 hangs under v1; under v3 it would link to v3 alone and form a separate family.
  if (const VersionFamily family = Family(key); !family.Members.empty()) {
    parent = Versions[family.Members[family.Position]].ID;
  }
  Version = freshID();
  Versions.push_back(ChatVersion{.ID = Version, .Parent = parent, .Fork = key});
  // Must run before the items are cut, because it matches the user items from `index` on.
  History = historyBefore(index);
  Items.resize(index);
  Config.Session.clear();
  return id;
}

bool VersionState::SelectVersion(std::string_view key, int step) {
  const VersionFamily family = Family(key);
  // An empty family has position 0 and no members, so every step fails the range test.
  const long target = static_cast<long>(family.Position) + step;
  if (target < 0 || target >= static_cast<long>(family.Members.size())) return false;
  rememberVersion();
  std::size_t show = family.Members[static_cast<std::size_t>(target)];
  const auto& selected = Versions[show].Selected;
  // Opens the version last current inside that sibling's branch, or the sibling itself when no
  // selection is recorded or its id is not in the list.
  if (auto it = selected.find(std::string(key)); it != selected.end()) {
    if (long at = versionIndex(it->second); at >= 0) show = static_cast<std::size_t>(at);
  }
  ChatVersion& v = Versions[show];
  if (!v.Snapshot) return false;
  VersionSnapshot snap = std::move(*v.Snapshot);
  // A moved-from optional still counts as holding a value, hence the reset; the shown state stays
  // in the live fields until the next rememberVersion.
  v.Snapshot.reset();
  Config = std::move(snap.Config);
  History = std::move(snap.History);
  Items = std::move(snap.Items);
  Version = v.ID;
  return true;
}

}  // namespace corvel::agent
