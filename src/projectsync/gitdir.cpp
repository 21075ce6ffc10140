/*
 * Decides which parts of Git directories a project copy may carry, so that a copy does not bring
 * along hooks, commands or settings that make Git run programs or read outside the project.
 * Configurations are parsed, compared with a list of allowed settings, and rewritten without the
 * others. For an import, `plantCheck` models the project before and after the copy and checks the
 * incoming files as well as files on disk that gain a meaning because their folder becomes a Git
 * directory. The last part waits for Git's own locks before a listing and creates the folders a
 * repository needs. Relative paths use "/" and "" stands for the project folder itself.
 */
#include "projectsync/gitdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "platform/files.h"
#include "platform/git_dir.h"
#include "projectsync/manifest.h"

namespace corvel::projectsync {
namespace {

namespace fs = std::filesystem;

// Git files a copy reads before it carries them are small: configurations,
// `.git` links and `commondir` files.
constexpr std::uint64_t kMaxGitFileBytes = 1 << 20;

// Splits at each "/": "a/b" gives "a" and "b", "a/" gives "a" and an empty part, and "" gives no
// parts at all. The parts are views into `rel`, which must outlive them.
std::vector<std::string_view> segments(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Puts the first `n` parts together again; 0 gives "", the project folder. `n` must not exceed the
// number of parts.
std::string joined(const std::vector<std::string_view>& segs, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

// Leaves out the "/" for the project folder, as "/config" would no longer be a relative path.
std::string under(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// The folder and last name of a relative path.
std::pair<std::string, std::string> splitLast(std::string_view rel) {
  // "a/b/c" gives "a/b" and "c"; "c" gives "" and "c".
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// The project-relative folder that a path written in a Git file names,
// relative to the file's folder `dir`; none when it is absolute, leaves the
// project or passes through a link.
std::optional<std::string> within(const std::string& folder, const std::string& dir, std::string_view target) {
  if (target.empty() || target.starts_with('/') || target.find('\\') != std::string_view::npos) return std::nullopt;
  // Resolves ".." by text alone: from "sub", "../.git/modules/sub" becomes ".git/modules/sub",
  // while "../../other" becomes "../other" and is refused below.
  std::string rel = (fs::path(dir) / std::string(target)).lexically_normal().generic_string();
  while (rel.ends_with('/')) rel.pop_back();
  // The project folder itself is a valid result and is returned as an empty string; callers must
  // test for the optional, not for empty text.
  if (rel == "." || rel.empty()) return std::string();
  if (rel == ".." || rel.starts_with("../")) return std::nullopt;
  // The steps above look at the text and not at the disk, so links on the way have to be found
  // here.
  if (!inside(folder, rel)) return std::nullopt;
  return rel;
}

core::Result<std::string> readCapped(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a link, so the text cannot come
  // from a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::Failure(fmt::format("open {}: {}", path, core::ErrnoText(errno)));
  std::string text;
  // Asks for one byte more than the cap: a file of exactly 1 MiB passes, and a longer one shows
  // itself by the extra byte without being read to its end.
  auto read = platform::ReadPieces(fd, path, kMaxGitFileBytes + 1, [&](std::string_view piece) { text.append(piece); });
  ::close(fd);
  if (!read) return core::Unexpected(read.error());
  if (text.size() > kMaxGitFileBytes) return core::Failure("this Git file is too large to copy");
  return text;
}

bool lexists(const std::string& path) {
  struct stat st{};
  // Looks at the name itself, so a link counts as present even if its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- configurations ---------------------------------------------------------

struct gitSetting {
  // `section` and `name` are in lower case, as Git ignores their case; a quoted `sub` keeps its
  // own. `value` has its quotes and escapes resolved already.
  std::string section, sub, name, value;
  bool bare = false;  // a name without "=", which Git reads as true
  // Where it stands in the text: from its name to the end of its line
  // (the line's newline excluded).
  std::size_t start = 0, end = 0;
  // Its name as the configuration writes it (section and key in their own
  // letter case), for people to read.
  std::string written{};
};

// The newline is left out on purpose: the parser has to meet it itself to count lines and to end
// values.
bool gitSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool keyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Reads a configuration by Git's own grammar; whatever Git would refuse,
// or might read otherwise, fails with its line.
core::Result<std::vector<gitSetting>> parseConfig(std::string_view text) {
  // Walks the text once with `i` as the position in it. Each setting records the range it covers,
  // which `screenConfig` later cuts out of the same text, so the offsets must refer to the
  // unchanged input.
  if (text.find('\0') != std::string_view::npos) return core::Failure("it holds a NUL byte");
  std::vector<gitSetting> out;
  std::string section, sub;
  std::string writtenSection;  // as the header writes it
  // Steps over a UTF-8 byte order mark, which is three bytes long.
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  int line = 1;
  const std::size_t n = text.size();
  // Reads `line` when it is called, so the message names the line the parser has got to, continued
  // lines included.
  auto bad = [&] { return core::Failure(fmt::format("line {} is not a Git setting a copy can read", line)); };
  auto skipComment = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (gitSpace(c)) {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skipComment();
      continue;
    }
    if (c == '[') {
      ++i;
      std::string name;
      const std::size_t from = i;
      while (i < n && (keyChar(text[i]) || text[i] == '.')) name += lower(text[i++]);
      if (i >= n || name.empty()) return bad();
      writtenSection = std::string(text.substr(from, i - from));
      // Cleared for each header; otherwise a [core] after [remote "x"] would inherit the
      // subsection "x".
      sub.clear();
      if (text[i] == ']') {
        ++i;
        // The old form [section.sub] names its subsection in lower case.
        const auto dot = name.find('.');
        // "[Branch.Main]" gives the section "branch" and the subsection "main": the name was
        // lowered while it was read and is cut at its first dot.
        section = name.substr(0, dot);
        if (dot != std::string::npos) sub = name.substr(dot + 1);
      } else if (gitSpace(text[i])) {
        while (i < n && gitSpace(text[i])) ++i;
        // After a space a quoted subsection must follow, and a section name with a dot cannot have
        // one as well.
        if (i >= n || text[i] != '"' || name.find('.') != std::string::npos) return bad();
        ++i;
        for (;;) {
          if (i >= n || text[i] == '\n') return bad();
          char d = text[i++];
          if (d == '"') break;
          // In a subsection a backslash stands for the next character as it is: \" gives a quote
          // and \t gives the letter t, unlike in values.
          if (d == '\\') {
            if (i >= n || text[i] == '\n') return bad();
            d = text[i++];
          }
          sub += d;
        }
        if (i >= n || text[i] != ']') return bad();
        ++i;
        section = name;
        writtenSection += "." + sub;
      } else {
        return bad();
      }
      // Catches headers such as "[.x]", where nothing stands before the dot.
      if (section.empty()) return bad();
      // Goes on behind the "]" without asking for a new line, because a setting may follow its
      // header on the same line.
      continue;
    }
    // A setting must begin with a letter and stand below some header.
    if (!std::isalpha(static_cast<unsigned char>(c)) || section.empty()) return bad();
    // The range begins at the setting's name and not at the start of the line, so cutting it out
    // leaves a header on the same line in place.
    gitSetting s{section, sub, "", "", false, i, i};
    while (i < n && keyChar(text[i])) s.name += lower(text[i++]);
    s.written = writtenSection + "." + std::string(text.substr(s.start, i - s.start));
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    // The name ends its line without "=". The range stops before the line end, be it "\n" or
    // "\r\n", so that stays in the file when the setting is cut.
    if (i >= n || text[i] == '\n' || (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
      s.bare = true;
      s.end = i;
      out.push_back(std::move(s));
      continue;
    }
    // After the name just "=" is accepted here, so even a comment directly behind a bare name is
    // refused.
    if (text[i] != '=') return bad();
    ++i;
    bool quoted = false;
    std::size_t spaces = 0;
    // Builds the value up to the end of the line. For `a  b  # c` the two inner spaces are counted
    // and added once "b" follows; the last two are still pending when the comment ends the value,
    // so the result is "a  b".
    for (;;) {
      if (i >= n) {
        if (quoted) return bad();
        break;
      }
      char d = text[i];
      // Treats "\r\n" as one line end by moving on to the newline. A "\r" elsewhere counts as a
      // space.
      if (d == '\r' && i + 1 < n && text[i + 1] == '\n') d = text[++i];
      if (d == '\n') {
        if (quoted) return bad();
        break;  // the newline ends the line in the loop above
      }
      ++i;
      if (!quoted && gitSpace(d)) {
        // Spaces before the first character of the value are dropped; later ones wait in the
        // counter until another character shows that they are not trailing.
        if (!s.value.empty()) ++spaces;
        continue;
      }
      if (!quoted && (d == '#' || d == ';')) {
        skipComment();
        break;
      }
      s.value.append(spaces, ' ');
      spaces = 0;
      // Handles escapes inside and outside quotes alike. A backslash at the end of a line joins
      // the next line to the value, so one setting can cover several lines of the file.
      if (d == '\\') {
        if (i >= n) return bad();
        d = text[i++];
        if (d == '\r' && i < n && text[i] == '\n') d = text[i++];
        switch (d) {
          case '\n':
            // The newline is swallowed here and does not reach the main loop, so it is counted
            // here; this `continue` belongs to the value loop, not to the switch.
            ++line;
            continue;
          case 't': d = '\t'; break;
          case 'b': d = '\b'; break;
          case 'n': d = '\n'; break;
          case '\\':
          case '"': break;
          // An unknown escape fails the whole file instead of being guessed at, since a value read
          // differently from Git would make the check worthless.
          default: return bad();
        }
        s.value += d;
        continue;
      }
      // Quotes may open and close in the middle of a value and are not part of it: `a"b c"d` gives
      // "ab cd".
      if (d == '"') {
        quoted = !quoted;
        continue;
      }
      s.value += d;
    }
    // `i` stands on the newline or at the end of the text, so the range takes in continued lines
    // and a trailing comment, but not the final newline.
    s.end = i;
    out.push_back(std::move(s));
  }
  return out;
}

// An empty value passes, as Git reads it as false, and a bare name reads as true. Numbers other
// than 0 and 1 do not pass. This matters for core.fsmonitor, where any other text names a program
// to run.
bool booleanText(const gitSetting& s) {
  if (s.bare) return true;
  const std::string l = core::ToLowerAscii(s.value);
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" ||
         l == "1" || l == "0";
}

// What a carried setting's value must be.
enum class valueRule { any, boolean, url, update, worktree };

struct allowedSetting {
  std::string_view section;
  // Must agree with the setting: a rule for [remote "name"] does not cover a setting directly in
  // [remote].
  bool sub;  // set under [section "name"]
  std::string_view name;
  // `any` accepts each value; the other rules look into it, as some names are harmless or not
  // depending on what they are set to.
  valueRule rule = valueRule::any;
};

// The settings a copy carries: each runs nothing and reads no other file.
// A name "*" stands for every name of its section, but those a remote
// starts a program with or reaches its address through.
constexpr allowedSetting kAllowed[] = {
    {"user", false, "*"}, {"maintenance", false, "*"}, {"maintenance", true, "*"}, {"remote", true, "*"},
    {"remote", false, "pushdefault"},
    {"core", false, "repositoryformatversion"}, {"core", false, "filemode"}, {"core", false, "bare"},
    {"core", false, "logallrefupdates"}, {"core", false, "ignorecase"}, {"core", false, "precomposeunicode"},
    {"core", false, "symlinks"}, {"core", false, "autocrlf"}, {"core", false, "eol"}, {"core", false, "safecrlf"},
    {"core", false, "quotepath"}, {"core", false, "checkstat"}, {"core", false, "trustctime"},
    {"core", false, "sparsecheckout"}, {"core", false, "sparsecheckoutcone"}, {"core", false, "splitindex"},
    {"core", false, "untrackedcache"}, {"core", false, "commitgraph"}, {"core", false, "multipackindex"},
    {"core", false, "compression"}, {"core", false, "loosecompression"}, {"core", false, "abbrev"},
    {"core", false, "whitespace"}, {"core", false, "preloadindex"}, {"core", false, "fscache"},
    {"core", false, "longpaths"}, {"core", false, "hidedotfiles"}, {"core", false, "protecthfs"},
    {"core", false, "protectntfs"}, {"core", false, "sharedrepository"}, {"core", false, "warnambiguousrefs"},
    {"core", false, "bigfilethreshold"}, {"core", false, "fsmonitorhookversion"},
    {"core", false, "fsmonitor", valueRule::boolean}, {"core", false, "worktree", valueRule::worktree},
    {"extensions", false, "objectformat"}, {"extensions", false, "worktreeconfig"},
    {"extensions", false, "refstorage"}, {"extensions", false, "partialclone"},
    {"extensions", false, "preciousobjects"}, {"extensions", false, "noop"},
    {"remote", true, "url", valueRule::url}, {"remote", true, "pushurl", valueRule::url}, {"remote", true, "fetch"},
    {"remote", true, "push"}, {"remote", true, "tagopt"}, {"remote", true, "prune"}, {"remote", true, "prunetags"},
    {"remote", true, "mirror"}, {"remote", true, "promisor"}, {"remote", true, "partialclonefilter"},
    {"remote", true, "skipdefaultupdate"}, {"remote", true, "skipfetchall"},
    {"branch", true, "remote"}, {"branch", true, "pushremote"}, {"branch", true, "merge"}, {"branch", true, "rebase"},
    {"branch", true, "description"}, {"branch", true, "vscode-merge-base"},
    {"submodule", true, "url", valueRule::url}, {"submodule", true, "active"}, {"submodule", true, "branch"},
    {"submodule", true, "update", valueRule::update}, {"submodule", true, "ignore"}, {"submodule", true, "shallow"},
    {"submodule", true, "fetchrecursesubmodules"}, {"submodule", false, "active"}, {"submodule", false, "recurse"},
    {"submodule", false, "fetchjobs"},
    {"init", false, "defaultbranch"},
    {"pull", false, "rebase"}, {"pull", false, "ff"}, {"push", false, "default"},
    {"push", false, "autosetupremote"}, {"push", false, "followtags"}, {"fetch", false, "prune"},
    {"fetch", false, "prunetags"}, {"fetch", false, "recursesubmodules"}, {"fetch", false, "writecommitgraph"},
    {"rebase", false, "autosquash"}, {"rebase", false, "autostash"}, {"rebase", false, "updaterefs"},
    {"merge", false, "ff"}, {"merge", false, "conflictstyle"}, {"status", false, "showuntrackedfiles"},
    {"status", false, "submodulesummary"}, {"diff", false, "renames"}, {"diff", false, "algorithm"},
    {"diff", false, "submodule"}, {"diff", false, "colormoved"}, {"color", false, "ui"},
    {"gui", false, "wmstate"}, {"gui", false, "geometry"}, {"lfs", false, "repositoryformatversion"},
    {"lfs", false, "url"}, {"lfs", false, "fetchinclude"}, {"lfs", false, "fetchexclude"}, {"lfs", true, "access"},
    {"gc", false, "auto"}, {"gc", false, "autodetach"}, {"index", false, "version"},
    {"receive", false, "denycurrentbranch"},
};

std::string settingName(const gitSetting& s) { return s.written; }

// Why a setting does not travel, or none.
std::optional<std::string> refusal(const gitSetting& s, const std::string& folder, std::string_view gitDir) {
  // Names under [remote "..."] that "*" must not let through. They have no entry of their own in
  // the table, so they end up without a rule and are refused.
  constexpr std::string_view kRemotePrograms[] = {"uploadpack", "receivepack", "vcs", "proxy"};
  const allowedSetting* rule = nullptr;
  for (const auto& a : kAllowed) {
    // The second test compares two booleans: whether the rule wants a subsection and whether the
    // setting has one.
    if (a.section != s.section || a.sub != !s.sub.empty()) continue;
    // An exact name wins over "*" wherever the two stand in the table. For remote.origin.url the
    // "*" entry comes first and matches, then the exact entry replaces it, so the address is still
    // checked as a URL.
    if (a.name == s.name) rule = &a;
    if (a.name == "*" && !rule && std::ranges::find(kRemotePrograms, s.name) == std::end(kRemotePrograms)) rule = &a;
  }
  const std::string name = settingName(s);
  const std::string notCarried =
      fmt::format("it sets {}, a Git setting a copy does not carry", name);
  // A name the list does not know is refused, so settings that future Git releases add stay behind
  // until they are listed.
  if (!rule) return notCarried;
  const std::string lowerValue = core::ToLowerAscii(s.value);
  switch (rule->rule) {
    case valueRule::any: return std::nullopt;
    case valueRule::boolean:
      if (!booleanText(s)) return notCarried;
      return std::nullopt;
    case valueRule::url:
      // The ext transport runs its address as a command; a leading dash
      // reads as an option of the program the transport starts.
      if (lowerValue.starts_with("ext::") || s.value.starts_with('-')) {
        return fmt::format("it sets {} to an address that runs a command", name);
      }
      return std::nullopt;
    case valueRule::update:
      // A value with a leading "!" is a shell command that `git submodule update` would run.
      if (s.value.starts_with('!')) return notCarried;
      return std::nullopt;
    case valueRule::worktree:
      // The path is taken relative to the Git directory: in ".git/modules/lib" the value
      // "../../../lib" names "lib" and passes. A bare name holds no path at all.
      if (s.bare || !within(folder, std::string(gitDir), s.value)) {
        return fmt::format("it sets {} to a folder outside the project", name);
      }
      return std::nullopt;
  }
  return notCarried;
}

// A configuration without the settings that do not travel.
struct screenedConfig {
  std::string text;                 // what is carried
  std::vector<std::string> names;   // the settings left out
  std::optional<std::string> why;   // why the first of them does not travel
};

// Copies the text in pieces around the refused settings, so comments, order and layout of the rest
// stay byte for byte. A file that cannot be parsed fails as a whole, because what it sets is not
// known.
core::Result<screenedConfig> screenConfig(std::string_view text, const std::string& folder, std::string_view gitDir) {
  auto settings = parseConfig(text);
  if (!settings) return core::Unexpected(settings.error());
  screenedConfig out;
  std::size_t kept = 0;
  for (const auto& s : *settings) {
    auto why = refusal(s, folder, gitDir);
    if (!why) continue;
    if (!out.why) out.why = std::move(why);
    out.names.push_back(settingName(s));
    // With a refused setting at 10 to 30, the bytes 0 to 9 are added and copying resumes at 30.
    // The newline at 30 remains, so an empty line marks the place.
    out.text.append(text.substr(kept, s.start - kept));
    kept = s.end;
  }
  // Adds what follows the last cut, or the entire text if nothing was refused.
  out.text.append(text.substr(kept));
  return out;
}

// ---- an import's Git directories ----------------------------------------------

// The content of a `.git` link: the folder it names, as Git reads it; none
// for a name over several lines, which no honest link holds.
std::optional<std::string> linkTarget(std::string_view text) {
  auto target = platform::GitFileTarget(text);
  if (!target || target->find('\n') != std::string::npos) return std::nullopt;
  return target;
}

// The folders above a relative path, the project itself ("") included.
std::vector<std::string> foldersAbove(std::string_view rel) {
  std::vector<std::string> out{""};
  // "a/b/c" gives "", "a" and "a/b"; the file's own name is not among them.
  for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    out.emplace_back(rel.substr(0, slash));
  }
  return out;
}

// Judges one import before its files are put in place. It is built for one call of `run`, which
// fills `linked_` on the way, and it changes nothing on disk: rewritten configurations are
// returned to the caller.
class plantCheck {
 public:
  plantCheck(const std::string& folder, const std::vector<IncomingFile>& files, const std::vector<std::string>& made)
      : folder_(folder), before_(folder), tree_(folder) {
    // These folders were made for this copy and are on disk already. Taking them out restores the
    // earlier picture, and it must happen before `tree_` is copied from it.
    for (const auto& dir : made) before_.Remove(dir);
    tree_ = before_;
    for (const auto& f : files) {
      incoming_[f.rel] = f.content;
      std::optional<std::string> head;
      // Whether a folder is a Git directory depends on the content of its HEAD, so that text is
      // handed to the model. If it cannot be read, the file is added without it.
      if (splitLast(f.rel).second == "HEAD") {
        if (auto text = readCapped(f.content)) head = std::move(*text);
      }
      tree_.AddFile(f.rel, (f.mode & 0111) != 0, std::move(head));
      // Each folder above an incoming file is noted, as a new file may complete a Git directory at
      // any of these levels.
      for (auto& dir : foldersAbove(f.rel)) touched_.insert(std::move(dir));
    }
  }

  // Works in three passes: collect the targets of `.git` links, check the incoming files, then
  // check what is on disk in folders that turn into Git directories. The first problem ends the
  // run with an error; unwanted settings in incoming configurations are the exception and are cut
  // out instead.
  core::Result<GitPlants> run() {
    // The folders `.git` links name come first: they are Git directories
    // for every check below.
    for (const auto& [rel, content] : incoming_) {
      const auto [dir, name] = splitLast(rel);
      // An incoming entry is a file, so one with this name is a link that points Git to a
      // directory elsewhere.
      if (!platform::IsGitDirName(name)) continue;
      auto text = readCapped(content);
      if (!text) return fail(rel, text.error().Message());
      const auto target = linkTarget(*text);
      if (!target) return core::Failure(fmt::format("{} is not a Git link a copy can check", rel));
      // The target is read relative to the folder the link is in: "../.git/modules/sub" in
      // "sub/.git" names ".git/modules/sub".
      const auto named = within(folder_, dir, *target);
      if (!named) {
        return core::Failure(
            fmt::format("{} points Git at a folder outside the project: a copy does not carry it", rel));
      }
      linked_.insert(*named);
    }
    GitPlants out;
    const auto isGitDir = [this](const std::string& d) { return gitDir(d); };
    for (const auto& [rel, content] : incoming_) {
      // Hooks and operation state are refused by their place alone, without a look at the content,
      // since Git would run what is in them.
      if (gitHook(rel, isGitDir)) return core::Unexpected(gitHookError(rel));
      if (gitOperation(rel, isGitDir)) return core::Unexpected(gitOperationError(rel));
      const auto [dir, name] = splitLast(rel);
      if ((name == "objects" || name == "refs") && tree_.IsGitDirectory(dir)) return fakeRepository(rel);
      // The ending also fits a folder such as "myobjects/info"; `named` below makes sure that
      // "objects" is a whole path part.
      if (name == "alternates" && dir.ends_with("objects/info")) {
        const std::string objects = dir.substr(0, dir.size() - 5);  // without "/info"
        const bool named = objects == "objects" || objects.ends_with("/objects");
        // From ".git/objects/info" the first cut leaves ".git/objects", and taking off the 8
        // characters of "/objects" leaves ".git". Plain "objects" belongs to a repository in the
        // project folder itself.
        if (named && gitDir(objects == "objects" ? "" : objects.substr(0, objects.size() - 8))) {
          if (auto s = checkAlternates(rel, objects, content); !s) return core::Unexpected(s.error());
        }
        continue;
      }
      const bool config = name == "config" || name == "config.worktree";
      // Files with these names outside a Git directory are ordinary project files and pass unread.
      if ((!config && name != "commondir") || !gitDir(dir)) continue;
      if (!config) {
        if (auto s = checkCommonDir(rel, dir, content); !s) return core::Unexpected(s.error());
        continue;
      }
      auto text = readCapped(content);
      if (!text) return fail(rel, text.error().Message());
      auto screened = screenConfig(*text, folder_, dir);
      // If the parser refuses the file, the copy fails: without a reliable reading there is
      // nothing that could be cut out of it.
      if (!screened) return fail(rel, screened.error().Message());
      if (screened->names.empty()) continue;
      // The partial file is written again without them.
      out.rewrites[rel] = std::move(screened->text);
      for (const auto& setting : screened->names) out.leftOut.push_back(fmt::format("{}: {}", rel, setting));
    }
    // A folder that becomes a Git directory with this copy takes the
    // settings and hooks already in it.
    std::set<std::string> fresh(linked_.begin(), linked_.end());
    // Candidates are the folders the copy writes in and those its links name; any other folder
    // keeps the role it had.
    fresh.insert(touched_.begin(), touched_.end());
    for (const auto& dir : fresh) {
      // Skips folders known by name, folders that do not become Git directories, and those that
      // were Git directories before the copy, where Git has been reading these files already.
      if (namedGitDir(dir) || !gitDir(dir) || before_.IsGitDirectory(dir)) continue;
      for (std::string_view name : {"objects", "refs"}) {
        struct stat st{};
        const std::string rel = under(dir, name);
        if (::lstat(path(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return fakeRepository(rel);
      }
      for (std::string_view name : {"config", "config.worktree"}) {
        const std::string rel = under(dir, name);
        // An incoming file takes the place of the one on disk and was checked in the pass above.
        if (incoming_.contains(rel) || !lexists(path(rel))) continue;
        auto text = readCapped(path(rel));
        if (!text) return fail(rel, text.error().Message());
        auto screened = screenConfig(*text, folder_, dir);
        if (!screened) return fail(rel, screened.error().Message());
        // A configuration already on disk belongs to the user and is not rewritten as an incoming
        // one would be. One refused setting stops the copy, and the message says what to remove.
        if (screened->why) {
          return fail(rel, *screened->why + ", and this copy makes its folder a Git directory: remove that setting "
                                            "here and copy again");
        }
      }
      if (const std::string rel = under(dir, "commondir"); !incoming_.contains(rel) && lexists(path(rel))) {
        if (auto s = checkCommonDir(rel, dir, path(rel)); !s) return core::Unexpected(s.error());
      }
      // Alternates an earlier copy left in a folder that was no Git
      // directory then are judged now that Git reads them.
      if (const std::string rel = under(dir, "objects/info/alternates");
          !incoming_.contains(rel) && lexists(path(rel))) {
        if (auto s = checkAlternates(rel, under(dir, "objects"), path(rel)); !s) return core::Unexpected(s.error());
      }
      // Incoming files of this kind were refused above, so whatever is found here was on disk
      // before.
      for (std::string_view name : {"rebase-merge", "rebase-apply", "sequencer"}) {
        if (const std::string rel = under(dir, name); lexists(path(rel))) {
          return core::Failure(fmt::format("{} would become a Git operation in progress with this copy: a copy does "
                                           "not carry the commands Git runs; remove that folder here and copy again",
                                           rel));
        }
      }
      const std::string hooks = under(dir, "hooks");
      std::error_code ec;
      // Does not follow a link: a link named "hooks" is refused even if it leads to an empty
      // folder. Only a missing or an empty real folder passes, and a folder that cannot be read
      // counts as not empty.
      const auto st = fs::symlink_status(path(hooks), ec);
      if (fs::exists(st) && !(fs::is_directory(st) && fs::is_empty(path(hooks), ec))) {
        return core::Failure(fmt::format("{} would become Git hooks with this copy: a copy does not carry programs "
                                         "that Git runs; remove that folder here and copy again",
                                         hooks));
      }
    }
    return out;
  }

 private:
  std::string path(const std::string& rel) const { return (fs::path(folder_) / rel).string(); }

  // Whether Git takes the folder for a Git directory once the copy is in.
  bool gitDir(const std::string& dir) const {
    // Gives the full answer only after `run` has collected the links; asked earlier, it would miss
    // the folders they name.
    return namedGitDir(dir) || linked_.contains(dir) || tree_.IsGitDirectory(dir);
  }

  static std::unexpected<core::Error> fail(const std::string& rel, const std::string& why) {
    return core::Failure(fmt::format("{}: {}", rel, why));
  }

  // Git keeps its objects and refs in folders; a file in their place,
  // which Git's test passes when it is executable, is no repository.
  static std::unexpected<core::Error> fakeRepository(const std::string& rel) {
    return core::Failure(fmt::format("{} is a file where Git keeps a folder: a copy does not make a Git directory of "
                                     "it",
                                     rel));
  }

  // Alternates make Git read objects from other folders: only folders of
  // the project may be named.
  core::Status checkAlternates(const std::string& rel, const std::string& objects, const std::string& file) const {
    auto text = readCapped(file);
    if (!text) return fail(rel, text.error().Message());
    std::string_view rest = *text;
    // Takes one line per round and cuts it off `rest`; the last line may lack its newline.
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty() || line.starts_with('#')) continue;
      // Paths are relative to the objects folder: from ".git/objects", "../../other/.git/objects"
      // names "other/.git/objects" and passes. Git unquotes a line that starts with a quote, so
      // its plain text would not be the path Git uses, and it is refused.
      if (line.starts_with('"') || !within(folder_, objects, line)) {
        return core::Failure(fmt::format("{} makes Git read objects from a folder outside the project: a copy does not "
                                         "carry it; run git repack -a -d on the source and remove that file",
                                         rel));
      }
    }
    return {};
  }

  // A `commondir` makes Git read settings and hooks from the folder it
  // names: only a Git directory known by its name, whose files every copy
  // checks, may be named.
  core::Status checkCommonDir(const std::string& rel, const std::string& dir, const std::string& file) const {
    auto text = readCapped(file);
    if (!text) return fail(rel, text.error().Message());
    std::string target = *text;
    while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
    const auto named = within(folder_, dir, target);
    // In ".git/worktrees/w" the usual "../.." names ".git" and passes. An ordinary project folder
    // is refused even if it has the layout of a Git directory.
    if (!named || !namedGitDir(*named)) {
      return core::Failure(fmt::format(
          "{} makes Git read its settings from a folder that is not a Git directory of the project: a copy does not "
          "carry it",
          rel));
    }
    return {};
  }

  // A reference to the caller's string, which must live as long as the check.
  const std::string& folder_;
  // From the path in the project to the path of the partial file that holds the content; as a
  // sorted map it also makes the first reported problem the same on every run.
  std::map<std::string, std::string> incoming_;
  platform::PlannedTree before_;   // the project as it stood before the copy
  platform::PlannedTree tree_;     // the project as it stands once the copy is in
  std::set<std::string> touched_;  // the folders the copy writes in
  std::set<std::string> linked_;
};

}  // namespace

// Decides by the path alone, without looking at the disk. ".git" and ".git/modules/x" count and
// "src" does not. Below the last `.git` part, "refs" and "logs" rule a folder out: their
// subfolders follow branch names, so ".git/refs/heads/hooks/x" is a branch and not a hook.
bool namedGitDir(std::string_view dir) {
  const auto segs = segments(dir);
  std::size_t last = segs.size();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (platform::IsGitDirName(segs[i])) last = i;
  }
  if (last == segs.size()) return false;
  for (std::size_t i = last + 1; i < segs.size(); ++i) {
    if (segs[i] == "refs" || segs[i] == "logs") return false;
  }
  return true;
}

bool gitHook(std::string_view rel, const std::function<bool(const std::string& dir)>& gitDir) {
  const auto segs = segments(rel);
  // Stops before the last part, so something has to lie below "hooks"; a file that is itself
  // called "hooks" does not match.
  for (std::size_t j = 0; j + 1 < segs.size(); ++j) {
    if (segs[j] == "hooks" && gitDir(joined(segs, j))) return true;
  }
  return false;
}

std::optional<std::string> gitOperation(std::string_view rel, const std::function<bool(const std::string& dir)>& gitDir) {
  const auto segs = segments(rel);
  // Here the last part counts too, so the operation's own folder matches as well as what lies in
  // it. The folder is returned: ".git/rebase-merge/done" gives ".git/rebase-merge".
  for (std::size_t j = 0; j < segs.size(); ++j) {
    const std::string_view s = segs[j];
    if ((s == "rebase-merge" || s == "rebase-apply" || s == "sequencer") && gitDir(joined(segs, j))) {
      return joined(segs, j + 1);
    }
  }
  return std::nullopt;
}

core::Error gitOperationError(std::string_view rel) {
  return core::Error(fmt::format("{} belongs to a Git operation in progress (a rebase, am or cherry-pick): a copy does "
                                 "not carry the commands Git runs; finish or abort it on the source",
                                 rel));
}

core::Error gitHookError(std::string_view rel) {
  return core::Error(fmt::format("{} is a Git hook: a copy does not carry programs that Git runs", rel));
}

// The name is tried first and needs no disk access; the layout on disk then finds bare
// repositories and others without `.git` in their path.
bool GitDirOnDisk(const std::string& folder, const std::string& dir) {
  return namedGitDir(dir) || platform::IsGitDirectory(dir.empty() ? folder : folder + "/" + dir);
}

core::Result<GitPlants> CheckGitPlants(const std::string& folder, const std::vector<IncomingFile>& files,
                                       const std::vector<std::string>& made) {
  // The checker is a temporary that keeps a reference to `folder`; both last until this statement
  // ends, and the result holds its own strings.
  return plantCheck(folder, files, made).run();
}

// Tells which settings an export of this file will leave behind, in the "path: setting" form that
// `CheckGitPlants` uses for an import. It is purely a report: a file that is missing, too large or
// not parseable gives an empty list and no error.
std::vector<std::string> LeftOutSettings(const std::string& folder, const std::string& rel) {
  const auto [dir, name] = splitLast(rel);
  if ((name != "config" && name != "config.worktree") || !GitDirOnDisk(folder, dir)) return {};
  auto path = inside(folder, rel);
  if (!path) return {};
  auto text = readCapped(*path);
  if (!text) return {};
  auto screened = screenConfig(*text, folder, dir);
  if (!screened) return {};
  std::vector<std::string> out;
  for (const auto& setting : screened->names) out.push_back(fmt::format("{}: {}", rel, setting));
  return out;
}

namespace {

// The Git directory of the project's repository, when it has one.
std::optional<std::string> projectGitDir(const std::string& folder) {
  const std::string dotGit = folder + "/.git";
  struct stat st{};
  if (::lstat(dotGit.c_str(), &st) == 0) {
    // The usual case. A regular file is read as a link below, while a symbolic link or anything
    // else gives no Git directory.
    if (S_ISDIR(st.st_mode)) return dotGit;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto text = readCapped(dotGit);
    if (!text) return std::nullopt;
    auto target = linkTarget(*text);
    if (!target) return std::nullopt;
    // An absolute target is taken as it stands, even outside the project: this is the user's own
    // repository, for example a linked worktree, and it is only looked at for locks.
    return target->starts_with('/') ? *target : folder + "/" + *target;
  }
  // Reached if there is no `.git` at all: the project folder may be a bare repository.
  if (platform::IsGitDirectory(folder)) return folder;
  return std::nullopt;
}

// Whether the `gc.pid` at `path` belongs to a `git gc` that may still run,
// by Git's own rule: a file under 12 hours old whose process lives, or
// runs on another host.
bool gcRunning(const std::string& path) {
  struct stat st{};
  // 12 * 3600 is 43200 seconds; an older file is taken as left behind by a gc that died.
  if (::stat(path.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime > 12 * 3600) return false;
  auto text = readCapped(path);
  if (!text) return false;
  long pid = 0;
  char host[256] = {};
  // The file holds a process number and a host name. Both must be there, and the width 255 leaves
  // room for the closing NUL in `host`.
  if (std::sscanf(text->c_str(), "%ld %255s", &pid, host) != 2 || pid <= 0) return false;
  char self[256] = {};
  // A process on another host cannot be looked up from here, so it counts as running, and so it
  // does when this machine's own name is not known.
  if (::gethostname(self, sizeof self - 1) != 0 || std::string_view(host) != self) return true;
  // Signal 0 delivers nothing and just tests for the process; EPERM means that it exists but
  // belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// Lists what shows Git at work right now, sorted, with paths inside the project shortened to
// relative ones. An empty list also results when the project has no Git directory.
std::vector<std::string> GitLocks(const std::string& folder) {
  std::vector<std::string> out;
  const auto dir = projectGitDir(folder);
  if (!dir) return out;
  std::string base = fs::path(folder).lexically_normal().generic_string();
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  base += '/';
  auto name = [&](const std::string& path) { return path.starts_with(base) ? path.substr(base.size()) : path; };
  if (gcRunning(*dir + "/gc.pid")) out.push_back(name(*dir + "/gc.pid"));
  std::error_code ec;
  // Looks at the top level of the Git directory, where index.lock appears, and not into its
  // subfolders. A read error ends the listing quietly with what was found so far.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.ends_with(".lock") && it->is_regular_file(ec)) out.push_back(name(it->path().lexically_normal().generic_string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks every 50 ms until no lock is left. Returns an empty string if none was seen, else a
// sentence about the wait; fails on cancellation or once `limit` has passed.
core::Result<std::string> WaitForGit(const core::Context& ctx, const std::string& folder,
                                     std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  // A steady clock, so a change of the system time cannot shorten or stretch the wait.
  const auto start = clock::now();
  std::vector<std::string> seen;
  for (;;) {
    auto held = GitLocks(folder);
    if (held.empty()) break;
    for (auto& l : held) {
      // Each lock is remembered once across all rounds, so the final note also names those that
      // came and went.
      if (std::find(seen.begin(), seen.end(), l) == seen.end()) seen.push_back(std::move(l));
    }
    // The locks are looked at before the time is, so even a limit of 0 passes when Git is idle.
    if (clock::now() - start >= limit || !ctx.Sleep(std::chrono::milliseconds(50))) {
      if (ctx.Done()) return core::Unexpected(ctx.Err().value_or(core::CanceledError()));
      // The locks are listed afresh for the message, because entries of `held` may have been moved
      // into `seen` above.
      return core::Failure(fmt::format(
          "Git is at work in {} ({} still held after {}s): copy again once it is done, or remove those files if no Git "
          "command runs there",
          folder, fmt::join(GitLocks(folder), ", "),
          std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count()));
    }
  }
  if (seen.empty()) return std::string();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
  // 2300 ms are shown as "waited 2.3s".
  return fmt::format("waited {:.1f}s for Git's own work in {} ({})", static_cast<double>(waited.count()) / 1000.0,
                     folder, fmt::join(seen, ", "));
}

// Git recognises a directory only if it has "refs" and "objects", and either may hold no file that
// would bring it into being. A directory with a `commondir` is left alone, as it uses the ones of
// the folder named there.
void MakeGitFolders(const std::string& folder, std::string_view dir) {
  const std::string rel(dir);
  if (!namedGitDir(rel) || lexists((fs::path(folder) / under(rel, "commondir")).string())) return;
  // Opens the way to HEAD to get a handle on its folder; the folders are then made relative to
  // that handle and not by walking the path again.
  auto at = openInside(folder, rel + "/HEAD");
  if (!at) return;
  // A folder that exists already makes the call fail with no effect, so repeating this does no
  // harm.
  for (const char* name : {"refs", "objects"}) ::mkdirat(at->folder.fd, name, 0755);
}

}  // namespace corvel::projectsync
