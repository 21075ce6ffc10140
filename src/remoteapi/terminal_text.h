// Plain text of a terminal's raw output, for clients with a simple text view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace corvel::remoteapi {

// Removes escape sequences and control characters (tabs stay), and keeps of
// each line what follows its last carriage return.
std::string PlainTerminal(std::string_view raw);

// A terminal's output read by byte offset, as clients poll it.
struct TerminalOutput {
  std::string session, cwd;
  std::string bytes;          // the slice read (whole characters)
  std::int64_t first = 0;     // the first offset still kept
  std::int64_t next = 0;      // the offset after the slice
  std::int64_t total = 0;     // every byte ever written
  std::optional<int> exit;    // the exit code once the shell ended
};
// {session_id, cwd, output, available_from, next_offset, total, exit_code}
core::OrderedJson TerminalOutputJSON(const TerminalOutput& out);

// The bytes a terminal input writes: "key" the key or chord named by the
// text, "line" the text and a carriage return, "text" (and "write" where
// `withWrite`) the text as it is; any other action fails with `unknown`.
core::Result<std::string> TerminalInputBytes(std::string_view action, const std::string& text, bool withWrite,
                                             std::string_view unknown);

}  // namespace corvel::remoteapi
