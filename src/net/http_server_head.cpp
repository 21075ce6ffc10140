// The text of an answer's head, and the addresses of clients.
#include <charconv>
#include <ctime>

#include "net/http_server_internal.h"

namespace corvel::net::detail {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  // Every answer carries it: each thread formats it once a second.
  thread_local std::time_t formatted = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    formatted = now;
  }
  return text;
}

// Header text a handler set, with line breaks that would split the head
// replaced by spaces.
std::string HeaderSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::optional<std::uint64_t> ParseLength(std::string_view v) {
  std::uint64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || res.ec != std::errc{} || res.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string_view ReasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "status code";
  return {reason.data(), reason.size()};
}

// The status line and header fields of an answer, with the blank line.
std::string HeadText(int status, bool http11, const Headers& headers) {
  auto reason = ReasonPhrase(status);
  std::string out = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : headers.Fields()) {
    out += HeaderSafe(k);
    out += ": ";
    out += HeaderSafe(v);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The address part of "ip:port" (or "[v6]:port").
std::string AddressOf(std::string_view remote) {
  auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

}  // namespace corvel::net::detail
