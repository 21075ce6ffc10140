#include "projectsync/chat.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <type_traits>

#include "projectsync/stream.h"

namespace corvel::projectsync {
namespace {

using core::Json;
using core::OrderedJson;

OrderedJson listOrNull(const auto& list) {
  if (list.empty()) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& e : list) {
    OrderedJson v;
    to_json(v, e);
    out.push_back(std::move(v));
  }
  return out;
}

// The configuration a chat keeps when it travels: provider, model, folder
// and the identity it last ran with, without an account profile.
agent::Config portableConfig(const agent::Config& c) {
  agent::RunIdentity id;
  if (c.RanWith) {
    id = *c.RanWith;
  } else {
    id.Provider = c.Provider;
    id.ConnectionID = c.ConnectionID;
    id.AuthProfile = c.AuthProfile;
    id.Model = c.Provider == "claudecode" ? "" : c.Model;
  }
  id.AuthProfile.clear();
  agent::Config out;
  out.Provider = c.Provider;
  out.Model = c.Model;
  out.Workspace = c.Workspace;
  out.RanWith = id;
  return out;
}

bool isCopyNote(const agent::Message& m) { return m.Internal && m.Content.starts_with(kCopyNoteMarker); }

// Whether a message travels; one that does loses its usage figures and
// reasoning entries.
bool portableMessage(agent::Message& m) {
  if (isCopyNote(m)) return false;
  m.Usage = 0;
  m.CachedTokens.reset();
  m.UsageEstimated = false;
  const auto responses = std::move(m.Responses);
  m.Responses.clear();
  for (const auto& raw : responses) {
    auto ordered = OrderedJson::parse(raw.Text(), nullptr, false);
    if (ordered.is_discarded() || !ordered.is_object()) continue;
    auto type = ordered.find("type");
    if (type != ordered.end() && type->is_string() && type->get<std::string>() == "reasoning") continue;
    // Entries are re-encoded compactly, their members kept in order.
    auto item = agent::RawItem::FromText(core::Marshal(ordered));
    if (item) m.Responses.push_back(std::move(*item));
  }
  return true;
}

bool portableItem(const agent::ChatItem& it) { return !(it.Kind == "note" && it.Text.starts_with(kCopyNoteMarker)); }

std::vector<agent::Message> portableHistory(std::vector<agent::Message> in) {
  std::vector<agent::Message> out;
  out.reserve(in.size());
  for (auto& m : in) {
    if (portableMessage(m)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<agent::ChatItem> portableItems(std::vector<agent::ChatItem> in) {
  std::vector<agent::ChatItem> out;
  out.reserve(in.size());
  for (auto& it : in) {
    if (portableItem(it)) out.push_back(std::move(it));
  }
  return out;
}

// Decodes the members of a chat object in their fixed order, so that the
// first member of the wrong type is the one reported. `history` and
// `items` fill those two lists.
template <class History, class Items>
core::Status decodeMembers(const Json& j, Chat& out, History&& history, Items&& items) {
  if (auto s = core::ReadField(j, "id", out.ID); !s) return s;
  if (auto s = core::ReadField(j, "title", out.Title); !s) return s;
  if (const Json* v = core::Field(j, "config"); v && !v->is_null()) {
    if (auto s = agent::DecodeJSON(*v, out.Config); !s) return s;
  }
  if (auto s = history(); !s) return s;
  if (auto s = items(); !s) return s;
  if (const Json* v = core::Field(j, "todo"); v) out.Todo = *v;
  if (auto s = core::ReadField(j, "version", out.Version); !s) return s;
  if (const Json* v = core::Field(j, "versions"); v && !v->is_null()) {
    if (auto s = agent::DecodeJSON(*v, out.Versions); !s) return s;
  }
  return {};
}

// Decodes the member `key` of `j` into `list` when it is there.
template <class T>
core::Status decodeChatList(const Json& j, std::string_view key, std::vector<T>& list) {
  if (const Json* v = core::Field(j, key); v && !v->is_null()) return agent::DecodeJSON(*v, list);
  return {};
}

}  // namespace

void to_json(OrderedJson& j, const Chat& c) {
  j = OrderedJson::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  agent::to_json(j["config"], c.Config);
  j["history"] = listOrNull(c.History);
  j["items"] = listOrNull(c.Items);
  if (!c.Todo.is_null()) j["todo"] = OrderedJson::parse(c.Todo.dump());
  if (!c.Version.empty()) j["version"] = c.Version;
  if (!c.Versions.empty()) j["versions"] = listOrNull(c.Versions);
}

core::Status DecodeJSON(const Json& j, Chat& out) {
  if (!j.is_object()) return core::Failure("A conversation must be a JSON object");
  out = Chat{};
  return decodeMembers(
      j, out, [&] { return decodeChatList(j, "history", out.History); },
      [&] { return decodeChatList(j, "items", out.Items); });
}

namespace {

// Drops what belongs to one machine from a chat that holds only what is
// persisted.
void stripLocal(Chat& c, bool lists = true) {
  c.Config = portableConfig(c.Config);
  if (lists) {
    c.History = portableHistory(std::move(c.History));
    c.Items = portableItems(std::move(c.Items));
  }
  // An empty TODO list and none are the same list.
  if (c.Todo.is_array() && c.Todo.empty()) c.Todo = nullptr;
  for (auto& v : c.Versions) {
    if (!v.Snapshot) continue;
    v.Snapshot->Config = portableConfig(v.Snapshot->Config);
    v.Snapshot->History = portableHistory(std::move(v.Snapshot->History));
    v.Snapshot->Items = portableItems(std::move(v.Snapshot->Items));
  }
}

}  // namespace

Chat Chat::Portable() const {
  // A round trip through JSON drops everything that is not persisted.
  OrderedJson encoded;
  to_json(encoded, *this);
  Chat c;
  if (auto parsed = core::Parse(core::Marshal(encoded)); parsed) (void)DecodeJSON(*parsed, c);
  stripLocal(c);
  return c;
}

namespace {

// The bytes of a reader a chunk at a time, for the parser's input
// iterator.
struct chunkSource {
  explicit chunkSource(ByteReader& r) : in(r) {}
  // Whether a byte is ready at `pos`, reading the next chunk if needed.
  bool ready() {
    if (pos < len) return true;
    if (ended) return false;
    auto n = in.Read(buf.data(), buf.size());
    if (!n || *n == 0) {
      if (!n) err = n.error();
      ended = true;
      return false;
    }
    pos = 0;
    len = *n;
    if (!nonSpace) nonSpace = std::string_view(buf.data(), len).find_first_not_of(" \t\r\n") != std::string_view::npos;
    return true;
  }

  ByteReader& in;
  std::string buf = std::string(64 * 1024, '\0');
  std::size_t pos = 0, len = 0;
  bool ended = false;
  bool nonSpace = false;  // whether a byte other than white space came
  std::optional<core::Error> err;
};

class chunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  chunkIterator() = default;
  explicit chunkIterator(chunkSource& s) : s_(&s) {}
  reference operator*() const { return s_->buf[s_->pos]; }
  chunkIterator& operator++() {
    ++s_->pos;
    return *this;
  }
  chunkIterator operator++(int) {
    chunkIterator before = *this;
    ++s_->pos;
    return before;
  }
  // Iterators compare equal when both are at the end.
  friend bool operator==(const chunkIterator& a, const chunkIterator& b) { return a.atEnd() == b.atEnd(); }

 private:
  bool atEnd() const { return s_ == nullptr || !s_->ready(); }
  chunkSource* s_ = nullptr;
};

// Reads a chat object from parser events. Members other than the lists
// are built whole; the elements of the "history" and "items" lists are
// built one at a time, decoded and made portable, and let go. The parse
// reports its errors in the whole-document parser's words, and the
// members are decoded in DecodeJSON's order, so that a chat fails with
// the same error either way.
class chatReader {
 public:
  using dom = nlohmann::detail::json_sax_dom_parser<Json>;

  bool null() { return build_ ? build_->parser.null() : scalar(nullptr); }
  bool boolean(bool v) { return build_ ? build_->parser.boolean(v) : scalar(v); }
  bool number_integer(Json::number_integer_t v) { return build_ ? build_->parser.number_integer(v) : scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return build_ ? build_->parser.number_unsigned(v) : scalar(v); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    return build_ ? build_->parser.number_float(v, text) : scalar(v);
  }
  bool string(std::string& v) { return build_ ? build_->parser.string(v) : scalar(std::move(v)); }
  bool binary(Json::binary_t&) { return true; }  // not produced by JSON text

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  bool key(std::string& k) {
    if (build_) return build_->parser.key(k);
    if (skip_ == 0) key_ = k;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return outcome_.parse_error(position, e);
  }

  // The outcome once the parser is done with `size` bytes, of which at
  // least one was not white space when `nonSpace` holds.
  core::Status finish(bool parsed, std::size_t size, bool nonSpace, Chat& out) {
    if (auto st = outcome_.Result(parsed, size, nonSpace); !st) return st;
    if (!object_) return core::Failure("A conversation must be a JSON object");
    Chat c;
    auto s = decodeMembers(
        members_, c, [&] { return take(history_, "history", c.History); },
        [&] { return take(items_, "items", c.Items); });
    if (!s) return s;
    stripLocal(c, false);
    out = std::move(c);
    return {};
  }

 private:
  // A list member read element by element.
  template <class T>
  struct streamed {
    bool present = false;  // the last member of this name was a list
    std::optional<core::Error> error;
    std::vector<T> list;  // portable elements
  };

  // A value being built from events.
  struct building {
    Json value;
    dom parser{value, false};
    int depth = 0;
  };

  enum class level { root, member, element, done };

  bool isList() const { return key_ == "history" || key_ == "items"; }

  bool open(bool object) {
    if (!outcome_.Deeper()) return false;
    if (build_) {
      ++build_->depth;
      return object ? build_->parser.start_object(std::size_t(-1)) : build_->parser.start_array(std::size_t(-1));
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (at_) {
      case level::root:
        if (object) {
          object_ = true;
          at_ = level::member;
        } else {
          skip_ = 1;  // not a chat; only the syntax is checked
          at_ = level::done;
        }
        return true;
      case level::member:
        if (!object && isList()) {
          // The last member of a name wins, as in a whole document.
          members_.erase(key_);
          if (key_ == "history") history_ = {};
          if (key_ == "items") items_ = {};
          (key_ == "history" ? history_.present : items_.present) = true;
          at_ = level::element;
          return true;
        }
        break;
      case level::element:
      case level::done:
        break;
    }
    build_.emplace();
    build_->depth = 1;
    return object ? build_->parser.start_object(std::size_t(-1)) : build_->parser.start_array(std::size_t(-1));
  }

  bool close(bool object) {
    outcome_.Shallower();
    if (build_) {
      const bool ok = object ? build_->parser.end_object() : build_->parser.end_array();
      if (--build_->depth == 0) {
        Json v = std::move(build_->value);
        build_.reset();
        value(std::move(v));
      }
      return ok;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    at_ = at_ == level::element ? level::member : level::done;
    return true;
  }

  // A value that is no object or list, outside any value being built.
  template <class V>
  bool scalar(V&& v) {
    if (skip_ > 0) return true;
    if (at_ == level::root) {
      at_ = level::done;  // not a chat
      return true;
    }
    value(Json(std::forward<V>(v)));
    return true;
  }

  // A whole member or list element.
  void value(Json v) {
    if (at_ == level::member) {
      if (key_ == "history") history_ = {};
      if (key_ == "items") items_ = {};
      members_[key_] = std::move(v);
      return;
    }
    if (key_ == "history") {
      element(v, history_, [](agent::Message& m) { return portableMessage(m); });
    } else {
      element(v, items_, [](const agent::ChatItem& i) { return portableItem(i); });
    }
  }

  template <class T, class Keep>
  static void element(const Json& v, streamed<T>& s, Keep&& keep) {
    if (s.error) return;
    T item;
    if (auto st = agent::DecodeJSON(v, item); !st) {
      s.error = st.error();
      s.list = {};
      return;
    }
    if (keep(item)) s.list.push_back(std::move(item));
  }

  // The list member `key` as read: streamed, or whole when it was no list.
  template <class T>
  core::Status take(streamed<T>& s, std::string_view key, std::vector<T>& out) {
    if (!s.present) {
      if (auto st = decodeChatList(members_, key, out); !st) return st;
      if constexpr (std::is_same_v<T, agent::Message>) {
        out = portableHistory(std::move(out));
      } else {
        out = portableItems(std::move(out));
      }
      return {};
    }
    if (s.error) return core::Unexpected(*s.error);
    out = std::move(s.list);
    return {};
  }

  level at_ = level::root;
  int skip_ = 0;  // depth inside a value that is only checked
  bool object_ = false;
  std::string key_;
  Json members_ = Json::object();
  streamed<agent::Message> history_;
  streamed<agent::ChatItem> items_;
  std::optional<building> build_;
  core::JsonParseOutcome outcome_;
};

}  // namespace

core::Status DecodePortable(ByteReader& in, std::size_t size, Chat& out) {
  chunkSource source(in);
  chatReader reader;
  const bool parsed =
      Json::sax_parse(chunkIterator(source), chunkIterator(), &reader, Json::input_format_t::json, false);
  if (source.err) return core::Unexpected(*source.err);
  return reader.finish(parsed, size, source.nonSpace, out);
}

std::string Chat::Revision() const {
  Chat p = Portable();
  for (auto& v : p.Versions) {
    if (v.Snapshot) v.Snapshot->Config = agent::Config{};
  }
  OrderedJson a = OrderedJson::array();
  a.push_back(p.Title);
  a.push_back(listOrNull(p.History));
  a.push_back(listOrNull(p.Items));
  a.push_back(p.Todo.is_null() ? OrderedJson(nullptr) : OrderedJson::parse(p.Todo.dump()));
  a.push_back(p.Version);
  a.push_back(listOrNull(p.Versions));
  Sha256 h;
  h.Update(core::Marshal(a));
  return HexLower(h.Bytes().substr(0, 12));
}

Chat Chat::AtWorkspace(const agent::Config& destination) const& {
  Chat c = *this;
  return std::move(c).AtWorkspace(destination);
}

Chat Chat::AtWorkspace(const agent::Config& destination) && {
  Chat c = std::move(*this);
  const std::string old = c.Config.Workspace;
  c.Config = destination;
  c.Config.Session.clear();
  c.Config.SessionMark = 0;
  if (destination.Workspace != old) {
    const std::string note = fmt::format(
        "{} Work now takes place in {}. Earlier absolute paths under {} refer to this project's files there. Use "
        "this destination's accounts and tools; keep work within the current project.",
        kCopyNoteMarker, destination.Workspace, old);
    agent::Message m;
    m.Role = "user";
    m.Internal = true;
    m.Content = note;
    c.History.push_back(std::move(m));
    agent::ChatItem item;
    item.Kind = "note";
    item.Text = note;
    c.Items.push_back(std::move(item));
  }
  for (auto& v : c.Versions) {
    if (v.Snapshot) v.Snapshot->Config = c.Config;
  }
  return c;
}

}  // namespace corvel::projectsync
