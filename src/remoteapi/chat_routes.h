// The chat and message-version routes as both servers of the remote API
// serve them: each route's request is read and answered here, and the
// work on the chats is the server's own, handed in as a function over its
// state (under corvel-server's lock, or in a step on the desktop's UI
// thread). Where the servers answer differently, the function's refusal
// says so.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/attachments.h"
#include "agent/handoff.h"
#include "agent/records.h"
#include "core/json.h"
#include "net/http_server.h"

namespace corvel::remoteapi {

// {"ok": true}: the answer of a handler that has nothing else to say.
core::OrderedJson Ok();

// Why a server's state did not do what a route asked: the answer's status
// and error text.
struct Refusal {
  int status = 0;
  std::string text;
};
// Nothing when the work was done.
using Outcome = std::optional<Refusal>;

// The request's JSON object, or nothing when the body is unreadable.
std::optional<core::Json> ReadObject(const net::Request& r);

// POST /api/send's body. Images are objects with a type and data that is
// not empty.
struct SendRequest {
  std::string chat, text, mode, workspace;
  std::vector<agent::FileAttachment> attachments;
  std::vector<core::ImagePart> images;
  std::optional<agent::HandoffChoice> handoff;
};
// Nothing when the body is unreadable or has nothing to send (no text
// besides white space, no attachment, no image): 400 "Nothing to send".
std::optional<SendRequest> ReadSend(const net::Request& r);

// POST /api/approval-mode's Mode, when it is exactly "approval", "yolo" or
// "auto".
std::optional<std::string> ReadApprovalMode(const net::Request& r);

// POST /api/approve {ID, Allow}: hands the decision to `approve`.
void ApproveRoute(net::ResponseWriter& w, net::Request& r,
                  const std::function<Outcome(const std::string& id, bool allow)>& approve);

// POST /api/answer {ID, Answers}: hands the answers to `answer`.
void AnswerRoute(net::ResponseWriter& w, net::Request& r,
                 const std::function<Outcome(const std::string& id, agent::TextMap answers)>& answer);

// POST /api/model {Chat, Label, Effort, Tier}; a null or absent Tier
// leaves the speed alone.
struct ModelRequest {
  std::string chat, label, effort;
  std::optional<std::string> tier;
};
void ModelRoute(net::ResponseWriter& w, net::Request& r, const std::function<Outcome(const ModelRequest&)>& choose);

// POST /api/chats/{id}/message {Index, Action, Text}: an edit of a user
// message, or a retry from the user message at or before Index.
struct MessageEdit {
  long long index = 0;
  bool retry = false;
  std::string text;
};
void EditMessageRoute(net::ResponseWriter& w, net::Request& r,
                      const std::function<Outcome(const std::string& chatID, const MessageEdit&)>& edit);

// Where an edit forks the transcript (the user message's index) and the
// message its new version sends. Refusals: 404 "Message not found", 400
// "Choose a user message", 400 "Nothing to send".
struct EditPlan {
  std::size_t at = 0;
  agent::Message message;
};
std::expected<EditPlan, Refusal> PlanEdit(const std::vector<agent::ChatItem>& items, const MessageEdit& edit);

// POST /api/chats/{id}/version {Anchor, Delta}: Delta is -1 or 1.
void SelectVersionRoute(
    net::ResponseWriter& w, net::Request& r,
    const std::function<Outcome(const std::string& chatID, const std::string& anchor, int delta)>& select);

}  // namespace corvel::remoteapi
