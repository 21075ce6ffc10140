/*
 * Supplies the tool definition for installing Debian packages and the instruction text that goes
 * with it; nothing here runs an installation.
 */
#include "agent/package_tools.h"

#include "agent/tool_schema.h"

namespace corvel::agent {

using core::Json;

std::vector<Json> packageToolDefinitions() {
  // The schema asks for 1 to 30 names, so an empty list falls outside it.
  return {functionTool(
      "install_packages",
      "Install named Debian packages from the configured signed repositories on this phone. Only package names "
      "are accepted, not apt flags or commands. The installer can modify Debian's programs; it does not expose "
      "Android files or enable ADB. Use it only for packages needed for the user's task, under the current "
      "approval policy.",
      {{"packages",
        {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", 30}}}})};
}

// The config parameter is unnamed because the text does not depend on it.
std::string packageInstructions(const Config&) {
  return "\n\nUse install_packages to add necessary Debian programs; project commands should only modify the "
         "selected project. Package installation uses the trusted installer and the current approval policy. It "
         "does not authorize Android or ADB access.";
}

}  // namespace corvel::agent
