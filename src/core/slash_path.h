// Lexical clean-up of "/"-separated paths, without touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace corvel::core {

// The path with repeated separators, "." and ".." elements removed ("" gives
// "."); ".." above the root of an absolute path is dropped, and kept at the
// front of a relative one.
std::string CleanSlashPath(std::string_view path);

}  // namespace corvel::core
