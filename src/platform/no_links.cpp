/*
 * Walks from an open root folder down to a target, opening a single name relative to the last
 * descriptor at each step, so that a link put in the way fails the open. OpenEntryNoLinks cuts the
 * file's name off a path and leaves the folder part to OpenFolderNoLinks. SyncFolder serves the
 * descriptors this yields.
 */
#include "platform/no_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.h"

namespace corvel::platform {
namespace {

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

core::Error walkError(std::string_view op, std::string_view path, int err) {
  return core::Error(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)),
                     err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None);
}

// The byte after the root must be a slash: with root "/a/b", "/a/b/c" passes and "/a/bc" does not.
bool insideFolder(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

}  // namespace

core::Result<Fd> OpenFolderNoLinks(std::string_view rootView, std::string_view pathView, bool make, mode_t mode) {
  std::string root(rootView);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!insideFolder(pathView, root)) return core::Failure("The path is outside the folder");
  Fd at(::open(root.c_str(), kFolderFlags));
  if (at.fd < 0) return core::Unexpected(walkError("open", root, errno));

  // With root "/a" and path "/a/b/c" this leaves "/b/c"; for "/" only the slash itself is cut.
  std::string_view rest = pathView.substr(root == "/" ? 1 : root.size());
  std::string walked = root == "/" ? "" : root;
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    const std::string name(rest.substr(0, rest.find('/')));
    rest.remove_prefix(name.size());
    walked += "/" + name;
    // O_NOFOLLOW does not stop "..", which would climb back out of the root.
    if (name == "." || name == "..") return core::Failure(fmt::format("{}: the path is not in its plain form", pathView));
    // O_NOFOLLOW guards only the last element of a path, so each call gets a single name.
    int fd = ::openat(at.fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && make) {
      // EEXIST means somebody else made the name meanwhile; the second openat decides whether it
      // is a real folder.
      if (::mkdirat(at.fd, name.c_str(), mode) != 0 && errno != EEXIST) {
        return core::Unexpected(walkError("mkdir", walked, errno));
      }
      fd = ::openat(at.fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return core::Failure(fmt::format("{}: a link or a file stands where a folder was checked", walked));
      }
      return core::Unexpected(walkError("open", walked, err));
    }
    at = Fd(fd);
  }
  return at;
}

core::Result<FolderEntry> OpenEntryNoLinks(std::string_view root, std::string_view path, bool make, mode_t mode) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) {
    return core::Failure(fmt::format("{}: not the path of a file", path));
  }
  // For "/file" the folder part would be empty, so "/" stands in.
  auto folder = OpenFolderNoLinks(root, slash == 0 ? std::string_view("/") : path.substr(0, slash), make, mode);
  if (!folder) return core::Unexpected(folder.error());
  return FolderEntry{std::move(*folder), std::string(path.substr(slash + 1))};
}

void SyncFolder(int folder) {
  // fsync refuses an O_PATH descriptor, so the folder is opened again for reading through itself.
  Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.fd >= 0) ::fsync(readable.fd);
}

}  // namespace corvel::platform
