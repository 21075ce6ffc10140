/*
 * Finds the user's folders from environment variables that are read afresh at each call; a
 * variable set to an empty string counts as unset. Nothing is created or looked up on disk, so a
 * returned path may not exist yet.
 */
#include "platform/folders.h"

#include <cstdlib>

namespace corvel::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

core::Result<std::string> xdgDir(const char* variable, const char* fallback) {
  std::string dir = env(variable);
  if (!dir.empty()) {
    // A relative value is an error, not a reason to fall back: "conf" fails even when $HOME is
    // set.
    if (dir.front() != '/') {
      return core::Failure(std::string("path in $") + variable + " is relative");
    }
    return dir;
  }
  std::string home = env("HOME");
  if (home.empty()) {
    return core::Failure(std::string("neither $") + variable + " nor $HOME are defined");
  }
  return home + "/" + fallback;
}

}  // namespace

core::Result<std::string> UserConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

core::Result<std::string> UserCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

core::Result<std::string> UserHomeDir() {
  std::string home = env("HOME");
  if (home.empty()) return core::Failure("$HOME is not defined");
  return home;
}

std::string TempDir() {
  std::string dir = env("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

}  // namespace corvel::platform
