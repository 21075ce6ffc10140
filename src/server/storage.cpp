#include "server/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "platform/files.h"

namespace corvel::server {

core::Status saveServerJSON(const std::string& path, const core::OrderedJson& value) {
  std::string text;
  try {
    text = core::MarshalIndent(value);
  } catch (const std::exception& e) {
    return core::Failure(fmt::format("json: {}", e.what()));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return platform::WriteFileAtomic(path, text);
}

namespace {

// "." + one of the server's files + "-" + the six characters mkstemp picks.
bool LeftoverName(std::string_view name) {
  constexpr std::array<std::string_view, 6> kTargets = {"state.json",  "state.journal",  "config.json",
                                                        "server.crt",  "server.key",     "sync-bases.json"};
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  for (std::string_view target : kTargets) {
    if (!name.starts_with(target)) continue;
    std::string_view rest = name.substr(target.size());
    if (rest.size() != 7 || rest[0] != '-') continue;
    rest.remove_prefix(1);
    bool ok = true;
    for (char c : rest) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

void RemoveLeftoverTemps(const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return;
  const int fd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    if (!LeftoverName(e->d_name)) continue;
    struct stat st {};
    // lstat: a link of that name is not the writer's and stays.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
}

}  // namespace corvel::server
