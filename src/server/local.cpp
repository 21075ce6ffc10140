#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "remoteapi/pairing.h"
#include "server/server.h"

namespace corvel::server {
namespace {

// Whether "host:port" names a literal loopback address (127.0.0.0/8, ::1).
bool LoopbackListen(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(listen.substr(0, colon));
  std::string_view port = listen.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

bool EvenHex(std::string_view s) {
  return s.size() % 2 == 0 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

core::Status headlessServer::authorizeLocalClient(const std::string& tokenFile, const std::string& listen) {
  if (!LoopbackListen(listen)) return core::Failure("Local phone mode requires a loopback listen address");
  struct stat st {};
  if (::stat(tokenFile.c_str(), &st) != 0) {
    return core::Failure(fmt::format("stat {}: {}", tokenFile, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return core::Failure("The local client token must be an owner-only regular file");
  }
  std::ifstream in(tokenFile, std::ios::binary);
  if (!in) return core::Failure(fmt::format("open {}: {}", tokenFile, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = token.find_first_not_of(kSpace);
  token = b == std::string::npos ? "" : token.substr(b, token.find_last_not_of(kSpace) - b + 1);
  if (!EvenHex(token) || token.size() < 48) {
    return core::Failure("The local client token must contain at least 24 random bytes in hexadecimal");
  }
  std::lock_guard lock(mu);
  local = true;
  name = "This phone";
  localHash = remoteapi::TokenHash(token);
  std::erase_if(devices, [](const remoteapi::PairedDevice& d) { return d.Name == "Local phone"; });
  return {};
}

}  // namespace corvel::server
