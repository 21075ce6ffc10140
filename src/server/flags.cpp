/*
 * Turns the argument list into a `Flags` value through one table, which pairs each flag's name and
 * help text with the string member it fills. The parser in core decides what counts as a flag, and
 * the code here maps its help, problem or values onto this server's own types. Parsing and usage
 * build their specs from the same table, so a new string flag takes a member in `Flags` and one
 * row.
 */
#include "server/flags.h"

#include <algorithm>

#include "core/flags.h"

namespace corvel::server {
namespace {

struct Flag {
  core::FlagSpec spec;
  std::string Flags::*text = nullptr;  // null for the boolean flag
};

// Sorted by name, the order the usage lists them in.
const Flag kFlags[] = {
    {{"api-key-env", "Environment variable containing the initial API key"}, &Flags::api_key_env},
    {{"base-url", "API base URL for the initial connection"}, &Flags::base_url},
    {{"config", "Server connection configuration JSON"}, &Flags::config},
    {{"data-dir", "Private server state directory"}, &Flags::data_dir},
    {{"install-mobile-claude", "Install Claude Code from its signed Debian repository, then exit", true}},
    {{"install-mobile-debian", "Install the pinned mobile Debian filesystem into a new directory, then exit"},
     &Flags::install_mobile_debian},
    {{"listen", "HTTPS listen address"}, &Flags::listen},
    {{"local-bridge-config", "Private local-phone native bridge configuration"}, &Flags::local_bridge_config},
    {{"local-client-token-file", "Private local-phone client token; requires a loopback listen address"},
     &Flags::local_client_token_file},
    {{"local-ready-file", "Private local-phone startup endpoint JSON"}, &Flags::local_ready_file},
    {{"model", "Initial model ID"}, &Flags::model},
    {{"provider", "Provider for the initial connection"}, &Flags::provider},
    {{"tls-cert", "PEM certificate (optional; default generates a private certificate)"}, &Flags::tls_cert},
    {{"tls-key", "PEM private key for -tls-cert"}, &Flags::tls_key},
    {{"workspace", "Workspace allowed for remote conversations"}, &Flags::workspace},
};

// The flags with the defaults of `Flags` for the usage.
std::vector<core::FlagSpec> Specs() {
  // The defaults come from the member initializers, so the usage shows ":47101" for listen without
  // a second copy of it here.
  static const Flags defaults;
  std::vector<core::FlagSpec> specs;
  for (const Flag& f : kFlags) {
    specs.push_back(f.spec);
    if (f.text) specs.back().defaultText = defaults.*(f.text);
  }
  return specs;
}

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args) {
  core::FlagOutcome parsed = core::ParseFlagSet(Specs(), args);
  if (std::holds_alternative<core::FlagHelp>(parsed)) return FlagsHelp{};
  if (auto* problem = std::get_if<core::FlagProblem>(&parsed)) return FlagsProblem{problem->message};
  Flags flags;
  for (const auto& [name, value] : std::get<core::FlagValues>(parsed)) {
    // Dereferenced without a check, which relies on the parser naming only flags from the specs it
    // was given, built from this table.
    const Flag& f = *std::ranges::find(kFlags, name, [](const Flag& f) { return f.spec.name; });
    if (f.text) {
      flags.*(f.text) = value;
    } else {
      // Each row without a member pointer ends here, so a second boolean flag would need a case of
      // its own.
      flags.install_mobile_claude = value == "true";
    }
  }
  return flags;
}

std::string FlagsUsage(std::string_view program) { return core::FlagUsage(program, Specs()); }

}  // namespace corvel::server
