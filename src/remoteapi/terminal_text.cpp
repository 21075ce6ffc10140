/*
 * Turns terminal output into plain text or JSON for clients, and client input into the bytes to
 * write. PlainTerminal repairs the UTF-8 first, then strips escape sequences, and last filters
 * line by line, since dropping control characters earlier would remove the escape byte the pattern
 * needs.
 */
#include "remoteapi/terminal_text.h"

#include <re2/re2.h>

#include "agent/terminal_tools.h"
#include "core/text.h"

namespace corvel::remoteapi {
namespace {

const RE2& EscapePattern() {
  static const RE2 pattern(
      "\x1b\\[[0-9;?]*[ -/]*[@-~]"            // control sequence
      "|\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)"  // operating-system command
      "|\x1b[()][A-Za-z0-9]"                  // character set
      "|\x1b[=>78DEHMc]");                    // short escape
  return pattern;
}

}  // namespace

std::string PlainTerminal(std::string_view raw) {
  std::string text = core::ValidUTF8(raw);
  RE2::GlobalReplace(&text, EscapePattern(), "");
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool first = true;
  // The <= gives text that ends in a newline one more, empty line, which keeps that newline.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing carriage returns are already gone, so "50%\r100%\r" leaves "100%" and not an empty
    // line.
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    if (!first) out += '\n';
    first = false;
    // Compared as unsigned, so the bytes of multi-byte characters stay.
    for (char c : line) {
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
    pos = end + 1;
  }
  return out;
}

core::OrderedJson TerminalOutputJSON(const TerminalOutput& out) {
  core::OrderedJson j = core::OrderedJson::object();
  j["session_id"] = out.session;
  j["cwd"] = out.cwd;
  // Repair can change the length, so next_offset, not this text's size, tells where the slice
  // ends.
  j["output"] = core::ValidUTF8(out.bytes);
  j["available_from"] = out.first;
  j["next_offset"] = out.next;
  j["total"] = out.total;
  j["exit_code"] = out.exit ? core::OrderedJson(*out.exit) : core::OrderedJson(nullptr);
  return j;
}

core::Result<std::string> TerminalInputBytes(std::string_view action, const std::string& text, bool withWrite,
                                             std::string_view unknown) {
  if (action == "key") return agent::TerminalKey(text);
  if (action == "line") return text + "\r";
  if (action == "text" || (withWrite && action == "write")) return text;
  return core::Failure(std::string(unknown));
}

}  // namespace corvel::remoteapi
