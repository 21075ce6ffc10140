/*
 * Writes files so that a reader sees the old or the new content whole, and clears away what
 * interrupted writes leave behind. The atomic writers fill a hidden temporary file beside the
 * target, flush it, then rename or link it into place and flush the folder. Cleanup works from
 * names: a partial file's name may hold its writer's process id, which is checked against the
 * running processes, while a name without one is judged by its age and, in the folder sweep, by
 * which other writers were running. The temporary names built for atomic writes are parsed again
 * when leftovers are removed, so both places must agree on their shape.
 */
#include "platform/files.h"
#include "platform/partial_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/folders.h"
#include "platform/process.h"

namespace corvel::platform {
namespace {

// When this process began, as far as partial files are concerned.
const std::time_t kStarted = std::time(nullptr);

// Only ENOENT gets a kind of its own, so callers can tell a missing file from other failures. Pass
// errno in before any other call can change it.
core::Error SystemError(std::string_view what, const std::string& path, int err) {
  return core::Error(fmt::format("{} {}: {}", what, path, core::ErrnoText(err)),
                     err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None);
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x", so the result can be opened as
// a folder in each case.
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes a rename or link in the folder last through a crash, since flushing the file does not
// flush its name. Failures are ignored: the file is already in place by then.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the pieces to a new hidden file beside path, with exactly `mode`,
// flushed and closed. Returns its name; on failure nothing is left behind.
core::Result<std::string> WriteTemp(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  // The temporary file shares the target's folder because rename and link do not work across file
  // systems. For "/etc/app.conf" the template is "/etc/.app.conf-XXXXXX", the shape
  // AtomicWriteTarget takes apart.
  const std::string folder = FolderOf(path);
  std::string temp = folder + "/." + BaseOf(path) + "-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return core::Unexpected(SystemError("Unable to create a file in", folder, errno));
  // mkstemp makes the file 0600; set the asked mode exactly, past the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::string_view data : pieces) {
    std::size_t put = 0;
    // A write may take fewer bytes than asked, so the loop goes on from what was put. When fchmod
    // has failed, ok is already false and nothing is written.
    while (ok && put < data.size()) {
      ssize_t n = ::write(fd, data.data() + put, data.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      put += static_cast<std::size_t>(n);
    }
  }
  // The data must be on disk before the caller renames the file; otherwise a crash could leave the
  // target's name on incomplete content.
  ok = ok && ::fsync(fd) == 0;
  // Kept before close and unlink, which may overwrite errno. A close error counts only when
  // nothing failed earlier, so the first cause is reported.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return core::Unexpected(SystemError("Unable to write", path, err));
  }
  return temp;
}

}  // namespace

core::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, std::span<const std::string_view>(&data, 1), mode);
}

// Rename swaps the name in one step, and a failure before it leaves the old file untouched. If
// path is a symbolic link, the link itself is replaced, not the file it points to.
core::Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  auto temp = WriteTemp(path, pieces, mode);
  if (!temp) return core::Unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return core::Unexpected(SystemError("Unable to write", path, err));
  }
  SyncFolder(FolderOf(path));
  return {};
}

// Replaces the file as WriteFileAtomic does, then empties the old one if another hard link still
// holds it. The old file is opened first because after the rename its name leads to the new one.
// O_NONBLOCK keeps the open from waiting on a pipe without a reader. If the open fails, only the
// replacement is done.
core::Status WriteSecretFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Not following a link: only the file the name itself holds is replaced.
  const int old = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  auto st = WriteFileAtomic(path, data, mode);
  if (old < 0) return st;
  struct stat was {};
  // The rename took one link away: a file that had two now has one, so its old text is still
  // reachable and is cut to nothing. With none left there is no name to reach it by. After a
  // failed write the old content must stay, hence the check of st.
  if (st && ::fstat(old, &was) == 0 && S_ISREG(was.st_mode) && was.st_nlink > 0) (void)!::ftruncate(old, 0);
  ::close(old);
  return st;
}

// A file already at path counts as success and keeps its content, so success does not mean that
// data was stored.
core::Status CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto temp = WriteTemp(path, std::span<const std::string_view>(&data, 1), mode);
  if (!temp) return core::Unexpected(temp.error());
  // link, unlike rename, never replaces what another writer put there.
  int linked = ::link(temp->c_str(), path.c_str());
  int err = errno;
  ::unlink(temp->c_str());
  if (linked != 0 && err != EEXIST) return core::Unexpected(SystemError("Unable to create", path, err));
  SyncFolder(FolderOf(path));
  return {};
}

core::Status MakeFolders(const std::string& dir, mode_t mode) {
  // Makes each parent in turn: "a/b/c" tries "a", "a/b" and "a/b/c". The search starts past the
  // first character, so a leading "/" is not tried by itself. The last round has pos at npos,
  // which makes part the whole path and ends the loop.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || ::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return core::Unexpected(SystemError("mkdir", part, errno));
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the end result is checked.
  // stat follows links, so a link to a folder is accepted. An empty dir fails here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::Unexpected(SystemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return core::Unexpected(SystemError("mkdir", dir, ENOTDIR));
  return {};
}

core::Result<PrivateFolder> PrivateFolder::Make(std::string_view prefix) {
  std::string tmpl = TempDir() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Unexpected(SystemError("mkdir", tmpl, errno));
  return PrivateFolder(std::move(tmpl));
}

// The emptied path marks the source as owning nothing, so its destructor does not delete the
// folder that has moved here.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFolder::~PrivateFolder() { Remove(); }

// Errors are dropped, as this runs from the destructor, and the path is cleared even if some files
// could not be removed.
void PrivateFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

// O_EXCL makes an existing name an error instead of overwriting it, and O_NOFOLLOW refuses a link
// there. A file that could not be written in full is removed again.
core::Result<std::string> PrivateFolder::Write(std::string_view name, std::string_view content) const {
  std::string file = path_ + "/" + std::string(name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Unexpected(SystemError("open", file, errno));
  std::size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(file.c_str());
    return core::Unexpected(SystemError("open", file, err));
  }
  return file;
}

bool IsPartialFile(std::string_view name) {
  return name.starts_with(".corvel-upload-") || name.starts_with(".corvel-sync-") || name.starts_with(".corvel-attach-");
}

// For kind "upload" in process 4211 this gives ".corvel-upload-4211-". A kind that IsPartialFile
// and partialOwner do not list would not be cleaned up.
std::string PartialFilePrefix(std::string_view kind) { return fmt::format(".corvel-{}-{}-", kind, ::getpid()); }

namespace {

// When the system booted, in seconds since the epoch; 0 when unknown.
std::time_t bootTime() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      long long t = 0;
      in >> t;
      return static_cast<std::time_t>(t);
    }
  }
  return 0;
}

// The writer's id a partial file's name holds, if any: the digits after
// ".corvel-<kind>-", ended by "-".
std::optional<pid_t> partialOwner(std::string_view name) {
  for (std::string_view prefix : {".corvel-upload-", ".corvel-sync-", ".corvel-attach-"}) {
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    // Nine digits at most keep the number below within a 32-bit pid_t. ".corvel-sync-4211-x"
    // yields 4211; a name with other characters before the dash has no owner and is judged by age.
    if (dash == std::string_view::npos || dash == 0 || dash > 9) return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
      if (c < '0' || c > '9') return std::nullopt;
      pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

// Whether the process `pid` may still be writing a file last changed at
// `changed`: it runs, and it had started by then.
bool ownerWriting(pid_t pid, std::time_t changed) {
  // A process id can be reused, so being alive is not enough: a process that started after the
  // file's last change cannot have written it. With changed at 1000, a start at 1001 still counts
  // as the writer and one at 1002 does not. When the start cannot be worked out, the file is kept.
  const auto p = ReadProcess(pid);
  if (!p || !p->Live()) return false;
  const std::time_t boot = bootTime();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (boot <= 0 || ticks <= 0) return true;
  const auto started = boot + static_cast<std::time_t>(p->start / static_cast<unsigned long long>(ticks));
  // Boot time and ticks round to whole seconds.
  return started <= changed + 1;
}

// Whether a partial file whose name holds no writer is stale by its age.
bool staleByAge(const struct stat& st) {
  return st.st_mtime < kStarted && std::time(nullptr) - st.st_mtime >= 3600;
}

}  // namespace

// AT_FDCWD makes a relative path resolve from the working folder.
bool RemoveStalePartial(const std::string& path) { return RemoveStalePartialAt(AT_FDCWD, path); }

// True only when the file was removed. Links and other non-regular files stay, and the age rule
// applies only to names without an owner.
bool RemoveStalePartialAt(int dir, const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!IsPartialFile(name)) return false;
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (const auto owner = partialOwner(name)) {
    if (ownerWriting(*owner, st.st_mtime)) return false;
  } else if (!staleByAge(st)) {
    return false;
  }
  return ::unlinkat(dir, path.c_str(), 0) == 0;
}

namespace {


// Whether the running server `pid` serves a workspace that overlaps `root`:
// its -workspace flag (resolved from its folder) names root, a folder in it
// or one that holds it. Without the flag, or when it cannot be read, it may.
bool servesWithin(pid_t pid, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  // A later flag overrides an earlier one, and both "-workspace x" and "-workspace=x" are read.
  std::optional<std::string> flag;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (std::string_view name : {"-workspace", "--workspace"}) {
      if (a == name && i + 1 < args.size()) flag = args[i + 1];
      if (a.starts_with(std::string(name) + "=")) flag = a.substr(name.size() + 1);
    }
  }
  if (!flag) return true;
  std::error_code ec;
  fs::path theirs = *flag;
  if (theirs.is_relative()) theirs = fs::read_symlink(proc + "/cwd", ec) / theirs;
  if (ec) return true;
  theirs = fs::weakly_canonical(theirs, ec);
  if (ec) return true;
  // Compares whole path components: "/srv/app" lies within "/srv", but "/srv/apple" does not lie
  // within "/srv/app". Both directions are tried, since either folder may hold the other.
  auto within = [](const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
  };
  return within(root, theirs) || within(theirs, root);
}

// When each other running process of this system's programs that may write
// under `root` started (the desktop program; a server whose workspace
// overlaps root; a guardian writes nothing), in seconds since the epoch.
std::vector<std::time_t> otherWriterStarts(const std::filesystem::path& root) {
  std::vector<std::time_t> out;
  const std::time_t boot = bootTime();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const pid_t self = ::getpid();
  for (const auto& p : ProcessTable()) {
    if (p.pid == self || !p.Live()) continue;
    const std::string proc = "/proc/" + std::to_string(p.pid);
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).filename();
    if (ec) continue;
    // Linux adds these ten characters to the link when the running program's file has been deleted
    // or replaced, as after an upgrade.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (exe != "corvel" && exe != "corvel-server") continue;
    std::ifstream comm(proc + "/comm");
    std::string name;
    // The kernel keeps 15 characters of this name, exactly the length of "corvel-guardian"; a
    // longer one would be cut and not match.
    if (std::getline(comm, name) && name == "corvel-guardian") continue;
    if (exe == "corvel-server" && !servesWithin(p.pid, root)) continue;
    // An unknown start counts as the oldest: its files stay.
    out.push_back(boot > 0 && ticks > 0 ? boot + static_cast<std::time_t>(p.start / static_cast<unsigned long long>(ticks))
                                        : 0);
  }
  return out;
}

}  // namespace

// Returns how many files were removed. An error while walking, or a stop request, ends the sweep
// early with the count so far.
std::size_t SweepPartialFiles(const std::string& root, std::stop_token stop) {
  namespace fs = std::filesystem;
  std::optional<std::vector<std::time_t>> others;
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && !stop.stop_requested(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!IsPartialFile(name)) continue;
    const std::string path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (const auto owner = partialOwner(name)) {
      if (!ownerWriting(*owner, st.st_mtime) && ::unlink(path.c_str()) == 0) ++removed;
      continue;
    }
    // Without an owner in the name, a file changed since this process began may be its own. Beyond
    // an hour old it is removed whatever else runs. In between it stays if another writer had
    // started by its last change: for a change at 5000, a start at 4000 keeps it and one at 6000
    // does not.
    if (st.st_mtime >= kStarted) continue;
    if (std::time(nullptr) - st.st_mtime < 3600) {
      // Looked up once, when the first recent partial file shows up.
      std::error_code resolved;
      if (!others) others = otherWriterStarts(fs::weakly_canonical(root, resolved));
      if (std::ranges::any_of(*others, [&](std::time_t t) { return t <= st.st_mtime; })) continue;
    }
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

// Reads from the descriptor's current position and leaves it open. Each view points into a buffer
// the next read overwrites, so piece must copy what it keeps. Reaching the limit is not an error,
// and the caller is not told that more data follows. With a limit of 0, piece is not called.
core::Status ReadPieces(int fd, const std::string& path, std::uint64_t limit,
                        const std::function<void(std::string_view)>& piece) {
  std::vector<char> buf(std::size_t(std::min<std::uint64_t>(limit, 64 * 1024)));
  std::uint64_t got = 0;
  while (got < limit) {
    const auto want = std::size_t(std::min<std::uint64_t>(buf.size(), limit - got));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Failure(fmt::format("read {}: {}", path, core::ErrnoText(errno)));
    }
    if (n == 0) break;
    got += std::uint64_t(n);
    piece(std::string_view(buf.data(), std::size_t(n)));
  }
  return {};
}

// ".config.json-aB3xY9" gives "config.json"; a name of another shape gives an empty view. The
// shortest match has nine characters: the dot, one for the target, the dash and the six picked.
// The result points into name and must not outlive it.
std::string_view AtomicWriteTarget(std::string_view name) {
  constexpr std::size_t kPicked = 6;  // the characters mkstemp picks
  if (name.size() < kPicked + 3 || name.front() != '.' || name[name.size() - kPicked - 1] != '-') return {};
  if (!std::ranges::all_of(name.substr(name.size() - kPicked), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      })) {
    return {};
  }
  return name.substr(1, name.size() - kPicked - 2);
}

namespace {

// "." + one of the targets + "-" + the six characters mkstemp picks.
bool LeftoverName(std::string_view name, std::span<const std::string> targets) {
  const std::string_view target = AtomicWriteTarget(name);
  return !target.empty() && std::ranges::find(targets, target) != targets.end();
}

}  // namespace

// Neither age nor writer is checked here, so it must not run while one of the targets in dir is
// being written. A folder that cannot be opened is skipped silently.
void RemoveLeftoverTemps(const std::string& dir, std::span<const std::string> targets) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!LeftoverName(e->d_name, targets)) continue;
    struct stat st {};
    // lstat: a link of that name is not the writer's and stays.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace corvel::platform
