/*
 * Turns a path named by a caller into an absolute path with its links resolved and refuses it
 * unless it lies under the workspace root, then reads text files and cuts line windows from them.
 * WorkspacePath joins and cleans the name, resolveLinks follows links on disk, and within compares
 * the result with the root element by element. The comparison has to come after the resolving,
 * since a link inside the workspace can lead out of it. Nothing is kept between calls.
 */
#include "agent/workspace_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/slash_path.h"
#include "core/text.h"
#include "platform/fd.h"

namespace corvel::agent {
namespace {

// Symbolic links followed at most this many times while resolving one path.
constexpr int maxLinkHops = 40;

using platform::Fd;

// Expects a cleaned path, so no trailing slash hides the last element: "/a/b" gives "/a", "/a"
// gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Needs the whole path to exist. The ErrorKind that pathError sets for ENOENT is what lets
// resolveLinks tell a missing file from other failures.
core::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return core::Unexpected(pathError("lstat", path, errno));
  return std::string(buf);
}

// The path with every link resolved. A path whose last element does not
// exist resolves through its parent; a last element that is a dangling link
// resolves to where the link points, so a file created through it is
// checked where it would really land.
core::Result<std::string> resolveLinks(const std::string& path, int hops) {
  auto whole = realPath(path);
  // Errors other than a missing element, such as a link loop or a denied folder, end here. Trying
  // the parent would hide them.
  if (whole || !whole.error().Is(core::ErrorKind::NotFound)) return whole;
  const std::string clean = cleanPath(path);
  const std::string parent = parentOf(clean);
  // The parent itself must exist: for "nowhere/x.txt" this fails and the caller gets the NotFound
  // error.
  auto dir = realPath(parent);
  if (!dir) return dir;
  std::string last = clean.substr(clean.rfind('/') + 1);
  std::string candidate = joinPath(*dir, last);
  struct stat st {};
  // Uses lstat, not stat, because stat would follow a dangling link and report it as missing, just
  // like a name that is free to create.
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return candidate;
  if (hops >= maxLinkHops) return core::Unexpected(pathError("lstat", path, ELOOP));
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = ::readlink(candidate.c_str(), target.data(), PATH_MAX);
  if (n < 0) return core::Unexpected(pathError("readlink", candidate, errno));
  // readlink writes no terminating zero, so the length comes from its return value.
  std::string to(target.data(), static_cast<std::size_t>(n));
  // A relative target counts from the folder that really holds the link. With "dangling-in"
  // pointing to "sub/new.txt" in /w/proj, the next round resolves /w/proj/sub/new.txt.
  if (to.empty() || to.front() != '/') to = joinPath(*dir, to);
  return resolveLinks(cleanPath(to), hops + 1);
}

// Both paths must be clean and absolute, as ".." is not interpreted here. The character after the
// root must be a slash: under "/w/proj", "/w/proj/a" passes and "/w/project" does not. The root
// "/" is handled apart because it already ends in that slash.
bool within(std::string_view root, std::string_view path) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buf[PATH_MAX];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
  return cleanPath(joinPath(cwd, path));
}

}  // namespace

// resolveLinks depends on the NotFound kind to fall back to the parent folder, so widening or
// narrowing the ENOENT test changes which paths may be created.
core::Error pathError(std::string_view op, std::string_view path, int err) {
  return core::Error(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)),
                     err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None);
}

std::string cleanPath(std::string_view path) { return core::CleanSlashPath(path); }

core::Result<std::string> WorkspacePath(std::string_view root, std::string_view path) {
  if (path.empty()) return core::Failure("Missing path");
  const std::string base = absolute(root);
  // An absolute path is taken as it stands and not put below the root; the checks further down
  // decide whether it belongs there.
  std::string joined = path.front() == '/' ? cleanPath(path) : cleanPath(joinPath(base, path));
  auto resolved = resolveLinks(joined, 0);
  if (!resolved) {
    // A name that already points outside says so, rather than telling
    // whether something exists there.
    if (!within(base, joined)) return core::Failure("The path is outside the workspace");
    return resolved;
  }
  if (within(base, *resolved)) return resolved;
  // A workspace given through a link still holds what lies under its target.
  if (auto real = realPath(base); real && *real != base && within(*real, *resolved)) return resolved;
  return core::Failure("The path is outside the workspace");
}

core::Result<std::string> fileText(const std::string& path, const std::function<core::Status(int fd)>& judge) {
  struct stat st {};
  // Checked before opening, because opening a device or pipe can itself have effects; the fstat
  // after the open checks the file actually held.
  if (::stat(path.c_str(), &st) != 0) return core::Unexpected(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Failure("Expected a regular text file");
  Fd file;
  // Not blocking: should the path have turned into a pipe since the stat,
  // the check below refuses it instead of waiting for a writer.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) return core::Unexpected(pathError("open", path, errno));
  if (::fstat(file.fd, &st) != 0) return core::Unexpected(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Failure("Expected a regular text file");
  if (judge) {
    if (auto ok = judge(file.fd); !ok) return core::Unexpected(ok.error());
  }
  // One byte more than allowed, so a file of exactly 1048576 bytes stops short of the limit while
  // a longer one fills the buffer and is refused. The count comes from reading, not from st_size,
  // which may change meanwhile.
  constexpr std::size_t limit = maxTextFile + 1;
  std::string data(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(file.fd, data.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  if (got == limit || data.find('\0') != std::string::npos || !core::IsValidUTF8(data)) {
    return core::Failure("File is binary or larger than 1 MiB");
  }
  return data;
}

// Each line keeps its line feed, so joining lines restores the original bytes, including a last
// line that has none.
std::string readLines(std::string_view text, long long offset, long long limit) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  const auto count = static_cast<long long>(lines.size());
  if (offset <= 0) offset = 1;
  if (limit <= 0) limit = 2000;
  if (offset == 1 && count <= limit) return std::string(text);
  if (offset > count) return fmt::format("[The file has {} lines; offset {} is past its end.]", count, offset);
  // Compares by subtraction because offset + limit could overflow. With 3 lines, offset 2 and the
  // largest limit, limit > 1 gives last = 3; offset 1 and limit 2 give 1 + 2 - 1 = 2.
  long long last = limit > count - offset ? count : offset + limit - 1;
  std::string out = fmt::format("[Lines {}-{} of {}.]\n", offset, last, count);
  for (long long i = offset; i <= last; ++i) out.append(lines[static_cast<std::size_t>(i - 1)]);
  return out;
}

}  // namespace corvel::agent
