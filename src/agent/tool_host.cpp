/*
 * Turns a tool call's raw arguments into a JSON object and fills in a platform command for the
 * shell tool, without starting it.
 */
#include "agent/tool_host.h"

#include <fmt/format.h>

#include "platform/powershell.h"
#include "platform/workspace_command.h"

namespace corvel::agent {

core::Result<core::Json> decodeObject(std::string_view args) {
  auto j = core::Parse(args);
  if (!j) return j;
  if (j->is_null()) return core::Json::object();
  if (!j->is_object()) {
    return core::Failure(fmt::format("json: cannot unmarshal {} into the tool's arguments", j->type_name()));
  }
  return j;
}

void prepareShellCommand(platform::Command& cmd, const core::Context& ctx, std::string_view workspace,
                         std::string_view command) {
  platform::ShellCommand(cmd, command);
  platform::WorkspaceCommand(cmd, std::string(workspace), platform::WorkspaceMode(ctx));
  // With its own group, the command and the processes it starts can be signalled together.
  cmd.new_process_group = true;
}

}  // namespace corvel::agent
