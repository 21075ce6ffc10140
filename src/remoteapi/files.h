// The project files of the remote API: listing a folder, previewing and
// downloading a file, uploading one into a folder. Every client path is
// taken relative to the project folder and never leaves it.
//
// Client paths use "/" between parts; one leading "/" is ignored, and ""
// or "." is the project folder itself. Paths handed back are relative in
// the same form, "" for the project folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http_server.h"
#include "remoteapi/records.h"

namespace corvel::remoteapi {

// The first bytes of a file that a preview reads.
inline constexpr std::size_t kPreviewBytes = 1024 * 1024;
// The largest file an upload saves.
inline constexpr std::uint64_t kMaxUploadBytes = 512ull * 1024 * 1024;

// A listed folder: its relative path and its entries, folders first.
struct DirListing {
  std::string Path;
  std::vector<FileEntry> Entries;
};

// The absolute path, links resolved, that a client path names inside the
// project (whose own links are resolved first). Fails with "The path is
// outside the project" for an absolute path or one holding a NUL byte,
// and with "The path is outside the workspace" for one that leads out.
core::Result<std::string> projectPath(std::string_view project, std::string_view path);

// Opens the regular file at `path` (resolved, inside the resolved project
// folder `root`) for reading, through its open folder and never through a
// link: a file or folder swapped for a link after the path was resolved is
// refused. Pipes and devices are not waited on. The descriptor, or -1 when
// the file cannot be opened or is not a regular file once open.
int OpenProjectFile(std::string_view root, const std::string& path, struct stat& st);

// The client form of an absolute path under the (resolved) project folder.
std::string relativePath(std::string_view project, std::string_view path);

// The entries of a project folder. ".git" is never listed, nor a link that
// leads out of the project; a link to a folder is listed as a folder.
core::Result<DirListing> ListDir(std::string_view project, std::string_view path);

// The first 1 MiB of a regular file: text when it is valid UTF-8 without
// NUL bytes (a character cut at the end dropped), else marked binary or,
// by its first bytes, an image.
core::Result<FilePreview> ReadPreview(std::string_view project, std::string_view path);

// Saves the stream as a new file named after the last part of `name` in
// the project folder `folder`. The bytes go to a temporary file in that
// folder first and are moved into place only when all arrived, under a free
// name: "notes.md", then "notes (2).md" up to 999; an existing file is
// never replaced. Gives the new file's relative path.
core::Result<std::string> SaveFile(std::string_view project, std::string_view folder, std::string_view name,
                                   std::istream& in);

// The bytes of a file being saved, handed by the producer to `write` piece
// by piece; `write` is false once the file takes no more (a write failed or
// the pieces passed kMaxUploadBytes). The producer's error discards the file.
using FileWriter = std::function<bool(std::string_view piece)>;
using FileProducer = std::function<core::Status(const FileWriter& write)>;
// SaveFile with the bytes from a producer (a download as it arrives).
core::Result<std::string> SaveFile(std::string_view project, std::string_view folder, std::string_view name,
                                   const FileProducer& produce);

// A path in the (resolved) folder for `name` where nothing exists yet.
core::Result<std::string> freeName(std::string_view project, const std::string& folder, std::string_view name);

// The bytes without a UTF-8 sequence cut off at their end (at most three
// bytes are dropped).
std::string_view trimRune(std::string_view bytes);

// The image type that content begins with by the WHATWG sniffing patterns
// ("image/png", "image/jpeg", "image/gif", "image/bmp", "image/webp",
// "image/x-icon"), "" for anything else.
std::string_view SniffImageType(std::string_view content);

// The registered type of a file name's extension, "" for none.
std::string_view TypeByExtension(std::string_view name);

// A Content-Disposition value: the disposition with its filename parameter,
// quoted when needed and in the RFC 2231 form outside printable ASCII.
std::string ContentDisposition(std::string_view disposition, std::string_view filename);

// The route handlers. The binding server has resolved and checked the
// project folder; every other input comes from the request.
void ListFiles(net::ResponseWriter& w, net::Request& r, const std::string& project);
void FileContent(net::ResponseWriter& w, net::Request& r, const std::string& project);
void DownloadFile(net::ResponseWriter& w, net::Request& r, const std::string& project);
// Reads the body as a stream; a body declared or found longer than 512 MiB
// is refused.
void UploadFile(net::ResponseWriter& w, net::Request& r, const std::string& project);

}  // namespace corvel::remoteapi
