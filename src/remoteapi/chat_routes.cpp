#include "remoteapi/chat_routes.h"

#include "core/core.h"
#include "core/http.h"
#include "core/text.h"

namespace corvel::remoteapi {
namespace {

// Reads a text member; false when it is present with another type.
bool Text(const core::Json& obj, std::string_view key, std::string& out) {
  return static_cast<bool>(core::ReadField(obj, key, out));
}

// The route's answer once its work is over: the refusal, or {"ok": true}.
void Answer(net::ResponseWriter& w, const Outcome& outcome) {
  if (outcome) return core::Fail(w, outcome->status, outcome->text);
  core::WriteJSON(w, 200, Ok());
}

}  // namespace

core::OrderedJson Ok() {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  return j;
}

std::optional<core::Json> ReadObject(const net::Request& r) {
  auto body = core::ReadJSON(r);
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

std::optional<SendRequest> ReadSend(const net::Request& r) {
  auto body = ReadObject(r);
  SendRequest s;
  if (!body || !Text(*body, "Chat", s.chat) || !Text(*body, "Text", s.text) || !Text(*body, "Mode", s.mode) ||
      !Text(*body, "Workspace", s.workspace)) {
    return std::nullopt;
  }
  if (const auto* h = core::Field(*body, "Handoff"); h && !h->is_null()) {
    agent::HandoffChoice choice;
    if (!agent::DecodeJSON(*h, choice)) return std::nullopt;
    s.handoff = std::move(choice);
  }
  if (const auto* a = core::Field(*body, "Attachments"); a && !a->is_null()) {
    if (!a->is_array()) return std::nullopt;
    for (const auto& e : *a) {
      agent::FileAttachment f;
      if (!agent::DecodeJSON(e, f)) return std::nullopt;
      s.attachments.push_back(std::move(f));
    }
  }
  if (const auto* im = core::Field(*body, "Images"); im && !im->is_null()) {
    if (!im->is_array()) return std::nullopt;
    for (const auto& e : *im) {
      // An image without data cannot be shown or sent.
      core::ImagePart part;
      if (!e.is_object() || !core::ReadField(e, "mime", part.mime) || !core::ReadField(e, "data", part.data) ||
          part.data.empty()) {
        return std::nullopt;
      }
      s.images.push_back(std::move(part));
    }
  }
  if (core::TrimSpace(s.text).empty() && s.attachments.empty() && s.images.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> ReadApprovalMode(const net::Request& r) {
  auto body = ReadObject(r);
  std::string mode;
  if (!body || !Text(*body, "Mode", mode) || (mode != "approval" && mode != "yolo" && mode != "auto")) {
    return std::nullopt;
  }
  return mode;
}

void ApproveRoute(net::ResponseWriter& w, net::Request& r,
                  const std::function<Outcome(const std::string& id, bool allow)>& approve) {
  auto body = ReadObject(r);
  std::string id;
  bool allow = false;
  if (!body || !Text(*body, "ID", id) || !core::ReadField(*body, "Allow", allow)) {
    return core::Fail(w, 400, "Invalid request");
  }
  Answer(w, approve(id, allow));
}

void AnswerRoute(net::ResponseWriter& w, net::Request& r,
                 const std::function<Outcome(const std::string& id, agent::TextMap answers)>& answer) {
  auto body = ReadObject(r);
  std::string id;
  agent::TextMap answers;
  bool readable = body && Text(*body, "ID", id);
  if (readable) {
    if (const auto* a = core::Field(*body, "Answers"); a && !a->is_null()) {
      if (!a->is_object()) readable = false;
      for (auto it = a->begin(); readable && it != a->end(); ++it) {
        if (!it->is_string()) readable = false;
        else answers[it.key()] = it->get<std::string>();
      }
    }
  }
  if (!readable) return core::Fail(w, 400, "Invalid request");
  Answer(w, answer(id, std::move(answers)));
}

void ModelRoute(net::ResponseWriter& w, net::Request& r, const std::function<Outcome(const ModelRequest&)>& choose) {
  auto body = ReadObject(r);
  ModelRequest m;
  bool readable = body && Text(*body, "Chat", m.chat) && Text(*body, "Label", m.label) &&
                  Text(*body, "Effort", m.effort);
  if (readable) {
    if (const auto* t = core::Field(*body, "Tier"); t && !t->is_null()) {
      if (t->is_string()) m.tier = t->get<std::string>();
      else readable = false;
    }
  }
  if (!readable) return core::Fail(w, 400, "Invalid request");
  Answer(w, choose(m));
}

void EditMessageRoute(net::ResponseWriter& w, net::Request& r,
                      const std::function<Outcome(const std::string& chatID, const MessageEdit&)>& edit) {
  auto body = ReadObject(r);
  MessageEdit e;
  std::string action;
  if (!body || !core::ReadField(*body, "Index", e.index) || !core::ReadField(*body, "Action", action) ||
      !Text(*body, "Text", e.text) || (action != "edit" && action != "retry")) {
    return core::Fail(w, 400, "Invalid message action");
  }
  e.retry = action == "retry";
  Answer(w, edit(r.PathValue("id"), e));
}

std::expected<EditPlan, Refusal> PlanEdit(const std::vector<agent::ChatItem>& items, const MessageEdit& edit) {
  if (edit.index < 0 || static_cast<std::size_t>(edit.index) >= items.size()) {
    return std::unexpected(Refusal{404, "Message not found"});
  }
  EditPlan plan;
  plan.at = static_cast<std::size_t>(edit.index);
  if (edit.retry) {
    while (plan.at > 0 && items[plan.at].Kind != "user") --plan.at;
  }
  const agent::ChatItem& item = items[plan.at];
  if (item.Kind != "user") return std::unexpected(Refusal{400, "Choose a user message"});
  plan.message.Role = "user";
  plan.message.Content = edit.retry ? item.Text : std::string(core::TrimSpace(edit.text));
  plan.message.Images = item.Images;
  if (plan.message.Content.empty() && plan.message.Images.empty()) {
    return std::unexpected(Refusal{400, "Nothing to send"});
  }
  return plan;
}

void SelectVersionRoute(
    net::ResponseWriter& w, net::Request& r,
    const std::function<Outcome(const std::string& chatID, const std::string& anchor, int delta)>& select) {
  auto body = ReadObject(r);
  std::string anchor;
  long long delta = 0;
  if (!body || !Text(*body, "Anchor", anchor) || !core::ReadField(*body, "Delta", delta) ||
      (delta != -1 && delta != 1)) {
    return core::Fail(w, 400, "Invalid version");
  }
  Answer(w, select(r.PathValue("id"), anchor, static_cast<int>(delta)));
}

}  // namespace corvel::remoteapi
