/*
 * Turns the desktop's state into JSON text and back, and moves that text to and from disk. Loading
 * goes from ReadStateFile through ParseState to DecodeParsedState, which replaces the caller's
 * state only after the whole record has been read; StateReadAhead can do the first two steps on a
 * thread of its own. Saving goes from StateSaver to StateWriter, which encodes the snapshot with
 * EncodeState and replaces the file atomically. Sequence numbers keep an older snapshot from
 * overwriting a newer one. Members the code does not know are carried along and written back.
 */
#include "ui/shell/state_file.h"

#include "agent/versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/core.h"
#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/process.h"
#include "ui/shell/tasks.h"

namespace corvel::ui {

// Both values are kept in the chat's Rest, from where EncodeChat writes them under the last two
// names of kChatOrder.
void StoreVersions(SavedChat& saved, const std::string& version, const std::vector<agent::ChatVersion>& versions) {
  // Assigning by key turns a null Rest into an object, which the erase below needs.
  saved.Rest["version"] = version;
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& v : versions) {
    core::OrderedJson j;
    to_json(j, v);
    list.push_back(std::move(j));
  }
  // With no versions the member is removed, so that a list stored earlier is not written again.
  if (list.empty()) {
    saved.Rest.erase("versions");
  } else {
    saved.Rest["versions"] = std::move(list);
  }
}
namespace {

using core::OrderedJson;

// A configuration with another provider is not taken over; DecodeParsedState reports its name
// instead.
constexpr std::array<std::string_view, 5> kProviders = {"openai", "compatible", "openrouter", "vllm", "claudecode"};
// Every top-level key that DecodeParsedState reads must stand here. One left out would land in
// Unknown as well, and a flag written only when true, such as claudeOffered, would then come back
// from there after being turned off.
constexpr std::array<std::string_view, 11> kKnownKeys = {
    "approvalMode", "chats",   "claudeOffered", "classicCompaction", "config",          "connections",
    "devices",      "panelWidth", "projects",   "remoteEnabled",     "userInstructions"};
// The chat members in the order they are written, after id, title and config.
constexpr std::array<std::string_view, 7> kChatOrder = {"history", "items",    "contextCache", "todo",
                                                        "panel",   "version",  "versions"};

bool KnownProvider(std::string_view p) { return std::ranges::find(kProviders, p) != kProviders.end(); }

// The member of a record whose key matches in any letter case (an exact
// match wins); nullptr when absent.
const OrderedJson* Member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  // Without an exact match the first one in file order counts.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (core::EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}
OrderedJson* MutableMember(OrderedJson& object, std::string_view key) {
  // The cast only takes back the const that as_const added; the object came in as mutable.
  return const_cast<OrderedJson*>(Member(std::as_const(object), key));
}

// Converts by writing the value out and parsing it again, which costs a second copy of it as text.
// A text that does not parse gives a discarded value instead of an exception.
core::Json Sorted(const OrderedJson& value) { return core::Json::parse(value.dump(), nullptr, false); }

// For example, "devices" and "a list" give "the state file's devices is not a list".
core::Error ShapeError(std::string_view key, std::string_view want) {
  return core::Error(fmt::format("the state file's {} is not {}", key, want));
}

// An absent or null member is no error and leaves `out` as it was, so the caller's value serves as
// the default. ReadBool and ReadConfig treat null the same way.
core::Status ReadText(const OrderedJson& object, std::string_view key, std::string& out) {
  const OrderedJson* v = Member(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(ShapeError(key, "a text"));
  out = v->get<std::string>();
  return {};
}

core::Status ReadBool(const OrderedJson& object, std::string_view key, bool& out) {
  const OrderedJson* v = Member(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return std::unexpected(ShapeError(key, "true or false"));
  out = v->get<bool>();
  return {};
}

core::Status ReadConfig(const OrderedJson& value, std::string_view key, agent::Config& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(ShapeError(key, "an object"));
  if (auto st = agent::DecodeJSON(Sorted(value), out); !st) return st;
  return {};
}

// Takes the members it keeps out of `record` (a chat's history is most of
// the file: it is moved, not copied), and the lists decoded ahead.
core::Result<SavedChat> ReadChat(OrderedJson& record, ParsedFile::Lists* lists) {
  SavedChat chat;
  if (!record.is_object()) return std::unexpected(ShapeError("chat record", "an object"));
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& k = it.key();
    if (core::EqualFoldAscii(k, "id")) {
      if (!it->is_null() && !it->is_string()) return std::unexpected(ShapeError("chat id", "a text"));
      if (it->is_string()) chat.ID = it->get<std::string>();
    } else if (core::EqualFoldAscii(k, "title")) {
      if (!it->is_null() && !it->is_string()) return std::unexpected(ShapeError("chat title", "a text"));
      if (it->is_string()) chat.Title = it->get<std::string>();
    } else if (core::EqualFoldAscii(k, "config")) {
      if (auto st = ReadConfig(*it, "chat config", chat.Config); !st) return std::unexpected(st.error());
    } else {
      // Leaves a null behind in the record, so the chat's members cannot be read from it a second
      // time.
      chat.Rest[k] = std::move(*it);
    }
  }
  // Lists that were decoded ahead are no longer in the record. One that could not be decoded still
  // was, and has gone to Rest above.
  if (lists && lists->history) chat.History = std::move(*lists->history);
  if (lists && lists->items) chat.Items = std::move(*lists->items);
  return chat;
}

// Decodes a chat record's history and items, taking the members that read
// out of the record.
ParsedFile::Lists DecodeLists(OrderedJson& record) {
  ParsedFile::Lists lists;
  if (!record.is_object()) return lists;
  for (auto it = record.begin(); it != record.end();) {
    // Only the first list that decodes is taken. A second member whose name differs just in letter
    // case stays in the record, as does one that is not a list.
    if (core::EqualFoldAscii(it.key(), "history") && it->is_array() && !lists.history) {
      std::vector<agent::Message> history;
      if (agent::DecodeJSON(Sorted(*it), history)) {
        lists.history = std::make_shared<const std::vector<agent::Message>>(std::move(history));
        // erase returns the member after the removed one, so the step at the end of the loop must
        // be skipped or that member would be missed.
        it = record.erase(it);
        continue;
      }
    } else if (core::EqualFoldAscii(it.key(), "items") && it->is_array() && !lists.items) {
      std::vector<agent::ChatItem> items;
      if (agent::DecodeJSON(Sorted(*it), items)) {
        lists.items = agent::SharedItems(std::move(items));
        it = record.erase(it);
        continue;
      }
    }
    ++it;
  }
  return lists;
}

// A number written the way a 32-bit float prints at its shortest.
OrderedJson FloatNumber(float f) {
  // 0.1f gives 0.1; widened to a double first, it would be written as 0.10000000149011612.
  return OrderedJson::parse(fmt::format("{}", f), nullptr, false);
}

OrderedJson EncodeChat(const SavedChat& chat) {
  OrderedJson out = OrderedJson::object();
  if (!chat.ID.empty()) out["id"] = chat.ID;
  out["title"] = chat.Title;
  out["config"] = chat.Config;
  // Member finds the name in any letter case, and it is written in the spelling of kChatOrder: a
  // "History" that was read comes out as "history".
  for (std::string_view k : kChatOrder) {
    const OrderedJson* v = Member(chat.Rest, k);
    // What read as a history or items is written from the lists; what did
    // not stays as read until the chat holds messages or items of its own.
    if (k == "history" && (!v || (chat.History && !chat.History->empty()))) {
      out["history"] = chat.History ? OrderedJson(*chat.History) : OrderedJson::array();
      continue;
    }
    if (k == "items" && (!v || !chat.Items.empty())) {
      out["items"] = *chat.Items;
      continue;
    }
    if (v) out[std::string(k)] = *v;
  }
  for (auto it = chat.Rest.begin(); it != chat.Rest.end(); ++it) {
    // Skips what the loop above has dealt with; the other members follow in the order they were
    // read.
    bool listed = std::ranges::any_of(kChatOrder, [&](std::string_view k) { return core::EqualFoldAscii(k, it.key()); });
    if (!listed) out[it.key()] = *it;
  }
  return out;
}

// Local time, to the second. Two calls within one second give the same text, which MoveStateAside
// resolves with a counter.
std::string Stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A write of this many bytes or more gives the allocator's free memory back.
constexpr std::size_t kTrimAfter = 4u << 20;

void LogWrite(const WriteResult& r, std::size_t chats, std::chrono::nanoseconds took) {
  // A skipped write leaves no line, and with the log off none of the texts below are built.
  if (r.skipped || !platform::DevLogOn()) return;
  platform::Devf("app", "state saved: {} chats, {} KiB, {} in all (error: {})", chats, r.bytes / 1024,
                 core::DurationText(platform::RoundDuration(took, std::chrono::milliseconds(1))),
                 r.status ? std::string("<nil>") : r.status.error().Message());
}

}  // namespace

// Takes the state by value because it empties the chats as it goes. An exception from the encoding
// becomes a failure result.
core::Result<std::string> EncodeState(DesktopState s) {
  try {
    // The map puts the top-level keys in alphabetical order, whatever the order of the assignments
    // below.
    std::map<std::string, OrderedJson> top;
    // The unknown members go in first, so a known key assigned afterwards wins over one of the
    // same name.
    for (auto it = s.Unknown.begin(); it != s.Unknown.end(); ++it) top[it.key()] = *it;
    top["approvalMode"] = s.ApprovalMode;
    top["chats"] = OrderedJson::array();  // written chat by chat below
    if (s.ClaudeOffered) top["claudeOffered"] = true;
    if (s.ClassicCompaction) top["classicCompaction"] = true;
    top["config"] = s.Cfg;
    // Null and an empty list mean different things: null reads back as "never listed", while []
    // sets ConnectionsListed again in DecodeParsedState.
    top["connections"] = s.Connections.empty() && !s.ConnectionsListed ? OrderedJson(nullptr) : OrderedJson(s.Connections);
    if (s.Devices.is_array() && !s.Devices.empty()) top["devices"] = s.Devices;
    if (s.PanelWidth != 0) top["panelWidth"] = FloatNumber(s.PanelWidth);
    top["projects"] = s.Projects.empty() ? OrderedJson(nullptr) : OrderedJson(s.Projects);
    top["remoteEnabled"] = s.RemoteEnabled;
    top["userInstructions"] = s.UserInstructions;
    // Each chat's record is built and written in turn, so that only one
    // chat's tree is held at a time beside the text.
    std::string out = "{";
    for (auto& [k, v] : top) {
      // A length of 1 means that only the opening brace is there, so the first member gets no
      // comma.
      if (out.size() > 1) out += ',';
      // The key is written as a JSON string, so that quotes or control characters in an unknown
      // key are escaped.
      out += core::Marshal(OrderedJson(k));
      out += ':';
      if (k != "chats") {
        out += core::Marshal(v);
        continue;
      }
      out += '[';
      for (std::size_t i = 0; i < s.Chats.size(); ++i) {
        if (i > 0) out += ',';
        out += core::Marshal(EncodeChat(s.Chats[i]));
        // The chat's lists are let go once written: the live chat changes
        // them without a copy from then on, and a list it has replaced
        // meanwhile is freed here rather than on its thread.
        s.Chats[i] = SavedChat{};
      }
      out += ']';
    }
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return core::Failure(fmt::format("Could not encode the state: {}", e.what()));
  }
}

// Takes out the settings that a file kept in a workspace may not decide, and returns a label for
// each kind that held something. The record is changed in place; chats, projects and the remaining
// members stay.
std::vector<std::string> SanitizeWorkspaceState(OrderedJson& record) {
  std::vector<std::string> ignored;
  if (!record.is_object()) return ignored;
  auto drop = [&](std::string_view key, std::string label) {
    bool present = false;
    for (auto it = record.begin(); it != record.end();) {
      // Removes every spelling of the key, since Member would otherwise find the one left over.
      if (core::EqualFoldAscii(it.key(), key)) {
        // Null, an empty text and an empty list are removed without being reported. Any other
        // value counts, even false or an empty object.
        present = present || !(it->is_null() || (it->is_string() && it->get<std::string>().empty()) ||
                               (it->is_array() && it->empty()));
        it = record.erase(it);
      } else {
        ++it;
      }
    }
    if (present) ignored.push_back(std::move(label));
  };
  drop("approvalMode", "the approval mode");
  drop("connections", "the model connections");
  drop("userInstructions", "the instructions");
  drop("config", "the model configuration");
  // One flag for all chats, so the label appears once however many of them are affected.
  bool chatConnections = false;
  if (OrderedJson* chats = const_cast<OrderedJson*>(Member(record, "chats")); chats && chats->is_array()) {
    for (auto& chat : *chats) {
      OrderedJson* cfg = const_cast<OrderedJson*>(Member(chat, "config"));
      if (!cfg || !cfg->is_object()) continue;
      for (std::string_view key : {"connectionId", "baseURL", "authProfile"}) {
        for (auto it = cfg->begin(); it != cfg->end();) {
          if (core::EqualFoldAscii(it.key(), key)) {
            // The member goes whatever it holds; only a text that is not empty is worth a report.
            chatConnections = chatConnections || (it->is_string() && !it->get<std::string>().empty());
            it = cfg->erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }
  if (chatConnections) ignored.push_back("the chats' connection settings");
  return ignored;
}

// Does the costly part of loading without touching any desktop state, so it can run on another
// thread. Invalid JSON gives a discarded record, which DecodeParsedState turns into the error.
ParsedFile ParseState(std::string_view text) {
  ParsedFile file;
  file.record = OrderedJson::parse(text, nullptr, false);
  if (OrderedJson* chats = MutableMember(file.record, "chats"); chats && chats->is_array()) {
    file.lists.reserve(chats->size());
    // One entry for each chat, also for a record that is not an object, so that lists[i] belongs
    // to chats[i].
    for (auto& chat : *chats) file.lists.push_back(DecodeLists(chat));
  }
  return file;
}

core::Result<LoadReport> DecodeState(std::string_view text, DesktopState& state, bool fromWorkspace) {
  return DecodeParsedState(ParseState(text), state, fromWorkspace);
}

core::Result<LoadReport> DecodeParsedState(ParsedFile&& file, DesktopState& state, bool fromWorkspace) {
  OrderedJson record = std::move(file.record);
  if (record.is_discarded()) return core::Failure("the state file is not valid JSON");
  if (!record.is_object()) return core::Failure("the state file does not hold a JSON object");
  LoadReport report;
  // Comes before anything is read, so that none of the removed settings reach the state or
  // Unknown.
  if (fromWorkspace) report.ignored = SanitizeWorkspaceState(record);

  // Decode everything first, so a file of the wrong shape changes nothing.
  DesktopState next = state;
  // A file without this key turns remote use on, whatever the state held before.
  next.RemoteEnabled = true;
  if (auto st = ReadBool(record, "remoteEnabled", next.RemoteEnabled); !st) return std::unexpected(st.error());
  // Devices, panelWidth and claudeOffered keep the state's present value when absent. Projects,
  // connections, chats and the texts below are replaced, by nothing if need be.
  if (const OrderedJson* d = Member(record, "devices"); d && !d->is_null()) {
    if (!d->is_array()) return std::unexpected(ShapeError("devices", "a list"));
    next.Devices = *d;
  }
  if (const OrderedJson* w = Member(record, "panelWidth"); w && !w->is_null()) {
    if (!w->is_number()) return std::unexpected(ShapeError("panelWidth", "a number"));
    next.PanelWidth = w->get<float>();
  }
  if (auto st = ReadBool(record, "claudeOffered", next.ClaudeOffered); !st) return std::unexpected(st.error());

  agent::Config cfg;
  // Tells a missing configuration from one with an unknown provider; only the latter is named in
  // the report.
  bool haveConfig = false;
  if (const OrderedJson* c = Member(record, "config"); c && !c->is_null()) {
    if (auto st = ReadConfig(*c, "config", cfg); !st) return std::unexpected(st.error());
    haveConfig = true;
  }
  if (cfg.Provider == "codex") {
    cfg.Provider = "openai";
    cfg.Model.clear();
    cfg.BaseURL.clear();
  }
  std::vector<std::string> projects;
  if (const OrderedJson* p = Member(record, "projects"); p && !p->is_null()) {
    // A single entry that is not a text rejects the whole file.
    if (!p->is_array() || !std::ranges::all_of(*p, [](const OrderedJson& e) { return e.is_string(); })) {
      return std::unexpected(ShapeError("projects", "a list of folders"));
    }
    for (const auto& e : *p) projects.push_back(e.get<std::string>());
  }
  std::vector<agent::Connection> connections;
  bool connectionsListed = false;
  if (const OrderedJson* c = Member(record, "connections"); c && !c->is_null()) {
    if (!c->is_array()) return std::unexpected(ShapeError("connections", "a list"));
    connectionsListed = true;
    for (const auto& e : *c) {
      agent::Connection conn;
      if (auto st = agent::DecodeJSON(Sorted(e), conn); !st) return std::unexpected(st.error());
      connections.push_back(std::move(conn));
    }
  }
  std::string instructions, approval;
  bool classic = false;
  if (auto st = ReadText(record, "userInstructions", instructions); !st) return std::unexpected(st.error());
  if (auto st = ReadText(record, "approvalMode", approval); !st) return std::unexpected(st.error());
  if (auto st = ReadBool(record, "classicCompaction", classic); !st) return std::unexpected(st.error());
  std::vector<SavedChat> chats;
  if (OrderedJson* c = MutableMember(record, "chats"); c && !c->is_null()) {
    if (!c->is_array()) return std::unexpected(ShapeError("chats", "a list"));
    for (std::size_t i = 0; i < c->size(); ++i) {
      OrderedJson& e = (*c)[i];
      // The index still advances over a null record, which keeps the later chats beside their
      // lists.
      if (e.is_null()) continue;
      auto chat = ReadChat(e, i < file.lists.size() ? &file.lists[i] : nullptr);
      if (!chat) return std::unexpected(chat.error());
      if (chat->Config.Provider == "codex") chat->Config.Provider = "openai";
      // A key in the file is not taken over, neither for a chat here nor for the desktop's
      // configuration below.
      chat->Config.APIKey.clear();
      chats.push_back(std::move(*chat));
    }
  }

  if (haveConfig && KnownProvider(cfg.Provider)) {
    cfg.APIKey.clear();
    next.Cfg = cfg;
  } else {
    // next.Cfg is left as it was in the caller's state.
    report.unknownProvider = haveConfig ? cfg.Provider : std::string();
  }
  // The chats, projects and settings are taken also when the configuration
  // is not, so that the next save keeps them.
  next.Projects = std::move(projects);
  next.Connections = std::move(connections);
  next.ConnectionsListed = connectionsListed;
  next.UserInstructions = std::move(instructions);
  next.ApprovalMode = std::move(approval);
  next.ClassicCompaction = classic;
  next.Chats = std::move(chats);
  // Adds the folders that only chats mention, each once: with projects /a and two chats in /b the
  // list becomes /a, /b, as the second chat finds /b already there.
  for (const auto& chat : next.Chats) {
    const std::string& ws = chat.Config.Workspace;
    if (!ws.empty() && std::ranges::find(next.Projects, ws) == next.Projects.end()) next.Projects.push_back(ws);
  }
  // Starts afresh, so unknown members of an earlier state are not mixed with those of this file.
  next.Unknown = OrderedJson::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    bool known = std::ranges::any_of(kKnownKeys, [&](std::string_view k) { return core::EqualFoldAscii(k, it.key()); });
    if (!known) next.Unknown[it.key()] = *it;
  }
  for (auto& chat : next.Chats) {
    // Chats are looked up by their id, so one that came without gets a new id of up to 16
    // characters, which the next save writes.
    if (chat.ID.empty()) chat.ID = core::Identifier().substr(0, 16);
  }
  state = std::move(next);
  return report;
}

// Has three outcomes: the text, an empty optional when the file does not exist, and a failure for
// anything else. Callers must keep a missing file apart from an unreadable one.
core::Result<std::optional<std::string>> ReadStateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Failure(fmt::format("open {}: {}", path, core::ErrnoText(errno)));
  }
  // Read in place, sized by the file (it may still grow or shrink while read).
  std::string data;
  struct stat st {};
  std::size_t size = 0;
  // The extra byte leaves room for the read that finds the end. A file of 1000 bytes gets 1001:
  // one read fills 1000, the next returns 0, and the buffer need not grow.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    // Also covers an empty file or a failed fstat, where the buffer has no bytes yet. Asking read
    // for 0 bytes would return 0 and look like the end.
    if (size == data.size()) data.resize(std::max<std::size_t>(65536, data.size() * 2));
    ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept because close may change errno.
      int err = errno;
      ::close(fd);
      return core::Failure(fmt::format("read {}: {}", path, core::ErrnoText(err)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(size);
  return std::optional<std::string>(std::move(data));
}

// Fails only when the file cannot be read. Text that is not JSON still gives a ParsedFile, and the
// error appears on decoding.
ParsedState ReadAndParseState(const std::string& path) {
  auto bytes = ReadStateFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<ParsedFile>();
  return std::optional<ParsedFile>(ParseState(**bytes));
}

// The path is copied into the thread's function, since the caller's string may be gone before the
// thread reads it.
StateReadAhead::StateReadAhead(const std::string& path)
    : thread_([this, path] { result_.emplace(ReadAndParseState(path)); }) {}

// Waits for the reading thread; only after the join may result_ be read here. The result is handed
// out once, and a second call gets the failure.
ParsedState StateReadAhead::take() {
  if (thread_.joinable()) thread_.join();
  if (!result_) return core::Failure("the state file was read ahead once already");
  ParsedState out = std::move(*result_);
  result_.reset();
  return out;
}

core::Result<std::string> MoveStateAside(const std::string& path, std::chrono::system_clock::time_point now) {
  std::string base = path + ".broken-" + Stamp(now);
  std::string target = base;
  struct stat st {};
  // rename would replace an existing target, so this search is what keeps earlier copies. lstat
  // also sees a symbolic link that leads nowhere. The names tried are the base, then -2 up to
  // -999.
  for (int n = 2; ::lstat(target.c_str(), &st) == 0; ++n) {
    if (n > 999) return core::Failure(fmt::format("rename {}: too many earlier copies", path));
    target = fmt::format("{}-{}", base, n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return core::Failure(fmt::format("rename {}: {}", path, core::ErrnoText(errno)));
  }
  return target;
}

// Chooses where the state lives, and on the first start with a configuration folder moves the
// workspace's old file there. If any step of the move fails, the new path is returned and the old
// file stays.
StateLocation ResolveStatePath(const std::string& workspace, const std::string& configDir) {
  std::string old = workspace + "/.corvel/state.json";
  if (configDir.empty()) return StateLocation{old, true, {}};
  StateLocation loc{configDir + "/corvel/state.json", false, {}};
  struct stat st {};
  // Any error but "does not exist" counts as a file being there, so a state that cannot be
  // examined is not overwritten by the old one.
  if (::lstat(loc.path.c_str(), &st) == 0 || errno != ENOENT) return loc;
  auto bytes = ReadStateFile(old);
  if (!bytes || !*bytes) return loc;
  OrderedJson record = OrderedJson::parse(**bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return loc;
  // Cleaned before it is written, because a file in the configuration folder is later read without
  // this step.
  std::vector<std::string> ignored = SanitizeWorkspaceState(record);
  if (!platform::MakeFolders(configDir + "/corvel", 0700)) return loc;
  if (!platform::WriteFileAtomic(loc.path, core::Marshal(record), 0600)) return loc;
  loc.ignored = std::move(ignored);
  // The old file goes only after the new one is written. rmdir removes the folder only if it is
  // empty, and its failure does not matter.
  if (::unlink(old.c_str()) == 0) ::rmdir((workspace + "/.corvel").c_str());
  return loc;
}

WriteResult StateWriter::Write(uint64_t seq, DesktopState snapshot, const std::string& path) {
  // Held through encoding and writing, so that the saver's thread and WriteNow cannot write at the
  // same time.
  std::lock_guard lock(lock_);
  WriteResult r;
  // If number 7 was written by WriteNow while 6 still waited, 6 is skipped when its turn comes. An
  // equal number is written again.
  if (seq < done_) {
    r.skipped = true;
    return r;
  }
  // Set before the outcome is known: even if this write fails, an older snapshot does not take its
  // place.
  done_ = seq;
  auto text = EncodeState(std::move(snapshot));
  if (!text) {
    r.status = std::unexpected(text.error());
    return r;
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent folder to make.
  if (!folder.empty()) {
    if (auto st = platform::MakeFolders(folder, 0700); !st) {
      r.status = st;
      return r;
    }
  }
  r.status = platform::WriteFileAtomic(path, *text, 0600);
  if (r.status) r.bytes = text->size();
  return r;
}

StateSaver::StateSaver(std::string path, Report report)
    : path_(std::move(path)), report_(std::move(report)), thread_([this](std::stop_token stop) { loop(stop); }) {}

StateSaver::~StateSaver() {
  // A snapshot still pending is written before the thread ends: on a stop the wait in loop returns
  // true as long as there is one.
  thread_.request_stop();
  thread_.join();
}

void StateSaver::Submit(uint64_t seq, DesktopState snapshot, std::chrono::steady_clock::time_point started) {
  std::optional<Pending> replaced;
  {
    std::lock_guard lock(mu_);
    // Only the latest snapshot waits: if 5 and 6 come while a write is going on, 5 is never
    // written. The numbers are not compared here, so callers must submit them in rising order.
    replaced = std::exchange(pending_, Pending{seq, std::move(snapshot), started});
  }
  cv_.notify_all();
  // A snapshot replaced before it was written may hold the last reference
  // to lists its chats have replaced since: they are freed off this thread.
  if (replaced) Tasks::dropLater(std::make_shared<const DesktopState>(std::move(replaced->snapshot)));
}

// Writes on the calling thread and returns when done, working on a copy as the encoding empties
// its snapshot. A pending older one stays queued and is skipped by the writer.
WriteResult StateSaver::WriteNow(uint64_t seq, const DesktopState& snapshot) {
  auto started = std::chrono::steady_clock::now();
  WriteResult r = writer_.Write(seq, snapshot, path_);
  LogWrite(r, snapshot.Chats.size(), std::chrono::steady_clock::now() - started);
  return r;
}

void StateSaver::Drain() {
  std::unique_lock lock(mu_);
  // The loop clears pending_ and sets busy_ under one lock, so no moment between the two looks
  // idle. Not to be called from the report function, which runs while busy_ is still set and would
  // wait for itself.
  cv_.wait(lock, [&] { return !pending_ && !busy_; });
}

void StateSaver::loop(std::stop_token stop) {
  for (;;) {
    std::optional<Pending> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return pending_.has_value(); });
      if (!pending_) return;  // stopped
      job = std::move(pending_);
      // Moving from an optional leaves it holding a value, so without the reset the loop would
      // take the same job again.
      pending_.reset();
      busy_ = true;
    }
    // Counted now, because the snapshot is moved away in the next step.
    const std::size_t chats = job->snapshot.Chats.size();
    WriteResult r = writer_.Write(job->seq, std::move(job->snapshot), path_);
    // Counts from the time given to Submit, so the wait in the queue is included.
    auto took = std::chrono::steady_clock::now() - job->started;
    LogWrite(r, chats, took);
    if (!r.skipped && report_) report_(r, chats, took);
    // Lets go of what remains of the job before free memory is given back below.
    job.reset();
    // The encoding of a large state leaves its pieces free in the
    // allocator: they go back to the system rather than stay with the
    // program until the next save.
    if (r.bytes >= kTrimAfter) platform::ReleaseFreeMemory();
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    // Wakes the callers of Drain, which wait on the same condition as this loop.
    cv_.notify_all();
  }
}

}  // namespace corvel::ui
