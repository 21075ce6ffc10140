// The one-line description of a tool call that the transcript, the
// activity line and remote clients show: a verb ("Editing", "Ran") and a
// target (a path, a command, a pattern).
#pragma once

#include <string>
#include <string_view>

#include "agent/records.h"

namespace corvel::agent {

struct ToolDescription {
  std::string verb;    // may end in a colon
  std::string target;  // may be empty
  bool mono = false;   // show the target in a fixed-width font
};

// Describes a tool item in its live form while `running`, else its
// finished form. Never fails: unreadable arguments give an empty target.
ToolDescription DescribeTool(bool running, const ChatItem& item);

// The `path` and `command` arguments (empty when absent or when the text is
// not a JSON object), and whether the call creates a file (`old_text`
// present and empty).
struct ToolArgsInfo {
  std::string path;
  std::string command;
  bool creates = false;
};
ToolArgsInfo ToolArgs(std::string_view args);

// The path of a diff's "+++ b/" line among its first two lines, or "file".
std::string diffPath(std::string_view diff);

// The text trimmed of white space, up to its first line feed.
std::string FirstLine(std::string_view text);

}  // namespace corvel::agent
