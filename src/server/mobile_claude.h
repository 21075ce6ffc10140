// Claude Code on the phone: whether it is installed and signed in, and the
// pieces of its interactive sign-in that the server drives for the app.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::server {

// Claude Code's credentials file in the home folder holds an access or a
// refresh token.
bool mobileClaudeSignedIn();
// `claude` is on the PATH and the app left "claude.ready" in the data
// folder.
bool mobileClaudeInstalled(const std::string& dataDir);
// The address is an https address of the Claude sign-in service, without
// user information or an explicit port.
bool claudeAuthorizationURL(std::string_view address);
// Every accepted sign-in address in one line of output, in order.
std::vector<std::string> claudeAuthorizationURLs(std::string_view line);
// The executable `name` found on the PATH.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace corvel::server
