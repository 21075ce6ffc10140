#include "agent/agents_md.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "core/text.h"

namespace corvel::agent {
namespace {

constexpr std::string_view kHeading = "\n\nProject instructions from AGENTS.md (the user's rules for this workspace):\n";
constexpr std::string_view kCutNote = "\n[AGENTS.md is longer than 32 KiB; the rest was left out.]";

// The absolute path with every symbolic link resolved, or nothing.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool inside(std::string_view root, std::string_view path) {
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Closes the descriptor on every way out.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens the workspace's AGENTS.md for reading, but only when the file it
// names (links resolved) is a regular file inside the workspace: a link in
// a cloned repository must not hand another of the user's files to the
// provider.
std::optional<int> openInside(std::string_view workspace) {
  std::optional<std::string> root = realPath(std::string(workspace));
  if (!root) return std::nullopt;
  std::optional<std::string> file = realPath(*root + "/AGENTS.md");
  if (!file || !inside(*root, *file)) return std::nullopt;
  // The resolved path holds no link; O_NOFOLLOW refuses one swapped in since.
  // O_NONBLOCK keeps a named pipe from stalling the run.
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return fd;
}

// Reads up to `limit` bytes; nothing on a read error.
std::optional<std::string> readAtMost(int fd, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// The text with every invalid UTF-8 sequence left out.
std::string dropInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    core::DecodedRune d = core::DecodeRune(text);
    bool invalid = d.rune == 0xFFFD && d.size == 1;
    if (!invalid) out.append(text.substr(0, d.size));
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string projectInstructions(std::string_view workspace) {
  if (workspace.empty()) return {};
  std::optional<int> fd = openInside(workspace);
  if (!fd) return {};
  File file(*fd);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::optional<std::string> data = readAtMost(file.fd(), kAgentsMdLimit + 1);
  if (!data || core::TrimSpace(*data).empty()) return {};
  const bool cut = data->size() > kAgentsMdLimit;
  std::string text = dropInvalidUTF8(std::string_view(*data).substr(0, kAgentsMdLimit));
  if (cut) text += kCutNote;
  return std::string(kHeading) + text;
}

}  // namespace corvel::agent
