/*
 * Decides whether, when and how often a call to a model provider is repeated, and carries the
 * repeats out. A model call enters through withStreamRetries, whose attempt is expected to reach
 * send, and send turns each net::Stream outcome into a head, a final error or another try. The two
 * loops communicate through error values: send wraps failures it has given up on with
 * requestFailed, and the outer loop refuses to repeat those. Notices and shortened timings travel
 * inside the context, so both layers share them without extra parameters.
 */
#include "agent/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <random>

#include "core/text.h"

namespace corvel::agent {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// IsIdleError recognises the error by this exact text, so the constant is an identifier as well as
// a message.
constexpr std::string_view kIdleText = "the model's stream sent nothing for too long";

// A whole decimal number with an optional sign.
std::optional<long long> parseSeconds(std::string_view s) {
  bool neg = false;
  // from_chars accepts no leading plus, so the sign is taken off by hand first.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for long long, or text left over as in "12s", gives nullopt, and retryWait
  // then tries the value as a date.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// An HTTP date in IMF-fixdate, RFC 850 or asctime form, as Unix seconds.
std::optional<std::time_t> parseHTTPDate(std::string_view s) {
  static constexpr std::array<const char*, 3> kForms = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S GMT",
      "%a %b %e %H:%M:%S %Y",
  };
  std::string text(s);
  for (const char* form : kForms) {
    // Cleared for each form, because a failed strptime may leave some fields already filled in.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // The whole text must be used up. timegm reads the fields as UTC whatever the local time zone
    // is.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Both ends are possible results. The early return matters because the distribution needs an upper
// bound that is not below zero; the thread_local generator needs no lock.
nanoseconds jitter(nanoseconds upto) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (upto <= 0ns) return 0ns;
  std::uniform_int_distribution<long long> dist(0, upto.count());
  return nanoseconds(dist(rng));
}

const RetryTiming* timing(const core::Context& ctx) { return ctx.Value(kRetryTimingKey); }

core::Status waitBetweenTries(const core::Context& ctx, nanoseconds d) {
  if (const RetryTiming* t = timing(ctx); t && t->sleep) {
    auto st = t->sleep(ctx, d);
    if (!st) return st;
    // A replacement sleep may return success at once, so the context is asked again and a
    // cancelled call still stops here.
    if (auto e = ctx.Err()) return core::Unexpected(*e);
    return {};
  }
  return sleepContext(ctx, d);
}

core::Error contextError(const core::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return core::CanceledError();
}

}  // namespace

core::Error IdleError() { return core::Error(std::string(kIdleText), core::ErrorKind::Network); }

bool IsIdleError(const core::Error& err) {
  for (const core::Error* e = &err; e; e = e->Cause()) {
    if (e->Message() == kIdleText) return true;
  }
  return false;
}

// The kind changes but the cause stays reachable, so a wrapped connection failure can still answer
// to Network.
core::Error requestFailed(const core::Error& err) {
  return core::Error::WithKind(err.Message(), core::ErrorKind::RequestFailed, err);
}

bool isRequestFailed(const core::Error& err) { return err.Is(core::ErrorKind::RequestFailed); }

nanoseconds retryWait(int n, const net::Headers* headers) {
  if (headers) {
    const std::string header = headers->Get("Retry-After");
    std::string_view value = core::TrimSpace(header);
    if (!value.empty()) {
      if (auto secs = parseSeconds(value)) {
        // Far beyond any wait that is taken; keeps the arithmetic in range.
        long long s = std::clamp(*secs, -1'000'000'000LL, 1'000'000'000LL);
        // A billion seconds is 10^18 ns, which fits below the 64-bit limit of about 9.2 * 10^18.
        return std::chrono::seconds(s);
      }
      if (auto when = parseHTTPDate(value)) {
        auto at = std::chrono::system_clock::from_time_t(*when);
        // A past date gives a negative wait, which sleepContext treats as no wait.
        return std::chrono::duration_cast<nanoseconds>(at - std::chrono::system_clock::now());
      }
    }
  }
  nanoseconds base = kBackoffBase;
  // Tries 0 to 4 give 0.5, 1, 2, 4 and 8 s; try 5 reaches 16 s and is cut to 10 s. Stopping at 10
  // s also keeps a large n from overflowing. With jitter, try 3 waits between 4 and 4.8 s.
  for (int i = 0; i < n && base < 10s; ++i) base *= 2;
  base = std::min<nanoseconds>(base, 10s);
  return base + jitter(base / 5);
}

bool retryableStatus(int status, std::string_view body) {
  switch (status) {
    case 408: case 500: case 502: case 503: case 504:
    case 520: case 521: case 522: case 523: case 524:
      return true;
    case 429: {
      // A 429 is normally passing, but one whose body names a used-up quota will not clear by
      // waiting. The search ignores ASCII case.
      std::string lower = core::ToLowerAscii(body);
      return lower.find("usage_limit") == std::string::npos &&
             lower.find("insufficient_quota") == std::string::npos;
    }
    default:
      return false;
  }
}

bool networkFailure(const core::Error* err) {
  if (err == nullptr) return false;
  // Tested first, so a cancellation is not retried even if its text also contains one of the marks
  // below.
  if (err->Is(core::ErrorKind::Canceled) || err->Is(core::ErrorKind::DeadlineExceeded)) return false;
  if (IsIdleError(*err) || err->Is(core::ErrorKind::UnexpectedEOF) || err->Is(core::ErrorKind::Network)) {
    return true;
  }
  static constexpr std::array<std::string_view, 7> kMarks = {
      "stream was interrupted", "connection reset", "unexpected EOF", "Incomplete OpenAI response",
      "http2: stream closed",   "server sent GOAWAY", "TLS handshake timeout",
  };
  // The marks are searched in the outermost message; causes are not scanned for text.
  const std::string& text = err->Message();
  return std::ranges::any_of(kMarks, [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

void noticeRetry(const core::Context& ctx, std::string_view text) {
  if (const RetryNotice* notice = ctx.Value(kRetryNoticeKey); notice && *notice) (*notice)(text);
}

core::Status sleepContext(const core::Context& ctx, nanoseconds d) {
  if (d <= 0ns) {
    if (auto e = ctx.Err()) return core::Unexpected(*e);
    return {};
  }
  if (!ctx.Sleep(d)) return core::Unexpected(contextError(ctx));
  return {};
}

core::Error clientError(const core::Context& ctx, const net::ClientError& err) {
  switch (err.kind) {
    case net::ClientErrorKind::Canceled:
      return contextError(ctx);
    case net::ClientErrorKind::Status:
      // No Network kind is set here, so networkFailure does not take a bare status for a broken
      // connection.
      return core::Error(fmt::format("HTTP {}", err.status));
    case net::ClientErrorKind::Network:
    case net::ClientErrorKind::Timeout:
      break;
  }
  return core::Error(err.message.empty() ? std::string("the connection failed") : err.message,
                     core::ErrorKind::Network);
}

void watchIdle(const core::Context& ctx, net::ClientRequest& req) {
  using std::chrono::milliseconds;
  const RetryTiming* t = timing(ctx);
  nanoseconds idle = t ? t->idle_timeout : nanoseconds(kIdleTimeout);
  nanoseconds head = t ? t->head_timeout : nanoseconds(kHeadTimeout);
  // The cast drops fractions of a millisecond. The floor of 1 ms keeps a tiny limit from becoming
  // 0, which send would read as a request without an idle watch.
  req.idle_timeout = std::max(1ms, std::chrono::duration_cast<milliseconds>(idle));
  req.head_timeout = std::max(1ms, std::chrono::duration_cast<milliseconds>(head));
}

core::Result<ProviderResponse> send(const core::Context& ctx, const RequestBuilder& build,
                                    const net::BodyCallback& on_body) {
  core::Error kept;
  for (int n = 0;; ++n) {
    // A failed build ends the call at once, with its error not wrapped in requestFailed.
    auto built = build();
    if (!built) return core::Unexpected(built.error());
    net::ClientRequest req = std::move(*built);
    req.stop = ctx.StopToken();
    const bool watched = req.idle_timeout.count() > 0;

    ProviderResponse head;
    bool got_head = false;
    bool consumer_stopped = false;
    std::string error_body;
    auto on_headers = [&](int status, const net::Headers& headers) {
      head.status = status;
      head.headers = headers;
      got_head = true;
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      // Relies on on_headers having run first, since head.status is 0 until then.
      if (head.status >= 200 && head.status < 300) {
        if (on_body && !on_body(chunk)) {
          consumer_stopped = true;
          return false;
        }
        return true;
      }
      // Only the room left is filled: with 8000 bytes held, a 500-byte chunk adds 192. Reaching
      // the cap returns false, which ends the exchange.
      error_body.append(chunk.substr(0, kErrorBodyBytes - error_body.size()));
      return error_body.size() < kErrorBodyBytes;
    };
    auto result = net::Stream(req, on_headers, on_chunk);

    const bool ok_status = got_head && head.status >= 200 && head.status < 300;
    const net::Headers* wait_headers = nullptr;
    if (!result) {
      // The order of these checks matters: a stop asked for by on_body counts as success, then the
      // context's end outranks whatever the client reported, and only then is a time-out read as
      // silence.
      if (ok_status) {
        // The answer began: a failure now belongs to the body's reader.
        if (consumer_stopped) return head;
        if (ctx.Done()) return core::Unexpected(contextError(ctx));
        if (watched && result.error().kind == net::ClientErrorKind::Timeout) {
          return core::Unexpected(IdleError());
        }
        return core::Unexpected(clientError(ctx, result.error()));
      }
      if (got_head && result.error().kind == net::ClientErrorKind::Canceled && !ctx.Done()) {
        // We stopped reading a failed answer's body at the cap.
      } else {
        if (ctx.Done()) return core::Unexpected(contextError(ctx));
        // Before the head a time-out is the connect or head limit (a failed
        // connection); after it, the body went silent.
        core::Error err = got_head && watched && result.error().kind == net::ClientErrorKind::Timeout
                              ? IdleError()
                              : clientError(ctx, result.error());
        // Anything that is not a connection failure goes back unwrapped and without another try.
        if (!networkFailure(err)) return core::Unexpected(err);
        kept = err;
      }
    } else if (ok_status) {
      return head;
    } else if (!got_head) {
      kept = core::Error("the provider closed the connection without an answer", core::ErrorKind::Network);
    }
    // Replaces an error kept above, so once a failed status has arrived it decides the outcome,
    // even if its body then broke off.
    if (got_head && !ok_status) {
      kept = core::Error(fmt::format("HTTP {} · {}", head.status, error_body));
      if (!retryableStatus(head.status, error_body)) return core::Unexpected(requestFailed(kept));
      wait_headers = &head.headers;
    }

    nanoseconds wait = retryWait(n, wait_headers);
    // n counts from 0, so the fifth failed request is the last. A wait of exactly 60 s is taken; a
    // longer one gives up at once instead of sleeping for a shorter time.
    if (n >= kRequestRetries || wait > kMaxRetryWait) return core::Unexpected(requestFailed(kept));
    noticeRetry(ctx, fmt::format("Reconnecting ({}/{})\u2026", n + 1, kRequestRetries));
    if (auto st = waitBetweenTries(ctx, wait); !st) return core::Unexpected(st.error());
  }
}

Completion withStreamRetries(const core::Context& ctx, const Emitter& emit, const Attempt& attempt) {
  RetryNotice notice = [emit](std::string_view text) {
    if (emit) emit("notice", EventValue(std::string(text)));
  };
  core::Context run_ctx = ctx.WithValue(kRetryNoticeKey, std::move(notice));
  for (int i = 0;; ++i) {
    bool shown = false;
    // Holds shown by reference, so an attempt must not keep this emitter after it returns.
    Emitter wrapped = [&shown, &emit](std::string_view kind, const EventValue& value) {
      if (kind == "delta" || kind == "note") shown = true;
      if (emit) emit(kind, value);
    };
    Completion got = attempt(run_ctx, wrapped);
    // isRequestFailed has to be asked as well as networkFailure, because a wrapped connection
    // failure may still count as one. Without it, five requests in each of six runs could make
    // thirty.
    if (!got.err || shown || i >= kStreamRetries || ctx.Done() || isRequestFailed(*got.err) ||
        !networkFailure(*got.err)) {
      return got;
    }
    if (emit) {
      emit("notice", EventValue(fmt::format("Connection lost, reconnecting ({}/{})\u2026", i + 1, kStreamRetries)));
    }
    // If the context ends during the wait, the caller gets the broken run's result, not the
    // context's error.
    if (!waitBetweenTries(ctx, retryWait(i, nullptr))) return got;
  }
}

}  // namespace corvel::agent
