// Error values: an English sentence for the user plus an optional cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvel::core {

// Well-known error kinds that callers test for with Error::Is. Most errors
// carry Kind::None and are told apart only by their message.
enum class ErrorKind {
  None,
  Canceled,          // the cancellation context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  EndOfFile,         // "EOF": input ended before a value began
  UnexpectedEOF,     // "unexpected EOF": input ended inside a value
  NotFound,          // a file, record or route that does not exist
  Network,           // the network layer failed: connect, TLS, a broken connection
  RequestFailed,     // a provider request whose retries are already spent
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None);

  // Wraps a cause the way "prefix: %w" does: the message becomes
  // prefix + ": " + cause's message, and the cause is kept.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Same as Wrap, but with a message that does not repeat the cause's text
  // (the "%w" placed elsewhere or left out of the visible text).
  static Error WithCause(std::string message, const Error& cause);
  // An error of the given kind with its own message that keeps `cause`.
  static Error WithKind(std::string message, ErrorKind kind, const Error& cause) {
    Error e(std::move(message), kind);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// A result of an operation that gives no value: has_value() on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Failure(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// The canonical errors of a cancellation context, with Go's wording.
Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

// The system's text for an errno value in the lower-case form that error
// chains use ("no such file or directory"; "EOF"-like acronyms kept).
std::string ErrnoText(int err);

}  // namespace corvel::core
