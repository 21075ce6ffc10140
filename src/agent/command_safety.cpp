#include "agent/command_safety.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/own_files.h"
#include "agent/tool_context.h"
#include "core/text.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
namespace {

// Commands that only read, in the tools' shell and in PowerShell alike
// (the PowerShell names simply do not exist in bash).
constexpr std::array<std::string_view, 19> readOnlyCommands = {
    "gc",         "gi",           "ls",           "cat",           "dir",           "gci",          "pwd",
    "sls",        "echo",         "type",         "get-item",      "test-path",     "get-content",  "get-location",
    "resolve-path", "write-output", "get-childitem", "select-string", "measure-object",
};

// Characters that chain, substitute, expand or redirect in either shell;
// "!" recalls earlier command lines (their separators included) in an
// interactive bash.
constexpr std::string_view forbidden = ";|&`$(){}<>!";

// Control bytes (C0 and DEL) end or rewrite a line typed into a terminal:
// the line editor takes CR and LF as Enter, moves the cursor, kills text,
// recalls history and reads escape sequences with them.
bool control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// The blanks at which bash ends a word (a line feed is a control byte and
// never reaches the split).
bool blank(char c) { return c == ' ' || c == '\t'; }

// A byte a command name from the list may hold: printable ASCII, no slash.
bool plainNameByte(char c) { return c > 0x20 && c < 0x7f && c != '/'; }

// One word of a command line as bash passes it on: quotes removed, and
// whether bash could still expand it (an unquoted glob character or "~").
struct shellWord {
  std::string text;
  bool expands = false;
};

// The words bash makes of a command line that holds no substitution,
// variable or brace (classifyPowerShell refused those); none when a quote
// or a final backslash is left open.
std::optional<std::vector<shellWord>> shellWords(std::string_view line) {
  std::vector<shellWord> words;
  std::optional<shellWord> word;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (blank(c)) {
      if (word) words.push_back(std::move(*word));
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word->text.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\`$").find(line[i + 1]) != std::string_view::npos) ++i;
        word->text += line[i];
      }
    } else if (c == '\\') {
      if (++i >= line.size()) return std::nullopt;
      word->text += line[i];
    } else {
      if (c == '*' || c == '?' || c == '[' || c == '~') word->expands = true;
      word->text += c;
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

// Whether a word after the command, taken as a path from `base` as the
// kernel resolves it (links, then ".."), stays in the workspace `root` and
// is none of the program's credential files. A name that does not resolve
// reads nothing, unless it could lead outside (absolute, or through "..").
bool staysInside(const std::string& word, const std::string& base, const std::string& root,
                 const CredentialFiles& credentials) {
  const std::string joined = word.front() == '/' ? word : base + "/" + word;
  char* real = ::realpath(joined.c_str(), nullptr);
  if (real == nullptr) {
    if (errno != ENOENT || word.front() == '/') return false;
    for (std::size_t start = 0; start <= word.size();) {
      std::size_t end = word.find('/', start);
      if (end == std::string::npos) end = word.size();
      if (word.compare(start, end - start, "..") == 0) return false;
      start = end + 1;
    }
    return true;
  }
  const std::string at(real);
  std::free(real);
  return pathWithin(at, root) && !credentials.Holds(at);
}

// Whether a listing follows the links it meets below the names it is
// given (ls or dir with -L or --dereference, however abbreviated; GNU ls
// takes options after names too): those may lead anywhere.
bool listsThroughLinks(const std::vector<shellWord>& words) {
  const std::string name = core::ToLowerAscii(words.front().text);
  if (name != "ls" && name != "dir") return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "--") return false;
    if (w.starts_with("--de")) return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('L') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool readsInsideWorkspace(std::string_view command, std::string_view workspace, std::string_view dataDir,
                          std::string_view base) {
  auto words = shellWords(command);
  if (!words || words->empty()) return false;
  const std::string root = resolvedAsFarAsExists(std::string(workspace));
  const std::string from = base.empty() ? root : std::string(base);
  const CredentialFiles credentials(dataDir);
  // A command with no name to read reads the folder it runs in.
  if (!base.empty()) {
    char* real = ::realpath(from.c_str(), nullptr);
    if (real == nullptr) return false;
    const std::string at(real);
    std::free(real);
    if (!pathWithin(at, root) || credentials.Holds(at)) return false;
  }
  for (std::size_t i = 1; i < words->size(); ++i) {
    const shellWord& w = (*words)[i];
    if (w.expands) return false;
    if (!w.text.empty() && !staysInside(w.text, from, root, credentials)) return false;
  }
  return !listsThroughLinks(*words);
}

bool classifyPowerShell(std::string_view command) {
  if (command.find_first_of(forbidden) != std::string_view::npos) return false;
  if (std::any_of(command.begin(), command.end(), control)) return false;
  bool first = true;
  std::size_t i = 0;
  while (i < command.size()) {
    // Words are separated as bash separates them: at ASCII blanks only. No
    // other space (U+00A0, U+3000, ...) ends a word, in any locale.
    if (blank(command[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < command.size() && !blank(command[i])) ++i;
    const std::string_view raw = command.substr(start, i - start);
    if (first) {
      // bash runs a first word that holds a slash as a path, and looks any
      // other up as it is: only a bare name from the list reads.
      if (!std::all_of(raw.begin(), raw.end(), plainNameByte)) return false;
      const std::string word = core::ToLowerAscii(raw);
      if (std::find(readOnlyCommands.begin(), readOnlyCommands.end(), word) == readOnlyCommands.end()) return false;
      first = false;
    } else if (core::ToLowerAscii(raw).starts_with("-outfile")) {
      return false;
    }
  }
  return !first;
}

core::Result<ShellApproval> shellApproval(const core::Context& ctx, std::string_view workspace,
                                          std::string_view command, bool escalate, std::string_view justification) {
  ShellApproval out{true, "Run command?", std::string(workspace) + "\n\n$ " + std::string(command)};
  const approvalPolicy* policy = ctx.Value(approvalContextKey);
  if (policy == nullptr || !policy->review) return out;
  if (escalate) {
    if (platform::ProjectLauncherInUse()) return core::Failure("On the phone, commands always stay in the project outside YOLO mode");
    std::string_view why = core::TrimSpace(justification);
    if (why.empty()) return core::Failure("Give a justification to run a command outside the sandbox");
    out.question = "Run outside the sandbox?";
    out.detail += "\n\nWhy: " + std::string(why);
    return out;
  }
  out.needed = !classifyPowerShell(command) || !readsInsideWorkspace(command, workspace, runDataDir(ctx));
  return out;
}

}  // namespace corvel::agent
