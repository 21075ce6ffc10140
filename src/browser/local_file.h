// The local files a tab loads: each file: request is answered from one
// descriptor the tab opened itself, so that the file judged is the file
// the page gets, whatever the name points at by the time the browser would
// have opened it.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "platform/fd.h"

namespace corvel::browser {

// A file as the kernel knows it: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// One file opened for a file: request (never blocking on a pipe, never a
// controlling terminal), and what fstat says of that descriptor.
struct LocalFile {
  platform::Fd fd;
  struct stat st {};
  FileIdentity identity() const { return {st.st_dev, st.st_ino}; }
  bool folder() const { return S_ISDIR(st.st_mode); }
};

// Opens `path` for a tab; fails with "Unable to open <path>: <reason>".
core::Result<std::shared_ptr<const LocalFile>> OpenLocalFile(const std::string& path);

// The largest file a tab loads: the file is handed to the browser whole,
// in one DevTools message.
inline constexpr std::int64_t kMaxLocalFile = 64LL * 1024 * 1024;

// The params of Fetch.fulfillRequest that answer request `id` for `url`
// with the opened `file`: a regular file's bytes with the MIME type its
// name gives, or, for a folder named without its final "/", a redirect to
// the address with it (the browser lists a folder only at such an
// address). Fails for a file larger than kMaxLocalFile, one that is
// neither a regular file nor a folder, or a failed read.
core::Result<core::Json> LocalFileResponse(const std::string& id, const std::string& url, const std::string& path,
                                           const LocalFile& file);

// The MIME type the browser gives a local file by its name's extension
// (any letter case); "" when the name says nothing, which leaves the
// browser to sniff the content.
std::string_view LocalMimeType(std::string_view path);

}  // namespace corvel::browser
