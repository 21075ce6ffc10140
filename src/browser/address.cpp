// Typed addresses and file: addresses.
#include "browser/tab.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"

namespace corvel::browser {

namespace {

// Escapes bytes outside the listed set, '%' included, so "/a b%" becomes "/a%20b%25". '?' and '#'
// are escaped too; left bare, LocalFilePath would cut the file name there.
std::string percentPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns typed text into an address: blank text becomes about:blank, a leading slash means a local
// file, and text without a scheme gets one. Only http and https addresses go through the full
// parse at the end.
core::Result<std::string> URL(std::string_view typed) {
  std::string text(core::TrimSpace(typed));
  if (text.empty()) return std::string("about:blank");
  if (text.front() == '/') return "file://" + percentPath(text);
  // A script typed as an address would become a host name below; it is
  // no address at all.
  if (core::ToLowerAscii(text.substr(0, 11)) == "javascript:") {
    return core::Failure("Use an http, https, file, data or about URL");
  }
  if (text.find("://") == std::string::npos && !startsWith(text, "about:") && !startsWith(text, "data:")) {
    bool local = startsWith(text, "localhost") || startsWith(text, "127.") || startsWith(text, "[::1]");
    text = (local ? "http://" : "https://") + text;
  }
  std::size_t colon = text.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : core::ToLowerAscii(text.substr(0, colon));
  // These schemes are returned unparsed, since their text need not have a host.
  if (scheme == "data" || scheme == "file" || scheme == "about") return text;
  if (std::size_t slashes = text.find("://"); slashes != std::string::npos) {
    // The port after the host must be a number.
    std::string authority = text.substr(slashes + 3);
    // Cuts the authority at the first path, query or fragment mark, so colons after it are not
    // read as ports.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // The colons inside a bracketed IPv6 host are skipped by searching from the ']': in "[::1]:80"
    // the port found is ":80". An empty port, as in "host:", passes this check.
    std::size_t from = authority.starts_with("[") ? authority.find(']') : 0;
    std::size_t colon_at = from == std::string::npos ? std::string::npos : authority.find(':', from);
    if (colon_at != std::string::npos &&
        authority.find_first_not_of("0123456789", colon_at + 1) != std::string::npos) {
      return core::Failure("parse " + core::Quote(text) + ": invalid port " +
                           core::Quote(authority.substr(colon_at)) + " after host");
    }
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return core::Failure("parse " + core::Quote(text) + ": " + parsed.error().message());
  scheme = core::ToLowerAscii(parsed->scheme());
  if (scheme == "http" || scheme == "https") {
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return core::Failure("Enter a valid URL");
    return text;
  }
  return core::Failure("Use an http, https, file, data or about URL");
}

std::optional<std::string> LocalFilePath(std::string_view address) {
  std::string_view scheme = address.substr(0, address.find(':'));
  if (scheme.size() == address.size() || !core::EqualFoldAscii(scheme, "file")) return std::nullopt;
  std::string_view rest = address.substr(scheme.size() + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // The query and fragment go before decoding, so an escaped %23 stays in the name as '#'.
  // "/a%20b%23c#top" gives "/a b#c".
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Both hex digits must be present and valid; otherwise the '%' is kept as an ordinary
    // character, as in "/50%" or "/a%zz".
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out;
}

}  // namespace corvel::browser
