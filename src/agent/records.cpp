#include "agent/records.h"

#include <fmt/format.h>

namespace corvel::agent {

std::string ToolOutcome::modelText() const {
  if (!Err) return Output;
  return Output + "\nError: " + Err->Message();
}

namespace {

using core::Json;
using core::OrderedJson;
using core::Status;

bool emptyDict(const Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

// A dictionary written inside a record: its keys stay sorted.
OrderedJson dict(const Json& j) { return OrderedJson(j); }

Status typeError(std::string_view key, std::string_view want) {
  return core::Failure(fmt::format("Field {} must be {}", key, want));
}

Status readDict(const Json& j, std::string_view key, Json& out) {
  const Json* v = core::Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return typeError(key, "an object");
  out = *v;
  return {};
}

Status readStrings(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = core::Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return typeError(key, "a list of texts");
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_string()) return typeError(key, "a list of texts");
    out.push_back(e.get<std::string>());
  }
  return {};
}

Status readImages(const Json& j, std::string_view key, std::vector<core::ImagePart>& out) {
  const Json* v = core::Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return typeError(key, "a list of images");
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_object()) return typeError(key, "a list of images");
    core::ImagePart p;
    if (auto s = core::ReadField(e, "mime", p.mime); !s) return s;
    if (auto s = core::ReadField(e, "data", p.data); !s) return s;
    out.push_back(std::move(p));
  }
  return {};
}

template <class T>
Status readList(const Json& j, std::string_view key, std::vector<T>& out) {
  const Json* v = core::Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return typeError(key, "a list");
  out.clear();
  for (const Json& e : *v) {
    T item;
    if (auto s = DecodeJSON(e, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

Status notObject(std::string_view what) {
  return core::Failure(fmt::format("A {} must be a JSON object", what));
}

// Runs the readers in order and stops at the first failure.
template <class... F>
Status all(F&&... readers) {
  Status result;
  ((result.has_value() ? (void)(result = readers()) : (void)0), ...);
  return result;
}

}  // namespace

// --- ToolCall --------------------------------------------------------------

void to_json(OrderedJson& j, const ToolCall& c) {
  j = OrderedJson::object();
  j["id"] = c.ID;
  j["type"] = c.Type;
  j["function"] = OrderedJson{{"name", c.Function.Name}, {"arguments", c.Function.Arguments}};
}

Status DecodeJSON(const Json& j, ToolCall& out) {
  if (!j.is_object()) return notObject("tool call");
  out = ToolCall{};
  if (auto s = all([&] { return core::ReadField(j, "id", out.ID); },
                   [&] { return core::ReadField(j, "type", out.Type); });
      !s)
    return s;
  if (const Json* f = core::Field(j, "function"); f && !f->is_null()) {
    if (!f->is_object()) return typeError("function", "an object");
    return all([&] { return core::ReadField(*f, "name", out.Function.Name); },
               [&] { return core::ReadField(*f, "arguments", out.Function.Arguments); });
  }
  return {};
}

// --- Message ---------------------------------------------------------------

void to_json(OrderedJson& j, const Message& m) {
  j = OrderedJson::object();
  if (!m.RecallID.empty()) j["recallId"] = m.RecallID;
  if (m.Internal) j["internal"] = true;
  if (!m.Responses.empty()) {
    // Each item is written as a string holding its exact text, so the
    // bytes sent back after a reload are the bytes that arrived.
    OrderedJson list = OrderedJson::array();
    for (const RawItem& r : m.Responses) list.push_back(r.Text());
    j["responses"] = std::move(list);
  }
  if (!m.ReasoningContent.empty()) j["reasoning_content"] = m.ReasoningContent;
  if (!m.ReasoningDetails.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const Json& d : m.ReasoningDetails) list.push_back(dict(d));
    j["reasoning_details"] = std::move(list);
  }
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.Images.empty()) j["images"] = m.Images;
  if (!m.ToolCalls.empty()) j["tool_calls"] = m.ToolCalls;
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  if (m.CachedTokens) j["cachedTokens"] = *m.CachedTokens;
  if (m.UsageEstimated) j["usageEstimated"] = true;
  if (m.Usage != 0) j["usage"] = m.Usage;
}

Status DecodeJSON(const Json& j, Message& out) {
  if (!j.is_object()) return notObject("message");
  out = Message{};
  auto s = all([&] { return core::ReadField(j, "recallId", out.RecallID); },
                [&] { return core::ReadField(j, "internal", out.Internal); },
                [&]() -> Status {
                  const Json* v = core::Field(j, "responses");
                  if (!v || v->is_null()) return {};
                  if (!v->is_array()) return typeError("responses", "a list");
                  // A string is an item's exact text; an object is an item
                  // written as a value by earlier versions.
                  for (const Json& e : *v) {
                    if (e.is_string()) {
                      auto item = RawItem::FromText(e.get<std::string>());
                      if (!item) return typeError("responses", "a list of JSON items");
                      out.Responses.push_back(std::move(*item));
                    } else {
                      out.Responses.emplace_back(e);
                    }
                  }
                  return {};
                },
                [&] { return core::ReadField(j, "reasoning_content", out.ReasoningContent); },
                [&]() -> Status {
                  const Json* v = core::Field(j, "reasoning_details");
                  if (!v || v->is_null()) return {};
                  if (!v->is_array()) return typeError("reasoning_details", "a list");
                  for (const Json& e : *v) {
                    if (!e.is_object()) return typeError("reasoning_details", "a list of objects");
                    out.ReasoningDetails.push_back(e);
                  }
                  return {};
                },
                [&] { return core::ReadField(j, "role", out.Role); },
                [&] { return core::ReadField(j, "content", out.Content); },
                [&] { return readImages(j, "images", out.Images); },
                [&] { return readList(j, "tool_calls", out.ToolCalls); },
                [&] { return core::ReadField(j, "tool_call_id", out.ToolCallID); },
                [&]() -> Status {
                  const Json* v = core::Field(j, "cachedTokens");
                  if (!v || v->is_null()) return {};
                  long long n = 0;
                  if (auto r = core::ReadField(j, "cachedTokens", n); !r) return r;
                  out.CachedTokens = n;
                  return {};
                },
                [&] { return core::ReadField(j, "usageEstimated", out.UsageEstimated); },
                [&] { return core::ReadField(j, "usage", out.Usage); });
  return s;
}

Status DecodeJSON(const Json& j, std::vector<Message>& out) {
  if (!j.is_array()) return core::Failure("A history must be a JSON list of messages");
  out.clear();
  out.reserve(j.size());
  for (const Json& e : j) {
    Message m;
    if (auto s = DecodeJSON(e, m); !s) return s;
    out.push_back(std::move(m));
  }
  return {};
}

// --- ChatItem --------------------------------------------------------------

void to_json(OrderedJson& j, const ChatItem& c) {
  j = OrderedJson::object();
  if (!c.ID.empty()) j["id"] = c.ID;
  j["kind"] = c.Kind;
  if (!c.Title.empty()) j["title"] = c.Title;
  j["text"] = c.Text;
  if (!c.Images.empty()) j["images"] = c.Images;
  if (!c.Tool.empty()) j["tool"] = c.Tool;
  if (!c.Args.empty()) j["args"] = c.Args;
  if (!c.Diff.empty()) j["diff"] = c.Diff;
  if (c.Millis != 0) j["millis"] = c.Millis;
  if (!c.Failed.empty()) j["failed"] = c.Failed;
}

Status DecodeJSON(const Json& j, ChatItem& out) {
  if (!j.is_object()) return notObject("transcript item");
  out = ChatItem{};
  return all([&] { return core::ReadField(j, "id", out.ID); },
             [&] { return core::ReadField(j, "kind", out.Kind); },
             [&] { return core::ReadField(j, "title", out.Title); },
             [&] { return core::ReadField(j, "text", out.Text); },
             [&] { return readImages(j, "images", out.Images); },
             [&] { return core::ReadField(j, "tool", out.Tool); },
             [&] { return core::ReadField(j, "args", out.Args); },
             [&] { return core::ReadField(j, "diff", out.Diff); },
             [&] { return core::ReadField(j, "millis", out.Millis); },
             [&] { return core::ReadField(j, "failed", out.Failed); });
}

Status DecodeJSON(const Json& j, std::vector<ChatItem>& out) {
  if (!j.is_array()) return core::Failure("A transcript must be a JSON list of items");
  out.clear();
  for (const Json& e : j) {
    ChatItem c;
    if (auto s = DecodeJSON(e, c); !s) return s;
    out.push_back(std::move(c));
  }
  return {};
}

// --- RunIdentity -----------------------------------------------------------

void to_json(OrderedJson& j, const RunIdentity& r) {
  j = OrderedJson::object();
  j["provider"] = r.Provider;
  if (!r.ConnectionID.empty()) j["connectionId"] = r.ConnectionID;
  if (!r.AuthProfile.empty()) j["authProfile"] = r.AuthProfile;
  if (!r.Model.empty()) j["model"] = r.Model;
}

Status DecodeJSON(const Json& j, RunIdentity& out) {
  if (!j.is_object()) return notObject("run identity");
  out = RunIdentity{};
  return all([&] { return core::ReadField(j, "provider", out.Provider); },
             [&] { return core::ReadField(j, "connectionId", out.ConnectionID); },
             [&] { return core::ReadField(j, "authProfile", out.AuthProfile); },
             [&] { return core::ReadField(j, "model", out.Model); });
}

// --- Connection and ModelPreferences ---------------------------------------

void to_json(OrderedJson& j, const ModelPreferences& p) {
  j = OrderedJson::object();
  if (!emptyDict(p.Provider)) j["provider"] = dict(p.Provider);
  if (!emptyDict(p.Parameters)) j["parameters"] = dict(p.Parameters);
}

Status DecodeJSON(const Json& j, ModelPreferences& out) {
  if (!j.is_object()) return notObject("model preference");
  out = ModelPreferences{};
  return all([&] { return readDict(j, "provider", out.Provider); },
             [&] { return readDict(j, "parameters", out.Parameters); });
}

void to_json(OrderedJson& j, const Connection& c) {
  j = OrderedJson::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["provider"] = c.Provider;
  j["baseURL"] = c.BaseURL;
  if (!c.AuthProfile.empty()) j["authProfile"] = c.AuthProfile;
  j["enabled"] = c.Enabled;
  j["allModels"] = c.AllModels;
  if (!c.Models.empty()) j["models"] = c.Models;
  if (!emptyDict(c.Routing)) j["routing"] = dict(c.Routing);
  if (!emptyDict(c.Parameters)) j["parameters"] = dict(c.Parameters);
  if (!c.ModelOptions.empty()) {
    OrderedJson opts = OrderedJson::object();
    for (const auto& [model, prefs] : c.ModelOptions) opts[model] = prefs;
    j["modelOptions"] = std::move(opts);
  }
}

Status DecodeJSON(const Json& j, Connection& out) {
  if (!j.is_object()) return notObject("connection");
  out = Connection{};
  return all([&] { return core::ReadField(j, "id", out.ID); },
             [&] { return core::ReadField(j, "name", out.Name); },
             [&] { return core::ReadField(j, "provider", out.Provider); },
             [&] { return core::ReadField(j, "baseURL", out.BaseURL); },
             [&] { return core::ReadField(j, "authProfile", out.AuthProfile); },
             [&] { return core::ReadField(j, "enabled", out.Enabled); },
             [&] { return core::ReadField(j, "allModels", out.AllModels); },
             [&] { return readStrings(j, "models", out.Models); },
             [&] { return readDict(j, "routing", out.Routing); },
             [&] { return readDict(j, "parameters", out.Parameters); },
             [&]() -> Status {
               const Json* v = core::Field(j, "modelOptions");
               if (!v || v->is_null()) return {};
               if (!v->is_object()) return typeError("modelOptions", "an object");
               for (const auto& [model, e] : v->items()) {
                 ModelPreferences p;
                 if (auto s = DecodeJSON(e, p); !s) return s;
                 out.ModelOptions[model] = std::move(p);
               }
               return {};
             });
}

// --- Config ----------------------------------------------------------------

void to_json(OrderedJson& j, const Config& c) {
  j = OrderedJson::object();
  if (!c.ConnectionID.empty()) j["connectionId"] = c.ConnectionID;
  if (!c.AuthProfile.empty()) j["authProfile"] = c.AuthProfile;
  if (!c.Effort.empty()) j["effort"] = c.Effort;
  if (!c.ServiceTier.empty()) j["serviceTier"] = c.ServiceTier;
  if (!c.ReasoningMode.empty()) j["reasoningMode"] = c.ReasoningMode;
  if (!emptyDict(c.Routing)) j["routing"] = dict(c.Routing);
  if (!emptyDict(c.Parameters)) j["parameters"] = dict(c.Parameters);
  j["provider"] = c.Provider;
  j["baseURL"] = c.BaseURL;
  j["model"] = c.Model;
  j["workspace"] = c.Workspace;
  if (!c.Session.empty()) j["session"] = c.Session;
  if (c.SessionMark != 0) j["sessionMark"] = c.SessionMark;
  if (c.RanWith) j["ranWith"] = *c.RanWith;
}

Status DecodeJSON(const Json& j, Config& out) {
  if (!j.is_object()) return notObject("chat configuration");
  out = Config{};
  return all([&] { return core::ReadField(j, "connectionId", out.ConnectionID); },
             [&] { return core::ReadField(j, "authProfile", out.AuthProfile); },
             [&] { return core::ReadField(j, "effort", out.Effort); },
             [&] { return core::ReadField(j, "serviceTier", out.ServiceTier); },
             [&] { return core::ReadField(j, "reasoningMode", out.ReasoningMode); },
             [&] { return readDict(j, "routing", out.Routing); },
             [&] { return readDict(j, "parameters", out.Parameters); },
             [&] { return core::ReadField(j, "provider", out.Provider); },
             [&] { return core::ReadField(j, "baseURL", out.BaseURL); },
             [&] { return core::ReadField(j, "model", out.Model); },
             [&] { return core::ReadField(j, "workspace", out.Workspace); },
             [&] { return core::ReadField(j, "session", out.Session); },
             [&] { return core::ReadField(j, "sessionMark", out.SessionMark); },
             [&]() -> Status {
               const Json* v = core::Field(j, "ranWith");
               if (!v || v->is_null()) return {};
               RunIdentity r;
               if (auto s = DecodeJSON(*v, r); !s) return s;
               out.RanWith = std::move(r);
               return {};
             });
}

// --- Questions -------------------------------------------------------------

void to_json(OrderedJson& j, const QuestionOption& o) {
  j = OrderedJson{{"label", o.Label}, {"description", o.Description}};
}

void to_json(OrderedJson& j, const agent::Question& q) {
  j = OrderedJson::object();
  j["id"] = q.ID;
  j["header"] = q.Header;
  j["question"] = q.Question;
  j["options"] = q.Options;
}

void to_json(OrderedJson& j, const QuestionRequest& r) {
  j = OrderedJson::object();
  j["id"] = r.ID;
  j["questions"] = r.Questions;
}

}  // namespace corvel::agent
