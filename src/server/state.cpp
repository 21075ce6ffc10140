#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/context_cache.h"
#include "agent/tool_images.h"
#include "core/core.h"
#include "platform/files.h"
#include "platform/protect.h"
#include "projectsync/stream.h"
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
    if (auto st = agent::DecodeJSON(*v, c.Items.edit()); !st) return st;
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
  j["items"] = *c.Items;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (c.Versions.is_array() && !c.Versions.empty()) j["versions"] = c.Versions;
  j["todo"] = c.Todo;
  if (!c.Cache.is_null()) j["contextCache"] = c.Cache;
  if (c.Browsers.is_array() && !c.Browsers.empty()) j["browsers"] = c.Browsers;
  return j;
}

// Pictures are kept in files of their own in the "images" folder beside
// state.json, named by the SHA-256 of their bytes; the chat's text holds
// {"mime": ..., "file": "<name>"} in place of the base64 text. Smaller
// ones stay inline, as do any whose file could not be written.
constexpr std::string_view kImageFolder = "images";
constexpr std::size_t kImageFileFloor = 4096;  // base64 characters

std::string_view ImageExtension(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  return ".img";
}

// A name the image folder can hold: 64 lower-case hex digits and an
// extension of letters.
bool IsImageName(std::string_view name) {
  if (name.size() < 66 || name.size() > 69 || name[64] != '.') return false;
  for (std::size_t i = 0; i < 64; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  for (std::size_t i = 65; i < name.size(); ++i) {
    if (name[i] < 'a' || name[i] > 'z') return false;
  }
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An image object of a record: exactly {"mime": "image/...", "data": ...}.
template <class J>
bool IsInlineImage(const J& j) {
  if (!j.is_object() || j.size() != 2) return false;
  auto mime = j.find("mime"), data = j.find("data");
  return mime != j.end() && data != j.end() && mime->is_string() && data->is_string() &&
         mime->template get_ref<const std::string&>().starts_with("image/");
}

// Moves the large images in `j` into files of `imageDir`, replacing each
// one's data with its file's name. Names are added to `names` when given.
void ExternaliseImages(core::OrderedJson& j, const std::string& imageDir, std::set<std::string>* names) {
  if (j.is_array()) {
    for (auto& e : j) ExternaliseImages(e, imageDir, names);
    return;
  }
  if (!j.is_object()) return;
  if (!IsInlineImage(j)) {
    for (auto& [key, value] : j.items()) ExternaliseImages(value, imageDir, names);
    return;
  }
  const std::string& data = j["data"].get_ref<const std::string&>();
  if (data.size() < kImageFileFloor) return;
  auto bytes = agent::base64Decode(data);
  if (!bytes) return;
  projectsync::Sha256 hash;
  hash.Update(*bytes);
  const std::string name = hash.Hex() + std::string(ImageExtension(j["mime"].get_ref<const std::string&>()));
  const std::string path = JoinPath(imageDir, name);
  // The file is on disk, flushed, before any text naming it is written.
  if (!IsFile(path)) {
    if (!platform::MakeFolders(imageDir) || !platform::CreateFileAtomic(path, *bytes)) return;
  }
  if (names) names->insert(name);
  std::string mime = j["mime"].get<std::string>();
  j = core::OrderedJson::object();
  j["mime"] = std::move(mime);
  j["file"] = name;
}

// The image files a load met: the names the texts hold, and those of them
// that were not there.
struct imageNames {
  std::set<std::string> named;
  std::vector<std::string> missing;
};

// Puts back the data of every image that names its file. An image whose
// file is gone is left out of its list.
void InternaliseImages(core::Json& j, const std::string& imageDir, imageNames& names) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) InternaliseImages(value, imageDir, names);
    return;
  }
  if (!j.is_array()) return;
  for (auto it = j.begin(); it != j.end();) {
    const core::Json* file = it->is_object() && it->size() == 2 && it->contains("mime") ? core::Field(*it, "file") : nullptr;
    if (!file || !file->is_string()) {
      InternaliseImages(*it, imageDir, names);
      ++it;
      continue;
    }
    const std::string name = file->get<std::string>();
    std::optional<std::string> bytes;
    if (IsImageName(name)) {
      names.named.insert(name);
      if (auto read = ReadOptionalFile(JoinPath(imageDir, name)); read && *read) bytes = std::move(**read);
    }
    if (!bytes) {
      names.missing.push_back(name);
      it = j.erase(it);
      continue;
    }
    it->erase("file");
    (*it)["data"] = agent::base64Encode(*bytes);
    ++it;
  }
}

// Removes the files of the image folder that no chat names (pictures of
// deleted chats, a write cut short).
void SweepImages(const std::string& imageDir, const std::set<std::string>& kept) {
  DIR* d = ::opendir(imageDir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || kept.contains(std::string(name))) continue;
    stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlink(JoinPath(imageDir, name).c_str());
}

}  // namespace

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

namespace {

constexpr std::string_view kElementLead = ",\n        ";
// A chunk grows to about this size before another starts; one smaller
// than kSmallChunk is copied into the next save's chunk rather than kept,
// so that saves of a few items do not leave a trail of tiny chunks.
constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::size_t kSmallChunk = 64 * 1024;

template <class T>
void AppendElement(std::string& text, const T& element, const std::string& imageDir, std::set<std::string>* names) {
  text += kElementLead;
  core::OrderedJson j = element;
  ExternaliseImages(j, imageDir, names);
  core::AppendIndented(text, j, 4);
}

// The first `n` elements of `list`: the chunks they fill are shared, the
// one they end inside is copied up to its cut.
encodedList PrefixOf(const encodedList& list, std::size_t n) {
  encodedList out;
  for (const auto& c : list.chunks) {
    if (out.count >= n) break;
    const std::size_t want = n - out.count;
    if (c.ends.size() <= want) {
      out.chunks.push_back(c);
      out.count += c.ends.size();
      continue;
    }
    encodedList::chunk cut;
    cut.ends.assign(c.ends.begin(), c.ends.begin() + static_cast<std::ptrdiff_t>(want));
    cut.text = std::make_shared<const std::string>(*c.text, 0, cut.ends.back());
    out.chunks.push_back(std::move(cut));
    out.count = n;
  }
  return out;
}

// Encodes elements[from..] onto the end of `list`; returns the bytes
// encoded.
template <class T>
std::size_t ExtendList(encodedList& list, const std::vector<T>& elements, std::size_t from, const std::string& imageDir,
                std::set<std::string>* names) {
  if (from >= elements.size()) return 0;
  std::size_t encoded = 0;
  std::string text;
  std::vector<std::size_t> ends;
  if (!list.chunks.empty() && list.chunks.back().text->size() < kSmallChunk) {
    text = *list.chunks.back().text;
    ends = std::move(list.chunks.back().ends);
    list.chunks.pop_back();
  }
  auto close = [&] {
    encoded += text.size();
    text.shrink_to_fit();
    list.chunks.push_back({std::make_shared<const std::string>(std::move(text)), std::move(ends)});
    text = std::string();
    ends = {};
  };
  for (std::size_t i = from; i < elements.size(); ++i) {
    AppendElement(text, elements[i], imageDir, names);
    ends.push_back(text.size());
    ++list.count;
    if (text.size() >= kChunkBytes) close();
  }
  if (!ends.empty()) close();
  return encoded;
}

// How many leading elements two lists hold alike: chunks they share count
// whole, the first they do not is compared element by element.
std::size_t CommonPrefix(const encodedList& a, const encodedList& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.chunks.size() && i < b.chunks.size(); ++i) {
    const auto& x = a.chunks[i];
    const auto& y = b.chunks[i];
    if (x.text == y.text && x.ends == y.ends) {
      n += x.ends.size();
      continue;
    }
    std::size_t start = 0;
    for (std::size_t e = 0; e < x.ends.size() && e < y.ends.size(); ++e) {
      if (x.ends[e] != y.ends[e] ||
          std::string_view(*x.text).substr(start, x.ends[e] - start) !=
              std::string_view(*y.text).substr(start, y.ends[e] - start)) {
        return n;
      }
      start = x.ends[e];
      ++n;
    }
    return n;
  }
  return n;
}

// The list from element `from` on as JSON text ("[", the elements, "]"),
// as pieces of its chunks.
void ListPieces(const encodedList& list, std::size_t from, std::vector<std::string_view>& out) {
  if (from >= list.count) {
    out.emplace_back("[]");
    return;
  }
  out.emplace_back("[");
  std::size_t seen = 0;
  for (const auto& c : list.chunks) {
    const std::size_t n = c.ends.size();
    if (seen + n <= from) {
      seen += n;
      continue;
    }
    std::size_t start = from > seen ? c.ends[from - seen - 1] : 0;
    // The first element goes without its separator's comma.
    if (from >= seen) start += 1;
    out.emplace_back(std::string_view(*c.text).substr(start));
    seen += n;
  }
  out.emplace_back("\n      ]");
}

constexpr std::string_view kHistoryKey = ",\n      \"history\": ";
constexpr std::string_view kItemsKey = ",\n      \"items\": ";

// The chat's whole text, as pieces.
void ChatPieces(const chatText& t, std::vector<std::string_view>& out) {
  out.emplace_back(t.head);
  out.emplace_back(kHistoryKey);
  ListPieces(t.historyList, 0, out);
  out.emplace_back(kItemsKey);
  ListPieces(t.itemsList, 0, out);
  out.emplace_back(t.tail);
}

// The text of `c`, made from `base` (the chat's last text, when there is
// one): its messages as far as they are the record's, and its first
// `itemsKept` items, are shared rather than encoded again. Adds the bytes
// it encoded to `fresh` when given.
std::shared_ptr<const chatText> EncodeChatText(const chatRecord& c, const std::string& imageDir,
                                               std::set<std::string>* names = nullptr,
                                               const chatText* base = nullptr, std::size_t itemsKept = 0,
                                               std::size_t* fresh = nullptr) {
  auto out = std::make_shared<chatText>();
  bool first = true;
  std::string* text = &out->head;
  auto key = [&](std::string_view k) {
    *text += first ? "{\n      \"" : ",\n      \"";
    first = false;
    *text += k;
    *text += "\": ";
  };
  auto value = [&](core::OrderedJson j) {
    ExternaliseImages(j, imageDir, names);
    core::AppendIndented(*text, j, 3);
  };
  key("id");
  value(c.ID);
  key("title");
  value(c.Title);
  key("config");
  value(c.Config);

  out->history = c.History;
  std::size_t messagesKept = 0;
  if (base) {
    const auto& was = *base->history;
    const auto& now = *c.History;
    if (base->history == c.History) {
      messagesKept = was.size();
    } else {
      while (messagesKept < was.size() && messagesKept < now.size() && was[messagesKept] == now[messagesKept]) {
        ++messagesKept;
      }
    }
    messagesKept = std::min(messagesKept, base->historyList.count);
    itemsKept = std::min({itemsKept, base->itemsList.count, c.Items.size()});
    out->historyList = PrefixOf(base->historyList, messagesKept);
    out->itemsList = PrefixOf(base->itemsList, itemsKept);
  } else {
    itemsKept = 0;
  }
  std::size_t encoded = ExtendList(out->historyList, *c.History, messagesKept, imageDir, names);
  encoded += ExtendList(out->itemsList, *c.Items, itemsKept, imageDir, names);

  text = &out->tail;
  if (!c.Version.empty()) {
    key("version");
    value(c.Version);
  }
  if (c.Versions.is_array() && !c.Versions.empty()) {
    key("versions");
    value(c.Versions);
  }
  key("todo");
  value(c.Todo);
  if (!c.Cache.is_null()) {
    key("contextCache");
    value(c.Cache);
  }
  if (c.Browsers.is_array() && !c.Browsers.empty()) {
    key("browsers");
    value(c.Browsers);
  }
  *text += "\n    }";
  out->head.shrink_to_fit();
  out->tail.shrink_to_fit();
  if (fresh) *fresh += encoded + out->head.size() + out->tail.size();
  return out;
}

// The text a value has at `depth` inside the state file.
std::string IndentedAt(const core::OrderedJson& value, int depth) {
  std::string out;
  core::AppendIndented(out, value, depth);
  return out;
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

// The state file, {"chats": [...], "devices": [...]}, as the pieces it is
// written from: the chats' texts are not joined.
std::vector<std::string_view> StatePieces(const std::vector<std::shared_ptr<const chatText>>& chats,
                                          const std::string& devicesText) {
  std::vector<std::string_view> pieces;
  pieces.reserve(chats.size() * 12 + 4);
  pieces.emplace_back("{\n  \"chats\": ");
  if (chats.empty()) {
    pieces.emplace_back("[]");
  } else {
    for (std::size_t i = 0; i < chats.size(); ++i) {
      pieces.emplace_back(i ? ",\n    " : "[\n    ");
      ChatPieces(*chats[i], pieces);
    }
    pieces.emplace_back("\n  ]");
  }
  pieces.emplace_back(",\n  \"devices\": ");
  pieces.emplace_back(devicesText);
  pieces.emplace_back("\n}");
  return pieces;
}

constexpr std::string_view kJournalName = "state.journal";
constexpr std::string_view kJournalHeader = "corvel state journal ";
// Below this size the state file is rewritten whole at every save: it
// costs little, and the file alone says everything.
constexpr std::uint64_t kJournalFloor = 1024 * 1024;
// Once chats of this many bytes were encoded afresh, the memory the
// encoding took is given back to the system.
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

// Puts the messages and items a journal record left out of a chat (those
// before its "historyFrom" and "itemsFrom") back in front of its own.
core::Status KeepEarlier(const core::Json& j, const std::map<std::string, std::shared_ptr<serverChat>>& byID,
                         serverChat& chat) {
  long long historyFrom = 0, itemsFrom = 0;
  if (auto st = core::ReadField(j, "historyFrom", historyFrom); !st) return st;
  if (auto st = core::ReadField(j, "itemsFrom", itemsFrom); !st) return st;
  if (historyFrom == 0 && itemsFrom == 0) return {};
  if (historyFrom < 0 || itemsFrom < 0) return core::Failure("json: historyFrom and itemsFrom must not be negative");
  auto it = byID.find(chat.ID);
  if (it == byID.end()) return core::Failure(fmt::format("json: the journal extends a chat it never saved: {}", chat.ID));
  const serverChat& was = *it->second;
  if (static_cast<std::size_t>(historyFrom) > was.History->size() ||
      static_cast<std::size_t>(itemsFrom) > was.Items.size()) {
    return core::Failure(fmt::format("json: the journal extends chat {} past its end", chat.ID));
  }
  std::vector<agent::Message> history(was.History->begin(),
                                      was.History->begin() + static_cast<std::ptrdiff_t>(historyFrom));
  history.insert(history.end(), chat.History->begin(), chat.History->end());
  chat.History = std::make_shared<const std::vector<agent::Message>>(std::move(history));
  sharedItems::List items(was.Items.begin(), was.Items.begin() + static_cast<std::ptrdiff_t>(itemsFrom));
  for (auto& item : chat.Items.edit()) items.push_back(std::move(item));
  chat.Items = std::move(items);
  return {};
}

// Replays the journal's records over the chats and devices read from the
// state file whose hash is `stateHash`. A journal of another state file is
// ignored; a record cut short (the write the server was killed in, never
// answered) ends the replay. A chat written before keeps its messages and
// items before the record's "historyFrom" and "itemsFrom". Returns the
// length of the records replayed, header included (0 when the journal is
// of no use). The names of image files the records name are added to
// `images`.
core::Result<std::uint64_t> ReplayJournal(std::string_view text, const std::string& stateHash, headlessServer& s,
                                          imageNames& images) {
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
    InternaliseImages(*record, JoinPath(s.dir, kImageFolder), images);
    std::map<std::string, std::shared_ptr<serverChat>> byID;
    for (const auto& c : s.chats) byID[c->ID] = c;
    if (const auto* v = core::Field(*record, "chats"); !IsNull(v)) {
      if (!v->is_array()) return core::Failure("json: chats must be a list");
      for (const auto& cj : *v) {
        auto chat = std::make_shared<serverChat>();
        if (auto st = DecodeChat(cj, *chat); !st) return core::Unexpected(st.error());
        if (auto st = KeepEarlier(cj, byID, *chat); !st) return core::Unexpected(st.error());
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

core::Status headlessServer::appendJournal(const std::vector<std::string>& order,
                                           const std::vector<std::shared_ptr<const chatText>>& texts,
                                           const std::string& devicesText) {
  const std::string path = JoinPath(dir, kJournalName);
  if (onDisk.journalBytes == 0) {
    const std::string header = std::string(kJournalHeader) + onDisk.stateHash + "\n";
    if (auto st = platform::WriteFileAtomic(path, header); !st) return st;
    onDisk.journalBytes = header.size();
  }
  // The record, written in pieces: the texts of the chats are not joined,
  // and a chat written before gives only its members and the messages and
  // items that are not on disk yet.
  const bool sameOrder = order == onDisk.order;
  std::string orderText =
      sameOrder && !onDisk.orderText.empty() ? onDisk.orderText : core::Marshal(core::OrderedJson(order));
  std::string head = "{\"order\": " + orderText;
  if (devicesText != onDisk.devices) head += ",\n\"devices\": " + devicesText;
  head += ",\n\"chats\": [";
  static constexpr std::string_view kComma = ",\n", kEnd = "]}\n";
  std::vector<std::string_view> views;
  std::deque<std::string> marks;  // the "historyFrom" and "itemsFrom" members
  views.emplace_back(head);
  // The text on disk of each chat of `order`; null for a new chat. Found
  // by place while the order stays the same.
  std::map<std::string_view, const chatText*> byID;
  if (!sameOrder) {
    for (std::size_t i = 0; i < onDisk.order.size(); ++i) byID[onDisk.order[i]] = onDisk.texts[i].get();
  }
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const chatText* was = nullptr;
    if (sameOrder) {
      was = onDisk.texts[i].get();
    } else if (auto it = byID.find(order[i]); it != byID.end()) {
      was = it->second;
    }
    if (was == texts[i].get()) continue;
    if (!first) views.emplace_back(kComma);
    first = false;
    const chatText& t = *texts[i];
    if (!was) {
      ChatPieces(t, views);
      continue;
    }
    const std::size_t historyFrom = CommonPrefix(was->historyList, t.historyList);
    const std::size_t itemsFrom = CommonPrefix(was->itemsList, t.itemsList);
    views.emplace_back(t.head);
    views.emplace_back(marks.emplace_back(fmt::format(",\n      \"historyFrom\": {}", historyFrom)));
    views.emplace_back(kHistoryKey);
    ListPieces(t.historyList, historyFrom, views);
    views.emplace_back(marks.emplace_back(fmt::format(",\n      \"itemsFrom\": {}", itemsFrom)));
    views.emplace_back(kItemsKey);
    ListPieces(t.itemsList, itemsFrom, views);
    views.emplace_back(t.tail);
  }
  views.emplace_back(kEnd);
  std::uint64_t length = 0;
  for (std::string_view v : views) length += v.size();
  length -= 1;  // the record's final line feed is not counted
  const std::string lengthLine = std::to_string(length) + "\n";
  std::vector<iovec> pieces;
  pieces.reserve(views.size() + 1);
  pieces.push_back({const_cast<char*>(lengthLine.data()), lengthLine.size()});
  for (std::string_view v : views) {
    if (!v.empty()) pieces.push_back({const_cast<char*>(v.data()), v.size()});
  }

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
    onDisk.orderText = std::move(orderText);  // the caller records `order` as written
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
