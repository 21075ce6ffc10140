#include "server/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace corvel::server {
namespace {

core::Error SysError(std::string_view op, const std::string& path, int err) {
  return core::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

core::Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string folder = FolderOf(path);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.server-state-{}", folder, rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return core::Unexpected(SysError("open", tmp, errno));
  }
  if (fd < 0) return core::Unexpected(SysError("open", tmp, EEXIST));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Unexpected(SysError(op, tmp, err));
  };
  // The umask may have narrowed the mode further; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (!WriteAll(fd, data)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Unexpected(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Unexpected(core::Error(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err))));
  }
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

core::Status saveServerJSON(const std::string& path, const core::OrderedJson& value) {
  std::string text;
  try {
    text = core::MarshalIndent(value);
  } catch (const std::exception& e) {
    return core::Failure(fmt::format("json: {}", e.what()));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return WriteFileAtomic(path, text);
}

}  // namespace corvel::server
