#include "server/flags.h"

#include <algorithm>
#include <optional>
#include <fmt/format.h>

namespace corvel::server {
namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view help;
  std::string Flags::*text = nullptr;  // null for the boolean flag
};

// Sorted by name, the order the usage lists them in.
constexpr FlagSpec kFlags[] = {
    {"api-key-env", "Environment variable containing the initial API key", &Flags::api_key_env},
    {"base-url", "API base URL for the initial connection", &Flags::base_url},
    {"config", "Server connection configuration JSON", &Flags::config},
    {"data-dir", "Private server state directory", &Flags::data_dir},
    {"install-mobile-claude", "Install Claude Code from its signed Debian repository, then exit"},
    {"install-mobile-debian", "Install the pinned mobile Debian filesystem into a new directory, then exit",
     &Flags::install_mobile_debian},
    {"listen", "HTTPS listen address", &Flags::listen},
    {"local-bridge-config", "Private local-phone native bridge configuration", &Flags::local_bridge_config},
    {"local-client-token-file", "Private local-phone client token; requires a loopback listen address",
     &Flags::local_client_token_file},
    {"local-ready-file", "Private local-phone startup endpoint JSON", &Flags::local_ready_file},
    {"model", "Initial model ID", &Flags::model},
    {"provider", "Provider for the initial connection", &Flags::provider},
    {"tls-cert", "PEM certificate (optional; default generates a private certificate)", &Flags::tls_cert},
    {"tls-key", "PEM private key for -tls-cert", &Flags::tls_key},
    {"workspace", "Workspace allowed for remote conversations", &Flags::workspace},
};

const FlagSpec* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The boolean spellings the flag rules accept.
std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, v) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, v) != std::end(kFalse)) return false;
  return std::nullopt;
}

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a plain word
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return FlagsProblem{fmt::format("bad flag syntax: {}", arg)};
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagSpec* spec = Find(name);
    if (!spec) {
      if (name == "h" || name == "help") return FlagsHelp{};
      return FlagsProblem{fmt::format("flag provided but not defined: -{}", name)};
    }
    if (!spec->text) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return FlagsProblem{fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name)};
        }
        on = *parsed;
      }
      flags.install_mobile_claude = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return FlagsProblem{fmt::format("flag needs an argument: -{}", name)};
      value = args[++i];
    }
    flags.*(spec->text) = std::string(*value);
  }
  return flags;
}

std::string FlagsUsage(std::string_view program) {
  const Flags defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    if (!f.text) {
      out += fmt::format("  -{}\n    \t{}\n", f.name, f.help);
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", f.name, f.help);
    const std::string& def = defaults.*(f.text);
    if (!def.empty()) out += fmt::format(" (default \"{}\")", def);
    out += "\n";
  }
  return out;
}

}  // namespace corvel::server
