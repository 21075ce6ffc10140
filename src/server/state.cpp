#include <fcntl.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/context_cache.h"
#include "core/core.h"
#include "platform/files.h"
#include "platform/protect.h"
#include "remoteapi/pairing.h"
#include "remoteapi/projects.h"
#include "remoteapi/records.h"
#include "browser/engine.h"
#include "server/server.h"
#include "server/storage.h"
#include "server/sync.h"

namespace corvel::server {
namespace {

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The file's bytes; nullopt when it does not exist.
core::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Failure(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return core::Failure(fmt::format("read {}: {}", path, std::strerror(EIO)));
  return std::optional<std::string>(std::move(data));
}

core::Error FileError(const std::string& path, const core::Error& e) {
  return core::Error::Wrap(path, e);
}

bool IsNull(const core::Json* j) { return !j || j->is_null(); }

core::OrderedJson ToOrdered(const core::Json& j) {
  return core::OrderedJson::parse(j.dump());
}

core::Status ReadStringList(const core::Json& obj, std::string_view key, std::vector<std::string>& out) {
  const core::Json* v = core::Field(obj, key);
  if (IsNull(v)) return {};
  if (!v->is_array()) return core::Failure(fmt::format("json: {} must be a list of texts", key));
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return core::Failure(fmt::format("json: {} must be a list of texts", key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

core::Status DecodeChat(const core::Json& j, serverChat& c) {
  if (!j.is_object()) return core::Failure("json: a chat must be an object");
  if (auto st = core::ReadField(j, "id", c.ID); !st) return st;
  if (auto st = core::ReadField(j, "title", c.Title); !st) return st;
  if (const auto* v = core::Field(j, "config"); !IsNull(v)) {
    if (auto st = agent::DecodeJSON(*v, c.Config); !st) return st;
  }
  if (const auto* v = core::Field(j, "history"); !IsNull(v)) {
    std::vector<agent::Message> history;
    if (auto st = agent::DecodeJSON(*v, history); !st) return st;
    c.History = std::make_shared<const std::vector<agent::Message>>(std::move(history));
  }
  if (const auto* v = core::Field(j, "items"); !IsNull(v)) {
    if (auto st = agent::DecodeJSON(*v, c.Items); !st) return st;
  }
  if (auto st = core::ReadField(j, "version", c.Version); !st) return st;
  if (const auto* v = core::Field(j, "versions"); !IsNull(v)) c.Versions = ToOrdered(*v);
  if (const auto* v = core::Field(j, "todo"); !IsNull(v)) c.Todo = ToOrdered(*v);
  if (const auto* v = core::Field(j, "contextCache"); !IsNull(v)) c.Cache = ToOrdered(*v);
  if (const auto* v = core::Field(j, "browsers"); !IsNull(v)) c.Browsers = ToOrdered(*v);
  return {};
}

chatRecord RecordOf(const serverChat& c) {
  chatRecord r{c.ID,      c.Title,    c.Config, c.History, c.Items,
               c.Version, c.Versions, c.Todo,   c.Cache,   c.Browsers};
  // The live prompt-cache record, when the chat has run, replaces the one
  // it was loaded with.
  if (c.cacheState) r.Cache = c.cacheState->MarshalJSON();
  return r;
}

core::OrderedJson EncodeChat(const chatRecord& c) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["config"] = c.Config;
  j["history"] = *c.History;
  j["items"] = c.Items;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (c.Versions.is_array() && !c.Versions.empty()) j["versions"] = c.Versions;
  j["todo"] = c.Todo;
  if (!c.Cache.is_null()) j["contextCache"] = c.Cache;
  if (c.Browsers.is_array() && !c.Browsers.empty()) j["browsers"] = c.Browsers;
  return j;
}

// The text a value has at `depth` inside the state file: its indented
// text with every line after the first moved right by two spaces a level.
// Strings hold no raw line feeds (they are escaped), so every '\n' is a
// line break of the layout.
std::string IndentedAt(const core::OrderedJson& value, int depth) {
  std::string text = core::MarshalIndent(value);
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  std::size_t breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (breaks == 0) return text;
  std::string out;
  out.reserve(text.size() + breaks * pad.size());
  for (char ch : text) {
    out.push_back(ch);
    if (ch == '\n') out += pad;
  }
  return out;
}

// A chat's text as an element of the state file's "chats" list.
std::shared_ptr<const std::string> EncodeChatText(const chatRecord& c) {
  return std::make_shared<const std::string>(IndentedAt(EncodeChat(c), 2));
}

core::OrderedJson DevicesJSON(const std::vector<remoteapi::PairedDevice>& devices) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& d : devices) {
    core::OrderedJson dj;
    remoteapi::to_json(dj, d);
    list.push_back(std::move(dj));
  }
  return list;
}

// The state file: {"chats": [...], "devices": [...]}, laid out exactly as
// the indented encoding of the whole record.
std::string StateText(const std::vector<std::shared_ptr<const std::string>>& chats,
                      const std::vector<remoteapi::PairedDevice>& devices) {
  std::size_t size = 64;
  for (const auto& c : chats) size += c->size() + 8;
  std::string out;
  out.reserve(size);
  out += "{\n  \"chats\": ";
  if (chats.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < chats.size(); ++i) {
      out += i ? ",\n    " : "\n    ";
      out += *chats[i];
    }
    out += "\n  ]";
  }
  out += ",\n  \"devices\": ";
  out += IndentedAt(DevicesJSON(devices), 1);
  out += "\n}";
  return out;
}

constexpr std::string_view kJournalName = "state.journal";
constexpr std::string_view kJournalHeader = "corvel state journal ";
// Below this size the state file is rewritten whole at every save: it
// costs little, and the file alone says everything.
constexpr std::uint64_t kJournalFloor = 1024 * 1024;
// A state text this large is given back to the system once written.
constexpr std::size_t kTrimBytes = 16 * 1024 * 1024;

core::Status DecodeDevices(const core::Json& v, std::vector<remoteapi::PairedDevice>& out) {
  if (!v.is_array()) return core::Failure("json: devices must be a list");
  out.clear();
  for (const auto& dj : v) {
    remoteapi::PairedDevice d;
    if (auto st = remoteapi::DecodeJSON(dj, d); !st) return st;
    out.push_back(std::move(d));
  }
  return {};
}

// Replays the journal's records over the chats and devices read from the
// state file whose hash is `stateHash`. A journal of another state file is
// ignored; a record cut short (the write the server was killed in, never
// answered) ends the replay. Returns the length of the records replayed,
// header included (0 when the journal is of no use).
core::Result<std::uint64_t> ReplayJournal(std::string_view text, const std::string& stateHash, headlessServer& s) {
  const std::string header = std::string(kJournalHeader) + stateHash + "\n";
  if (stateHash.empty() || !text.starts_with(header)) return 0;
  std::size_t pos = header.size();
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) break;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + eol, length);
    if (ec != std::errc{} || end != text.data() + eol) break;
    if (length > text.size() - eol - 1 || text.size() - eol - 1 - length < 1 || text[eol + 1 + length] != '\n') break;
    auto record = core::Parse(text.substr(eol + 1, length));
    if (!record) return core::Unexpected(record.error());
    std::map<std::string, std::shared_ptr<serverChat>> byID;
    for (const auto& c : s.chats) byID[c->ID] = c;
    if (const auto* v = core::Field(*record, "chats"); !IsNull(v)) {
      if (!v->is_array()) return core::Failure("json: chats must be a list");
      for (const auto& cj : *v) {
        auto chat = std::make_shared<serverChat>();
        if (auto st = DecodeChat(cj, *chat); !st) return core::Unexpected(st.error());
        byID[chat->ID] = std::move(chat);
      }
    }
    std::vector<std::string> order;
    if (auto st = ReadStringList(*record, "order", order); !st) return core::Unexpected(st.error());
    std::vector<std::shared_ptr<serverChat>> chats;
    for (const auto& id : order) {
      auto it = byID.find(id);
      if (it == byID.end()) return core::Failure(fmt::format("json: the journal names a chat it never saved: {}", id));
      chats.push_back(it->second);
    }
    s.chats = std::move(chats);
    if (const auto* v = core::Field(*record, "devices"); !IsNull(v)) {
      if (auto st = DecodeDevices(*v, s.devices); !st) return core::Unexpected(st.error());
    }
    pos = eol + 1 + length + 1;
  }
  return pos;
}

// Writes all of `pieces` to `fd`.
core::Status WritePieces(int fd, std::vector<iovec> pieces, const std::string& path) {
  std::size_t at = 0;
  while (at < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Failure(fmt::format("Unable to write {}: {}", path, std::strerror(errno)));
    }
    auto left = static_cast<std::size_t>(n);
    while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
    if (left > 0) {
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + left;
      pieces[at].iov_len -= left;
    }
  }
  return {};
}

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
  if (*stateText) {
    {
      auto parsed = core::Parse(**stateText);
      if (!parsed) return core::Unexpected(FileError(statePath, parsed.error()));
      if (auto st = DecodeState(*parsed, *s); !st) return core::Unexpected(FileError(statePath, st.error()));
    }
    s->onDisk.stateHash = remoteapi::TokenHash(**stateText);
    s->onDisk.stateBytes = (*stateText)->size();
    stateText->reset();
    const std::string journalPath = JoinPath(s->dir, kJournalName);
    auto journal = ReadOptionalFile(journalPath);
    if (!journal) return core::Unexpected(journal.error());
    if (*journal) {
      auto replayed = ReplayJournal(**journal, s->onDisk.stateHash, *s);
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

  for (auto& chat : s->chats) {
    if (chat->Config.Workspace.empty()) chat->Config.Workspace = s->root;
    if (std::ranges::find(s->projects, chat->Config.Workspace) == s->projects.end()) {
      s->projects.push_back(chat->Config.Workspace);
    }
    if (chat->Todo.is_null()) chat->Todo = core::OrderedJson::array();
    if (chat->Cache.is_null()) chat->Cache = core::OrderedJson::object();
    // Encoded now, before any request waits on the lock, so that saves
    // re-encode only the chats that change.
    chat->encoded = EncodeChatText(RecordOf(*chat));
    chat->encodedRevision = chat->revision;
    s->onDisk.chats[chat->ID] = chat->encoded;
    s->onDisk.order.push_back(chat->ID);
  }
  s->onDisk.devices = IndentedAt(DevicesJSON(s->devices), 1);
  s->publishDevicesLocked();
  return s;
}

void serverChat::appendHistory(agent::Message m) {
  auto next = std::make_shared<std::vector<agent::Message>>();
  next->reserve(History->size() + 1);
  *next = *History;
  next->push_back(std::move(m));
  History = std::move(next);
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
  stateSnapshot snap;
  snap.seq = ++saveSeq;
  unsavedSince.reset();
  snap.chats.reserve(chats.size());
  for (const auto& c : chats) {
    // The prompt-cache record moves with each request of a run without
    // touching the chat; a changed record makes the chat's text stale.
    if (c->cacheState) {
      core::OrderedJson cache = c->cacheState->MarshalJSON();
      if (cache != c->Cache) {
        c->Cache = std::move(cache);
        c->touch();
      }
    }
    stateSnapshot::entry e{c, c->revision, nullptr, std::nullopt};
    // A chat with live browser tabs is encoded afresh: its tabs move
    // without changing the chat.
    if (c->encoded && c->encodedRevision == c->revision && !c->session) {
      e.text = c->encoded;
    } else {
      e.record = recordLocked(*c);
    }
    c->userUnsaved = false;
    snap.chats.push_back(std::move(e));
  }
  snap.devices = devices;
  return snap;
}

core::Status headlessServer::writeSnapshot(stateSnapshot snap) {
  std::vector<std::shared_ptr<const std::string>> texts;
  texts.reserve(snap.chats.size());
  bool encodedAny = false;
  for (auto& e : snap.chats) {
    if (!e.text) {
      try {
        e.text = EncodeChatText(*e.record);
      } catch (const std::exception& ex) {
        return core::Failure(fmt::format("json: {}", ex.what()));
      }
      e.record.reset();
      encodedAny = true;
    }
    texts.push_back(e.text);
  }
  if (encodedAny) {
    // Later saves reuse these texts while their chats stay as they were.
    std::lock_guard lock(mu);
    for (const auto& e : snap.chats) {
      if (e.chat->revision == e.revision && e.chat->encodedRevision != e.revision) {
        e.chat->encoded = e.text;
        e.chat->encodedRevision = e.revision;
      }
    }
  }
  std::string devicesText = IndentedAt(DevicesJSON(snap.devices), 1);
  std::vector<std::string> order;
  order.reserve(snap.chats.size());
  for (const auto& e : snap.chats) order.push_back(e.chat->ID);
  std::lock_guard writing(saveMu);
  if (snap.seq <= savedSeq) return {};  // a newer snapshot is on disk already
  if (onDisk.stateBytes >= kJournalFloor && onDisk.journalBytes <= onDisk.stateBytes) {
    if (auto st = appendJournal(order, texts, devicesText); !st) return st;
  } else {
    std::string text = StateText(texts, snap.devices);
    if (auto st = platform::WriteFileAtomic(JoinPath(dir, "state.json"), text); !st) return st;
    onDisk.stateHash = remoteapi::TokenHash(text);
    onDisk.stateBytes = text.size();
    // The journal starts afresh with the next save that appends.
    onDisk.journalBytes = 0;
    const bool large = text.size() >= kTrimBytes;
    text = {};
    if (large) ::malloc_trim(0);
  }
  onDisk.chats.clear();
  for (std::size_t i = 0; i < order.size(); ++i) onDisk.chats[order[i]] = texts[i];
  onDisk.order = std::move(order);
  onDisk.devices = std::move(devicesText);
  savedSeq = snap.seq;
  return {};
}

core::Status headlessServer::appendJournal(const std::vector<std::string>& order,
                                           const std::vector<std::shared_ptr<const std::string>>& texts,
                                           const std::string& devicesText) {
  const std::string path = JoinPath(dir, kJournalName);
  if (onDisk.journalBytes == 0) {
    const std::string header = std::string(kJournalHeader) + onDisk.stateHash + "\n";
    if (auto st = platform::WriteFileAtomic(path, header); !st) return st;
    onDisk.journalBytes = header.size();
  }
  // The record, written in pieces: the texts of the chats are not joined.
  std::string head = "{\"order\": " + core::Marshal(core::OrderedJson(order));
  if (devicesText != onDisk.devices) head += ",\n\"devices\": " + devicesText;
  head += ",\n\"chats\": [";
  static constexpr std::string_view kComma = ",\n", kEnd = "]}\n";
  std::vector<iovec> pieces;
  pieces.push_back({nullptr, 0});  // the length line
  pieces.push_back({head.data(), head.size()});
  std::uint64_t length = head.size() + kEnd.size() - 1;
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = onDisk.chats.find(order[i]);
    if (it != onDisk.chats.end() && (it->second == texts[i] || *it->second == *texts[i])) continue;
    if (!first) {
      pieces.push_back({const_cast<char*>(kComma.data()), kComma.size()});
      length += kComma.size();
    }
    first = false;
    pieces.push_back({const_cast<char*>(texts[i]->data()), texts[i]->size()});
    length += texts[i]->size();
  }
  pieces.push_back({const_cast<char*>(kEnd.data()), kEnd.size()});
  const std::string lengthLine = std::to_string(length) + "\n";
  pieces[0] = {const_cast<char*>(lengthLine.data()), lengthLine.size()};

  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return core::Failure(fmt::format("Unable to write {}: {}", path, std::strerror(errno)));
  // What follows the last whole record (a write cut short) is dropped.
  core::Status st;
  if (::ftruncate(fd, static_cast<off_t>(onDisk.journalBytes)) != 0 ||
      ::lseek(fd, static_cast<off_t>(onDisk.journalBytes), SEEK_SET) < 0) {
    st = core::Failure(fmt::format("Unable to write {}: {}", path, std::strerror(errno)));
  }
  if (st) st = WritePieces(fd, std::move(pieces), path);
  if (st && ::fdatasync(fd) != 0) st = core::Failure(fmt::format("Unable to write {}: {}", path, std::strerror(errno)));
  if (!st) {
    (void)!::ftruncate(fd, static_cast<off_t>(onDisk.journalBytes));
  } else {
    onDisk.journalBytes += lengthLine.size() + length + 1;
  }
  ::close(fd);
  return st;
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
