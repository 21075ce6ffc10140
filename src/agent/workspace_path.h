// The fence for every path inside a workspace, and the reader of text files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::agent {

// Largest text file that the file tools read or write.
inline constexpr std::size_t maxTextFile = 1024 * 1024;

// The absolute path that `path` names under the workspace `root`, with its
// symbolic links resolved. A relative path is taken from the root. A path
// that does not exist yet is checked through its parent folder, and a last
// element that is a dangling link through the place it points to. Fails
// with "Missing path" for an empty path and "The path is outside the
// workspace" when the resolved path does not lie under the root (elements
// compared exactly, '/' separated); file system errors pass through.
// The root's own links are not resolved: pass a resolved workspace.
core::Result<std::string> WorkspacePath(std::string_view root, std::string_view path);

// The contents of a regular file of at most 1 MiB that holds valid UTF-8
// and no zero byte. Fails with "Expected a regular text file" or "File is
// binary or larger than 1 MiB"; file system errors pass through (a missing
// file with ErrorKind::NotFound). Never blocks on a pipe or device. The
// file is opened once; `judge`, when given, judges the opened descriptor
// before anything is read, and its error is the call's.
core::Result<std::string> fileText(const std::string& path, const std::function<core::Status(int fd)>& judge = {});

// Lines offset ..= offset+limit-1 of the text (1-based; offset < 1 counts as
// 1, limit < 1 as 2000) under a header naming them; the text unchanged when
// the window covers it from line 1.
std::string readLines(std::string_view text, long long offset, long long limit);

// The path with redundant separators, "." and ".." elements removed
// ("" gives "."); ".." above the root of an absolute path is dropped.
std::string cleanPath(std::string_view path);

// An error for a failed system call on a path: "<op> <path>: <reason>", with
// ErrorKind::NotFound for ENOENT.
core::Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace corvel::agent
