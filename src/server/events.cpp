// The event stream at /api/events, the coalesced change flush, and the
// records that clients read (settings, chat header, transcript item, chat
// list).
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "agent/background_tasks.h"
#include "agent/context_budget.h"
#include "agent/context_cache.h"
#include "agent/endpoints.h"
#include "agent/loop_seams.h"
#include "agent/todo_state.h"
#include "agent/tool_texts.h"
#include "core/core.h"
#include "core/http.h"
#include "remoteapi/pairing.h"
#include "remoteapi/records.h"
#include "server/server.h"

namespace corvel::server {
namespace {

constexpr auto kPingEvery = std::chrono::seconds(15);
// The delay counts from the first change of a burst and later changes don't push it back, so an
// answer that streams without pause still reaches clients about every 100 ms.
constexpr auto kFlushDelay = std::chrono::milliseconds(100);

template <class T>
core::OrderedJson Encode(const T& record) {
  core::OrderedJson j;
  remoteapi::to_json(j, record);
  return j;
}

// A missing time becomes 0, which the record uses for "not set"; fractions of a millisecond are
// cut off, not rounded.
std::int64_t UnixMillis(const std::optional<agent::TodoItem::Time>& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

// ---- the stream -------------------------------------------------------------

bool headlessServer::pairedLocked(const std::string& tokenHash) const {
  // There is no early return on a match: |= evaluates its right side each time, so every device is
  // compared and the time taken doesn't tell which entry matched.
  bool match = false;
  if (!localHash.empty()) match |= remoteapi::ConstantTimeEqual(tokenHash, localHash);
  for (const auto& d : devices) match |= remoteapi::ConstantTimeEqual(tokenHash, d.TokenHash);
  return match;
}

// The client name is derived from the token hash, so the device needn't still be in the list. Both
// the listener and the sharing side are asked, since either may be absent.
void headlessServer::disconnectDeviceLocked(const std::string& tokenHash) {
  const std::string client = DeviceClient(tokenHash);
  if (listener != nullptr) listener->Disconnect(client);
  if (sharing) sharing->Disconnect(client);
}

void headlessServer::closeStreamsLocked() {
  {
    // The block ends before the stop requests below. A stop request runs its registered callbacks
    // on the calling thread, and one that came to take subsMu while it was still held here would
    // deadlock.
    std::lock_guard lock(subsMu);
    for (const auto& sub : subs) sub->Close();
    subs.clear();
  }
  for (const auto& stop : streams) stop->request_stop();
  streams.clear();
}

// Pairing is checked and the subscriber entered in the set under one hold of mu, so a revocation
// under that lock comes either before the check, which then fails, or after the insert, where it
// finds the subscriber. Events broadcast from then on queue in the subscriber even before the
// response starts.
void headlessServer::events(net::ResponseWriter& w, net::Request& r) {
  auto sub = std::make_shared<subscriber>();
  core::Context root;
  const auto token = BearerToken(r);
  const std::string hash = token ? remoteapi::TokenHash(*token) : std::string();
  {
    std::lock_guard lock(mu);
    // A device revoked after the guard let this request in gets no stream:
    // revocation closes only the streams it finds open.
    if (!token || !pairedLocked(hash)) {
      core::Fail(w, 401, "This device is not paired with the server");
      return;
    }
    // mu comes first and subsMu second, as in broadcastTextLocked and flushChanges; the opposite
    // order anywhere could deadlock with them.
    std::lock_guard listed(subsMu);
    subs.insert(sub);
    root = ctx;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  // A stream that ends leaves the set at once; its I/O thread takes only
  // the set's own lock, never the server's.
  w.Stream(std::make_shared<remoteapi::EventSource>(std::move(sub), root.StopToken(), kPingEvery,
                                                    [this](const std::shared_ptr<subscriber>& done) {
                                                      std::lock_guard lock(subsMu);
                                                      subs.erase(done);
                                                    }));
}

void headlessServer::broadcastLocked(std::string_view kind, const core::OrderedJson& payload) {
  std::string data;
  try {
    data = core::Marshal(payload);
  } catch (const std::exception&) {
    // The change behind the payload has still happened, so the state counts as changed even though
    // no event goes out.
    stateChangedLocked();
    return;  // a payload that cannot be encoded goes to no one
  }
  broadcastTextLocked(kind, data);
}

void headlessServer::broadcastTextLocked(std::string_view kind, std::string_view data) {
  // What clients are told of may show in the state's answer too.
  stateChangedLocked();
  // The text is framed once, before subsMu is taken, and that one result is offered to every
  // subscriber.
  const auto framed = remoteapi::FramedEvent(kind, data);
  std::lock_guard lock(subsMu);
  // A subscriber that is full is closed and taken out of the set here, so subs may be smaller
  // afterwards.
  remoteapi::OfferAll(subs, framed);
}

// Notes a change for the next flush rather than sending it. An index of 0 or more names an item, a
// negative one means that only the header changed. Changes 2, 0, 2 and -1 of one chat become the
// set {0, 2}, and so two item events and one meta event.
void headlessServer::changedLocked(const std::shared_ptr<serverChat>& chat, int index) {
  chat->touch();
  stateChangedLocked();
  // The lookup creates the chat's entry even when no index is added, and that empty set is what
  // makes the flush send a meta event for a header change.
  auto& indices = pending[chat];
  if (index >= 0) indices.insert(index);
  // Only the first change of a window arms the timer; the flag stays set until flushChanges clears
  // it.
  if (!flushing) {
    flushing = true;
    flushTimer.Arm(kFlushDelay, [this] { flushChanges(); });
  }
  scheduleSaveLocked();
}

// Runs from the timer and takes mu itself, so it must not be called with that lock held.
void headlessServer::flushChanges() {
  std::unique_lock lock(mu);
  // The flag is cleared under the same lock that takes the pending changes. A change that comes
  // later therefore arms a new timer and can't be left waiting without one.
  flushing = false;
  auto taken = std::move(pending);
  // A moved-from container is only guaranteed to be valid, not empty, so it is cleared explicitly.
  pending.clear();
  // The flush's events go out together: made under the lock, then offered
  // with one walk of the subscribers after it, each subscriber's in one
  // write.
  std::vector<serverEvent> events;
  auto add = [&events](std::string_view kind, const core::OrderedJson& payload) {
    try {
      events.push_back(remoteapi::FramedEvent(kind, core::Marshal(payload)));
    } catch (const std::exception&) {
      // a payload that cannot be encoded goes to no one
    }
  };
  for (auto& [chat, indices] : taken) {
    // The pointers are compared, not just the ID looked up, so another chat that now has the same
    // ID doesn't get the old one's indices.
    if (chatLocked(chat->ID) != chat) continue;  // deleted meanwhile
    for (int index : indices) {  // std::set: ascending
      // The list may have become shorter since the change was noted. The cast can't wrap, because
      // changedLocked stores no negative index.
      if (static_cast<std::size_t>(index) >= chat->Items.size()) continue;
      core::OrderedJson j = core::OrderedJson::object();
      j["chat"] = chat->ID;
      j["index"] = index;
      j["item"] = itemLocked(*chat, static_cast<std::size_t>(index));
      add("item", j);
    }
    // Meta follows the chat's items, so a client that has seen it has the whole flush for that
    // chat.
    add("meta", metaLocked(*chat));
  }
  if (events.empty()) return;
  stateChangedLocked();  // what clients are told of may show in the state's answer
  // The subscribers' lock is taken before the server's is let go: another
  // broadcast waits on it, so every subscriber gets these events first.
  std::lock_guard listed(subsMu);
  // From here only subsMu is held, so other work on the server doesn't wait for the walk over the
  // subscribers.
  lock.unlock();
  remoteapi::OfferAll(subs, events);
}

// ---- records ----------------------------------------------------------------

long long headlessServer::overheadLocked(const agent::Config& c) const {
  // What the instructions are built from: the configuration, and the
  // workspace's AGENTS.md as its metadata shows it (one stat, no reading).
  std::string key = core::Marshal(core::OrderedJson(c));
  struct stat st {};
  // When the file can't be found the key is the configuration alone, so creating or deleting
  // AGENTS.md changes the key just as editing it does.
  if (!c.Workspace.empty() && ::stat((c.Workspace + "/AGENTS.md").c_str(), &st) == 0) {
    key += fmt::format("\n{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  if (auto it = overheads.find(key); it != overheads.end()) return it->second;
  const long long n = agent::ContextOverhead(c);
  // The whole map is emptied at 64 entries instead of tracking which are old; the price is one new
  // computation for each configuration still in use.
  if (overheads.size() >= 64) overheads.clear();  // stale configurations go
  overheads.emplace(std::move(key), n);
  return n;
}

// Both the model and the connection must match, since two connections can offer the same model.
// The result points into choices and is valid only while that entry stays there; it is null when
// nothing matches.
const modelChoice* headlessServer::choiceForLocked(const agent::Config& c) const {
  for (const auto& [label, choice] : choices) {
    if (choice.ID == c.Model && choice.Connection.ID == c.ConnectionID) return &choice;
  }
  return nullptr;
}

std::string headlessServer::modelLabelLocked(const agent::Config& c) const {
  for (const auto& [label, choice] : choices) {
    if (choice.ID == c.Model && choice.Connection.ID == c.ConnectionID) return label;
  }
  // A model that is no longer among the choices is shown by its plain identifier.
  return c.Model;
}

// Copies all that the settings answer needs while the lock is held. settingsJSON then reads
// nothing but this record, so the encoding can be done without the lock.
headlessServer::settingsRecord headlessServer::settingsRecordLocked() const {
  settingsRecord s;
  for (const auto& [label, choice] : choices) {  // std::map: byte order of labels
    remoteapi::Model m;
    m.Label = label;
    m.Name = choice.Name;
    if (choice.Connection.Provider == "claudecode") m.Name += " \u00b7 Claude Code";
    m.Detail = choice.Connection.Name;
    m.Account = choice.Connection.ID;
    for (const auto& level : choice.Efforts) m.Efforts.push_back({level, effortLabel(level), ""});
    m.ServiceTiers = choice.ServiceTiers;
    m.DefaultServiceTier = choice.DefaultServiceTier;
    s.models.push_back(std::move(m));
  }
  if (connections) {
    for (const auto& c : *connections) {
      if (!c.Enabled) continue;
      remoteapi::Account a{c.ID, c.Name, c.Provider, remoteapi::ProviderKind(c.Provider), ""};
      // The problem text is looked up by connection ID; an account without an entry keeps the
      // empty text.
      if (auto it = modelProblems.find(c.ID); it != modelProblems.end()) a.Problem = it->second;
      s.accounts.push_back(std::move(a));
    }
  }
  s.instructions = instructions;
  s.model = modelLabelLocked(cfg);
  s.effort = cfg.Effort;
  s.tier = cfg.ServiceTier;
  s.window = agent::ModelContextWindow(cfg);
  s.approvalMode = approvalMode;
  // This follows the server's own configuration, not that of any chat.
  s.autoMode = cfg.Provider == "openai" || cfg.Provider == "claudecode";
  s.loading = loading;
  return s;
}

core::OrderedJson headlessServer::settingsJSON(const settingsRecord& s) {
  // The lists start as arrays, so an empty one is encoded as [] and not as null.
  core::OrderedJson models = core::OrderedJson::array();
  for (const auto& m : s.models) models.push_back(Encode(m));
  core::OrderedJson accounts = core::OrderedJson::array();
  for (const auto& a : s.accounts) accounts.push_back(Encode(a));
  core::OrderedJson j = core::OrderedJson::object();
  j["userPreferences"] = s.instructions;
  j["preferencesEditable"] = true;
  j["models"] = std::move(models);
  j["accounts"] = std::move(accounts);
  j["model"] = s.model;
  j["effort"] = s.effort;
  j["tier"] = s.tier;
  j["window"] = s.window;
  j["approvalMode"] = s.approvalMode;
  j["autoMode"] = s.autoMode;
  j["loading"] = s.loading;
  j["computerUse"] = false;
  j["messageVersions"] = true;
  j["attachments"] = true;
  return j;
}

core::OrderedJson headlessServer::metaLocked(serverChat& chat) const {
  remoteapi::Meta m;
  m.Chat = chat.ID;
  m.Title = chat.Title;
  m.Running = chat.run != nullptr;
  m.Items = static_cast<std::int64_t>(chat.Items.size());
  if (chat.run) {
    m.Label = chat.run->label;
    m.Mark = chat.run->mark;
    m.Approval = chat.run->approval;
    m.Question = chat.run->question;
  }
  for (const auto& msg : chat.queue) m.Queue.push_back(msg.Content);
  for (const auto& msg : chat.steer) m.Steer.push_back(msg.Content);
  m.Model = modelLabelLocked(chat.Config);
  m.Effort = chat.Config.Effort;
  m.Tier = chat.Config.ServiceTier;
  m.Window = agent::ModelContextWindow(chat.Config);
  // A count from the run wins once it is above 0. Until then, and with no run, the figure is
  // estimated: an overhead of 900 and messages of 40 and 60 give 1000. The estimate walks the
  // whole history, so it costs more as the chat grows.
  if (chat.run && chat.run->used > 0) {
    m.Used = chat.run->used;
  } else {
    long long used = overheadLocked(chat.Config);
    for (const auto& msg : *chat.History) used += agent::tokenEstimate(msg);
    m.Used = used;
  }
  m.ContextStatus = agent::TaskContextText(m.Used, m.Window, classic, chat.run ? chat.run->mark : std::string(),
                                           chat.Config);
  for (const auto& t : chatTodoLocked(chat)->Snapshot()) {
    m.Todo.push_back({t.ID, t.Text, t.Status, UnixMillis(t.StartedAt), UnixMillis(t.CompletedAt)});
  }
  if (chat.tasks) {
    for (const auto& t : chat.tasks->Snapshot()) m.Tasks.push_back(t);
  }
  return Encode(m);
}

core::OrderedJson headlessServer::itemLocked(serverChat& chat, std::size_t index) const {
  return Encode(itemRecordLocked(chat, index));
}

core::OrderedJson headlessServer::itemJSON(const remoteapi::Item& item) { return Encode(item); }

// The index must be below the item count; it is not checked here, so callers such as flushChanges
// check it first.
remoteapi::Item headlessServer::itemRecordLocked(serverChat& chat, std::size_t index) const {
  // Items get their identifier the first time they are read, so even this const method can change
  // the chat and needs the lock.
  if (chat.Items[index].ID.empty()) {
    chat.Items.edit(index).ID = core::Identifier().substr(0, 16);
    chat.touch();  // the identifier is kept: the next save writes it
  }
  // The reference is taken after the edit above, which could otherwise leave it pointing at the
  // item as it was before.
  const agent::ChatItem& it = chat.Items[index];
  remoteapi::Item out;
  out.ID = it.ID;
  out.Kind = it.Kind;
  out.Text = it.Text;
  out.Images = static_cast<std::int64_t>(it.Images.size());
  out.Tool = it.Tool;
  out.Args = it.Args;
  out.Diff = it.Diff;
  out.Millis = it.Millis;
  out.Failed = it.Failed;
  out.Versions = remoteapi::ItemVersions(*chat.Items, index, [this, &chat](std::string_view anchor) {
    return itemFamilyLocked(chat, anchor);
  });
  // An item is done unless the current run lists another state for its index, so everything reads
  // as done once the run is gone.
  out.State = "done";
  if (chat.run) {
    if (auto s = chat.run->states.find(static_cast<int>(index)); s != chat.run->states.end()) out.State = s->second;
  }
  if (it.Kind == "tool") {
    // The flag tells DescribeTool whether the call is still under way, so State has to be settled
    // before this.
    agent::ToolDescription d = agent::DescribeTool(out.State != "done", it);
    out.Verb = std::move(d.verb);
    out.Target = std::move(d.target);
    out.Mono = d.mono;
  }
  if (it.Kind == "tool" && !it.Failed.empty()) {
    out.Meta = it.Failed;
    out.Tone = "danger";
  }
  return out;
}

std::vector<remoteapi::Chat> headlessServer::chatRecordsLocked() const {
  std::vector<remoteapi::Chat> out;
  out.reserve(chats.size());
  for (const auto& c : chats) {
    out.push_back({c->ID, c->Title, c->Config.Workspace, c->run != nullptr, static_cast<std::int64_t>(c->Items.size())});
  }
  return out;
}

core::OrderedJson headlessServer::chatListJSON(const std::vector<remoteapi::Chat>& records) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& rec : records) list.push_back(Encode(rec));
  return list;
}

// The joined text must equal what encoding the whole list would give. The encoded entry is kept on
// the chat itself and so goes away with it.
std::string headlessServer::chatsEventLocked() const {
  // Each chat's entry is encoded once per change of its record; the event
  // only joins them.
  static constexpr std::string_view kHead = "{\"chats\":[", kTail = "]}";
  // One byte per chat is counted for the commas: three chats need two, so the reservation is one
  // byte more than needed.
  std::size_t size = kHead.size() + kTail.size() + chats.size();
  for (const auto& c : chats) {
    const auto items = static_cast<std::int64_t>(c->Items.size());
    const remoteapi::Chat* was = c->listed ? &c->listed->record : nullptr;
    // Every field of the record has to be compared here. One added to the record but not to this
    // test would leave clients with an outdated entry.
    if (!was || was->ID != c->ID || was->Title != c->Title || was->Workspace != c->Config.Workspace ||
        was->Running != (c->run != nullptr) || was->Items != items) {
      remoteapi::Chat record{c->ID, c->Title, c->Config.Workspace, c->run != nullptr, items};
      std::string json = core::Marshal(Encode(record));
      // The record is moved only after it has been encoded. From here on the chat has an entry,
      // which the joining loop relies on.
      c->listed = serverChat::listEntry{std::move(record), std::move(json)};
    }
    size += c->listed->json.size();
  }
  std::string out;
  out.reserve(size);
  out += kHead;
  for (std::size_t i = 0; i < chats.size(); ++i) {
    if (i > 0) out += ',';
    out += chats[i]->listed->json;
  }
  out += kTail;
  return out;
}

// The text is JSON already, so it skips the encoding step of broadcastLocked.
void headlessServer::broadcastChatsLocked() { broadcastTextLocked("chats", chatsEventLocked()); }

}  // namespace corvel::server
