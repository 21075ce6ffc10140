#include "platform/git_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "core/context.h"
#include "platform/process.h"

namespace corvel::platform {
namespace {

// A key as `git config --list` writes it: the section and the name in
// lower case, the subsection (if any) as written.
struct Key {
  std::string_view section, subsection, name;
};

Key splitKey(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}};
  if (first == last) return {key.substr(0, first), {}, key.substr(first + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

// Settings whose value is a path Git reads: relative to the folder of the
// settings file (includes) or to the top of the work tree (the rest).
bool includeKey(const Key& k) { return (k.section == "include" || k.section == "includeif") && k.name == "path"; }
bool pathKey(const Key& k) {
  return k.section == "core" && k.subsection.empty() &&
         (k.name == "hookspath" || k.name == "attributesfile" || k.name == "excludesfile");
}

// Settings whose value is a command Git runs (through the shell, in the top
// of the work tree).
bool commandKey(const Key& k, std::string_view value) {
  const std::string_view s = k.section, sub = k.subsection, n = k.name;
  if (s == "core" && sub.empty()) {
    return n == "fsmonitor" || n == "editor" || n == "pager" || n == "sshcommand" || n == "askpass" ||
           n == "gitproxy";
  }
  if (s == "alias") return value.starts_with('!');
  if (s == "filter") return n == "clean" || n == "smudge" || n == "process";
  if (s == "diff") return n == "command" || n == "textconv" || n == "external";
  if (s == "merge") return n == "driver";
  if (s == "credential") return n == "helper";
  if (s == "gpg") return n == "program";
  if (s == "sequence") return n == "editor";
  if (s == "interactive") return n == "difffilter";
  if (s == "difftool" || s == "mergetool") return n == "cmd" || n == "path";
  if (s == "pager") return true;
  if (s == "uploadpack") return n == "packobjectshook";
  if (s == "remote") return n == "uploadpack" || n == "receivepack";
  return false;
}

// A boolean value, which some command settings (core.fsmonitor, pager.*)
// take in place of a command.
bool booleanValue(std::string_view v) {
  for (std::string_view b : {"true", "false", "yes", "no", "on", "off", "1", "0", ""}) {
    if (v.size() == b.size() && std::equal(v.begin(), v.end(), b.begin(), [](char a, char c) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == c;
        })) {
      return true;
    }
  }
  return false;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A settings path as Git expands it: "~/" from the home folder, a relative
// one from `base`.
std::optional<std::string> expand(std::string_view value, const std::string& base) {
  if (value.empty()) return std::nullopt;
  if (value == "~" || value.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::string(home) + std::string(value.substr(1));
  }
  if (value.starts_with('/')) return std::string(value);
  return base + "/" + std::string(value);
}

// The words of a shell command, quotes removed (a sound over-approximation
// of what the shell would take as words: every one is judged).
std::vector<std::string> commandWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool any = false;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      any = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
               c == '<' || c == '>' || c == '`' || c == '=') {
      if (any) words.push_back(std::move(word));
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(std::move(word));
  return words;
}

struct GitRun {
  bool missing = false;  // git is not installed
  core::Result<ExitStatus> status = ExitStatus{};
  std::string out;
};

GitRun runGit(const std::string& folder, std::vector<std::string> args, std::chrono::milliseconds limit) {
  const core::Context ctx = core::Context().WithTimeout(limit);
  args.insert(args.begin(), {"git", "-C", folder});
  Command cmd("git", std::move(args));
  cmd.capture_stdout = true;
  cmd.new_process_group = true;
  cmd.cancel = ctx.StopToken();
  cmd.wait_delay = std::chrono::milliseconds(200);
  GitRun r;
  r.status = cmd.Run();
  if (!r.status && !cmd.Started() && r.status.error().Message().find("executable file not found") != std::string::npos) {
    r.missing = true;
  }
  if (ctx.Done() && (!r.status || !r.status->Success())) {
    r.status = core::Failure("git took longer than " + std::to_string(limit.count()) + " ms");
  }
  ctx.Cancel();
  r.out = cmd.Stdout();
  return r;
}

}  // namespace

core::Result<std::vector<std::string>> GitSettingsPaths(const std::string& folder, std::chrono::milliseconds limit) {
  std::set<std::string> out;

  // Where the repository's work tree begins and where its hooks are, as git
  // itself finds them from the folder (none outside a repository).
  std::string top = folder;
  GitRun where = runGit(folder, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-path", "hooks"}, limit);
  if (where.missing) return std::vector<std::string>{};
  if (!where.status) return core::Unexpected(where.status.error());
  if (where.status->Success()) {
    const std::string& text = where.out;
    const auto nl = text.find('\n');
    if (nl == std::string::npos) return core::Failure("git rev-parse gave no work tree");
    top = text.substr(0, nl);
    std::string hooks = text.substr(nl + 1);
    while (!hooks.empty() && hooks.back() == '\n') hooks.pop_back();
    if (!hooks.empty()) out.insert(hooks);
  } else if (where.status->code != 128) {
    return core::Failure("git rev-parse: " + where.status->String());
  }

  // Every setting with the file it came from, read from the top of the work
  // tree so that relative file names are relative to it.
  GitRun read = runGit(top, {"config", "--show-origin", "--includes", "--list", "-z"}, limit);
  if (read.missing) return std::vector<std::string>{};
  if (!read.status) return core::Unexpected(read.status.error());
  if (!read.status->Success()) return core::Failure("git config: " + read.status->String());

  std::string_view rest = read.out;
  auto next = [&rest]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    const auto end = rest.find('\0');
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return field;
  };
  while (auto origin = next()) {
    auto entry = next();
    if (!entry) break;
    std::optional<std::string> file;
    if (origin->starts_with("file:")) {
      file = expand(origin->substr(5), top);
      if (file) out.insert(*file);
    }
    const auto nl = entry->find('\n');
    const std::string_view key = entry->substr(0, nl);
    const std::string_view value = nl == std::string_view::npos ? std::string_view() : entry->substr(nl + 1);
    const Key k = splitKey(key);
    if (includeKey(k)) {
      if (auto p = expand(value, file ? parentOf(*file) : top)) out.insert(*p);
    } else if (pathKey(k)) {
      if (auto p = expand(value, top)) out.insert(*p);
    } else if (commandKey(k, value) && !booleanValue(value)) {
      std::string_view command = value;
      if (k.section == "alias") command.remove_prefix(1);
      for (const std::string& word : commandWords(command)) {
        // Options and folders are not programs the command runs.
        if (word.starts_with('-')) continue;
        auto p = expand(word, top);
        struct stat st {};
        if (p && !(::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode))) out.insert(*p);
      }
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

}  // namespace corvel::platform
