// The desktop's lasting state in state.json: the record, its encoding and
// decoding (with the repairs made at load), where the file lives, and the
// writer that keeps an older snapshot from overwriting a newer one. Nothing
// here touches the UI; the desktop takes snapshots on the UI thread and
// hands them to a StateSaver.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/records.h"
#include "agent/shared_items.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {
struct ChatVersion;
}  // namespace corvel::agent

namespace corvel::ui {

// One chat as saved. ID, title, configuration, history and items are
// read; every other member (context cache, TODO list, panel, versions and
// members this version does not know) is kept as it was read, and so are a
// history or items that do not read as such.
struct SavedChat {
  std::string ID;
  std::string Title;
  agent::Config Config;
  // Shared with every snapshot, never changed in place: a snapshot takes
  // them without copying a message, and the writer encodes them. The
  // desktop's live record of the chat takes them over on first use.
  agent::History History = agent::EmptyHistory();
  agent::SharedItems Items;
  core::OrderedJson Rest = core::OrderedJson::object();
};

// Writes a chat's current version and its version list into its saved
// record; an empty list leaves the "versions" member out.
void StoreVersions(SavedChat& saved, const std::string& version, const std::vector<agent::ChatVersion>& versions);

// The persisted fields of the desktop.
struct DesktopState {
  agent::Config Cfg;
  std::vector<agent::Connection> Connections;
  // The connections are a list of the user's, also when it is empty (the
  // file held a list, or the program made one): an empty one is written as
  // an empty list rather than null, so that nothing rebuilds it.
  bool ConnectionsListed = false;
  std::vector<std::string> Projects;
  std::vector<SavedChat> Chats;
  std::string UserInstructions;
  std::string ApprovalMode;
  bool ClassicCompaction = false;
  bool ClaudeOffered = false;
  bool RemoteEnabled = true;
  core::OrderedJson Devices = core::OrderedJson::array();
  float PanelWidth = 0;
  // Top-level keys of the file that this version does not know; written
  // back unchanged.
  core::OrderedJson Unknown = core::OrderedJson::object();
};

// The file's text: one object, no indentation, top-level keys in lexical
// order. Fails only when a value cannot be encoded.
core::Result<std::string> EncodeState(DesktopState state);

struct LoadReport {
  // The saved configuration named a provider this version does not know:
  // everything else was taken, the configuration was not.
  std::string unknownProvider;
  // What a workspace's own state file asked for and was not applied.
  std::vector<std::string> ignored;
};

// The file's text parsed (discarded when it was not JSON), with the
// histories and items of its chats decoded: the members that read are
// taken out of the record into `lists`, by the chat's place in "chats";
// those that do not read stay in the record as they are.
struct ParsedFile {
  struct Lists {
    std::optional<agent::History> history;
    std::optional<agent::SharedItems> items;
  };
  core::OrderedJson record;
  std::vector<Lists> lists;
};
ParsedFile ParseState(std::string_view text);

// Applies the file's text to `state`, which holds the start-up values (the
// command line's configuration). Fails without changing `state` when the
// text is not a JSON object of the record's shape. With fromWorkspace the
// text came from a workspace's ".corvel" folder: the approval mode, the
// connections, the instructions and the connection settings of the
// configurations are not taken, and the report says which were present.
core::Result<LoadReport> DecodeState(std::string_view text, DesktopState& state, bool fromWorkspace);
// The same for the file already parsed; the chats' records and lists are
// moved out of `file`.
core::Result<LoadReport> DecodeParsedState(ParsedFile&& file, DesktopState& state, bool fromWorkspace);

// Removes from a workspace's state record what a folder must not set
// silently (approval mode, connections, instructions, the configuration,
// the chats' connection settings); returns the names of those present.
std::vector<std::string> SanitizeWorkspaceState(core::OrderedJson& record);

// Where state.json lives. configDir is the user's configuration folder, or
// empty when it is unknown.
struct StateLocation {
  std::string path;
  // The state is the workspace's own (no configuration folder).
  bool fromWorkspace = false;
  // What the one-time move from the workspace dropped (see above).
  std::vector<std::string> ignored;
};
// With a configuration folder: <config>/corvel/state.json. When that file
// does not exist and <workspace>/.corvel/state.json is a JSON object, its
// record, sanitised, is written there (folder 0700, file 0600); only then
// is the old file removed, and its folder when empty. Failures are silent.
StateLocation ResolveStatePath(const std::string& workspace, const std::string& configDir);

// The file's bytes; nullopt when it does not exist.
core::Result<std::optional<std::string>> ReadStateFile(const std::string& path);

// The file read and parsed (see ParseState); nullopt when it does not
// exist.
using ParsedState = core::Result<std::optional<ParsedFile>>;
ParsedState ReadAndParseState(const std::string& path);

// Reads and parses the state file on a thread of its own, so that a long
// history is parsed and decoded while the program makes its window.
class StateReadAhead {
 public:
  explicit StateReadAhead(const std::string& path);
  // Waits for the parse and hands its result over; call once.
  ParsedState take();

 private:
  std::optional<ParsedState> result_;
  std::jthread thread_;
};

// Renames an unreadable state file to "<path>.broken-YYYYMMDD-HHMMSS"
// (a number added when taken) and returns the new path.
core::Result<std::string> MoveStateAside(const std::string& path, std::chrono::system_clock::time_point now);

// A finished write, for the log line and the report.
struct WriteResult {
  bool skipped = false;  // a newer snapshot had begun writing first
  core::Status status;
  std::size_t bytes = 0;
};

// Writes snapshots one at a time; a snapshot numbered lower than the last
// one that began writing is skipped.
class StateWriter {
 public:
  WriteResult Write(uint64_t seq, DesktopState snapshot, const std::string& path);

 private:
  std::mutex lock_;
  uint64_t done_ = 0;
};

// The background writer: one owned thread that writes the latest snapshot
// handed to it and reports each write through `report` (on its thread).
class StateSaver {
 public:
  using Report = std::function<void(const WriteResult&, std::size_t chats, std::chrono::nanoseconds took)>;
  StateSaver(std::string path, Report report);
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Queues a snapshot; a queued one not yet begun is replaced.
  void Submit(uint64_t seq, DesktopState snapshot, std::chrono::steady_clock::time_point started);
  // Writes on the calling thread, after any write under way.
  WriteResult WriteNow(uint64_t seq, const DesktopState& snapshot);
  // Waits until nothing is queued or being written (tests).
  void Drain();
  const std::string& path() const { return path_; }

 private:
  struct Pending {
    uint64_t seq;
    DesktopState snapshot;
    std::chrono::steady_clock::time_point started;
  };
  void loop(std::stop_token stop);

  std::string path_;
  Report report_;
  StateWriter writer_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Pending> pending_;
  bool busy_ = false;
  std::jthread thread_;
};

}  // namespace corvel::ui
