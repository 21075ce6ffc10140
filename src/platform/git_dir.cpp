/*
 * Tells whether a path is, or lies in, a folder that Git would take for a repository, judged as
 * the tree would stand after a set of planned changes. AddFile, AddFolder and Remove record those
 * changes in entries_, an ordered map keyed by path relative to root_, and their order matters
 * because a later change can override an earlier one. Each check asks planned() first and looks at
 * the disk only when the plan has no answer. The disk itself is never changed.
 */
#include "platform/git_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvel::platform {
namespace {

// Git reads no more of HEAD than this.
constexpr std::size_t kHeadBytes = 255;

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view lastName(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string under(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

// The folders above `rel`, nearest first, without the root.
template <typename F>
bool anyParent(std::string_view rel, F&& f) {
  // For "a/b/c" this visits "a/b", then "a". The test slash > 0 ends the walk at a leading slash
  // and keeps slash - 1 from wrapping round.
  for (auto slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0; slash = rel.rfind('/', slash - 1)) {
    if (f(rel.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

bool IsGitDirName(std::string_view name) {
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
         (name[3] | 0x20) == 't';
}

bool IsValidHead(std::string_view content) {
  content = content.substr(0, std::min(content.size(), kHeadBytes));
  if (content.starts_with("ref:")) {
    std::string_view ref = content.substr(4);
    while (!ref.empty() && (ref[0] == ' ' || ref[0] == '\t' || ref[0] == '\n' || ref[0] == '\r' || ref[0] == '\v' ||
                            ref[0] == '\f')) {
      ref.remove_prefix(1);
    }
    if (ref.starts_with("refs/")) return true;
  }
  // A "ref:" line that names nothing under "refs/" also ends up here and cannot pass, since "r" is
  // no hex digit. Only the first 40 characters are judged, so a longer hash passes too.
  if (content.size() < 40) return false;
  for (std::size_t i = 0; i < 40; ++i) {
    if (!hexDigit(content[i])) return false;
  }
  return true;
}

std::optional<std::string> GitFileTarget(std::string_view content) {
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!content.starts_with(kPrefix)) return std::nullopt;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  if (content.size() <= kPrefix.size()) return std::nullopt;
  content.remove_prefix(kPrefix.size());
  // Git reads the path as a C string.
  content = content.substr(0, content.find('\0'));
  if (content.empty()) return std::nullopt;
  return std::string(content);
}

// With nothing planned, this judges the disk alone. The empty rel skips the test by name, so a
// folder called ".git" must have the contents of a repository to pass.
bool IsGitDirectory(const std::string& path) { return PlannedTree(path).IsGitDirectory(""); }

PlannedTree::PlannedTree(std::string root) : root_(std::move(root)) {}

void PlannedTree::AddFile(std::string rel, bool executable, std::optional<std::string> content) {
  // A file replaces whatever was planned below it.
  const std::string below = rel + "/";
  // "0" is the character right after "/", so the range from "a/" up to "a0" holds every key below
  // "a" but not its neighbours "a.txt" or "a-b".
  entries_.erase(entries_.lower_bound(below), entries_.lower_bound(rel + "0"));
  // A parent planned as a file or as removed must now be a folder. It is marked fresh so that what
  // the disk holds below it stays hidden. Returning false carries the walk on to the topmost
  // parent.
  anyParent(rel, [this](std::string_view dir) {
    auto it = entries_.find(dir);
    if (it != entries_.end() && it->second.kind != Kind::Folder) it->second = Entry{Kind::Folder, false, {}, true};
    return false;
  });
  entries_[std::move(rel)] = Entry{Kind::File, executable, std::move(content), false};
}

void PlannedTree::AddFolder(std::string rel) {
  auto it = entries_.find(rel);
  if (it == entries_.end()) {
    struct stat st{};
    const bool folder = ::stat(path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries_.emplace(rel, Entry{Kind::Folder, false, {}, !folder});
  } else if (it->second.kind != Kind::Folder) {
    it->second = Entry{Kind::Folder, false, {}, true};
  }
  anyParent(rel, [this](std::string_view dir) {
    auto p = entries_.find(dir);
    if (p != entries_.end() && p->second.kind != Kind::Folder) p->second = Entry{Kind::Folder, false, {}, true};
    return false;
  });
}

void PlannedTree::Remove(std::string rel) {
  entries_.erase(entries_.lower_bound(rel + "/"), entries_.lower_bound(rel + "0"));
  // This entry also hides what the disk holds below rel, because planned() finds it when it walks
  // up from a deeper path.
  entries_[std::move(rel)] = Entry{Kind::Absent, false, {}, false};
}

std::optional<PlannedTree::Entry> PlannedTree::planned(std::string_view rel) const {
  if (rel.empty()) return Entry{Kind::Folder, false, {}, false};
  if (auto it = entries_.find(rel); it != entries_.end()) return it->second;
  // Something planned below makes it a folder.
  const std::string below = std::string(rel) + "/";
  for (auto it = entries_.lower_bound(below); it != entries_.end() && it->first.starts_with(below); ++it) {
    // A removal planned below does not prove that rel is a folder, so it is passed over.
    if (it->second.kind != Kind::Absent) return Entry{Kind::Folder, false, {}, false};
  }
  // The nearest planned folder above decides whether the disk still counts.
  std::optional<Entry> out;
  // The nearest entry settles it: after Remove("a"), asking for "a/b/c" finds "a" and gets an
  // answer without the disk. An empty result, from an existing folder or no entry at all, sends
  // the caller to the disk.
  anyParent(rel, [&](std::string_view dir) {
    auto it = entries_.find(dir);
    if (it == entries_.end()) return false;
    if (it->second.kind != Kind::Folder || it->second.fresh) out = Entry{};
    return true;
  });
  return out;
}

std::string PlannedTree::path(std::string_view rel) const {
  return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

bool PlannedTree::exists(std::string_view rel) const {
  if (auto e = planned(rel)) return e->kind != Kind::Absent;
  struct stat st{};
  return ::lstat(path(rel).c_str(), &st) == 0;
}

bool PlannedTree::passesExec(std::string_view rel) const {
  if (auto e = planned(rel)) return e->kind == Kind::Folder || (e->kind == Kind::File && e->executable);
  return ::access(path(rel).c_str(), X_OK) == 0;
}

bool PlannedTree::validHead(std::string_view rel) const {
  if (auto e = planned(rel)) {
    if (e->kind != Kind::File) return false;
    // A planned file of unknown content is taken as a valid HEAD.
    return !e->content || IsValidHead(*e->content);
  }
  const std::string p = path(rel);
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[kHeadBytes];
    const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
    // The link's text is judged, not what it leads to, so a dangling link can pass. Testing n
    // first also rules out the -1 of a failed readlink.
    return n >= 5 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("refs/");
  }
  if (S_ISDIR(st.st_mode)) return false;
  // A pipe or device holds whatever is written to it when Git reads.
  if (!S_ISREG(st.st_mode)) return true;
  // The path may have changed since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a pipe
  // from blocking the open.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[kHeadBytes];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return IsValidHead(std::string_view(buf, got));
}

bool PlannedTree::IsGitDirectory(std::string_view rel) const {
  if (!rel.empty() && IsGitDirName(lastName(rel))) return true;
  if (!validHead(under(rel, "HEAD"))) return false;
  // Git looks for objects and refs in the folder `commondir` names: any
  // `commondir` counts.
  if (exists(under(rel, "commondir"))) return true;
  return passesExec(under(rel, "objects")) && passesExec(under(rel, "refs"));
}

bool PlannedTree::InGitDirectory(std::string_view rel) const {
  if (IsGitDirectory(rel)) return true;
  if (anyParent(rel, [this](std::string_view dir) { return IsGitDirectory(dir); })) return true;
  // anyParent leaves out the root, so it is tried here.
  return !rel.empty() && IsGitDirectory("");
}

}  // namespace corvel::platform
