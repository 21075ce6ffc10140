// Command-line flags of corvel-server, parsed with the usual flag rules:
// one or two dashes, "-name value" or "-name=value", boolean flags by name
// alone or "=true"/"=false"; parsing stops at the first argument that is
// not a flag or after "--".
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel::server {

struct Flags {
  std::string workspace = ".";
  std::string listen = ":47101";
  std::string data_dir;
  std::string config;
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_key_env;
  std::string tls_cert;
  std::string tls_key;
  std::string local_client_token_file;
  std::string local_ready_file;
  std::string local_bridge_config;
  std::string install_mobile_debian;
  bool install_mobile_claude = false;
};

// -h or -help was given.
struct FlagsHelp {};
// The flag problem, e.g. "flag provided but not defined: -x".
struct FlagsProblem {
  std::string message;
};

using FlagsOutcome = std::variant<Flags, FlagsHelp, FlagsProblem>;

// Parses the arguments after the program name.
FlagsOutcome ParseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" and every flag with its help text, sorted by name.
std::string FlagsUsage(std::string_view program);

}  // namespace corvel::server
