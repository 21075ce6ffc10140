/*
 * Turns the agent's records into JSON and reads them back. Apart from ToolCall, which is coded by
 * hand, a record has a constant table that pairs JSON keys with fields; EncodeMembers and
 * DecodeMembers go through that table, and the RecordCodec `read` overloads check and convert a
 * value by the type of its field. Nested records come back here through their own to_json and
 * DecodeJSON, so a Message reads its calls with the ToolCall decoder. Failures travel up as a
 * Status carrying a readable sentence.
 */
#include "agent/records.h"

#include <fmt/format.h>

namespace corvel::agent {

// With no output the text still starts with the line break: an empty Output and the error "boom"
// give "\nError: boom".
std::string ToolOutcome::modelText() const {
  if (!Err) return Output;
  return Output + "\nError: " + Err->Message();
}

namespace {

using core::Json;
using core::Member;
using core::OrderedJson;
using core::Status;
// Marks a member that is left out of the JSON while it holds its empty value, such as "", false, 0
// or an empty list. A member without the mark is written even then.
constexpr auto kSet = core::Written::WhenSet;

// Wraps the sentence as a failed Status, so that a reader can return it directly.
Status memberTypeError(std::string_view key, std::string_view want) {
  return core::Unexpected(RecordCodec::typeError(key, want));
}

// Reads the list member `key` element by element with `each`; leaves `out`
// as it is when the member is absent or null.
template <class T, class Each>
Status readList(const Json& j, std::string_view key, std::vector<T>& out, std::string_view want, Each&& each) {
  const Json* v = core::Field(j, key);
  // Null counts as absent, so `out` keeps what the caller put there, normally the record's
  // default.
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return memberTypeError(key, want);
  // Cleared only after the type check, so a member of the wrong type leaves `out` untouched.
  out.clear();
  for (const Json& e : *v) {
    T item;
    // Stops at the first bad element. The elements before it are already in `out`, so a caller
    // must not use the list after a failure.
    if (auto s = each(e, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

// A whole list of records; `failure` when `j` is not a list.
template <class T>
Status decodeList(const Json& j, std::vector<T>& out, std::string_view failure) {
  // A null is refused here, unlike a null list member inside a record, because the list is the
  // whole document and has no default to fall back on.
  if (!j.is_array()) return core::Failure(std::string(failure));
  out.clear();
  out.reserve(j.size());
  for (const Json& e : j) {
    T item;
    // The element's own error is passed on unchanged, without its position in the list; `out` then
    // holds only the elements before it.
    if (auto s = DecodeJSON(e, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace

// --- Member codec --------------------------------------------------------------

core::Error RecordCodec::typeError(std::string_view key, std::string_view want) {
  // The readers here pass the key as the member table spells it, which can differ in letter case
  // from the spelling in the JSON.
  return core::Error(fmt::format("Field {} must be {}", key, want));
}

core::Error RecordCodec::notObject(std::string_view what) {
  return core::Error(fmt::format("A {} must be a JSON object", what));
}

OrderedJson RecordCodec::encode(const std::vector<RawItem>& items) {
  // Each item is written as a string holding its exact text, so the bytes
  // sent back after a reload are the bytes that arrived.
  OrderedJson list = OrderedJson::array();
  // Pushes a JSON string, not the parsed value. Writing the value would lose spacing, escapes and
  // number forms such as 1.50.
  for (const RawItem& r : items) list.push_back(r.Text());
  return list;
}

Status RecordCodec::read(const Json& j, std::string_view key, std::string& out) { return core::ReadField(j, key, out); }
Status RecordCodec::read(const Json& j, std::string_view key, bool& out) { return core::ReadField(j, key, out); }
Status RecordCodec::read(const Json& j, std::string_view key, long long& out) { return core::ReadField(j, key, out); }

Status RecordCodec::read(const Json& j, std::string_view key, Json& out) {
  const Json* v = core::Field(j, key);
  if (!v || v->is_null()) return {};
  // Arrays, texts and numbers are refused, so a field read this way holds an object or keeps its
  // earlier value, which is null in a fresh record.
  if (!v->is_object()) return memberTypeError(key, "an object");
  out = *v;
  return {};
}

Status RecordCodec::read(const Json& j, std::string_view key, std::vector<std::string>& out) {
  return readList(j, key, out, "a list of texts", [&](const Json& e, std::string& text) -> Status {
    // The element check uses the same wording as the list check: ["a", 5] under "models" fails on
    // 5 with "Field models must be a list of texts".
    if (!e.is_string()) return memberTypeError(key, "a list of texts");
    text = e.get<std::string>();
    return {};
  });
}

Status RecordCodec::read(const Json& j, std::string_view key, std::vector<core::ImagePart>& out) {
  return readList(j, key, out, "a list of images", [&](const Json& e, core::ImagePart& p) -> Status {
    if (!e.is_object()) return memberTypeError(key, "a list of images");
    // ReadField is given "mime" or "data" here, not the key of the list that holds the image.
    if (auto s = core::ReadField(e, "mime", p.mime); !s) return s;
    return core::ReadField(e, "data", p.data);
  });
}

Status RecordCodec::read(const Json& j, std::string_view key, std::vector<Json>& out) {
  return readList(j, key, out, "a list", [&](const Json& e, Json& object) -> Status {
    // Two wordings are possible: a member that is no list "must be a list", while a list with a
    // wrong element "must be a list of objects".
    if (!e.is_object()) return memberTypeError(key, "a list of objects");
    object = e;
    return {};
  });
}

Status RecordCodec::read(const Json& j, std::string_view key, std::vector<RawItem>& out) {
  // A string is an item's exact text; an object is an item written as a
  // value by earlier versions.
  return readList(j, key, out, "a list", [&](const Json& e, RawItem& item) -> Status {
    // The JSON type alone tells the two stored forms apart, which works because `encode` writes
    // each item as a string.
    if (!e.is_string()) {
      item = RawItem(e);
      return {};
    }
    // The text must itself parse as JSON. A string such as "{broken" fails the whole member and
    // names its key.
    auto text = RawItem::FromText(e.get<std::string>());
    if (!text) return memberTypeError(key, "a list of JSON items");
    item = std::move(*text);
    return {};
  });
}

Status RecordCodec::read(const Json& j, std::string_view key, std::map<std::string, ModelPreferences>& out) {
  const Json* v = core::Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return memberTypeError(key, "an object");
  // Entries are added to `out` without clearing it first, unlike the list readers. DecodeMembers
  // resets the record before its members are read, so the map starts empty there.
  for (const auto& [model, e] : v->items()) {
    ModelPreferences p;
    // The error names the record, not the model: {"m": 5} gives "A model preference must be a JSON
    // object".
    if (auto s = DecodeJSON(e, p); !s) return s;
    out[model] = std::move(p);
  }
  return {};
}

// --- ToolCall --------------------------------------------------------------

void to_json(OrderedJson& j, const ToolCall& c) {
  j = OrderedJson::object();
  j["id"] = c.ID;
  j["type"] = c.Type;
  // The braces make an object because each inner pair starts with a text. Arguments stays one
  // string, exactly as the model sent it, and is not parsed into JSON.
  j["function"] = OrderedJson{{"name", c.Function.Name}, {"arguments", c.Function.Arguments}};
}

Status DecodeJSON(const Json& j, ToolCall& out) {
  if (!j.is_object()) return core::Unexpected(RecordCodec::notObject("tool call"));
  // Resets the record first, so a reused ToolCall keeps nothing from an earlier read.
  out = ToolCall{};
  for (auto [key, field] : {std::pair{"id", &out.ID}, std::pair{"type", &out.Type}}) {
    if (auto s = core::ReadField(j, key, *field); !s) return s;
  }
  // A call without a function, or with a null one, is accepted and keeps an empty name and empty
  // arguments.
  if (const Json* f = core::Field(j, "function"); f && !f->is_null()) {
    if (!f->is_object()) return memberTypeError("function", "an object");
    if (auto s = core::ReadField(*f, "name", out.Function.Name); !s) return s;
    return core::ReadField(*f, "arguments", out.Function.Arguments);
  }
  return {};
}

// --- Records as member tables ----------------------------------------------

namespace {

// The order of entries is the order of keys in the output. Renaming a key orphans stored data,
// because the old key is then unknown and is skipped on reading. CachedTokens has no kSet but is
// optional: an absent value is left out, while a reported 0 is written.
constexpr auto kMessage = std::tuple{
    Member{"recallId", &Message::RecallID, kSet},
    Member{"internal", &Message::Internal, kSet},
    Member{"responses", &Message::Responses, kSet},
    Member{"reasoning_content", &Message::ReasoningContent, kSet},
    Member{"reasoning_details", &Message::ReasoningDetails, kSet},
    Member{"role", &Message::Role},
    Member{"content", &Message::Content},
    Member{"images", &Message::Images, kSet},
    Member{"tool_calls", &Message::ToolCalls, kSet},
    Member{"tool_call_id", &Message::ToolCallID, kSet},
    Member{"cachedTokens", &Message::CachedTokens},
    Member{"usageEstimated", &Message::UsageEstimated, kSet},
    Member{"usage", &Message::Usage, kSet}};

// Only kind and text are written for an entry that is otherwise empty.
constexpr auto kChatItem = std::tuple{
    Member{"id", &ChatItem::ID, kSet},         Member{"kind", &ChatItem::Kind},
    Member{"title", &ChatItem::Title, kSet},   Member{"text", &ChatItem::Text},
    Member{"images", &ChatItem::Images, kSet}, Member{"tool", &ChatItem::Tool, kSet},
    Member{"args", &ChatItem::Args, kSet},     Member{"diff", &ChatItem::Diff, kSet},
    Member{"millis", &ChatItem::Millis, kSet}, Member{"failed", &ChatItem::Failed, kSet}};

constexpr auto kRunIdentity = std::tuple{
    Member{"provider", &RunIdentity::Provider}, Member{"connectionId", &RunIdentity::ConnectionID, kSet},
    Member{"authProfile", &RunIdentity::AuthProfile, kSet}, Member{"model", &RunIdentity::Model, kSet}};

constexpr auto kModelPreferences = std::tuple{Member{"provider", &ModelPreferences::Provider, kSet},
                                              Member{"parameters", &ModelPreferences::Parameters, kSet}};

// Enabled and allModels carry no kSet, so a false is spelled out in the saved connection.
constexpr auto kConnection = std::tuple{
    Member{"id", &Connection::ID},
    Member{"name", &Connection::Name},
    Member{"provider", &Connection::Provider},
    Member{"baseURL", &Connection::BaseURL},
    Member{"authProfile", &Connection::AuthProfile, kSet},
    Member{"enabled", &Connection::Enabled},
    Member{"allModels", &Connection::AllModels},
    Member{"models", &Connection::Models, kSet},
    Member{"routing", &Connection::Routing, kSet},
    Member{"parameters", &Connection::Parameters, kSet},
    Member{"modelOptions", &Connection::ModelOptions, kSet}};

// This table alone decides what is persisted. Fields missing from it, such as APIKey, AccountID,
// DataDir and the panel handlers, are never written or restored, so adding an entry puts that
// field into saved chats. RanWith is optional and disappears when it is not set.
constexpr auto kConfig = std::tuple{
    Member{"connectionId", &Config::ConnectionID, kSet},
    Member{"authProfile", &Config::AuthProfile, kSet},
    Member{"effort", &Config::Effort, kSet},
    Member{"serviceTier", &Config::ServiceTier, kSet},
    Member{"reasoningMode", &Config::ReasoningMode, kSet},
    Member{"routing", &Config::Routing, kSet},
    Member{"parameters", &Config::Parameters, kSet},
    Member{"provider", &Config::Provider},
    Member{"baseURL", &Config::BaseURL},
    Member{"model", &Config::Model},
    Member{"workspace", &Config::Workspace},
    Member{"session", &Config::Session, kSet},
    Member{"sessionMark", &Config::SessionMark, kSet},
    Member{"ranWith", &Config::RanWith}};

// This table and the two after it serve writing only; the question records have no DecodeJSON.
constexpr auto kQuestionOption =
    std::tuple{Member{"label", &QuestionOption::Label}, Member{"description", &QuestionOption::Description}};

constexpr auto kQuestion = std::tuple{Member{"id", &agent::Question::ID}, Member{"header", &agent::Question::Header},
                                      Member{"question", &agent::Question::Question},
                                      Member{"options", &agent::Question::Options}};

constexpr auto kQuestionRequest =
    std::tuple{Member{"id", &QuestionRequest::ID}, Member{"questions", &QuestionRequest::Questions}};

}  // namespace

// Building an OrderedJson from a record finds these functions by argument type. That is how
// RecordCodec::encode reaches nested records and lists of them, so they must stay in the record's
// namespace.
void to_json(OrderedJson& j, const Message& m) { EncodeMembers(j, m, kMessage); }
// A value that is not an object leaves `out` alone. Once the reading of members has begun, the old
// content is gone even if a member then fails.
Status DecodeJSON(const Json& j, Message& out) { return DecodeMembers(j, out, "message", kMessage); }

void to_json(OrderedJson& j, const ChatItem& c) { EncodeMembers(j, c, kChatItem); }
Status DecodeJSON(const Json& j, ChatItem& out) { return DecodeMembers(j, out, "transcript item", kChatItem); }

void to_json(OrderedJson& j, const RunIdentity& r) { EncodeMembers(j, r, kRunIdentity); }
Status DecodeJSON(const Json& j, RunIdentity& out) { return DecodeMembers(j, out, "run identity", kRunIdentity); }

void to_json(OrderedJson& j, const ModelPreferences& p) { EncodeMembers(j, p, kModelPreferences); }
Status DecodeJSON(const Json& j, ModelPreferences& out) {
  return DecodeMembers(j, out, "model preference", kModelPreferences);
}

void to_json(OrderedJson& j, const Connection& c) { EncodeMembers(j, c, kConnection); }
Status DecodeJSON(const Json& j, Connection& out) { return DecodeMembers(j, out, "connection", kConnection); }

void to_json(OrderedJson& j, const Config& c) { EncodeMembers(j, c, kConfig); }
Status DecodeJSON(const Json& j, Config& out) { return DecodeMembers(j, out, "chat configuration", kConfig); }

void to_json(OrderedJson& j, const QuestionOption& o) { EncodeMembers(j, o, kQuestionOption); }
void to_json(OrderedJson& j, const agent::Question& q) { EncodeMembers(j, q, kQuestion); }
void to_json(OrderedJson& j, const QuestionRequest& r) { EncodeMembers(j, r, kQuestionRequest); }

// --- Lists -----------------------------------------------------------------

Status DecodeJSON(const Json& j, std::vector<Message>& out) {
  // The sentence is passed whole because there is no member key to name at this level.
  return decodeList(j, out, "A history must be a JSON list of messages");
}

Status DecodeJSON(const Json& j, std::vector<ChatItem>& out) {
  return decodeList(j, out, "A transcript must be a JSON list of items");
}

}  // namespace corvel::agent
