/*
 * Builds error values that keep their cause as a shared, immutable chain, searches that chain by
 * kind, and turns errno values into text.
 */
#include "core/error.h"

#include <cstring>

namespace corvel::core {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message_.size());
  message.append(prefix).append(": ").append(cause.message_);
  return WithCause(std::move(message), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  // The outer error has kind None; the cause's kind is found only by walking the chain with Is().
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error CanceledError() { return Error("context canceled", ErrorKind::Canceled); }

Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

std::string ErrnoText(int err) {
  char buf[256];
  // Uses the returned pointer, since this form of strerror_r may return a static string and leave
  // buf untouched.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // A second capital marks an acronym, which stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace corvel::core
