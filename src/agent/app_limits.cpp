// The usage windows of a connection's account, read from its service.
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/accounts.h"
#include "agent/app.h"
#include "agent/connections.h"
#include "agent/endpoints.h"
#include "agent/own_files.h"
#include "agent/retry.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "net/http_client.h"
#include "platform/devlog.h"

namespace corvel::agent {

using core::Json;
using namespace std::chrono_literals;

namespace {

// Reads how much of an account's allowance is used, with one reader for each supported provider.
// Each reader gets its credentials, sends one GET through readAccountLimits and turns the JSON
// answer into windows with a label, a percentage used and, where given, a reset time. Failed
// requests and unreadable JSON are returned as errors, while a window that is missing or lacks its
// numbers is just skipped. ConnectionLimits picks the reader and packs windows and error into one
// answer.
constexpr std::size_t kMaxLimitsAnswer = 1024 * 1024;

// One GET with exactly these headers; a 200 answer's JSON goes to `target`.
core::Status readAccountLimits(const core::Context& ctx, const std::string& address, const net::Headers& headers,
                               Json& target) {
  net::ClientRequest req;
  req.url = address;
  req.headers = headers;
  req.timeout = 10s;
  // A redirect is not followed, so the authorization header goes only to the given address and a
  // 302 ends as the failure "HTTP 302".
  req.follow_redirects = false;
  req.max_body_bytes = kMaxLimitsAnswer;
  req.stop = ctx.StopToken();
  auto got = net::Do(req);
  if (!got) return core::Unexpected(clientError(ctx, got.error()));
  if (got->status != 200) return core::Failure(fmt::format("HTTP {}", got->status));
  auto parsed = core::Parse(got->body);
  if (!parsed) return core::Unexpected(parsed.error());
  // Written only after a 200 answer has parsed; on every error the caller's value stays untouched.
  target = std::move(*parsed);
  return {};
}

// Returns a pointer into `j`, valid only while `j` lives and is not changed; null when `j` is no
// object, or the key is missing or holds another type.
const Json* object(const Json& j, std::string_view key) {
  const Json* v = j.is_object() ? core::Field(j, key) : nullptr;
  return v && v->is_object() ? v : nullptr;
}

// The empty optional keeps a missing value apart from a real 0. A number written as a string
// counts as missing.
std::optional<double> number(const Json& j, std::string_view key) {
  const Json* v = j.is_object() ? core::Field(j, key) : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The ChatGPT windows of one rate limit, primary then secondary.
void chatGPTWindows(const Json& limit, std::string_view name, std::vector<AccountLimitWindow>& out) {
  for (const char* key : {"primary_window", "secondary_window"}) {
    const Json* w = object(limit, key);
    if (!w) continue;
    auto used = number(*w, "used_percent");
    // A window without a percentage has nothing to show and is dropped; a missing length or reset
    // time only falls back to 0.
    if (!used) continue;
    const long long seconds = static_cast<long long>(number(*w, "limit_window_seconds").value_or(0));
    std::string label = limitPeriod(seconds);
    if (!name.empty()) label = std::string(name) + " \u00b7 " + label;
    AccountLimitWindow window{label, *used, {}};
    const long long reset = static_cast<long long>(number(*w, "reset_at").value_or(0));
    // The service gives seconds since the epoch; with 0 or no value the reset time stays unset
    // instead of showing 1970.
    if (reset > 0) window.ResetAt = std::chrono::system_clock::time_point(std::chrono::seconds(reset));
    out.push_back(std::move(window));
  }
}

core::Status chatGPTLimits(App& app, const core::Context& ctx, const Connection& conn, AccountLimits& limits) {
  auto cfg = app.openAIConfig(ctx, ConfigOf(conn, ""));
  if (!cfg) return core::Unexpected(cfg.error());
  net::Headers h;
  h.Set("Authorization", "Bearer " + cfg->APIKey);
  h.Set("User-Agent", "corvel/1.0.0");
  h.Set("Originator", "corvel");
  if (!cfg->AccountID.empty()) h.Set("ChatGPT-Account-Id", cfg->AccountID);
  if (!cfg->Residency.empty()) h.Set("x-openai-internal-codex-residency", cfg->Residency);
  Json answer;
  if (auto st = readAccountLimits(ctx, app.Services().chatGPTRoot + "/wham/usage", h, answer); !st) return st;
  // The account's main limit goes first and without a name; the additional ones follow, each label
  // led by its limit's name if it has one.
  if (const Json* main = object(answer, "rate_limit")) chatGPTWindows(*main, "", limits.Windows);
  if (const Json* more = answer.is_object() ? core::Field(answer, "additional_rate_limits") : nullptr;
      more && more->is_array()) {
    for (const Json& extra : *more) {
      const Json* limit = object(extra, "rate_limit");
      if (!limit) continue;
      // Looking up the field is fine here because object() has returned a value, which proves that
      // `extra` is an object.
      const Json* name = core::Field(extra, "limit_name");
      chatGPTWindows(*limit, name && name->is_string() ? name->get<std::string>() : std::string(), limits.Windows);
    }
  }
  return {};
}

core::Status claudeLimits(App& app, const core::Context& ctx, AccountLimits& limits) {
  auto dir = claudeConfigDir();
  if (!dir) return core::Unexpected(dir.error());
  const std::string path = *dir + "/.credentials.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since building the message below may itself change errno.
    const int err = errno;
    return core::Failure("open " + path + ": " + core::ErrnoText(err),
                         err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = core::Parse(text.str());
  if (!parsed) return core::Unexpected(parsed.error());
  std::string token;
  long long expiresAt = 0;
  // A missing or null entry leaves the token empty and ends at the note below, whereas an entry of
  // another type is an error.
  if (const Json* oauth = object(*parsed, "claudeAiOauth")) {
    if (auto st = core::ReadField(*oauth, "accessToken", token); !st) return st;
    if (auto st = core::ReadField(*oauth, "expiresAt", expiresAt); !st) return st;
  } else if (const Json* bad = parsed->is_object() ? core::Field(*parsed, "claudeAiOauth") : nullptr;
             bad && !bad->is_null()) {
    return core::Failure("json: cannot unmarshal \"claudeAiOauth\": not an object");
  }
  const long long nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // Both sides are milliseconds since the epoch. An expired session is reported as a note with
  // success, and no request is sent; the token is not renewed here.
  if (token.empty() || nowMillis >= expiresAt) {
    limits.Note = "Claude session expired";
    return {};
  }
  net::Headers h;
  h.Set("Authorization", "Bearer " + token);
  h.Set("Anthropic-Beta", "oauth-2025-04-20");
  Json answer;
  if (auto st = readAccountLimits(ctx, app.Services().claudeBase + "/api/oauth/usage", h, answer); !st) return st;
  // The windows come out in this fixed order, whatever the order in the answer; keys the answer
  // lacks are skipped.
  for (auto [key, label] : {std::pair{"five_hour", "5h"}, std::pair{"seven_day", "7d"},
                            std::pair{"seven_day_sonnet", "Sonnet \u00b7 7d"},
                            std::pair{"seven_day_opus", "Opus \u00b7 7d"}}) {
    const Json* w = object(answer, key);
    if (!w) continue;
    auto used = number(*w, "utilization");
    if (!used) continue;
    AccountLimitWindow window{label, *used, {}};
    if (const Json* resets = core::Field(*w, "resets_at"); resets && resets->is_string()) {
      // A time that cannot be parsed costs only the reset time; the window itself is kept.
      if (auto t = core::ParseTime(resets->get<std::string>())) window.ResetAt = *t;
    }
    limits.Windows.push_back(std::move(window));
  }
  return {};
}

core::Status openRouterLimits(App& app, const core::Context& ctx, const Connection& conn, std::string_view key,
                              AccountLimits& limits) {
  Config cfg = ConfigOf(conn, "");
  cfg.APIKey = std::string(key);
  auto ep = Endpoint(cfg);
  if (!ep) return core::Unexpected(ep.error());
  net::Headers h;
  h.Set("Authorization", "Bearer " + ep->token);
  Json answer;
  if (auto st = readAccountLimits(ctx, app.Services().openRouterBase + "/key", h, answer); !st) return st;
  const Json* data = object(answer, "data");
  const Json* free = data ? object(*data, "free_model_daily_requests") : nullptr;
  if (!free) return {};
  auto limit = number(*free, "limit");
  auto remaining = number(*free, "remaining");
  // A limit of 0 or less would make the division below meaningless, so it yields no window and no
  // error.
  if (!limit || *limit <= 0 || !remaining) return {};
  // The service tells what remains, while a window shows what is used: a limit of 50 with 20
  // remaining gives 100 * (1 - 0.4) = 60 percent.
  limits.Windows.push_back(AccountLimitWindow{"Free/day", 100.0 * (1.0 - *remaining / *limit), {}});
  return {};
}

}  // namespace

LimitsAnswer App::ConnectionLimits(const core::Context& ctx, const Connection& conn, std::string_view key) {
  LimitsAnswer out;
  // Starts as success, so a provider without a reader gives an empty answer and no error.
  core::Status st;
  if (conn.Provider == "openai") {
    st = chatGPTLimits(*this, ctx, conn, out.limits);
  } else if (conn.Provider == "claudecode") {
    st = claudeLimits(*this, ctx, out.limits);
  } else if (conn.Provider == "openrouter") {
    st = openRouterLimits(*this, ctx, conn, key, out.limits);
  }
  // The readers add windows only after their last step that can fail, so an error comes without
  // windows.
  if (!st) out.err = st.error();
  return out;
}

}  // namespace corvel::agent
