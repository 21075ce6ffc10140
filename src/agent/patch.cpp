/*
 * Turns patch text into file changes in stages: parse, plan, ask, check again, write. Parsing
 * yields one patchFile per section, and planning resolves its paths and works out the complete new
 * text in memory as a patchChange. Those changes supply the combined preview, the question and the
 * list of planned writes handed to the confirm callback. After approval the sections and the
 * changes are walked by the same index, so both lists must keep the same order. Writing starts
 * only when the whole set has passed its second check, and a write that fails then leaves the
 * earlier ones in place.
 */
#include "agent/patch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/file_write.h"
#include "agent/own_files.h"
#include "agent/permissions.h"
#include "agent/tool_context.h"
#include "agent/workspace_path.h"
#include "core/text.h"
#include "platform/diff.h"
#include "platform/files.h"

namespace corvel::agent {
namespace {

// The file headers include their trailing space and are matched case-sensitively from the first
// column, so an indented header is read as an ordinary line.
constexpr std::string_view addHeader = "*** Add File: ";
constexpr std::string_view deleteHeader = "*** Delete File: ";
constexpr std::string_view updateHeader = "*** Update File: ";
constexpr std::string_view moveMarker = "*** Move to: ";
constexpr std::string_view endOfFileMarker = "*** End of File";

// Only spaces and tabs go. A CR kept from a file with mixed line breaks stays, so such a line has
// to wait for pass 3 to match a patch line without one.
std::string_view trimTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Pass 1 compares lines exactly, pass 2 without trailing spaces and tabs,
// pass 3 without white space at either end.
bool sameLine(int pass, std::string_view a, std::string_view b) {
  switch (pass) {
    case 1:
      return a == b;
    case 2:
      return trimTrailingBlanks(a) == trimTrailingBlanks(b);
    default:
      return core::TrimSpace(a) == core::TrimSpace(b);
  }
}

// Reads without a bounds check: the caller must keep the position at zero or more and position
// plus wanted.size() within lines.size().
bool matchesAt(int pass, const std::vector<std::string_view>& lines, const std::vector<std::string>& wanted,
               long at) {
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    if (!sameLine(pass, lines[static_cast<std::size_t>(at) + k], wanted[k])) return false;
  }
  return true;
}

// Whether every line break of the text is CR LF (and there is one).
bool crlfText(std::string_view text) {
  std::size_t at = text.find('\n');
  if (at == std::string_view::npos) return false;
  for (; at != std::string_view::npos; at = text.find('\n', at + 1)) {
    // A single bare line feed decides it: "a\r\nb\n" gives false, and applyHunks then keeps the CR
    // as part of the first line.
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  return true;
}

// One file change, planned in full before anything is written.
struct patchChange {
  std::string op;
  std::string path;       // resolved file named in the patch
  std::string target;     // resolved file that receives the content
  std::string rel;        // display form of path
  std::string targetRel;  // display form of target
  std::string before;     // text read while planning; empty for "add"
  std::string after;      // new content; empty for "delete"
  // Set for "add" only. It tells unchangedSincePreview to expect nothing at the path; an empty
  // before could not be told from an empty file.
  bool beforeMissing = false;
};

BuiltinResult failed(core::Error e, std::string diff = {}) {
  return BuiltinResult{std::string(), std::move(diff), std::move(e)};
}
BuiltinResult failed(std::string message, std::string diff = {}) {
  return failed(core::Error(std::move(message)), std::move(diff));
}

// The resolution of a section's path as planning does it.
core::Result<std::string> resolveSection(const core::Context& ctx, std::string_view workspace,
                                         const patchFile& f) {
  // An added file does not exist yet, so it goes through newFilePath; update and delete name an
  // existing file. Planning and the second check share this choice so that their results can be
  // compared.
  return f.op == "add" ? newFilePath(ctx, workspace, f.path) : toolPath(ctx, workspace, f.path);
}

// Works out one section without writing. Errors name the path as the patch spells it, while the
// change keeps the resolved path and its display form.
core::Result<patchChange> planChange(const core::Context& ctx, std::string_view workspace, const patchFile& f) {
  auto resolved = resolveSection(ctx, workspace, f);
  if (!resolved) return core::Unexpected(core::Error::Wrap(f.path, resolved.error()));
  patchChange c;
  c.op = f.op;
  c.path = c.target = *resolved;
  c.rel = c.targetRel = relPath(workspace, c.path);
  if (f.op == "add") {
    if (!nothingAt(c.path)) return core::Failure(fmt::format("{} already exists; update it instead", f.path));
    c.beforeMissing = true;
    c.after = f.contents;
  } else {
    // A delete reads the text as well: the preview shows what goes, and the second check compares
    // against it.
    auto text = toolFileText(ctx, f.path, c.path);
    if (!text) return core::Unexpected(core::Error::Wrap(f.path, text.error()));
    c.before = std::move(*text);
    if (f.op == "update") {
      // This runs for a plain move without hunks too, and may then add a final line break.
      auto after = applyHunks(f.path, c.before, f.hunks);
      if (!after) return core::Unexpected(after.error());
      c.after = std::move(*after);
      if (!f.moveTo.empty()) {
        auto dest = newFilePath(ctx, workspace, f.moveTo);
        if (!dest) return core::Unexpected(core::Error::Wrap(f.moveTo, dest.error()));
        if (!nothingAt(*dest)) return core::Failure(fmt::format("{} already exists", f.moveTo));
        c.target = *dest;
        c.targetRel = relPath(workspace, c.target);
      }
    }
  }
  // The limit applies to the finished text and is inclusive: content of exactly maxTextFile bytes
  // passes.
  if (c.after.size() > maxTextFile) return core::Failure(fmt::format("{}: content exceeds 1 MiB", f.path));
  // A preview cannot show a NUL byte, and the file tools read no file that
  // holds one.
  if (c.after.find('\0') != std::string::npos) {
    return core::Failure(fmt::format("{}: the new content holds a NUL byte: the file tools write text only", f.path));
  }
  return c;
}

// Whether the file still is as the preview showed it, and its names still
// lead to the same places.
bool unchangedSincePreview(const core::Context& ctx, std::string_view workspace, const patchFile& f,
                           const patchChange& c, std::string& message) {
  auto again = resolveSection(ctx, workspace, f);
  if (c.beforeMissing) {
    if (!again || *again != c.path || !nothingAt(c.path)) {
      message = c.rel + " appeared since the preview; nothing was written";
      return false;
    }
    return true;
  }
  const bool same = again && *again == c.path;
  // The text is read only when the path still resolves alike. Otherwise this holds a default value
  // that the test below does not look at, because !same decides first.
  auto now = same ? toolFileText(ctx, f.path, c.path) : core::Result<std::string>();
  if (!same || !now || *now != c.before) {
    message = c.rel + " changed since the preview; nothing was written";
    return false;
  }
  // A move also depends on where its destination leads, for instance when a parent folder has
  // become a link.
  if (c.target != c.path) {
    auto dest = newFilePath(ctx, workspace, f.moveTo);
    if (!dest || *dest != c.target) {
      message = c.targetRel + " changed since the preview; nothing was written";
      return false;
    }
  }
  return true;
}

core::Status writeChange(const patchChange& c) {
  if (c.op == "add") return writeNewFile(c.path, c.after);
  if (c.op == "delete") return removeFile(c.path);
  if (c.target == c.path) return replaceFileContent(c.path, c.after);
  // A moved file keeps its permissions.
  mode_t mode = 0644;
  struct stat st {};
  // The source's mode is read before the copy is made; 0644 stands if the source cannot be
  // examined or is not a regular file.
  if (::lstat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // The copy is written before the source is removed, so a failure here leaves the source as it
  // was.
  if (auto made = writeNewFile(c.target, c.after, mode); !made) return made;
  if (auto removed = removeFile(c.path); !removed) {
    // The source stays, so the copy goes again: the move happens whole or not at all.
    (void)removeFile(c.target);
    return removed;
  }
  return {};
}

}  // namespace

// Walks the lines once with two pieces of state: the last entry of files is the open section, and
// hunk is the change being collected in it. An error rejects the whole patch.
core::Result<std::vector<patchFile>> parsePatch(std::string_view patch) {
  std::string text;
  {
    // Blank lines may surround the patch. Line numbers in errors therefore count from the Begin
    // Patch line, not from the start of the input.
    std::string_view trimmed = core::TrimSpace(patch);
    text.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      // Only a CR directly before a line feed is dropped, so a patch with CR LF parses like one
      // with LF; applyHunks puts CR LF back where the file uses it.
      if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
      text += trimmed[i];
    }
  }
  // These views point into text, which must not change while they are in use.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(text).substr(start));
      break;
    }
    lines.push_back(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 2 || core::TrimSpace(lines.front()) != "*** Begin Patch" ||
      core::TrimSpace(lines.back()) != "*** End Patch") {
    return core::Failure("The patch must start with *** Begin Patch and end with *** End Patch");
  }

  std::vector<patchFile> files;
  std::optional<patchHunk> hunk;
  // A hunk without old or fresh lines is dropped, so an anchor alone is no change. The reset is
  // needed after a move too, since a moved-from optional still holds a value.
  auto closeHunk = [&] {
    if (hunk && !files.empty() && (!hunk->old.empty() || !hunk->fresh.empty())) {
      files.back().hunks.push_back(std::move(*hunk));
    }
    hunk.reset();
  };
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t number = i + 1;
    if (line.starts_with(addHeader) || line.starts_with(deleteHeader) || line.starts_with(updateHeader)) {
      closeHunk();
      std::string_view rest = line.substr(4);
      // For "*** Add File: a.c" rest is "Add File: a.c", cut is 3 and the path starts at 3 + 7 =
      // 10, where 7 is the length of " File: ".
      const std::size_t cut = rest.find(" File: ");
      patchFile f;
      f.op = core::ToLowerAscii(rest.substr(0, cut));
      f.path = std::string(core::TrimSpace(rest.substr(cut + 7)));
      files.push_back(std::move(f));
      continue;
    }
    if (files.empty()) {
      return core::Failure(fmt::format("Line {}: expected *** Add File, *** Update File or *** Delete File", number));
    }
    // The reference stays valid for this pass, because files grows only in the header branch
    // above, which ends its pass with continue.
    patchFile& f = files.back();
    if (f.op == "add") {
      if (!line.starts_with('+')) {
        return core::Failure(fmt::format("Line {}: every line of an added file starts with +", number));
      }
      f.contents.append(line.substr(1));
      f.contents += '\n';
      continue;
    }
    if (f.op == "delete") return core::Failure(fmt::format("Line {}: a deleted file takes no lines", number));
    if (line.starts_with(moveMarker)) {
      // A later Move to line replaces an earlier one, and an open hunk goes on after it.
      f.moveTo = std::string(core::TrimSpace(line.substr(moveMarker.size())));
      continue;
    }
    if (line.starts_with("@@")) {
      closeHunk();
      hunk.emplace();
      hunk->anchor = std::string(core::TrimSpace(line.substr(2)));
      continue;
    }
    // The mark applies to the open hunk and does not close it; with no hunk open it has no effect.
    if (line == endOfFileMarker) {
      if (hunk) hunk->endOfFile = true;
      continue;
    }
    // Change lines may come without an @@ line before them; they then start a hunk with no anchor.
    if (!hunk) hunk = patchHunk{};
    // An empty line counts as empty context, so a stray blank line before the next header has to
    // match a blank line in the file.
    if (line.empty()) {
      hunk->old.emplace_back();
      hunk->fresh.emplace_back();
      continue;
    }
    const std::string rest(line.substr(1));
    switch (line.front()) {
      case ' ':
        hunk->old.push_back(rest);
        hunk->fresh.push_back(rest);
        break;
      case '-':
        hunk->old.push_back(rest);
        break;
      case '+':
        hunk->fresh.push_back(rest);
        break;
      default:
        return core::Failure(fmt::format("Line {}: a change line starts with a space, - or +", number));
    }
  }
  closeHunk();
  if (files.empty()) return core::Failure("The patch changes no file");
  // This has to follow the last closeHunk, which decides whether the final section has a hunk at
  // all.
  for (const patchFile& f : files) {
    if (f.op == "update" && f.hunks.empty() && f.moveTo.empty()) {
      return core::Failure(fmt::format("{}: no change given", f.path));
    }
  }
  return files;
}

long findLines(const std::vector<std::string_view>& lines, const std::vector<std::string>& wanted, long start,
               bool atEnd) {
  // Signed arithmetic lets last go negative when wanted is longer than lines, and then no position
  // is tried.
  const long last = static_cast<long>(lines.size()) - static_cast<long>(wanted.size());
  if (start < 0) start = 0;
  for (int pass = 1; pass <= 3; ++pass) {
    if (atEnd) {
      if (last >= start && matchesAt(pass, lines, wanted, last)) return last;
      continue;
    }
    for (long at = start; at <= last; ++at) {
      if (matchesAt(pass, lines, wanted, at)) return at;
    }
  }
  return -1;
}

core::Result<std::string> applyHunks(std::string_view path, std::string_view text,
                                     const std::vector<patchHunk>& hunks) {
  // Both facts are taken before the split, which drops the line breaks.
  const bool crlf = crlfText(text);
  const bool endedWithBreak = !text.empty() && text.back() == '\n';
  std::vector<std::string_view> lines;
  // "a\nb\n" and "a\nb" both give two lines; an empty text gives one empty line.
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The piece after a final line feed is no line of its own.
      if (!(endedWithBreak && start == text.size())) lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (crlf) line.remove_suffix(1);  // the CR of this line's CR LF
    lines.push_back(line);
    start = nl + 1;
  }

  // The search position only moves forward, so hunks must come in file order: once index 2 has
  // been replaced by one line, the next hunk looks from index 3.
  long cursor = 0;
  for (const patchHunk& h : hunks) {
    long anchorAt = -1;
    if (!h.anchor.empty()) {
      // The anchor has to match a whole line, not part of one. Parsing trimmed it, so an indented
      // line is found in pass 3.
      anchorAt = findLines(lines, {h.anchor}, cursor, false);
      if (anchorAt < 0) return core::Failure(fmt::format("{}: cannot find the line {}", path, core::Quote(h.anchor)));
      cursor = anchorAt + 1;
    }
    long at = 0;
    std::size_t replaced = 0;
    if (!h.old.empty()) {
      at = findLines(lines, h.old, cursor, h.endOfFile);
      if (at < 0) {
        return core::Failure(fmt::format("{}: cannot find these lines:\n{}", path, fmt::join(h.old, "\n")));
      }
      replaced = h.old.size();
    } else {
      // A hunk that only adds goes right after its anchor or, without one, at the end of the file.
      at = anchorAt >= 0 ? anchorAt + 1 : static_cast<long>(lines.size());
    }
    auto pos = lines.begin() + at;
    // Lines that both sides have are overwritten and only the difference is erased or inserted:
    // one old and two fresh lines give common = 1, so one overwrite and one insert. Context lines
    // are overwritten too, so after a loose match they take the patch's spacing.
    const std::size_t common = std::min(replaced, h.fresh.size());
    // From here the views point into the hunks as well as into text, so both must outlive the
    // joining below.
    for (std::size_t k = 0; k < common; ++k) pos[static_cast<long>(k)] = h.fresh[k];
    if (replaced > common) {
      lines.erase(pos + static_cast<long>(common), pos + static_cast<long>(replaced));
    } else if (h.fresh.size() > common) {
      lines.insert(pos + static_cast<long>(common), h.fresh.begin() + static_cast<long>(common), h.fresh.end());
    }
    // Moves past the new lines, so that a later hunk cannot match what this one wrote.
    cursor = at + static_cast<long>(h.fresh.size());
  }

  const std::string_view sep = crlf ? "\r\n" : "\n";
  std::size_t size = 0;
  for (std::string_view line : lines) size += line.size() + sep.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  // The result ends with a line break whenever lines remain, even if the file had none. Removing
  // the only line of "a\n" leaves "\n".
  if (endedWithBreak || !lines.empty()) out += sep;
  return out;
}

core::Status writeNewFile(const std::string& path, std::string_view text, mode_t mode) {
  return createFileWithFolders(path, text, mode);
}

std::string relPath(std::string_view workspace, const std::string& path) {
  std::string root = cleanPath(workspace);
  // The prefix test below would look for a second slash after the root, so this root is handled
  // apart: /etc/a becomes etc/a.
  if (root == "/") return path.size() > 1 ? path.substr(1) : ".";
  if (path == root) return ".";
  // The slash check keeps out a sibling with the same prefix: with root /ws, /ws/a becomes a,
  // while /ws2/a stays absolute.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

BuiltinResult applyPatch(const core::Context& ctx, std::string_view workspace, std::string_view patch,
                         const StartAction& start, const Emitter& emit, const ConfirmFunction& confirm) {
  auto files = parsePatch(patch);
  if (!files) return failed(files.error());

  std::vector<patchChange> changes;
  std::set<std::string> touched;
  std::string preview, names;
  bool deletes = false;
  for (const patchFile& f : *files) {
    auto c = planChange(ctx, workspace, f);
    if (!c) return failed(c.error());
    // Every section is planned from the file as it is on disk, so a second
    // section for the same file would silently undo the first.
    for (const std::string* p : {&c->path, &c->target}) {
      // An update in place has one path for both; without this skip it would collide with itself.
      if (p == &c->target && c->target == c->path) continue;
      if (!touched.insert(*p).second) {
        return failed(fmt::format("{}: the patch changes this file more than once; put all its changes in one section",
                                  relPath(workspace, *p)));
      }
    }
    // The diff is labelled with the target's name; for a move, the line added below tells where
    // the text came from.
    auto diff = platform::UnifiedDiff(ctx, c->targetRel, c->before, c->after);
    if (!diff) return failed(diff.error());
    std::string shown;
    const bool moved = c->targetRel != c->rel;
    if (moved) shown += "Move " + c->rel + " \u2192 " + c->targetRel + "\n";
    if (c->op == "delete") shown += "Delete " + c->rel + "\n";
    // A move removes its source as a delete does: both ends are named.
    if (moved || c->op == "delete") deletes = true;
    shown += *diff;
    if (!changes.empty()) {
      preview += '\n';
      names += ", ";
    }
    preview += shown;
    names += moved ? c->rel + ", " + c->targetRel : c->targetRel;
    changes.push_back(std::move(*c));
  }

  const std::string question = (deletes ? "Delete or change " : "Apply changes to ") + names + "?";
  // The planned writes travel in the context, so the confirm callback can get at the operations
  // and resolved paths, not only the question text.
  std::vector<PlannedWrite> writes;
  for (const patchChange& c : changes) writes.push_back(PlannedWrite{c.op, c.path, c.target});
  // A missing confirm callback counts as a refusal.
  if (!confirm || !confirm(ctx.WithValue(plannedWritesContextKey, std::move(writes)), emit, question, preview)) {
    return failed("Patch denied", preview);
  }
  // This comes before the second check, so a started action may still end with nothing written.
  if (start) start();

  // A full pass before the first write: if the third file is stale, the first two are still
  // untouched.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::string message;
    if (!unchangedSincePreview(ctx, workspace, (*files)[i], changes[i], message)) return failed(message, preview);
  }
  // Stops at the first failure without undoing the writes before it, which the message points out.
  for (const patchChange& c : changes) {
    if (auto written = writeChange(c); !written) {
      return failed(core::Error::WithCause(fmt::format("{}: {} (the files before it in the patch were written)", c.rel,
                                                       written.error().Message()),
                                           written.error()),
                    preview);
    }
  }
  return BuiltinResult{"Patch applied: " + names + "\n" + preview, preview, std::nullopt};
}

}  // namespace corvel::agent
