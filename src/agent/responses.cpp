/*
 * Turns a chat history into the JSON body of a Responses call, sends it, and rebuilds one answer
 * message from the event stream that comes back. The body is first written with a mark where the
 * input list belongs, and the list's text is spliced in afterwards, so raw items kept from earlier
 * answers go out as the bytes they arrived as. While streaming, Feed passes lines on, a blank line
 * closes an event, and handle acts on its type; the final event supplies the items, usage and tool
 * calls. Finish must follow the last Feed, because a stream that merely stops is noticed only
 * there. Remote compaction shares the input builder and the splice, but collects its answer whole
 * before parsing it.
 */
#include "agent/responses.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/chat_completions.h"
#include "agent/connections.h"
#include "agent/endpoints.h"
#include "agent/loop_seams.h"
#include "agent/todo_state.h"
#include "agent/tool_groups.h"
#include "agent/tools_catalogue.h"
#include "core/text.h"
#include "platform/devlog.h"

namespace corvel::agent {

using core::Json;
using core::TextField;

namespace {

// The search text of a finished web search: its query, else its queries
// joined, else its address.
std::string searchText(const Json& item) {
  const Json* action = core::Field(item, "action");
  if (!action || !action->is_object()) return {};
  if (std::string q = TextField(*action, "query"); !q.empty()) return q;
  if (const Json* qs = core::Field(*action, "queries"); qs && qs->is_array()) {
    std::string joined;
    for (const Json& q : *qs) {
      // Entries that are not strings are skipped: ["a b", 5, "c"] gives "a b · c". A list without
      // a usable string leaves `joined` empty, and the address is tried next.
      if (!q.is_string()) continue;
      if (!joined.empty()) joined += " \u00b7 ";
      joined += q.get<std::string>();
    }
    if (!joined.empty()) return joined;
  }
  return TextField(*action, "url");
}

// The names of the tools a tool search loaded.
std::vector<std::string> loadedTools(const Json& item) {
  std::vector<std::string> names;
  const Json* tools = core::Field(item, "tools");
  if (!tools || !tools->is_array()) return names;
  for (const Json& t : *tools) {
    // An entry is either a bare name or an object with a "name"; an object without one yields an
    // empty text and is dropped below.
    std::string name = t.is_string() ? t.get<std::string>() : TextField(t, "name");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// ---- input and request ----

std::string responsesInput(const std::vector<Message>& messages, ImageSplice* images, bool internalUsers) {
  // Everything is gathered as RawItem, so stored items keep their own text while items built here
  // are written from their Json value.
  std::vector<RawItem> input;
  auto push = [&input](Json item) { input.emplace_back(std::move(item)); };
  for (const Message& m : messages) {
    // System text travels in the request's "instructions", so it has no place in this list.
    if (m.Role == "system") continue;
    // Only the user role is filtered. An internal assistant message still goes out, which a
    // compacted history relies on: its head is such a message, carrying the compacted items.
    if (!internalUsers && m.Internal && m.Role == "user") continue;
    // Raw items stand for the whole message. They already hold its text and calls, so building
    // items from Content and ToolCalls as well would send both twice.
    if (!m.Responses.empty()) {
      input.insert(input.end(), m.Responses.begin(), m.Responses.end());
      continue;
    }
    if (m.Role == "tool") {
      // The call_id ties this result to the function_call item with the same id. Only the text of
      // a tool message is sent, not its images.
      push({{"type", "function_call_output"}, {"call_id", m.ToolCallID}, {"output", m.Content}});
      continue;
    }
    if (m.Role == "user" && m.Content.empty() && m.Images.empty()) continue;
    // An assistant message with calls but no text is kept: it skips the content item below and
    // yields only its function_call items.
    if (m.Role == "assistant" && m.Content.empty() && m.Images.empty() && m.ToolCalls.empty()) continue;
    if (!m.Content.empty() || !m.Images.empty()) {
      Json item = {{"role", m.Role}};
      if (m.Images.empty()) {
        item["content"] = m.Content;
      } else {
        // With images the content becomes a list of parts, text first; a message of images alone
        // gets no empty text part.
        Json parts = Json::array();
        if (!m.Content.empty()) parts.push_back({{"type", "input_text"}, {"text", m.Content}});
        for (const auto& img : m.Images) {
          // A mark keeps the image data out of the JSON text until EncodeText handles the body.
          // Without a splice the data URL is written in full, and both ways must end in the same
          // bytes.
          std::string url = images ? images->Mark(img) : "data:" + img.mime + ";base64," + img.data;
          parts.push_back({{"type", "input_image"}, {"image_url", std::move(url)}});
        }
        item["content"] = std::move(parts);
      }
      push(std::move(item));
    }
    for (const ToolCall& c : m.ToolCalls) {
      Json call = {{"type", "function_call"},
                   {"call_id", c.ID},
                   {"name", c.Function.Name},
                   {"arguments", c.Function.Arguments}};
      // Tools that belong to a group carry its name beside their own: browser_navigate goes out
      // with "panel_browser", while read_file has no group and no such member.
      if (std::string group = groupOfTool(c.Function.Name); !group.empty()) call["namespace"] = group;
      push(std::move(call));
    }
  }
  return rawListText(input);
}

namespace {

// Stands for the input list in a body until its text is spliced in.
constexpr std::string_view kInputMark = "corvel:raw-input-items";

// The body's text with the input list's text in place of its mark.
std::string spliceInput(const Json& body, std::string_view input) {
  std::string text = core::Marshal(body);
  // The search text includes the key and the bare quotes. Inside a JSON string those quotes would
  // be escaped, so an instruction text that happens to quote the mark cannot match. The history is
  // not searched at all, since it enters only with the replacement.
  const std::string mark = fmt::format("\"input\":\"{}\"", kInputMark);
  const std::size_t at = text.find(mark);
  if (at == std::string::npos) return text;
  text.replace(at, mark.size(), "\"input\":" + std::string(input));
  return text;
}

}  // namespace

std::string responsesRequestBody(const std::vector<Message>& messages, bool tools, const Config& cfg,
                                 ImageSplice* images) {
  // The configured parameters are the base and the assignments below overwrite them. With
  // {"temperature": 0.3, "store": true}, the temperature survives but "store" still goes out as
  // false.
  Json body = cfg.Parameters.is_object() ? cfg.Parameters : Json::object();
  body["model"] = cfg.Model;
  if (!messages.empty() && messages.front().Role == "system") {
    body["instructions"] = messages.front().Content;
  } else {
    body["instructions"] = systemInstructions(cfg);
  }
  body["input"] = std::string(kInputMark);
  body["store"] = false;
  body["stream"] = true;
  // With "store" false the backend keeps no response to refer back to, so reasoning must come back
  // in encrypted form to be sent again with the next request.
  body["include"] = Json::array({"reasoning.encrypted_content"});
  if (tools) {
    if (cfg.toolSet.empty()) {
      body["tools"] = Json(responsesTools(cfg));
    } else {
      Json list = Json::array();
      // These definitions nest the name, description and parameters under "function", while the
      // Responses form has them at the top level. Entries without a "function" object are left
      // out.
      for (const Json& def : cfg.toolSet) {
        const Json* fn = core::Field(def, "function");
        if (!fn || !fn->is_object()) continue;
        Json tool = {{"type", "function"}, {"strict", true}};
        for (const char* key : {"name", "description", "parameters"}) {
          if (auto it = fn->find(key); it != fn->end()) tool[key] = *it;
        }
        list.push_back(std::move(tool));
      }
      body["tools"] = std::move(list);
    }
    body["parallel_tool_calls"] = true;
  }
  if (!cfg.ServiceTier.empty()) body["service_tier"] = cfg.ServiceTier;
  if (std::string key = promptCacheKey(cfg); !key.empty()) body["prompt_cache_key"] = key;
  // "enabled" is not passed on as an effort level; like an empty effort, it leaves "reasoning" to
  // whatever the parameters hold.
  if (!cfg.Effort.empty() && cfg.Effort != "enabled") body["reasoning"] = {{"effort", cfg.Effort}};
  return spliceInput(body, responsesInput(messages, images));
}

// ---- the stream reader ----

ResponsesStreamReader::ResponsesStreamReader(const Emitter& emit) : AnswerStreamReader(emit, kMaxResponsesLine) {}

bool ResponsesStreamReader::Feed(std::string_view data) {
  // Bytes after the final event or a failure are refused unread, so they can neither alter the
  // answer nor replace the first error.
  if (completed_ || err_) return false;
  return feedLines(data, [this](std::string_view text) { return line(text); });
}

bool ResponsesStreamReader::line(std::string_view text) {
  if (text.empty()) return endEvent();
  // Other fields of an event are ignored, its "event:" name included: handle takes the type from
  // the JSON itself.
  if (text.starts_with("data:")) dataLines_.emplace_back(core::TrimSpace(text.substr(5)));
  return true;
}

bool ResponsesStreamReader::endEvent() {
  if (dataLines_.empty()) return true;
  std::string data;
  for (std::size_t i = 0; i < dataLines_.size(); ++i) {
    if (i > 0) data += '\n';
    data += dataLines_[i];
  }
  // Cleared before handling, so the next event starts from nothing whatever the outcome of this
  // one.
  dataLines_.clear();
  if (!handle(data)) return false;
  return !completed_;
}

std::optional<core::Error> ResponsesStreamReader::Finish() {
  if (!err_ && !completed_) {
    std::string last = lines_.TakeRest();
    // A body may end without a line break. The leftover is taken as a last line first, and only
    // then is the event it may belong to closed.
    if (!last.empty()) line(last);
    if (!err_ && !completed_) endEvent();
  }
  if (err_) return err_;
  // fail records the error in err_, and the comma expression then returns that stored error.
  if (!completed_) return fail(core::Error("OpenAI stream interrupted before the response completed")), err_;
  return std::nullopt;
}

bool ResponsesStreamReader::handle(const std::string& data) {
  if (data.empty()) return true;
  auto parsed = core::Parse(data);
  if (!parsed) return fail(core::Error::Wrap("Invalid OpenAI event", parsed.error()));
  const Json& ev = *parsed;
  if (!ev.is_object()) return fail(core::Error("Invalid OpenAI event: the event is not a JSON object"));
  std::string type, delta, itemID;
  for (auto [key, out] : {std::pair{"type", &type}, std::pair{"delta", &delta}, std::pair{"item_id", &itemID}}) {
    if (auto st = core::ReadField(ev, key, *out); !st) return fail(core::Error::Wrap("Invalid OpenAI event", st.error()));
  }
  if (platform::DevLogOn() && !type.ends_with(".delta")) {
    platform::Devf("api", "responses event {}, {} bytes", type, data.size());
  }
  const Json* item = core::Field(ev, "item");
  const bool hasItem = item && item->is_object();
  // The type stays empty unless "item" is an object, so each branch below that matches an item
  // type may dereference `item` without checking it again.
  const std::string itemType = hasItem ? TextField(*item, "type") : std::string();

  if (type == "error") {
    std::string message;
    if (const Json* e = core::Field(ev, "error"); e && e->is_object()) message = TextField(*e, "message");
    return fail(core::Error("OpenAI : " + message));
  }
  if (type == "response.failed" || type == "response.incomplete") {
    std::string status, message;
    if (const Json* r = core::Field(ev, "response"); r && r->is_object()) {
      status = TextField(*r, "status");
      if (const Json* e = core::Field(*r, "error"); e && e->is_object()) message = TextField(*e, "message");
    }
    return fail(core::Error(fmt::format("OpenAI response interrupted: {} {}", status, message)));
  }
  if (type == "response.output_item.added") {
    if (itemType == "reasoning") {
      activity(Activity{"think", "", ""});
    } else if (itemType == "function_call") {
      std::string name = TextField(*item, "name");
      // Keyed by the output item's "id", not its "call_id", because the argument deltas refer to
      // the call through "item_id".
      calls_[TextField(*item, "id")] = call{name, ""};
      activity(Activity{"call", name, ""});
    } else if (itemType == "web_search_call") {
      activity(Activity{"call", "web_search", ""});
    } else if (itemType == "tool_search_call") {
      activity(Activity{"call", "tool_search", ""});
    }
    return true;
  }
  if (type == "response.output_text.delta") {
    answer_.Content += delta;
    // Recorded without an "activity" event, as the delta itself shows the writing. It also makes a
    // later "think" differ from the last state, so that one is reported again.
    last_ = Activity{"write", "", ""};
    if (emit_) emit_("delta", EventValue(delta));
    return true;
  }
  if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    activity(Activity{"think", "", ""});
    return true;
  }
  if (type == "response.function_call_arguments.delta") {
    auto it = calls_.find(itemID);
    // The collected arguments serve only to show the call's target. Once a target is shown, later
    // pieces are dropped without loss, since the real arguments are read from the finished item.
    if (it == calls_.end() || !last_.Detail.empty()) return true;
    it->second.arguments += delta;
    activity(Activity{"call", it->second.name, toolTarget(it->second.arguments)});
    return true;
  }
  if (type == "response.output_item.done") {
    if (item) {
      // The item's text is cut out of the event rather than written anew from the parsed value,
      // which would lose its key order, spacing, escapes and numbers such as 1.50. The parsed
      // value is used only when no text is found.
      const auto text = rawMember(data, "item");
      finished_.push_back(text ? RawItem::Exact(std::string(*text), *item) : RawItem(*item));
    }
    if (itemType == "web_search_call") {
      if (emit_) emit_("note", EventValue("Searched the web \u00b7 " + std::string(core::TrimSpace(searchText(*item)))));
    } else if (itemType == "tool_search_output") {
      std::vector<std::string> names = loadedTools(*item);
      if (!names.empty() && emit_) emit_("note", EventValue("Loaded tools \u00b7 " + fmt::format("{}", fmt::join(names, ", "))));
    }
    return true;
  }
  if (type == "response.completed") {
    const Json* r = core::Field(ev, "response");
    std::optional<std::string_view> output;
    // Cut out in two steps, "response" first and then "output" within it, so the items still have
    // their original bytes.
    if (auto text = rawMember(data, "response")) output = rawMember(*text, "output");
    return completed(r && r->is_object() ? *r : Json::object(), output);
  }
  return true;
}

bool ResponsesStreamReader::completed(const Json& response, std::optional<std::string_view> outputText) {
  if (TextField(response, "status") != "completed") return fail(core::Error("Incomplete OpenAI response"));
  completed_ = true;
  std::vector<RawItem> items;
  if (const Json* out = core::Field(response, "output"); out && out->is_array()) items = rawItems(outputText, *out);
  // The final event may list no items. Those from the "done" events then stand in, in the order
  // they arrived, and go through the same checks below.
  if (items.empty() && !finished_.empty()) {
    platform::Devf("api", "the final event lists no item: using the {} that arrived", finished_.size());
    items = finished_;
  }
  answer_.Responses = std::move(items);
  if (const Json* usage = core::Field(response, "usage"); usage && usage->is_object()) {
    if (auto st = readUsage(*usage, "input_tokens", "input_tokens_details"); !st) return fail(st.error());
  }
  for (const RawItem& raw : answer_.Responses) {
    const Json& item = raw.Value();
    if (!item.is_object()) return fail(core::Error("json: cannot unmarshal a non-object output item"));
    std::string type, callID, name;
    for (auto [key, out] : {std::pair{"type", &type}, std::pair{"call_id", &callID}, std::pair{"name", &name}}) {
      if (auto st = core::ReadField(item, key, *out); !st) return fail(st.error());
    }
    if (type != "function_call") continue;
    const Json* args = core::Field(item, "arguments");
    if (!args || !args->is_string() || callID.empty() || name.empty()) {
      return fail(core::Error("Incomplete OpenAI tool call"));
    }
    const std::string text = args->get<std::string>();
    // The arguments must be JSON before a tool may see them: "" and "{" are refused, and a call
    // without arguments has to say "{}".
    if (text.empty() || !core::Parse(text)) return fail(core::Error("Incomplete OpenAI tool call"));
    answer_.ToolCalls.push_back(ToolCall{.ID = callID, .Type = "function", .Function = {name, text}});
  }
  // Content comes from the text deltas alone. Reasoning by itself is not an answer, while a tool
  // call without text is.
  if (answer_.Content.empty() && answer_.ToolCalls.empty()) {
    return fail(core::Error("The model answered with nothing. Send your message again."));
  }
  return false;  // stop reading: the rest of the body is not needed
}

// ---- the call ----

Completion responsesCompletion(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                               const Emitter& emit, const Config& cfg) {
  // The images go out from the messages themselves, as the body is sent.
  ImageSplice images;
  auto encoded = images.EncodeText(responsesRequestBody(messages, tools, cfg, &images), cfg.Provider);
  if (!encoded) return Completion{Message{.Role = "assistant"}, encoded.error()};
  ResponsesStreamReader reader(emit);
  // Tells a request that failed before any data from one that broke off midway; the second returns
  // its partial answer along with the error.
  bool answered = false;
  auto sent = requestEncoded(ctx, "POST", "/responses", std::move(*encoded), cfg, [&](std::string_view data) {
    answered = true;
    return reader.Feed(data);
  });
  if (!sent) return Completion{answered ? reader.Answer() : Message{.Role = "assistant"}, sent.error()};
  // A failure inside the stream surfaces here: Feed only returns false to stop the reading, and
  // the reader keeps the reason.
  auto err = reader.Finish();
  return Completion{reader.Answer(), err};
}

// ---- remote compaction ----

std::string remoteCompactInstructions(const Config& cfg, std::string_view focus) {
  std::string text = systemInstructions(cfg) + todoSnapshot(cfg) +
                     "\nCompaction handoff: retain user requests verbatim. Cover completed TODO tasks and results, "
                     "current task, exact files and symbols, decisions, errors and next action. The persistent TODO "
                     "remains authoritative; use recall for earlier details.";
  if (!focus.empty()) text += "\nContinuation focus: " + std::string(focus);
  return text;
}

core::Result<std::vector<RawItem>> remoteCompact(const core::Context& ctx, const std::vector<Message>& older,
                                              std::string_view focus, const Config& cfg) {
  const Json fields = {{"model", cfg.Model},
                       {"input", std::string(kInputMark)},
                       {"instructions", remoteCompactInstructions(cfg, focus)}};
  // Notes the program added for itself stay out; the images go out from
  // the messages themselves, as the body is sent.
  ImageSplice images;
  // The splice that made the marks must also encode the body, as the marks belong to it.
  auto encoded = images.EncodeText(spliceInput(fields, responsesInput(older, &images, false)), cfg.Provider);
  if (!encoded) return core::Unexpected(encoded.error());
  CappedAnswer answer{.limit = kMaxCompactAnswer};
  auto sent = requestEncoded(ctx, "POST", "/responses/compact", std::move(*encoded), cfg,
                             [&](std::string_view data) { return answer.add(data); });
  if (!sent) return core::Unexpected(sent.error());
  auto parsed = answer.object("json: cannot unmarshal the compaction answer: not an object");
  if (!parsed) return core::Unexpected(parsed.error());
  std::vector<RawItem> out;
  // A missing or null "output" counts as an empty list and succeeds; anything else that is not a
  // list is an error.
  if (const Json* list = core::Field(*parsed, "output"); list && !list->is_null()) {
    if (!list->is_array()) return core::Failure("json: cannot unmarshal \"output\" of the compaction answer: not a list");
    out = rawItems(rawMember(answer.text, "output"), *list);
  }
  return out;
}

}  // namespace corvel::agent
