#include "projectsync/chat.h"

#include <fmt/format.h>

#include "projectsync/stream.h"

namespace corvel::projectsync {
namespace {

using core::Json;
using core::OrderedJson;

OrderedJson listOrNull(const auto& list) {
  if (list.empty()) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& e : list) {
    OrderedJson v;
    to_json(v, e);
    out.push_back(std::move(v));
  }
  return out;
}

// The configuration a chat keeps when it travels: provider, model, folder
// and the identity it last ran with, without an account profile.
agent::Config portableConfig(const agent::Config& c) {
  agent::RunIdentity id;
  if (c.RanWith) {
    id = *c.RanWith;
  } else {
    id.Provider = c.Provider;
    id.ConnectionID = c.ConnectionID;
    id.AuthProfile = c.AuthProfile;
    id.Model = c.Provider == "claudecode" ? "" : c.Model;
  }
  id.AuthProfile.clear();
  agent::Config out;
  out.Provider = c.Provider;
  out.Model = c.Model;
  out.Workspace = c.Workspace;
  out.RanWith = id;
  return out;
}

bool isCopyNote(const agent::Message& m) { return m.Internal && m.Content.starts_with(kCopyNoteMarker); }

std::vector<agent::Message> portableHistory(std::vector<agent::Message> in) {
  std::vector<agent::Message> out;
  out.reserve(in.size());
  for (auto& m : in) {
    if (isCopyNote(m)) continue;
    agent::Message p = std::move(m);
    p.Usage = 0;
    p.CachedTokens.reset();
    p.UsageEstimated = false;
    const auto responses = std::move(p.Responses);
    p.Responses.clear();
    for (const auto& raw : responses) {
      auto ordered = OrderedJson::parse(raw.Text(), nullptr, false);
      if (ordered.is_discarded() || !ordered.is_object()) continue;
      auto type = ordered.find("type");
      if (type != ordered.end() && type->is_string() && type->get<std::string>() == "reasoning") continue;
      // Entries are re-encoded compactly, their members kept in order.
      auto item = agent::RawItem::FromText(core::Marshal(ordered));
      if (item) p.Responses.push_back(std::move(*item));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<agent::ChatItem> portableItems(std::vector<agent::ChatItem> in) {
  std::vector<agent::ChatItem> out;
  out.reserve(in.size());
  for (auto& it : in) {
    if (it.Kind == "note" && it.Text.starts_with(kCopyNoteMarker)) continue;
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

void to_json(OrderedJson& j, const Chat& c) {
  j = OrderedJson::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  agent::to_json(j["config"], c.Config);
  j["history"] = listOrNull(c.History);
  j["items"] = listOrNull(c.Items);
  if (!c.Todo.is_null()) j["todo"] = OrderedJson::parse(c.Todo.dump());
  if (!c.Version.empty()) j["version"] = c.Version;
  if (!c.Versions.empty()) j["versions"] = listOrNull(c.Versions);
}

core::Status DecodeJSON(const Json& j, Chat& out) {
  if (!j.is_object()) return core::Failure("A conversation must be a JSON object");
  out = Chat{};
  if (auto s = core::ReadField(j, "id", out.ID); !s) return s;
  if (auto s = core::ReadField(j, "title", out.Title); !s) return s;
  if (const Json* v = core::Field(j, "config"); v && !v->is_null()) {
    if (auto s = agent::DecodeJSON(*v, out.Config); !s) return s;
  }
  if (const Json* v = core::Field(j, "history"); v && !v->is_null()) {
    if (auto s = agent::DecodeJSON(*v, out.History); !s) return s;
  }
  if (const Json* v = core::Field(j, "items"); v && !v->is_null()) {
    if (auto s = agent::DecodeJSON(*v, out.Items); !s) return s;
  }
  if (const Json* v = core::Field(j, "todo"); v) out.Todo = *v;
  if (auto s = core::ReadField(j, "version", out.Version); !s) return s;
  if (const Json* v = core::Field(j, "versions"); v && !v->is_null()) {
    if (auto s = agent::DecodeJSON(*v, out.Versions); !s) return s;
  }
  return {};
}

namespace {

// Drops what belongs to one machine from a chat that holds only what is
// persisted.
void stripLocal(Chat& c) {
  c.Config = portableConfig(c.Config);
  c.History = portableHistory(std::move(c.History));
  c.Items = portableItems(std::move(c.Items));
  // An empty TODO list and none are the same list.
  if (c.Todo.is_array() && c.Todo.empty()) c.Todo = nullptr;
  for (auto& v : c.Versions) {
    if (!v.Snapshot) continue;
    v.Snapshot->Config = portableConfig(v.Snapshot->Config);
    v.Snapshot->History = portableHistory(std::move(v.Snapshot->History));
    v.Snapshot->Items = portableItems(std::move(v.Snapshot->Items));
  }
}

}  // namespace

Chat Chat::Portable() const {
  // A round trip through JSON drops everything that is not persisted.
  OrderedJson encoded;
  to_json(encoded, *this);
  Chat c;
  if (auto parsed = core::Parse(core::Marshal(encoded)); parsed) (void)DecodeJSON(*parsed, c);
  stripLocal(c);
  return c;
}

core::Status DecodePortable(const core::Json& j, Chat& out) {
  if (auto s = DecodeJSON(j, out); !s) return s;
  stripLocal(out);
  return {};
}

std::string Chat::Revision() const {
  Chat p = Portable();
  for (auto& v : p.Versions) {
    if (v.Snapshot) v.Snapshot->Config = agent::Config{};
  }
  OrderedJson a = OrderedJson::array();
  a.push_back(p.Title);
  a.push_back(listOrNull(p.History));
  a.push_back(listOrNull(p.Items));
  a.push_back(p.Todo.is_null() ? OrderedJson(nullptr) : OrderedJson::parse(p.Todo.dump()));
  a.push_back(p.Version);
  a.push_back(listOrNull(p.Versions));
  Sha256 h;
  h.Update(core::Marshal(a));
  return HexLower(h.Bytes().substr(0, 12));
}

Chat Chat::AtWorkspace(const agent::Config& destination) const& {
  Chat c = *this;
  return std::move(c).AtWorkspace(destination);
}

Chat Chat::AtWorkspace(const agent::Config& destination) && {
  Chat c = std::move(*this);
  const std::string old = c.Config.Workspace;
  c.Config = destination;
  c.Config.Session.clear();
  c.Config.SessionMark = 0;
  if (destination.Workspace != old) {
    const std::string note = fmt::format(
        "{} Work now takes place in {}. Earlier absolute paths under {} refer to this project's files there. Use "
        "this destination's accounts and tools; keep work within the current project.",
        kCopyNoteMarker, destination.Workspace, old);
    agent::Message m;
    m.Role = "user";
    m.Internal = true;
    m.Content = note;
    c.History.push_back(std::move(m));
    agent::ChatItem item;
    item.Kind = "note";
    item.Text = note;
    c.Items.push_back(std::move(item));
  }
  for (auto& v : c.Versions) {
    if (v.Snapshot) v.Snapshot->Config = c.Config;
  }
  return c;
}

}  // namespace corvel::projectsync
