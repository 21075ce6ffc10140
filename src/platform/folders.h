// The user's folders: configuration, cache, home and temporary files.
#pragma once

#include <string>

#include "core/error.h"

namespace corvel::platform {

// $XDG_CONFIG_HOME, or ~/.config. Fails when neither is set, or when
// $XDG_CONFIG_HOME holds a relative path.
core::Result<std::string> UserConfigDir();
// $XDG_CACHE_HOME, or ~/.cache, with the same failures.
core::Result<std::string> UserCacheDir();
// $HOME; fails when it is not set.
core::Result<std::string> UserHomeDir();
// $TMPDIR, or /tmp.
std::string TempDir();

}  // namespace corvel::platform
