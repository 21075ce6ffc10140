// Message versions of a chat: editing or retrying a user message starts a
// new version; a client switches between the versions of one message.
#include <algorithm>

#include "agent/context_cache.h"
#include "agent/versions.h"
#include "core/http.h"
#include "core/text.h"
#include "remoteapi/chat_routes.h"
#include "server/replies.h"
#include "server/server.h"

namespace corvel::server {
namespace {

// The chat's five version fields as one working record. Saved versions
// that do not read, or that lack the current one, count as never forked.
agent::VersionState StateOf(const serverChat& chat) {
  // Works on copies, so a caller can change the record and drop it on a refusal without touching
  // the chat.
  agent::VersionState s;
  s.Config = chat.Config;
  s.History = *chat.History;
  s.Items = *chat.Items;
  s.Version = chat.Version;
  std::vector<agent::ChatVersion> versions;
  // The trip through text turns the ordered JSON into the plain kind that DecodeJSON reads.
  // Decoding into a separate list keeps a half-read result out of the record.
  if (auto saved = core::Parse(core::Marshal(chat.Versions)); saved && agent::DecodeJSON(*saved, versions)) {
    s.Versions = std::move(versions);
  }
  if (s.versionIndex(s.Version) < 0) {
    s.Version.clear();
    s.Versions.clear();
  }
  return s;
}

// The reverse of StateOf: puts the changed record back into the chat. The history becomes a new
// shared vector, so whoever still holds the old pointer keeps the old messages.
void Store(serverChat& chat, agent::VersionState s) {
  chat.Config = std::move(s.Config);
  chat.History = std::make_shared<const std::vector<agent::Message>>(std::move(s.History));
  chat.Items = std::move(s.Items);
  chat.Version = std::move(s.Version);
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& v : s.Versions) {
    core::OrderedJson j;
    to_json(j, v);
    list.push_back(std::move(j));
  }
  // A chat without versions stores null rather than an empty array; itemFamilyLocked takes
  // anything but an array as never forked.
  chat.Versions = list.empty() ? core::OrderedJson() : std::move(list);
  chat.touch();
}

// What every rewrite of a transcript resets: the pending messages, the
// provider cache and the reviewer's conversation.
void ResetLive(serverChat& chat) {
  chat.queue.clear();
  chat.steer.clear();
  // A new object rather than a cleared one: a holder of the old cache does not see it change.
  chat.cacheState = std::make_shared<agent::ContextCache>();
  chat.Cache = core::OrderedJson::object();
  chat.review.reset();
}

}  // namespace

// Called with `mu` held, after Store and ResetLive, so clients told to reload find the new
// transcript.
void headlessServer::replaceLocked(const std::shared_ptr<serverChat>& chat) {
  core::OrderedJson j = core::OrderedJson::object();
  j["chat"] = chat->ID;
  broadcastLocked("replace", j);
  changedLocked(chat, -1);
  broadcastChatsLocked();
}

// Reads the saved JSON directly instead of going through StateOf, which would copy the history and
// items just to count versions. A chat that was never forked gives the empty family.
remoteapi::VersionFamily headlessServer::itemFamilyLocked(const serverChat& chat, std::string_view anchor) const {
  if (chat.Version.empty() || !chat.Versions.is_array()) return {};
  // Only the tree is needed: identifiers, parents and fork keys.
  agent::VersionState tree;
  tree.Version = chat.Version;
  for (const auto& v : chat.Versions) {
    if (!v.is_object()) continue;
    agent::ChatVersion node;
    // A missing key or a value that is not a string reads as empty, so one odd entry does not
    // spoil the tree.
    auto text = [&](const char* key) {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    node.ID = text("id");
    node.Parent = text("parent");
    node.Fork = text("fork");
    tree.Versions.push_back(std::move(node));
  }
  const agent::VersionFamily f = tree.Family(anchor);
  return {f.Members.size(), f.Position};
}

void headlessServer::editMessage(net::ResponseWriter& w, net::Request& r) {
  remoteapi::EditMessageRoute(w, r, [this](const std::string& chatID,
                                           const remoteapi::MessageEdit& edit) -> remoteapi::Outcome {
    std::lock_guard lock(mu);
    auto c = chatLocked(chatID);
    if (!c) return remoteapi::Refusal{404, "Message not found"};
    auto plan = remoteapi::PlanEdit(*c->Items, edit);
    // The order of the checks decides the answer: a missing message is 404 even during a run,
    // while any other fault in the edit is reported only once no run is active.
    if (!plan && plan.error().status == 404) return plan.error();
    if (c->run) return remoteapi::Refusal{409, "Stop the current response before editing or retrying"};
    if (!plan) return plan.error();
    agent::VersionState s = StateOf(*c);
    // plan->at was worked out from the chat's present items, and the lock held since then keeps it
    // valid. The returned id is the one the new run starts under.
    const std::string id = s.ForkMessage(plan->at, edit.retry);
    Store(*c, std::move(s));
    ResetLive(*c);
    // Clients hear of the replaced transcript before the new run begins. The message is moved out
    // of the plan last, as nothing needs the plan afterwards.
    replaceLocked(c);
    runWithIDLocked(c, id, std::move(plan->message));
    return std::nullopt;
  });
}

void headlessServer::selectVersion(net::ResponseWriter& w, net::Request& r) {
  remoteapi::SelectVersionRoute(w, r, [this](const std::string& chatID, const std::string& anchor,
                                             int delta) -> remoteapi::Outcome {
    std::lock_guard lock(mu);
    auto c = chatLocked(chatID);
    if (!c) return remoteapi::Refusal{404, "Chat not found"};
    if (c->run) return remoteapi::Refusal{409, "Stop the current response before switching versions"};
    agent::VersionState s = StateOf(*c);
    // The switch is tried on the copy, so a refusal leaves the chat as it was. Unlike an edit, a
    // switch starts no run.
    if (!s.SelectVersion(anchor, delta)) return remoteapi::Refusal{400, "Version not found"};
    Store(*c, std::move(s));
    ResetLive(*c);
    replaceLocked(c);
    return std::nullopt;
  });
}

}  // namespace corvel::server
