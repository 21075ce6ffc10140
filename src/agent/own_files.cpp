/*
 * Decides whether a path or an open descriptor leads to one of the program's credential files, and
 * lists the program's own folders. CredentialFiles first collects folders with the names to guard
 * in them, then records the device and inode of the files present; Holds and HoldsOpened test
 * against both. Stored folders are already resolved, so a path that runs through links matches by
 * name only after resolvedAsFarAsExists. toolFileText and refuseCredentialFile build a new set on
 * each call and turn a match into credentialRefusal.
 */
#include "agent/own_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "agent/tool_context.h"
#include "agent/workspace_path.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protect.h"

namespace corvel::agent {
namespace {

// "openai-" + lower-case hexadecimal digits + ".json": a named ChatGPT
// profile.
bool profileName(std::string_view name) {
  constexpr std::string_view head = "openai-", tail = ".json";
  // The strict length test demands at least one digit: all_of would accept the empty id of
  // "openai-.json".
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  const std::string_view id = name.substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "/a" gives "/" and "a", so a file right under the root still has a parent to compare.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// realpath fails while any part is missing, so the last component moves to the tail until the rest
// resolves. With /d/link pointing to /e and no x there, /d/link/x becomes /e plus /x.
std::string resolvedAsFarAsExists(const std::string& path) {
  std::string head = cleanPath(path);
  std::string tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      // Joining "/" and "/x" would give "//x", which a plain string comparison with "/x" would
      // miss.
      return out == "/" && !tail.empty() ? tail : out + tail;
    }
    const auto slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return head + tail;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool pathWithin(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  if (folder == "/") return path.starts_with('/');
  // The slash test keeps /data-old out of /data.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::vector<std::string> programPaths(std::string_view dataDir) {
  std::vector<std::string> out;
  if (auto config = platform::UserConfigDir()) {
    const std::string own = *config + "/corvel";
    out.push_back(resolvedAsFarAsExists(own));
    out.push_back(resolvedAsFarAsExists(own + "/" + std::string(platform::kKeyFileName)));
  }
  if (!dataDir.empty()) out.push_back(resolvedAsFarAsExists(std::string(dataDir)));
  return out;
}

core::Result<std::string> claudeConfigDir() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("CLAUDE_CONFIG_DIR"); env && *env) return std::string(env);
  auto home = platform::UserHomeDir();
  if (!home) return core::Unexpected(home.error());
  return *home + "/.claude";
}

std::string runDataDir(const core::Context& ctx) {
  const Config* cfg = ctx.Value(configContextKey);
  return cfg ? cfg->DataDir : std::string();
}

CredentialFiles::CredentialFiles(std::string_view dataDir) {
  auto add = [this](const std::string& folder, std::vector<std::string_view> names, bool profiles = false) {
    folders_.push_back(Folder{resolvedAsFarAsExists(folder), std::move(names), profiles});
  };
  if (auto config = platform::UserConfigDir()) {
    add(*config + "/corvel", {"openai.json", platform::kKeyFileName, "remote-server.json"}, true);
    add(*config + "/corvel/remote", {"server.key"});
  }
  if (auto claude = claudeConfigDir()) add(*claude, {".credentials.json"});
  // Guarded even when CLAUDE_CONFIG_DIR points elsewhere; without the variable the same folder is
  // simply listed twice.
  if (auto home = platform::UserHomeDir()) add(*home + "/.claude", {".credentials.json"});
  if (!dataDir.empty()) add(std::string(dataDir), {"server.key", "config.json", "state.json", "state.journal"});

  // The files as they stand, so that a link of any kind to one is known
  // too: the fixed names, and every profile the folder holds.
  auto note = [this](const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) files_.emplace_back(st.st_dev, st.st_ino);
  };
  // Needs folders_ to be complete. A file created later has no entry in files_ and is recognised
  // by its folder and name instead.
  for (const Folder& f : folders_) {
    for (std::string_view name : f.names) note(f.path + "/" + std::string(name));
    if (!f.profiles) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(f.path.c_str()), ::closedir);
    if (!dir) continue;
    while (dirent* e = ::readdir(dir.get())) {
      if (profileName(e->d_name)) note(f.path + "/" + e->d_name);
    }
  }
}

bool CredentialFiles::named(const std::string& resolved) const {
  const auto [parent, last] = splitLast(resolved);
  // The program's own writer writes each of them under a temporary name
  // first.
  const std::string_view temporary = platform::AtomicWriteTarget(last);
  // An empty target means the name is not a temporary one and is compared as it stands.
  const std::string_view name = temporary.empty() ? std::string_view(last) : temporary;
  for (const Folder& f : folders_) {
    if (parent != f.path) continue;
    if (f.profiles && profileName(name)) return true;
    if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return true;
  }
  return false;
}

bool CredentialFiles::Holds(const std::string& path) const {
  // The path as written is tested too, because resolving follows a link in the last component: a
  // guarded name that is itself a link would otherwise lose that name.
  if (named(cleanPath(path)) || named(resolvedAsFarAsExists(path))) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A hard link has its own name and nothing to resolve, so only the inode gives it away.
  return std::find(files_.begin(), files_.end(), std::pair<dev_t, ino_t>(st.st_dev, st.st_ino)) != files_.end();
}

bool CredentialFiles::HoldsOpened(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) &&
      std::find(files_.begin(), files_.end(), std::pair<dev_t, ino_t>(st.st_dev, st.st_ino)) != files_.end()) {
    return true;
  }
  // A file replaced since the set was made can have a new inode, so the path the kernel reports is
  // tried as well.
  std::string at(PATH_MAX, '\0');
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), at.data(), at.size());
  // Pipes and sockets report text such as "pipe:[123]" instead of a path.
  if (n <= 0 || at.front() != '/') return false;
  at.resize(static_cast<std::size_t>(n));
  return named(at);
}

std::vector<std::string> CredentialFiles::Patterns() const {
  std::vector<std::string> out;
  for (const Folder& f : folders_) {
    // The root becomes empty so that patterns start with one slash, not two.
    const std::string folder = f.path == "/" ? std::string() : f.path;
    for (std::string_view name : f.names) {
      out.push_back(folder + "/" + std::string(name));
      // The program's own writer's temporary name for it.
      out.push_back(folder + "/." + std::string(name) + "-*");
    }
    if (f.profiles) {
      // Wider than profileName, which accepts hexadecimal digits only: openai-x.json matches here
      // too.
      out.push_back(folder + "/openai-*.json");
      out.push_back(folder + "/.openai-*.json-*");
    }
  }
  return out;
}

core::Error credentialRefusal(std::string_view path) {
  return core::Error(fmt::format("{} holds credentials of corvel; the agent's tools never open it", path));
}

core::Result<std::string> toolFileText(const core::Context& ctx, std::string_view named, const std::string& path) {
  const CredentialFiles credentials(runDataDir(ctx));
  return fileText(path, [&](int fd) -> core::Status {
    if (credentials.HoldsOpened(fd)) return core::Unexpected(credentialRefusal(named));
    return {};
  });
}

core::Status refuseCredentialFile(std::string_view dataDir, const std::string& path) {
  if (CredentialFiles(dataDir).Holds(path)) return core::Unexpected(credentialRefusal(path));
  return {};
}

core::Status refuseCredentialFile(std::string_view dataDir, const std::string& path, int opened) {
  const CredentialFiles credentials(dataDir);
  // A negative descriptor skips the second test; the path is tested either way.
  if (credentials.Holds(path) || (opened >= 0 && credentials.HoldsOpened(opened))) {
    return core::Unexpected(credentialRefusal(path));
  }
  return {};
}

}  // namespace corvel::agent
