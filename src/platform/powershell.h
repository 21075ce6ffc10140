// The platform's shell, and the encoded-command form of a PowerShell script.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace corvel::platform {

// The script as UTF-16LE code units in standard Base64 (invalid UTF-8 bytes
// become U+FFFD).
std::string EncodePowerShell(std::string_view script);

// The shell that runs commands for the tools: "/bin/bash".
std::string ShellProgram();
// Its name in texts that the model and the user read: "bash".
std::string ShellName();
// A command that runs the script with the shell: bash -c <script>.
void ShellCommand(Command& cmd, std::string_view script);

}  // namespace corvel::platform
