// What the sources of the server's saved state share: state.cpp (loading,
// snapshots, saves and settings), state_records.cpp (a chat's record and
// the files of its pictures), state_text.cpp (a chat's text in the state
// file) and state_journal.cpp (the journal of changes between whole
// writes). Included only by those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "server/server.h"

namespace corvel::server {

// Elements of a list as the state file lays them out (each led by its
// separator, ",\n        "), in chunks that the successive texts of a
// chat share: a save encodes the elements from the first that changed and
// shares the chunks before it.
struct encodedList {
  struct chunk {
    std::shared_ptr<const std::string> text;
    std::vector<std::size_t> ends;  // where each element ends in `text`
  };
  std::vector<chunk> chunks;
  std::size_t count = 0;
};

// A chat's text as an element of the state file's "chats" list (two
// levels deep), laid out as the indented encoding of the whole state
// would lay it out: the members before the lists, the lists, the members
// after them. `history` is the list of messages `historyList` holds.
struct chatText {
  std::string head;  // "{" through the "config" member
  agent::History history;
  encodedList historyList, itemsList;
  std::string tail;  // the members after "items", and "}"
};

// Pictures are kept in files of their own in the "images" folder beside
// state.json, named by the SHA-256 of their bytes; the chat's text holds
// {"mime": ..., "file": "<name>"} in place of the base64 text. Smaller
// ones stay inline, as do any whose file could not be written.
inline constexpr std::string_view kImageFolder = "images";
inline constexpr std::string_view kJournalName = "state.journal";
inline constexpr std::string_view kHistoryKey = ",\n      \"history\": ";
inline constexpr std::string_view kItemsKey = ",\n      \"items\": ";

// The image files a load met: the names the texts hold, and those of them
// that were not there.
struct imageNames {
  std::set<std::string> named;
  std::vector<std::string> missing;
};

// state_records.cpp
std::string JoinPath(const std::string& dir, std::string_view name);
core::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);
core::Error FileError(const std::string& path, const core::Error& e);
bool IsNull(const core::Json* j);
core::Status ReadStringList(const core::Json& obj, std::string_view key, std::vector<std::string>& out);
core::Status DecodeChat(const core::Json& j, serverChat& c);
chatRecord RecordOf(const serverChat& c);
core::OrderedJson EncodeChat(const chatRecord& c);
void ExternaliseImages(core::OrderedJson& j, const std::string& imageDir, std::set<std::string>* names);
void InternaliseImages(core::Json& j, const std::string& imageDir, imageNames& names);
void SweepImages(const std::string& imageDir, const std::set<std::string>& kept);

// state_text.cpp
std::size_t CommonPrefix(const encodedList& a, const encodedList& b);
void ListPieces(const encodedList& list, std::size_t from, std::vector<std::string_view>& out);
void ChatPieces(const chatText& t, std::vector<std::string_view>& out);
std::shared_ptr<const chatText> EncodeChatText(const chatRecord& c, const std::string& imageDir,
                                               std::set<std::string>* names = nullptr,
                                               const chatText* base = nullptr, std::size_t itemsKept = 0,
                                               std::size_t* fresh = nullptr);
std::string IndentedAt(const core::OrderedJson& value, int depth);
core::OrderedJson DevicesJSON(const std::vector<remoteapi::PairedDevice>& devices);
std::vector<std::string_view> StatePieces(const std::vector<std::shared_ptr<const chatText>>& chats,
                                          const std::string& devicesText);

// state_journal.cpp
core::Status DecodeDevices(const core::Json& v, std::vector<remoteapi::PairedDevice>& out);
core::Result<std::uint64_t> ReplayJournal(std::string_view text, const std::string& stateHash, headlessServer& s,
                                          imageNames& images);

}  // namespace corvel::server
