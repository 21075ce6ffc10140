// The retry policy shared by every request to a model provider.
//
// Two layers: `send` repeats one HTTP request while the server answers with
// a passing failure or the connection breaks before an answer arrives;
// `withStreamRetries` runs a whole streamed model call again when its stream
// broke after the answer began, as long as nothing of it was shown. A
// streamed POST answer whose body stays silent for the idle time-out is
// cut; connecting and waiting for the head have limits of their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"

namespace corvel::agent {

inline constexpr std::chrono::milliseconds kBackoffBase{500};
// Silence in an answer's body, from its head and then from each byte.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// Opening a connection to the provider (name lookup, TCP and TLS).
inline constexpr std::chrono::seconds kConnectTimeout{30};
// From sending a streamed request until the answer's head: a local server
// may read a long prompt for many minutes before it starts to answer.
inline constexpr std::chrono::minutes kHeadTimeout{30};
// Longest wait between request tries that is still taken.
inline constexpr std::chrono::seconds kMaxRetryWait{60};
inline constexpr int kRequestRetries = 4;
inline constexpr int kStreamRetries = 5;
// Most bytes of a failed answer's body kept for its error.
inline constexpr std::size_t kErrorBodyBytes = 8192;

// "the model's stream sent nothing for too long" (a network failure).
core::Error IdleError();
bool IsIdleError(const core::Error& err);

// Marks an error whose request already went through the request layer's
// retries: same text, `err` kept as the cause.
core::Error requestFailed(const core::Error& err);
// True when the error is, or wraps, a requestFailed.
bool isRequestFailed(const core::Error& err);

// The retry-notice callback a context may carry (only inside
// withStreamRetries).
using RetryNotice = std::function<void(std::string_view text)>;
inline const core::ContextKey<RetryNotice> kRetryNoticeKey;

// Tests shorten the policy's waits by putting a RetryTiming into the
// context; production code never sets one, so the fixed durations hold.
struct RetryTiming {
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
  std::chrono::nanoseconds head_timeout = kHeadTimeout;
  // Replaces sleepContext between tries (e.g. records the wait and returns
  // at once). Empty: sleepContext.
  std::function<core::Status(const core::Context&, std::chrono::nanoseconds)> sleep;
};
inline const core::ContextKey<RetryTiming> kRetryTimingKey;

// The wait before retry number n (from 0): Retry-After when given as
// seconds or an HTTP date (negative when the date is past), otherwise
// 500 ms doubled n times (capped at 10 s) plus up to a fifth more.
std::chrono::nanoseconds retryWait(int n, const net::Headers* headers);
// Whether an answer with this status and body is worth another try.
bool retryableStatus(int status, std::string_view body);
// Whether the error is a broken or failed connection. nullptr: no.
bool networkFailure(const core::Error* err);
inline bool networkFailure(const core::Error& err) { return networkFailure(&err); }
// Hands the text to the context's retry-notice callback, if it has one.
void noticeRetry(const core::Context& ctx, std::string_view text);
// Waits for `d` or until the context ends (then returns its error).
core::Status sleepContext(const core::Context& ctx, std::chrono::nanoseconds d);

// A core error for a failure of the HTTP client; cancellation becomes the
// context's own error.
core::Error clientError(const core::Context& ctx, const net::ClientError& err);

// Puts the time limits on a streamed POST request: the answer's head must
// come within kHeadTimeout, and then the exchange fails with IdleError once
// nothing arrived for 300 seconds since the head or the last byte.
void watchIdle(const core::Context& ctx, net::ClientRequest& req);

// The head of a successful answer; its body went to the body callback.
struct ProviderResponse {
  int status = 0;
  net::Headers headers;
};

// Makes a fresh request for each try.
using RequestBuilder = std::function<core::Result<net::ClientRequest>()>;

// The request layer. Sends the built request; a 2xx answer streams its body
// to `on_body` (which may return false to stop reading; that is no error)
// and returns its head. Passing failures are tried again up to four times
// with "Reconnecting (n/4)…" notices; the final failure is wrapped in
// requestFailed. A failure while a 2xx body is read is returned as is.
core::Result<ProviderResponse> send(const core::Context& ctx, const RequestBuilder& build,
                                    const net::BodyCallback& on_body);

// What one model call gives: the answer as far as it was read, and the
// error when it failed.
struct Completion {
  Message message;
  std::optional<core::Error> err;
};

using Attempt = std::function<Completion(const core::Context& ctx, const Emitter& emit)>;

// The stream layer: runs `attempt` until it succeeds, shows something
// ("delta" or "note"), fails for a reason other than a broken stream, or
// has run six times; "Connection lost, reconnecting (i/5)…" before each
// re-run. Returns the last run's result.
Completion withStreamRetries(const core::Context& ctx, const Emitter& emit, const Attempt& attempt);

}  // namespace corvel::agent
