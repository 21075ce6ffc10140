// The journal of the changes saved since the state file was last written
// whole: appended at a save, replayed over the state file at a load.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "platform/files.h"
#include "remoteapi/records.h"
#include "server/state_internal.h"

namespace corvel::server {
namespace {

constexpr std::string_view kJournalHeader = "corvel state journal ";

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

}  // namespace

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

}  // namespace corvel::server
