// A chat's text in the state file, encoded in chunks that its successive
// texts share, and the state file as the pieces it is written from.
#include <algorithm>

#include "remoteapi/records.h"
#include "server/state_internal.h"

namespace corvel::server {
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

}  // namespace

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
                                               std::set<std::string>* names, const chatText* base,
                                               std::size_t itemsKept, std::size_t* fresh) {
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

}  // namespace corvel::server
