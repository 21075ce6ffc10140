/*
 * Converts the remote API's records to and from JSON, and works out which part of a transcript and
 * which message version a reply describes. Each record has one member table that drives both
 * directions: to_json goes through Write and DecodeJSON through Decode, and both hand the table to
 * the core member functions with wire as the codec. For a nested record, wire comes back to that
 * record's own DecodeJSON, so decoding recurses through the tables. Page and ItemVersions stand
 * apart from this and compute only from their arguments.
 */
#include "remoteapi/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/record_json.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace corvel::remoteapi {
namespace {

using core::Json;
using core::OrderedJson;

// ---------------------------------------------------------------------------
// Decoding helpers: a missing or null member leaves the field alone.

core::Status Read(const Json& j, std::string_view key, std::string& out) { return core::ReadField(j, key, out); }
core::Status Read(const Json& j, std::string_view key, bool& out) { return core::ReadField(j, key, out); }
core::Status Read(const Json& j, std::string_view key, double& out) { return core::ReadField(j, key, out); }
core::Status Read(const Json& j, std::string_view key, std::int64_t& out) {
  // ReadField is given a long long because std::int64_t is a different type, long, on common
  // 64-bit Linux. Starting from out's value means a missing member writes the same number back.
  long long value = out;
  if (auto s = core::ReadField(j, key, value); !s) return s;
  out = value;
  return {};
}

core::Error WrongType(std::string_view key, std::string_view expected) {
  return core::Error(fmt::format("The member {} must be {}.", core::Quote(key), expected));
}

core::Status Read(const Json& j, std::string_view key, Time& out) {
  const Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return core::Unexpected(WrongType(key, "a time text"));
  auto t = core::ParseTime(v->get<std::string>());
  if (!t) return core::Unexpected(t.error());
  out = *t;
  return {};
}

core::Status Read(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return core::Unexpected(WrongType(key, "a list of texts"));
  // A missing or null member has returned by now and keeps the old list. A bad element further on
  // fails with the earlier ones already stored, so out is not usable after an error.
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return core::Unexpected(WrongType(key, "a list of texts"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

core::Status Read(const Json& j, std::string_view key, std::vector<OrderedJson>& out) {
  const Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return core::Unexpected(WrongType(key, "a list"));
  out.clear();
  // Json and OrderedJson are separate types, so each element is converted by writing it as text
  // and parsing that; its keys keep the order in which dump wrote them.
  for (const auto& e : *v) out.emplace_back(OrderedJson::parse(e.dump()));
  return {};
}

// A nested record or list of records, decoded by its own DecodeJSON.
template <class T>
core::Status ReadRecord(const Json& j, std::string_view key, T& out) {
  const Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  // The key is put around the inner error, so a failure deep in a record names each nested record
  // on the way down to it.
  if (auto s = DecodeJSON(*v, out); !s) return core::Unexpected(core::Error::Wrap(fmt::format("{}", key), s.error()));
  return {};
}
template <class T>
core::Status ReadRecord(const Json& j, std::string_view key, std::optional<T>& out) {
  const Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  // Decoded into a local first, so a failure leaves the optional as it was instead of holding a
  // half-filled record.
  T value{};
  if (auto s = DecodeJSON(*v, value); !s) return core::Unexpected(core::Error::Wrap(fmt::format("{}", key), s.error()));
  out = std::move(value);
  return {};
}

// Parses a whole decimal text or gives nothing. from_chars does not take a leading "+", so it is
// removed by hand, and "+-5" is refused because the rest would otherwise parse as -5. "+7" gives 7
// and "-3" gives -3; "12x", " 7", an empty text and a number too large for 64 bits give nothing.
std::optional<std::int64_t> Atoi(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The engine's question records: id, header, question and options (label,
// description); an options member that is not a list is ignored.
core::Status Read(const Json& j, std::string_view key, std::vector<agent::Question>& out) {
  const Json* list = core::Field(j, key);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return core::Unexpected(WrongType(key, "a list"));
  out.clear();
  for (const auto& q : *list) {
    agent::Question question;
    if (!q.is_object()) return core::Unexpected(WrongType(key, "a list of objects"));
    for (auto [name, field] : {std::pair{"id", &question.ID}, std::pair{"header", &question.Header},
                               std::pair{"question", &question.Question}}) {
      if (auto s = core::ReadField(q, name, *field); !s) return s;
    }
    // Only the options member itself is treated leniently: once it is a list, an element that is
    // not an object fails the whole read.
    if (const Json* options = core::Field(q, "options"); options != nullptr && options->is_array()) {
      for (const auto& o : *options) {
        agent::QuestionOption option;
        if (!o.is_object()) return core::Unexpected(WrongType("options", "a list of objects"));
        if (auto s = core::ReadField(o, "label", option.Label); !s) return s;
        if (auto s = core::ReadField(o, "description", option.Description); !s) return s;
        question.Options.push_back(std::move(option));
      }
    }
    out.push_back(std::move(question));
  }
  return {};
}

// How the records' members are written and read: time points as RFC 3339
// texts, nested records through their own codecs with the key named in
// their errors.
struct wire {
  template <class T>
  static OrderedJson encode(const T& v) {
    return OrderedJson(v);
  }
  static OrderedJson encode(const Time& v) { return core::FormatTime(v); }

  template <class T>
  static core::Status read(const Json& j, std::string_view key, T& out) {
    if constexpr (requires { Read(j, key, out); }) {
      return Read(j, key, out);
    } else {
      return ReadRecord(j, key, out);
    }
  }
};

// A record's writer and reader from its member table.
template <class T, class... Members>
void Write(OrderedJson& j, const T& v, const std::tuple<Members...>& members) {
  core::WriteMembers<wire>(j, v, members);
}
template <class T, class... Members>
core::Status Decode(const Json& j, T& out, const std::tuple<Members...>& members) {
  if (!j.is_object()) return core::Failure("Expected a JSON object");
  return core::ReadMembers<wire>(j, out, members);
}

using core::Member;
// Marks a key that is left out when its value is empty. Reading leaves the field of a missing key
// alone, so the value survives the round trip only in a freshly made record: one that is reused
// would keep its earlier value.
constexpr auto kSet = core::Written::WhenSet;

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers of the fillers.

double PercentLeft(double used_percent) {
  // NaN fails both comparisons in clamp and would be returned as it is, so it is answered first,
  // as nothing used. Otherwise 37.5 gives 62.5, 130 gives 0 and -5 gives 100.
  if (std::isnan(used_percent)) return 100;
  return std::clamp(100 - used_percent, 0.0, 100.0);
}

// ---------------------------------------------------------------------------
// Records, each as its members in key order.

namespace {

// In this and the following tables the order of the members is the order of the keys in the
// output.
constexpr auto kChat = std::tuple{Member{"id", &Chat::ID}, Member{"title", &Chat::Title},
                                  Member{"workspace", &Chat::Workspace}, Member{"running", &Chat::Running},
                                  Member{"items", &Chat::Items}};

constexpr auto kVersions = std::tuple{Member{"anchor", &Versions::Anchor}, Member{"current", &Versions::Current},
                                      Member{"total", &Versions::Total}};

constexpr auto kItem = std::tuple{
    Member{"id", &Item::ID, kSet},         Member{"versions", &Item::Versions},
    Member{"kind", &Item::Kind},           Member{"text", &Item::Text, kSet},
    Member{"images", &Item::Images, kSet}, Member{"tool", &Item::Tool, kSet},
    Member{"verb", &Item::Verb, kSet},     Member{"target", &Item::Target, kSet},
    Member{"mono", &Item::Mono, kSet},     Member{"meta", &Item::Meta, kSet},
    Member{"tone", &Item::Tone, kSet},     Member{"state", &Item::State, kSet},
    Member{"args", &Item::Args, kSet},     Member{"diff", &Item::Diff, kSet},
    Member{"millis", &Item::Millis, kSet}, Member{"failed", &Item::Failed, kSet}};

constexpr auto kApproval = std::tuple{Member{"chat", &Approval::Chat}, Member{"id", &Approval::ID},
                                      Member{"title", &Approval::Title}, Member{"preview", &Approval::Preview}};

constexpr auto kQuestion = std::tuple{Member{"chat", &Question::Chat}, Member{"id", &Question::ID},
                                      Member{"questions", &Question::Questions}};

constexpr auto kTodo = std::tuple{Member{"id", &Todo::ID}, Member{"text", &Todo::Text}, Member{"status", &Todo::Status},
                                  Member{"started", &Todo::Started, kSet},
                                  Member{"completed", &Todo::Completed, kSet}};

constexpr auto kMeta = std::tuple{
    Member{"contextStatus", &Meta::ContextStatus, kSet},
    Member{"chat", &Meta::Chat},
    Member{"title", &Meta::Title},
    Member{"running", &Meta::Running},
    Member{"label", &Meta::Label, kSet},
    Member{"mark", &Meta::Mark, kSet},
    Member{"queue", &Meta::Queue},
    Member{"steer", &Meta::Steer},
    Member{"items", &Meta::Items},
    Member{"approval", &Meta::Approval},
    Member{"question", &Meta::Question},
    Member{"model", &Meta::Model},
    Member{"effort", &Meta::Effort},
    Member{"tier", &Meta::Tier, kSet},
    Member{"used", &Meta::Used},
    Member{"window", &Meta::Window},
    Member{"todo", &Meta::Todo},
    Member{"tasks", &Meta::Tasks}};

constexpr auto kEffort = std::tuple{Member{"value", &Effort::Value}, Member{"label", &Effort::Label},
                                    Member{"about", &Effort::About, kSet}};

constexpr auto kModel = std::tuple{
    Member{"label", &Model::Label},     Member{"name", &Model::Name},
    Member{"detail", &Model::Detail},   Member{"account", &Model::Account, kSet},
    Member{"efforts", &Model::Efforts}, Member{"serviceTiers", &Model::ServiceTiers, kSet},
    Member{"defaultServiceTier", &Model::DefaultServiceTier, kSet}};

constexpr auto kAccount = std::tuple{Member{"id", &Account::ID}, Member{"name", &Account::Name},
                                     Member{"provider", &Account::Provider}, Member{"kind", &Account::Kind},
                                     Member{"problem", &Account::Problem, kSet}};

// "left" is written even at 0, so a used-up window reads as 0 percent and not as a missing key; a
// "reset" of 0 means none and is dropped.
constexpr auto kLimitWindow = std::tuple{Member{"label", &LimitWindow::Label}, Member{"left", &LimitWindow::Left},
                                         Member{"reset", &LimitWindow::Reset, kSet}};

constexpr auto kLimits = std::tuple{Member{"account", &Limits::Account}, Member{"note", &Limits::Note, kSet},
                                    Member{"windows", &Limits::Windows}};

constexpr auto kTab = std::tuple{Member{"key", &Tab::Key}, Member{"kind", &Tab::Kind}, Member{"title", &Tab::Title},
                                 Member{"url", &Tab::URL, kSet}, Member{"index", &Tab::Index, kSet}};

constexpr auto kFileEntry = std::tuple{Member{"name", &FileEntry::Name}, Member{"path", &FileEntry::Path},
                                       Member{"dir", &FileEntry::Dir}, Member{"size", &FileEntry::Size},
                                       Member{"modified", &FileEntry::Modified}};

// An empty "text" is dropped, but the three flags are always written, so a client can tell an
// empty file from a binary one.
constexpr auto kFilePreview = std::tuple{
    Member{"path", &FilePreview::Path},     Member{"size", &FilePreview::Size},
    Member{"text", &FilePreview::Text, kSet}, Member{"binary", &FilePreview::Binary},
    Member{"image", &FilePreview::Image},   Member{"truncated", &FilePreview::Truncated}};

// Once a key is renamed, records already written decode with that field at its default, and no
// error is raised.
constexpr auto kPairedDevice = std::tuple{Member{"name", &PairedDevice::Name},
                                          Member{"tokenHash", &PairedDevice::TokenHash},
                                          Member{"added", &PairedDevice::Added}};

}  // namespace

// Defines the two functions the header declares for each record. They must sit in the record's own
// namespace, outside the unnamed one, because the JSON library finds to_json through the type's
// namespace.
#define CORVEL_RECORD_JSON(T, members)                                         \
  void to_json(OrderedJson& j, const T& v) { Write(j, v, members); }           \
  core::Status DecodeJSON(const Json& j, T& out) { return Decode(j, out, members); }

// A new record needs its struct and declaration in the header, a member table above, and a line
// here.
CORVEL_RECORD_JSON(Chat, kChat)
CORVEL_RECORD_JSON(Versions, kVersions)
CORVEL_RECORD_JSON(Item, kItem)
CORVEL_RECORD_JSON(Approval, kApproval)
CORVEL_RECORD_JSON(Question, kQuestion)
CORVEL_RECORD_JSON(Todo, kTodo)
CORVEL_RECORD_JSON(Meta, kMeta)
CORVEL_RECORD_JSON(Effort, kEffort)
CORVEL_RECORD_JSON(Model, kModel)
CORVEL_RECORD_JSON(Account, kAccount)
CORVEL_RECORD_JSON(LimitWindow, kLimitWindow)
CORVEL_RECORD_JSON(Limits, kLimits)
CORVEL_RECORD_JSON(Tab, kTab)
CORVEL_RECORD_JSON(FileEntry, kFileEntry)
CORVEL_RECORD_JSON(FilePreview, kFilePreview)
CORVEL_RECORD_JSON(PairedDevice, kPairedDevice)

#undef CORVEL_RECORD_JSON

// ---------------------------------------------------------------------------
// Transcript windows and versions.

PageWindow Page(std::string_view before, std::string_view limit, std::int64_t total) {
  // Without usable arguments the window is the whole transcript. With total 100, before "40" and
  // limit "25" it is First 15 and End 40, so items 15 to 39.
  PageWindow w{0, total};
  // A position at or past the end, a negative one or an unreadable text is ignored, leaving End at
  // total; "0" is accepted and gives an empty window.
  if (auto b = Atoi(before); b && *b >= 0 && *b < total) w.End = *b;
  auto n = Atoi(limit);
  if (!n || *n < 1) return w;
  // Near the start the window shrinks instead of going negative: End 10 with limit 25 gives First
  // 0.
  w.First = w.End - *n < 1 ? 0 : w.End - *n;
  return w;
}

PageWindow Page(const net::Request& r, std::int64_t total) {
  return Page(r.QueryValue("before"), r.QueryValue("limit"), total);
}

std::optional<std::string> VersionAnchor(std::span<const agent::ChatItem> items, std::size_t index) {
  const agent::ChatItem& item = items[index];
  if (item.Kind == "user") return item.ID;
  if (item.Kind != "assistant" && item.Kind != "error") return std::nullopt;
  // Tests i before lowering it, so the search starts at the item before index, ends after item 0
  // and never wraps the unsigned counter; for index 0 the body does not run. With a user item
  // "u1", a tool item and an assistant item, index 2 gives "u1:reply", and later replies to the
  // same user item share that anchor.
  for (std::size_t i = index; i-- > 0;) {
    if (items[i].Kind == "user") return items[i].ID + ":reply";
  }
  return item.ID;
}

std::optional<Versions> ItemVersions(std::span<const agent::ChatItem> items, std::size_t index,
                                     const FamilyLookup& family) {
  auto anchor = VersionAnchor(items, index);
  // An empty lookup is allowed and means no versions are known; calling it would throw, so it is
  // tested first.
  if (!anchor || !family) return std::nullopt;
  VersionFamily f = family(*anchor);
  if (f.Size < 2) return std::nullopt;
  // The lookup counts from 0 and the record from 1: Size 3 with Current 0 becomes version 1 of 3.
  // The anchor can be moved out because the lookup that viewed it has already returned.
  return Versions{.Anchor = std::move(*anchor),
                  .Current = static_cast<std::int64_t>(f.Current) + 1,
                  .Total = static_cast<std::int64_t>(f.Size)};
}

}  // namespace corvel::remoteapi
