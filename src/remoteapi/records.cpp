#include "remoteapi/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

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
  for (const auto& e : *v) out.emplace_back(OrderedJson::parse(e.dump()));
  return {};
}

// A nested record or list of records, decoded by its own DecodeJSON.
template <class T>
core::Status ReadRecord(const Json& j, std::string_view key, T& out) {
  const Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (auto s = DecodeJSON(*v, out); !s) return core::Unexpected(core::Error::Wrap(fmt::format("{}", key), s.error()));
  return {};
}
template <class T>
core::Status ReadRecord(const Json& j, std::string_view key, std::optional<T>& out) {
  const Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  T value{};
  if (auto s = DecodeJSON(*v, value); !s) return core::Unexpected(core::Error::Wrap(fmt::format("{}", key), s.error()));
  out = std::move(value);
  return {};
}

core::Status RequireObject(const Json& j) {
  if (!j.is_object()) return core::Failure("Expected a JSON object");
  return {};
}

// Runs the readers in order and stops at the first failure.
template <class... Steps>
core::Status All(Steps&&... steps) {
  core::Status result;
  ((result ? void(result = steps()) : void()), ...);
  return result;
}

#define FIELD(key, member) [&] { return Read(j, key, out.member); }
#define RECORD(key, member) [&] { return ReadRecord(j, key, out.member); }

// Writers: the "omitted when empty" keys.
void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(OrderedJson& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void PutFlag(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}

template <class T>
OrderedJson List(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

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

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers of the fillers.

std::string_view EffortAbout(std::string_view value) {
  static constexpr std::pair<std::string_view, std::string_view> kAbout[] = {
      {"none", "No reasoning"},          {"enabled", "Reasoning enabled"},
      {"minimal", "Answers at once"},    {"low", "Quick, light checks"},
      {"medium", "Balanced"},            {"high", "Thinks it through"},
      {"xhigh", "Slow and thorough"},    {"max", "As deep as it goes"},
  };
  for (const auto& [key, about] : kAbout) {
    if (key == value) return about;
  }
  return "";
}

std::string ProviderKind(std::string_view provider) {
  if (provider == "openai") return "ChatGPT account";
  if (provider == "compatible") return "OpenAI-compatible API";
  if (provider == "openrouter") return "OpenRouter";
  if (provider == "vllm") return "Local vLLM";
  if (provider == "claudecode") return "Claude Code";
  return std::string(provider);
}

double PercentLeft(double used_percent) {
  if (std::isnan(used_percent)) return 100;
  return std::clamp(100 - used_percent, 0.0, 100.0);
}

// ---------------------------------------------------------------------------
// Records.

void to_json(OrderedJson& j, const Chat& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["workspace"] = v.Workspace;
  j["running"] = v.Running;
  j["items"] = v.Items;
}
core::Status DecodeJSON(const Json& j, Chat& out) {
  return All([&] { return RequireObject(j); }, FIELD("id", ID), FIELD("title", Title),
             FIELD("workspace", Workspace), FIELD("running", Running), FIELD("items", Items));
}

void to_json(OrderedJson& j, const Versions& v) {
  j = OrderedJson::object();
  j["anchor"] = v.Anchor;
  j["current"] = v.Current;
  j["total"] = v.Total;
}
core::Status DecodeJSON(const Json& j, Versions& out) {
  return All([&] { return RequireObject(j); }, FIELD("anchor", Anchor), FIELD("current", Current),
             FIELD("total", Total));
}

void to_json(OrderedJson& j, const Item& v) {
  j = OrderedJson::object();
  PutText(j, "id", v.ID);
  if (v.Versions) j["versions"] = *v.Versions;
  j["kind"] = v.Kind;
  PutText(j, "text", v.Text);
  PutInt(j, "images", v.Images);
  PutText(j, "tool", v.Tool);
  PutText(j, "verb", v.Verb);
  PutText(j, "target", v.Target);
  PutFlag(j, "mono", v.Mono);
  PutText(j, "meta", v.Meta);
  PutText(j, "tone", v.Tone);
  PutText(j, "state", v.State);
  PutText(j, "args", v.Args);
  PutText(j, "diff", v.Diff);
  PutInt(j, "millis", v.Millis);
  PutText(j, "failed", v.Failed);
}
core::Status DecodeJSON(const Json& j, Item& out) {
  return All([&] { return RequireObject(j); }, FIELD("id", ID), RECORD("versions", Versions),
             FIELD("kind", Kind), FIELD("text", Text), FIELD("images", Images), FIELD("tool", Tool),
             FIELD("verb", Verb), FIELD("target", Target), FIELD("mono", Mono), FIELD("meta", Meta),
             FIELD("tone", Tone), FIELD("state", State), FIELD("args", Args), FIELD("diff", Diff),
             FIELD("millis", Millis), FIELD("failed", Failed));
}

void to_json(OrderedJson& j, const Approval& v) {
  j = OrderedJson::object();
  j["chat"] = v.Chat;
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["preview"] = v.Preview;
}
core::Status DecodeJSON(const Json& j, Approval& out) {
  return All([&] { return RequireObject(j); }, FIELD("chat", Chat), FIELD("id", ID), FIELD("title", Title),
             FIELD("preview", Preview));
}

void to_json(OrderedJson& j, const Question& v) {
  j = OrderedJson::object();
  j["chat"] = v.Chat;
  j["id"] = v.ID;
  j["questions"] = List(v.Questions);
}
core::Status DecodeJSON(const Json& j, Question& out) {
  auto questions = [&]() -> core::Status {
    const Json* list = core::Field(j, "questions");
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return core::Unexpected(WrongType("questions", "a list"));
    out.Questions.clear();
    for (const auto& q : *list) {
      // The engine's question record: id, header, question, options.
      agent::Question question;
      if (!q.is_object()) return core::Unexpected(WrongType("questions", "a list of objects"));
      auto s = All([&] { return core::ReadField(q, "id", question.ID); },
                   [&] { return core::ReadField(q, "header", question.Header); },
                   [&] { return core::ReadField(q, "question", question.Question); });
      if (!s) return s;
      if (const Json* options = core::Field(q, "options"); options != nullptr && options->is_array()) {
        for (const auto& o : *options) {
          agent::QuestionOption option;
          if (!o.is_object()) return core::Unexpected(WrongType("options", "a list of objects"));
          auto os = All([&] { return core::ReadField(o, "label", option.Label); },
                        [&] { return core::ReadField(o, "description", option.Description); });
          if (!os) return os;
          question.Options.push_back(std::move(option));
        }
      }
      out.Questions.push_back(std::move(question));
    }
    return {};
  };
  return All([&] { return RequireObject(j); }, FIELD("chat", Chat), FIELD("id", ID), questions);
}

void to_json(OrderedJson& j, const Todo& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["text"] = v.Text;
  j["status"] = v.Status;
  PutInt(j, "started", v.Started);
  PutInt(j, "completed", v.Completed);
}
core::Status DecodeJSON(const Json& j, Todo& out) {
  return All([&] { return RequireObject(j); }, FIELD("id", ID), FIELD("text", Text), FIELD("status", Status),
             FIELD("started", Started), FIELD("completed", Completed));
}

void to_json(OrderedJson& j, const Meta& v) {
  j = OrderedJson::object();
  PutText(j, "contextStatus", v.ContextStatus);
  j["chat"] = v.Chat;
  j["title"] = v.Title;
  j["running"] = v.Running;
  PutText(j, "label", v.Label);
  PutText(j, "mark", v.Mark);
  j["queue"] = List(v.Queue);
  j["steer"] = List(v.Steer);
  j["items"] = v.Items;
  if (v.Approval) j["approval"] = *v.Approval;
  if (v.Question) j["question"] = *v.Question;
  j["model"] = v.Model;
  j["effort"] = v.Effort;
  PutText(j, "tier", v.Tier);
  j["used"] = v.Used;
  j["window"] = v.Window;
  j["todo"] = List(v.Todo);
  j["tasks"] = List(v.Tasks);
}
core::Status DecodeJSON(const Json& j, Meta& out) {
  return All([&] { return RequireObject(j); }, FIELD("contextStatus", ContextStatus), FIELD("chat", Chat),
             FIELD("title", Title), FIELD("running", Running), FIELD("label", Label), FIELD("mark", Mark),
             FIELD("queue", Queue), FIELD("steer", Steer), FIELD("items", Items), RECORD("approval", Approval),
             RECORD("question", Question), FIELD("model", Model), FIELD("effort", Effort), FIELD("tier", Tier),
             FIELD("used", Used), FIELD("window", Window), RECORD("todo", Todo), FIELD("tasks", Tasks));
}

void to_json(OrderedJson& j, const Effort& v) {
  j = OrderedJson::object();
  j["value"] = v.Value;
  j["label"] = v.Label;
  PutText(j, "about", v.About);
}
core::Status DecodeJSON(const Json& j, Effort& out) {
  return All([&] { return RequireObject(j); }, FIELD("value", Value), FIELD("label", Label),
             FIELD("about", About));
}

void to_json(OrderedJson& j, const Model& v) {
  j = OrderedJson::object();
  j["label"] = v.Label;
  j["name"] = v.Name;
  j["detail"] = v.Detail;
  PutText(j, "account", v.Account);
  j["efforts"] = List(v.Efforts);
  if (!v.ServiceTiers.empty()) j["serviceTiers"] = List(v.ServiceTiers);
  PutText(j, "defaultServiceTier", v.DefaultServiceTier);
}
core::Status DecodeJSON(const Json& j, Model& out) {
  return All([&] { return RequireObject(j); }, FIELD("label", Label), FIELD("name", Name),
             FIELD("detail", Detail), FIELD("account", Account), RECORD("efforts", Efforts),
             FIELD("serviceTiers", ServiceTiers), FIELD("defaultServiceTier", DefaultServiceTier));
}

void to_json(OrderedJson& j, const Account& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["provider"] = v.Provider;
  j["kind"] = v.Kind;
  PutText(j, "problem", v.Problem);
}
core::Status DecodeJSON(const Json& j, Account& out) {
  return All([&] { return RequireObject(j); }, FIELD("id", ID), FIELD("name", Name), FIELD("provider", Provider),
             FIELD("kind", Kind), FIELD("problem", Problem));
}

void to_json(OrderedJson& j, const LimitWindow& v) {
  j = OrderedJson::object();
  j["label"] = v.Label;
  j["left"] = v.Left;
  PutInt(j, "reset", v.Reset);
}
core::Status DecodeJSON(const Json& j, LimitWindow& out) {
  return All([&] { return RequireObject(j); }, FIELD("label", Label), FIELD("left", Left), FIELD("reset", Reset));
}

void to_json(OrderedJson& j, const Limits& v) {
  j = OrderedJson::object();
  j["account"] = v.Account;
  PutText(j, "note", v.Note);
  j["windows"] = List(v.Windows);
}
core::Status DecodeJSON(const Json& j, Limits& out) {
  return All([&] { return RequireObject(j); }, FIELD("account", Account), FIELD("note", Note),
             RECORD("windows", Windows));
}

void to_json(OrderedJson& j, const Tab& v) {
  j = OrderedJson::object();
  j["key"] = v.Key;
  j["kind"] = v.Kind;
  j["title"] = v.Title;
  PutText(j, "url", v.URL);
  PutInt(j, "index", v.Index);
}
core::Status DecodeJSON(const Json& j, Tab& out) {
  return All([&] { return RequireObject(j); }, FIELD("key", Key), FIELD("kind", Kind), FIELD("title", Title),
             FIELD("url", URL), FIELD("index", Index));
}

void to_json(OrderedJson& j, const FileEntry& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  j["path"] = v.Path;
  j["dir"] = v.Dir;
  j["size"] = v.Size;
  j["modified"] = core::FormatTime(v.Modified);
}
core::Status DecodeJSON(const Json& j, FileEntry& out) {
  return All([&] { return RequireObject(j); }, FIELD("name", Name), FIELD("path", Path), FIELD("dir", Dir),
             FIELD("size", Size), FIELD("modified", Modified));
}

void to_json(OrderedJson& j, const FilePreview& v) {
  j = OrderedJson::object();
  j["path"] = v.Path;
  j["size"] = v.Size;
  PutText(j, "text", v.Text);
  j["binary"] = v.Binary;
  j["image"] = v.Image;
  j["truncated"] = v.Truncated;
}
core::Status DecodeJSON(const Json& j, FilePreview& out) {
  return All([&] { return RequireObject(j); }, FIELD("path", Path), FIELD("size", Size), FIELD("text", Text),
             FIELD("binary", Binary), FIELD("image", Image), FIELD("truncated", Truncated));
}

void to_json(OrderedJson& j, const PairedDevice& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  j["tokenHash"] = v.TokenHash;
  j["added"] = core::FormatTime(v.Added);
}
core::Status DecodeJSON(const Json& j, PairedDevice& out) {
  return All([&] { return RequireObject(j); }, FIELD("name", Name), FIELD("tokenHash", TokenHash),
             FIELD("added", Added));
}

#undef FIELD
#undef RECORD

// ---------------------------------------------------------------------------
// Transcript windows and versions.

PageWindow Page(std::string_view before, std::string_view limit, std::int64_t total) {
  PageWindow w{0, total};
  if (auto b = Atoi(before); b && *b >= 0 && *b < total) w.End = *b;
  auto n = Atoi(limit);
  if (!n || *n < 1) return w;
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
  for (std::size_t i = index; i-- > 0;) {
    if (items[i].Kind == "user") return items[i].ID + ":reply";
  }
  return item.ID;
}

std::optional<Versions> ItemVersions(std::span<const agent::ChatItem> items, std::size_t index,
                                     const FamilyLookup& family) {
  auto anchor = VersionAnchor(items, index);
  if (!anchor || !family) return std::nullopt;
  VersionFamily f = family(*anchor);
  if (f.Size < 2) return std::nullopt;
  return Versions{.Anchor = std::move(*anchor),
                  .Current = static_cast<std::int64_t>(f.Current) + 1,
                  .Total = static_cast<std::int64_t>(f.Size)};
}

}  // namespace corvel::remoteapi
