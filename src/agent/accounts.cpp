#include "agent/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

#include "agent/endpoints.h"
#include "core/text.h"
#include "platform/devlog.h"

// The build's settings come from CMake cache variables of the same names
// (CORVEL_OPENAI_AUTH_URL, CORVEL_OPENAI_CLIENT_ID, CORVEL_CHATGPT_API_ROOT,
// CORVEL_CLAUDE_API_URL), defined for this file alone.

namespace corvel::agent {


namespace {

// Whether an account service may live at `address`: https, or http on the
// loopback interface only; no user information, query or fragment.
bool serviceAddressAllowed(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment()) {
    return false;
  }
  const std::string scheme = core::ToLowerAscii(parsed->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const auto kind = parsed->host_type();
  if (kind == boost::urls::host_type::ipv4) return parsed->host_ipv4_address().is_loopback();
  if (kind == boost::urls::host_type::ipv6) return parsed->host_ipv6_address().is_loopback();
  return core::ToLowerAscii(parsed->host()) == "localhost";
}

// An address from the environment variable `name` replaces `target` when it
// is set, not empty and allowed; an address that is not allowed is left
// out and logged.
void addressFromEnvironment(const char* name, std::string& target) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return;
  std::string address = value;
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (!serviceAddressAllowed(address)) {
    platform::Devf("account", "{} ignored: an account service needs https (http only on loopback)", name);
    return;
  }
  target = std::move(address);
}

}  // namespace

AccountServices BuildAccountServices() {
  AccountServices s;
  s.authBase = CORVEL_OPENAI_AUTH_URL;
  s.clientID = CORVEL_OPENAI_CLIENT_ID;
  s.chatGPTRoot = CORVEL_CHATGPT_API_ROOT;
  s.claudeBase = CORVEL_CLAUDE_API_URL;
  s.openRouterBase = std::string(kOpenRouterBaseURL);
  addressFromEnvironment("CORVEL_CHATGPT_API_ROOT", s.chatGPTRoot);
  addressFromEnvironment("CORVEL_OPENAI_AUTH_URL", s.authBase);
  if (const char* id = std::getenv("CORVEL_OPENAI_CLIENT_ID"); id && *id) s.clientID = id;
  if (const char* port = std::getenv("CORVEL_OPENAI_CALLBACK_PORT"); port && *port) {
    int n = -1;
    auto [end, ec] = std::from_chars(port, port + std::strlen(port), n);
    if (ec == std::errc() && *end == '\0' && n >= 0 && n <= 65535) {
      s.callbackPort = n;
    } else {
      platform::Devf("account", "CORVEL_OPENAI_CALLBACK_PORT ignored: not a port number");
    }
  }
  return s;
}

double AccountLimitWindow::Remaining() const { return std::clamp(100.0 - used, 0.0, 100.0); }

std::string limitPeriod(long long s) {
  if (s <= 0) return "Window";
  if (s % 86400 == 0) return fmt::format("{}d", s / 86400);
  if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
  if (s % 60 == 0) return fmt::format("{}min", s / 60);
  return fmt::format("{}s", s);
}

}  // namespace corvel::agent
