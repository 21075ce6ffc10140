// The server's saved state: loading it, snapshots and the saves that write
// them (whole, or as a journal record: state_journal.cpp), and the settings
// file.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "agent/context_cache.h"
#include "browser/engine.h"
#include "platform/files.h"
#include "platform/protect.h"
#include "projectsync/stream.h"
#include "remoteapi/pairing.h"
#include "remoteapi/projects.h"
#include "remoteapi/records.h"
#include "server/state_internal.h"
#include "server/storage.h"
#include "server/sync.h"

namespace corvel::server {
namespace {

// Below this size the state file is rewritten whole at every save: it
// costs little, and the file alone says everything.
constexpr std::uint64_t kJournalFloor = 1024 * 1024;
// Once chats of this many bytes were encoded afresh, the memory the
// encoding took is given back to the system.
constexpr std::size_t kTrimBytes = 16 * 1024 * 1024;

core::Status DecodeState(const core::Json& j, headlessServer& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return core::Failure("json: the state must be an object");
  if (const auto* v = core::Field(j, "chats"); !IsNull(v)) {
    if (!v->is_array()) return core::Failure("json: chats must be a list");
    for (const auto& cj : *v) {
      auto chat = std::make_shared<serverChat>();
      if (auto st = DecodeChat(cj, *chat); !st) return st;
      s.chats.push_back(std::move(chat));
    }
  }
  if (const auto* v = core::Field(j, "devices"); !IsNull(v)) {
    if (auto st = DecodeDevices(*v, s.devices); !st) return st;
  }
  return {};
}

// The members of config.json that were read.
core::Status DecodeSettings(const core::Json& j, headlessServer& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return core::Failure("json: the settings must be an object");
  if (auto st = ReadStringList(j, "projects", s.projects); !st) return st;
  if (const auto* v = core::Field(j, "config"); !IsNull(v)) {
    agent::Config cfg;
    if (auto st = agent::DecodeJSON(*v, cfg); !st) return st;
    s.cfg = std::move(cfg);
  }
  if (const auto* v = core::Field(j, "connections"); !IsNull(v)) {
    if (!v->is_array()) return core::Failure("json: connections must be a list");
    std::vector<agent::Connection> list;
    for (const auto& cj : *v) {
      agent::Connection c;
      if (auto st = agent::DecodeJSON(cj, c); !st) return st;
      list.push_back(std::move(c));
    }
    s.connections = std::move(list);
  }
  if (const auto* v = core::Field(j, "keys"); !IsNull(v)) {
    if (!v->is_object()) return core::Failure("json: keys must be an object of texts");
    s.keys.clear();
    for (const auto& [id, stored] : v->items()) {
      if (!stored.is_string()) return core::Failure("json: keys must be an object of texts");
      auto plain = platform::UnprotectSecret(stored.get<std::string>());
      if (!plain) {
        return core::Unexpected(core::Error::Wrap(
            fmt::format("Unable to read the saved API key of connection {}: start the server as the user that saved "
                        "it, or remove the key from this file and give it again with -api-key-env",
                        id),
            plain.error()));
      }
      s.keys[id] = std::move(*plain);
    }
  }
  if (auto st = core::ReadField(j, "userInstructions", s.instructions); !st) return st;
  if (auto st = core::ReadField(j, "classicCompaction", s.classic); !st) return st;
  std::string mode;
  if (auto st = core::ReadField(j, "approvalMode", mode); !st) return st;
  if (!mode.empty()) s.approvalMode = mode;
  return {};
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

core::Result<std::unique_ptr<headlessServer>> newHeadlessServer(core::Context ctx, std::string root,
                                                                std::string dir,
                                                                const std::string& configPath) {
  auto s = std::make_unique<headlessServer>();
  s->ctx = std::move(ctx);
  s->name = HostName();
  s->root = std::move(root);
  s->dir = std::move(dir);
  s->backend = std::make_unique<agent::App>();
  browser::profileDirOverride = JoinPath(s->dir, "browser");
  s->engine = browser::NewBrowserEngine(s->ctx);
  s->cfg.Provider = "compatible";
  s->cfg.Workspace = s->root;

  const std::string statePath = JoinPath(s->dir, "state.json");
  auto stateText = ReadOptionalFile(statePath);
  if (!stateText) return core::Unexpected(stateText.error());
  const std::string imageDir = JoinPath(s->dir, kImageFolder);
  imageNames images;
  if (*stateText) {
    {
      auto parsed = core::Parse(**stateText);
      if (!parsed) return core::Unexpected(FileError(statePath, parsed.error()));
      InternaliseImages(*parsed, imageDir, images);
      if (auto st = DecodeState(*parsed, *s); !st) return core::Unexpected(FileError(statePath, st.error()));
    }
    s->onDisk.stateHash = remoteapi::TokenHash(**stateText);
    s->onDisk.stateBytes = (*stateText)->size();
    stateText->reset();
    const std::string journalPath = JoinPath(s->dir, kJournalName);
    auto journal = ReadOptionalFile(journalPath);
    if (!journal) return core::Unexpected(journal.error());
    if (*journal) {
      auto replayed = ReplayJournal(**journal, s->onDisk.stateHash, *s, images);
      if (!replayed) return core::Unexpected(FileError(journalPath, replayed.error()));
      s->onDisk.journalBytes = *replayed;
    }
  }

  const std::string settingsPath = configPath.empty() ? JoinPath(s->dir, "config.json") : configPath;
  auto settingsText = ReadOptionalFile(settingsPath);
  if (!settingsText) return core::Unexpected(settingsText.error());
  if (!*settingsText && !configPath.empty()) {
    return core::Failure(fmt::format("open {}: {}", settingsPath, std::strerror(ENOENT)));
  }
  if (*settingsText) {
    auto parsed = core::Parse(**settingsText);
    if (!parsed) return core::Unexpected(FileError(settingsPath, parsed.error()));
    if (auto st = DecodeSettings(*parsed, *s); !st) return core::Unexpected(FileError(settingsPath, st.error()));
  }

  s->cfg.Workspace = s->root;
  if (std::ranges::find(s->projects, s->root) == s->projects.end()) {
    s->projects.insert(s->projects.begin(), s->root);
  }
  if (!s->connections && (!s->cfg.Model.empty() || !s->cfg.BaseURL.empty())) {
    agent::Connection c;
    c.ID = core::Identifier();
    c.Name = remoteapi::ProviderKind(s->cfg.Provider);
    c.Provider = s->cfg.Provider;
    c.BaseURL = s->cfg.BaseURL;
    c.Enabled = true;
    c.AllModels = true;
    s->cfg.ConnectionID = c.ID;
    s->connections = std::vector<agent::Connection>{std::move(c)};
  }

  // The files that state.json and the journal name stay, with those of
  // the chats as they are now.
  std::set<std::string> keptImages = images.named;
  for (auto& chat : s->chats) {
    if (chat->Config.Workspace.empty()) chat->Config.Workspace = s->root;
    if (std::ranges::find(s->projects, chat->Config.Workspace) == s->projects.end()) {
      s->projects.push_back(chat->Config.Workspace);
    }
    if (chat->Todo.is_null()) chat->Todo = core::OrderedJson::array();
    if (chat->Cache.is_null()) chat->Cache = core::OrderedJson::object();
    // Encoded now, before any request waits on the lock, so that saves
    // re-encode only the chats that change. Pictures of an older state
    // file, held inline, go to their files here.
    chat->encoded = EncodeChatText(RecordOf(*chat), imageDir, &keptImages);
    chat->encodedRevision = chat->revision;
    chat->itemsEncoded = chat->Items.size();
    (void)chat->Items.takeChangedFrom();
    s->onDisk.texts.push_back(chat->encoded);
    s->onDisk.order.push_back(chat->ID);
  }
  SweepImages(imageDir, keptImages);
  for (const auto& name : images.missing) {
    s->logLine(fmt::format("A picture of a saved chat is missing ({}); the chat is kept without it.",
                           JoinPath(imageDir, name)));
  }
  s->onDisk.devices = IndentedAt(DevicesJSON(s->devices), 1);
  s->publishDevicesLocked();
  return s;
}

void serverChat::noteItemChanges() {
  const std::size_t from = Items.takeChangedFrom();
  itemsEncoded = std::min(itemsEncoded, from);
  itemsEncoding = std::min(itemsEncoding, from);
}

void serverChat::appendHistory(agent::Message m) {
  agent::AppendHistory(History, std::move(m));
  touch();
}

chatRecord headlessServer::recordLocked(const serverChat& c) const {
  chatRecord r = RecordOf(c);
  // Once its tabs are live, a chat saves the browser tabs it has open.
  if (c.session) r.Browsers = browsersJSONLocked(c);
  return r;
}

core::OrderedJson headlessServer::stateJSONLocked() const {
  core::OrderedJson chatList = core::OrderedJson::array();
  for (const auto& c : chats) chatList.push_back(EncodeChat(recordLocked(*c)));
  core::OrderedJson j = core::OrderedJson::object();
  j["chats"] = std::move(chatList);
  j["devices"] = DevicesJSON(devices);
  return j;
}

void headlessServer::publishDevicesLocked() {
  auto hashes = std::make_shared<std::vector<std::string>>();
  hashes->reserve(devices.size());
  for (const auto& d : devices) hashes->push_back(d.TokenHash);
  pairedHashes.store(std::move(hashes));
}

stateSnapshot headlessServer::snapshotLocked() {
  publishDevicesLocked();
  // A snapshot follows a change (a deletion is saved at once, before it is
  // broadcast); the state's answer is made again.
  stateChangedLocked();
  stateSnapshot snap;
  snap.seq = ++saveSeq;
  unsavedSince.reset();
  snap.chats.reserve(chats.size());
  for (const auto& c : chats) {
    // The prompt-cache record moves with each request of a run without
    // touching the chat; a changed record makes the chat's text stale.
    // Only a chat whose record was lent to a run since the last look can
    // have one that moved.
    if (c->cacheLent && c->cacheState) {
      core::OrderedJson cache = c->cacheState->MarshalJSON();
      if (cache != c->Cache) {
        c->Cache = std::move(cache);
        c->touch();
      }
    }
    c->cacheLent = c->cacheLent && c->run;
    stateSnapshot::entry e{c, c->revision, nullptr, nullptr, nullptr, 0};
    // A chat with live browser tabs is encoded afresh: its tabs move
    // without changing the chat.
    if (c->encoded && c->encodedRevision == c->revision && !c->session) {
      e.text = c->encoded;
    } else {
      // Made from the last text: the items it holds that are still the
      // chat's are not encoded again.
      c->noteItemChanges();
      e.record = std::make_unique<chatRecord>(recordLocked(*c));
      e.base = c->encoded;
      e.itemsKept = c->itemsEncoded;
      c->encodingSeq = snap.seq;
      c->itemsEncoding = c->Items.size();
    }
    c->userUnsaved = false;
    snap.chats.push_back(std::move(e));
  }
  snap.devices = devices;
  return snap;
}

core::Status headlessServer::writeSnapshot(stateSnapshot snap) {
  // A save that finds another one writing waits for it and then writes the
  // state as it is by then: one write holds the changes of every save that
  // waited meanwhile, and those that find theirs written return at once.
  std::unique_lock writing(saveMu, std::try_to_lock);
  if (!writing.owns_lock()) {
    writing.lock();
    if (snap.seq <= savedSeq) return {};
    std::lock_guard lock(mu);
    snap = snapshotLocked();
  }
  return writeHeldSnapshot(std::move(snap));
}

core::Status headlessServer::writeHeldSnapshot(stateSnapshot snap) {
  std::vector<std::shared_ptr<const chatText>> texts;
  texts.reserve(snap.chats.size());
  const std::string imageDir = JoinPath(dir, kImageFolder);
  std::size_t encodedBytes = 0;
  std::vector<const stateSnapshot::entry*> encoded;
  for (auto& e : snap.chats) {
    if (!e.text) {
      try {
        e.text = EncodeChatText(*e.record, imageDir, nullptr, e.base.get(), e.itemsKept, &encodedBytes);
      } catch (const std::exception& ex) {
        return core::Failure(fmt::format("json: {}", ex.what()));
      }
      e.record.reset();
      e.base.reset();
      encoded.push_back(&e);
    }
    texts.push_back(e.text);
  }
  if (!encoded.empty()) {
    // Later saves reuse these texts while their chats stay as they were,
    // and make the next ones from them. Only the newest snapshot's text
    // becomes a chat's base: the count of its items still the chat's was
    // kept for it alone.
    std::lock_guard lock(mu);
    for (const auto* entry : encoded) {
      const auto& e = *entry;
      serverChat& c = *e.chat;
      c.noteItemChanges();
      if (c.encodingSeq != snap.seq || c.encoded == e.text) continue;
      c.encoded = e.text;
      c.encodedRevision = e.revision;
      c.itemsEncoded = c.itemsEncoding;
    }
  }
  std::string devicesText = IndentedAt(DevicesJSON(snap.devices), 1);
  std::vector<std::string> order;
  order.reserve(snap.chats.size());
  for (const auto& e : snap.chats) order.push_back(e.chat->ID);
  if (snap.seq <= savedSeq) return {};  // a newer snapshot is on disk already
  // The memory that the changes since the last whole write left free is
  // given back to the system once the state is written whole again (as
  // often as the journal grows to the state's size), or after a large
  // encoding.
  bool trim = encodedBytes >= kTrimBytes;
  const bool journaled = onDisk.stateBytes >= kJournalFloor;
  const bool rewrite = !journaled || onDisk.journalBytes > onDisk.stateBytes;
  std::vector<std::string_view> pieces;
  core::Status whole;
  if (rewrite) {
    pieces = StatePieces(texts, devicesText);
    whole = platform::WriteFileAtomic(JoinPath(dir, "state.json"), pieces);
    if (!whole && !journaled) return whole;
  }
  if (!rewrite || !whole) {
    // A disk with no room for the whole state may still take the changes:
    // the journal grows past its usual size until a whole write fits.
    if (auto st = appendJournal(order, texts, devicesText); !st) return rewrite ? whole : st;
  } else {
    projectsync::Sha256 hash;
    std::uint64_t size = 0;
    for (std::string_view piece : pieces) {
      hash.Update(piece);
      size += piece.size();
    }
    onDisk.stateHash = hash.Hex();
    onDisk.stateBytes = size;
    // The journal starts afresh with the next save that appends.
    onDisk.journalBytes = 0;
    onDisk.orderText.clear();
    trim = true;
  }
  onDisk.order = std::move(order);
  onDisk.texts = std::move(texts);
  onDisk.devices = std::move(devicesText);
  savedSeq = snap.seq;
  if (trim) ::malloc_trim(0);
  return {};
}

core::Status headlessServer::save() {
  stateSnapshot snap;
  {
    std::lock_guard lock(mu);
    snap = snapshotLocked();
  }
  return writeSnapshot(std::move(snap));
}

void headlessServer::scheduleSaveLocked() {
  stateChangedLocked();  // every saved change may show in the state's answer
  const auto now = std::chrono::steady_clock::now();
  if (!unsavedSince) unsavedSince = now;
  const auto due = std::min(now + kSaveDelay, *unsavedSince + kSaveBound);
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
  saveTimer.Arm(std::max(delay, std::chrono::milliseconds(0)), [this] {
    stateSnapshot snap;
    {
      std::lock_guard lock(mu);
      if (closing) return;  // the final save of close() covers it
      snap = snapshotLocked();
    }
    if (auto st = writeSnapshot(std::move(snap)); !st) logLine("Save: " + st.error().Message());
  });
}

core::Result<core::OrderedJson> headlessServer::settingsJSONLocked() const {
  core::OrderedJson j = core::OrderedJson::object();
  if (!projects.empty()) j["projects"] = projects;
  j["config"] = cfg;
  if (connections) {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& c : *connections) list.push_back(c);
    j["connections"] = std::move(list);
  } else {
    j["connections"] = nullptr;
  }
  core::OrderedJson keyObj = core::OrderedJson::object();
  for (const auto& [id, key] : keys) {
    auto sealed = platform::ProtectSecret(key);
    if (!sealed) return core::Unexpected(core::Error::Wrap("Unable to protect an API key", sealed.error()));
    keyObj[id] = *sealed;
  }
  j["keys"] = std::move(keyObj);
  j["userInstructions"] = instructions;
  j["approvalMode"] = approvalMode;
  j["classicCompaction"] = classic;
  return j;
}

core::Status headlessServer::saveSettingsLocked() {
  auto j = settingsJSONLocked();
  if (!j) return core::Unexpected(j.error());
  return saveServerJSON(JoinPath(dir, "config.json"), *j);
}

core::Status headlessServer::saveSettings(std::unique_lock<std::mutex>& lock) {
  stateChangedLocked();  // settings and projects show in the state's answer
  auto j = settingsJSONLocked();
  if (!j) return core::Unexpected(j.error());
  const std::uint64_t seq = ++settingsSeq;
  lock.unlock();
  core::Status saved;
  {
    std::lock_guard order(settingsSaveMu);
    // A newer save on disk already holds this one's change.
    if (seq > settingsSavedSeq) {
      saved = saveServerJSON(JoinPath(dir, "config.json"), *j);
      if (saved) settingsSavedSeq = seq;
    }
  }
  lock.lock();
  // A failed write is undone by the caller, under the lock from here on.
  stateChangedLocked();
  return saved;
}

std::shared_ptr<serverChat> headlessServer::chatLocked(std::string_view id) const {
  for (const auto& c : chats) {
    if (c->ID == id) return c;
  }
  return nullptr;
}

core::Result<std::string> headlessServer::workspaceLocked(std::string_view project) const {
  const std::string wanted = project.empty() ? root : std::string(project);
  if (!project.empty() && std::ranges::find(projects, wanted) == projects.end()) {
    return core::Failure("Choose a registered project");
  }
  // A registered folder must still be a folder inside the projects base,
  // links resolved: a vanished project, or one registered outside it
  // (an old state file), is refused. The registered name stays the
  // workspace, since chats are kept by it.
  auto folder = remoteapi::ProjectFolder(ProjectsBase(*this), wanted, false);
  if (!folder) return core::Unexpected(folder.error());
  return wanted;
}

void headlessServer::logLine(std::string_view text) const {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (errLine) {
    errLine(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvel::server
