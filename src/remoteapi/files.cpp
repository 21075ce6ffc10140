/*
 * Lets remote clients list a project's folders, preview and download its files, and upload new
 * ones. Client paths pass through resolve, which yields the resolved project root and a path
 * checked against it. Reading a file's content and writing an upload then walk down from that root
 * again without following links, so a link swapped in after the check is not followed. Uploads
 * grow under a partial name, which listings skip, and get their final name only once complete. The
 * handlers at the end turn results into JSON or a byte stream and failures into 400 or 404. No
 * state is kept between calls except the file system itself.
 */
#include "remoteapi/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "agent/attachments.h"
#include "agent/workspace_path.h"
#include "core/http.h"
#include "core/text.h"
#include "net/body_stream.h"
#include "platform/fd.h"
#include "platform/no_links.h"
#include "platform/partial_files.h"

namespace corvel::remoteapi {
namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;
// Bounds both the names freeName tries, up to "name (999).ext", and the moves SaveFile attempts
// when others keep taking the name it found.
constexpr int kMaxNumberedName = 999;

using platform::Fd;

bool validUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = core::DecodeRune(text.substr(i));
    // A byte of 0x80 or more can only begin a sequence of at least two bytes, so a smaller size
    // means malformed input. Testing the size and not the rune lets a properly encoded U+FFFD,
    // three bytes long, count as valid.
    if (d.size <= 1) return false;
    i += d.size;
  }
  return true;
}

// The resolved project folder and the resolved path a client names in it.
struct Resolved {
  std::string root;
  std::string path;
};

// The root is resolved first because the client's path is checked against it, and because within
// later compares the two as plain strings.
core::Result<Resolved> resolve(std::string_view project, std::string_view clientPath) {
  auto root = agent::ResolveWorkspace(project);
  if (!root) return core::Unexpected(root.error());
  auto path = projectPath(*root, clientPath);
  if (!path) return core::Unexpected(path.error());
  return Resolved{*std::move(root), *std::move(path)};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Avoids a double slash when `dir` is the file system root: "/" and "a" give "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

Time modifiedTime(const struct stat& st) {
  // Seconds and nanoseconds are added before the cast, so only digits finer than Time can hold are
  // lost.
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Reads up to `limit` bytes; a read error ends the reading early.
std::string readUpTo(int fd, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t got = 0;
  // A read may return less than asked for, so the loop goes on until the limit, the end of the
  // file or an error. The caller sees only a shorter string and cannot tell the last two apart.
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// The last part of a client's file name, '/' and '\' both separating.
std::string_view lastPart(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Trailing separators are already gone, so "docs\a.txt/" yields "a.txt", while a name made only
  // of separators yields an empty string, which SaveFile refuses.
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  return name;
}

// The digits need not be unique: SaveFile creates its file with O_EXCL and draws again on a
// collision.
std::string randomDigits() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> d(0, 9'999'999'999ULL);
  return std::to_string(d(rd));
}

bool within(std::string_view root, std::string_view path) {
  // The byte after the prefix must be a slash, or "/w/app2" would count as inside "/w/app". A root
  // that itself ends in a slash, such as "/", needs no further one. Both paths must already be
  // resolved, since ".." is not interpreted here, and `root` must not be empty, since its last
  // byte is read.
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// Opens the folder `path` (resolved, inside the resolved project folder
// `root`) into `dir`, walking down from the project without following a
// link. Whatever is then done through `dir` stays in the project even when
// a folder on the way is swapped for a link after the path was checked.
core::Status openFolder(std::string_view root, const std::string& path, Fd& dir) {
  if (!within(root, path)) return core::Failure("The path is outside the workspace");
  auto opened = platform::OpenFolderNoLinks(root, path);
  if (!opened) return core::Failure("Choose a folder of the project");
  dir = std::move(*opened);
  return {};
}

// Moves `from` to `to` inside the folder unless `to` exists: EEXIST then.
int renameNoReplace(int dirfd, const char* from, const char* to) {
  if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag or the call is unsupported and lead to the fallback.
  // EEXIST goes back to the caller, which then looks for another name.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on an existing name.
  if (::linkat(dirfd, from, dirfd, to, 0) != 0) return errno;
  ::unlinkat(dirfd, from, 0);
  // A failed unlink is not reported: the file already stands under `to`, and at worst the old name
  // remains as a second link to it.
  return 0;
}

// Tells whether a character may stand unquoted in a header parameter: printable ASCII without the
// space and the separators. "a.txt" passes whole, while "a(1).txt" has to be quoted.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

// Client paths are relative to the project even with a leading slash, so "/src" and "src" name the
// same folder, and "", "/" and "." name the project itself.
core::Result<std::string> projectPath(std::string_view project, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // The system calls would stop at a NUL and act on a shorter path than the one that was checked.
  if (path.find('\0') != std::string_view::npos) return core::Failure("The path is outside the project");
  if (path.empty() || path == ".") return std::string(project);
  // One slash was removed above, so "//etc" arrives here as "/etc" and is refused instead of being
  // read as an absolute path.
  if (path.starts_with('/')) return core::Failure("The path is outside the project");
  return agent::WorkspacePath(project, path);
}

// Returns an open descriptor that the caller must close, or -1. On success `st` describes the
// opened file itself, whatever happens to its name afterwards. `path` must be absolute and
// resolved, and it must end in a file name.
int OpenProjectFile(std::string_view root, const std::string& path, struct stat& st) {
  const auto cut = path.rfind('/');
  if (cut == std::string::npos || cut + 1 == path.size()) return -1;
  Fd dir;
  // A file directly under "/" has its only slash at index 0, where the substring would be empty.
  if (!openFolder(root, cut == 0 ? "/" : path.substr(0, cut), dir)) return -1;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the S_ISREG test then
  // turns away. O_NOFOLLOW covers the last part of the path, since openFolder vouches only for the
  // folders above it.
  int fd = ::openat(dir.fd, path.c_str() + cut + 1, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string relativePath(std::string_view project, std::string_view path) {
  // The project itself and a path outside it both give an empty string, so an empty result alone
  // does not prove that the path was inside.
  if (!within(project, path) || path.size() == project.size()) return "";
  std::string_view rest = path.substr(project.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest == "." ? "" : std::string(rest);
}

// Collects the names first and examines them after the directory is closed. Entries that vanish in
// between are left out, but a path too long for the system fails the whole listing.
core::Result<DirListing> ListDir(std::string_view project, std::string_view path) {
  auto at = resolve(project, path);
  if (!at) return core::Unexpected(at.error());
  DirListing out{relativePath(at->root, at->path), {}};

  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(at->path.c_str()), ::closedir);
    if (!dir) return core::Failure("This folder cannot be read");
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to be cleared first.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return core::Failure("This folder cannot be read");
  }
  // This byte order settles ties in the stable sort below: "README" and "readme" are equal there
  // without case, and "README" stays first, whatever order the disk returned.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (name == ".git") continue;
    const std::string joined = joinPath(at->path, name);
    // Files still being written (or left by a process that ended while
    // writing them) are not the project's files.
    if (platform::IsPartialFile(name)) {
      platform::RemoveStalePartial(joined);
      continue;
    }
    struct stat st {};
    if (::lstat(joined.c_str(), &st) != 0) {
      // An entry whose path is longer than the system allows cannot be
      // read or opened: the folder is not empty, it cannot be listed.
      if (errno == ENAMETOOLONG) return core::Failure("This folder cannot be listed: its path is too long");
      continue;  // gone meanwhile
    }
    // A link is listed only if it resolves inside the project, and then with its target's kind,
    // size and time. If the target cannot be examined, the link's own data stands.
    if (S_ISLNK(st.st_mode)) {
      if (!agent::WorkspacePath(at->root, joined)) continue;
      struct stat target {};
      if (::stat(joined.c_str(), &target) == 0) st = target;
    }
    out.Entries.push_back(FileEntry{.Name = name,
                                    .Path = relativePath(at->root, joined),
                                    .Dir = S_ISDIR(st.st_mode),
                                    .Size = static_cast<std::int64_t>(st.st_size),
                                    .Modified = modifiedTime(st)});
  }
  std::stable_sort(out.Entries.begin(), out.Entries.end(), [](const FileEntry& a, const FileEntry& b) {
    // Folders come before files; names are compared only within the same kind.
    if (a.Dir != b.Dir) return a.Dir;
    return core::ToLowerAscii(a.Name) < core::ToLowerAscii(b.Name);
  });
  return out;
}

std::string_view trimRune(std::string_view bytes) {
  // Reading a fixed number of bytes can cut a character of up to four bytes, leaving at most three
  // of them. For "a" followed by E2 82, two rounds remove both bytes and "a" remains. Text
  // malformed further in stays invalid after three rounds, so the caller must check again.
  for (int i = 0; i < 3 && !bytes.empty() && !validUTF8(bytes); ++i) bytes.remove_suffix(1);
  return bytes;
}

// Reads at most kPreviewBytes and sorts the file into one of three results: image, binary or text.
// Only the last one carries content.
core::Result<FilePreview> ReadPreview(std::string_view project, std::string_view path) {
  auto at = resolve(project, path);
  if (!at) return core::Unexpected(at.error());
  struct stat st {};
  Fd file(OpenProjectFile(at->root, at->path, st));
  if (file.fd < 0) return core::Failure("This file cannot be read");
  const std::string bytes = readUpTo(file.fd, kPreviewBytes);
  file.close();

  FilePreview out;
  out.Path = relativePath(at->root, at->path);
  out.Size = static_cast<std::int64_t>(st.st_size);
  // Compares the size taken when the file was opened, so a file of exactly kPreviewBytes does not
  // count as truncated.
  out.Truncated = st.st_size > static_cast<off_t>(kPreviewBytes);
  // Images are recognised before the binary test, because they usually contain NUL bytes and would
  // otherwise be reported as binary.
  if (!SniffImageType(bytes).empty()) {
    out.Image = true;
    return out;
  }
  const std::string_view text = trimRune(bytes);
  if (bytes.find('\0') != std::string::npos || !validUTF8(text)) {
    out.Binary = true;
    return out;
  }
  out.Text = std::string(text);
  return out;
}

// Numbers go before the last extension: "notes.txt" becomes "notes (2).txt" and "a.tar.gz" becomes
// "a.tar (2).gz". The name is only found, not reserved, so the caller must move its file there
// without replacing anything.
core::Result<std::string> freeName(std::string_view project, const std::string& folder, std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  for (int i = 1; i <= kMaxNumberedName; ++i) {
    const std::string candidate = i == 1 ? std::string(name) : fmt::format("{} ({}){}", stem, i, ext);
    const std::string path = joinPath(folder, candidate);
    if (auto checked = agent::WorkspacePath(project, path); !checked) return core::Unexpected(checked.error());
    struct stat st {};
    // lstat makes a dangling link count as a taken name. Any error other than ENOENT also counts
    // as taken, since it does not prove that the name is free.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return core::Failure("Too many files with this name");
}

core::Result<std::string> SaveFile(std::string_view project, std::string_view folder, std::string_view name,
                                   std::istream& in) {
  return SaveFile(project, folder, name, [&in](const FileWriter& write) -> core::Status {
    std::array<char, kCopyChunk> buf{};
    while (true) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last short chunk sets eof and fail as well, so only bad means a broken stream; gcount
      // still gives the bytes of that chunk.
      if (in.bad()) return core::Failure("The file did not arrive whole");
      const auto n = static_cast<std::size_t>(in.gcount());
      // A refused write ends the loop without an error here, because the other overload remembers
      // the refusal and fails the save itself.
      if (n == 0 || !write(std::string_view(buf.data(), n))) break;
      if (in.eof()) break;
    }
    return {};
  });
}

// Streams what `produce` hands over into a partial file in the target folder, then moves it to the
// first free name. Returns the final path relative to the project, which may carry a number the
// client did not ask for.
core::Result<std::string> SaveFile(std::string_view project, std::string_view folder, std::string_view name,
                                   const FileProducer& produce) {
  auto at = resolve(project, folder);
  if (!at) return core::Unexpected(at.error());
  const std::string own(core::TrimSpace(lastPart(name)));
  // The length 3 is given explicitly so that the NUL belongs to the forbidden set; without it the
  // literal would end before that character.
  if (own.empty() || own == "." || own == ".." || own.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return core::Failure("Invalid file name");
  }
  struct stat st {};
  if (::stat(at->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return core::Failure("Choose a folder of the project");
  // Everything below works through the open folder, so a folder swapped for
  // a link after the check above cannot redirect the bytes.
  Fd dir;
  if (auto opened = openFolder(at->root, at->path, dir); !opened) return core::Unexpected(opened.error());

  std::string tmpName;
  Fd out;
  // Only a name collision is worth another draw; any other error, such as a missing permission,
  // would come back each time and ends the loop.
  for (int tries = 0; tries < 16 && out.fd < 0; ++tries) {
    tmpName = platform::PartialFilePrefix("upload") + randomDigits();
    out.fd = ::openat(dir.fd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out.fd < 0 && errno != EEXIST) break;
  }
  if (out.fd < 0) return core::Failure("Cannot write in this folder");
  // Once the partial file exists, failures must return through here, or it would stay behind in
  // the project folder.
  auto discard = [&](std::string_view message) -> core::Result<std::string> {
    if (out.fd >= 0) out.close();
    ::unlinkat(dir.fd, tmpName.c_str(), 0);
    return core::Failure(std::string(message));
  };

  std::uint64_t total = 0;
  bool refused = false;
  const FileWriter write = [&](std::string_view piece) {
    // The piece is counted before it is written, so the one that crosses the limit is not written
    // at all. `refused` stays set, and later pieces fail even if the producer ignores the false it
    // got.
    total += piece.size();
    if (refused || total > kMaxUploadBytes) {
      refused = true;
      return false;
    }
    // write may take only part of the piece, so the loop continues from `done`.
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t w = ::write(out.fd, piece.data() + done, piece.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        refused = true;
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    return true;
  };
  if (auto produced = produce(write); !produced) return discard(produced.error().Message());
  // `produce` can report success after a refused write, so the flag is tested as well. close is
  // checked because some file systems report a failed write only then.
  if (refused || out.close() != 0) return discard("The file did not arrive whole");

  // Another upload may take the free name between the look and the move:
  // the move never replaces, so a lost race looks for the next name.
  for (int tries = 0; tries < kMaxNumberedName; ++tries) {
    auto target = freeName(at->root, at->path, own);
    if (!target) return discard(target.error().Message());
    // Only the last part of the path is used: the move runs through the open folder, so the file
    // gets its name in the folder its bytes were written to.
    const std::string base = target->substr(target->rfind('/') + 1);
    const int err = renameNoReplace(dir.fd, tmpName.c_str(), base.c_str());
    if (err == 0) return relativePath(at->root, *target);
    if (err != EEXIST) break;
  }
  return discard("Cannot write in this folder");
}

std::string_view SniffImageType(std::string_view b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NULs. As ordinary C strings both prefixes would be empty and
  // would match every file.
  if (b.starts_with("\x00\x00\x01\x00"sv) || b.starts_with("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (b.starts_with("BM")) return "image/bmp";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The 14-byte minimum covers the six
  // compared from offset 8, and that comparison keeps out other RIFF files such as WAV.
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return "";
}

std::string_view TypeByExtension(std::string_view name) {
  // The folders are cut off first, or the dot in "v1.2/LICENSE" would be taken for the start of an
  // extension.
  name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Only the last extension counts, without regard to case: "Photo.JPG" gives image/jpeg and
  // "a.tar.gz" gives application/gzip. An empty result means that the type is unknown, and
  // DownloadFile then sends a generic one.
  const std::string ext = core::ToLowerAscii(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".7z", "application/x-7z-compressed"},  {".avif", "image/avif"},
      {".bmp", "image/bmp"},                   {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},     {".gif", "image/gif"},
      {".gz", "application/gzip"},             {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},   {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},                 {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},                  {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},             {".png", "image/png"},
      {".svg", "image/svg+xml"},               {".tar", "application/x-tar"},
      {".tif", "image/tiff"},                  {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},   {".wasm", "application/wasm"},
      {".wav", "audio/wav"},                   {".webm", "video/webm"},
      {".webp", "image/webp"},                 {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "";
}

// Picks the simplest of three forms that can carry the name: a bare token, a quoted string, or the
// percent-encoded filename* for names with non-ASCII or control characters.
std::string ContentDisposition(std::string_view disposition, std::string_view filename) {
  std::string out(disposition);
  const bool plain = std::all_of(filename.begin(), filename.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7f) || c == '\t';
  });
  if (!plain) {
    out += "; filename*=utf-8''";
    for (char ch : filename) {
      const auto c = static_cast<unsigned char>(ch);
      // These three are allowed in a token but not in an extended value, where the quote separates
      // the charset and the percent sign starts an escape. "é.txt" in UTF-8 becomes %C3%A9.txt,
      // and a line feed becomes %0A, so it cannot end the header line.
      if (isTokenChar(c) && c != '*' && c != '\'' && c != '%') {
        out += ch;
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  // An empty name would pass all_of, so it is excluded here and goes out as a pair of quotes.
  if (!filename.empty() && std::all_of(filename.begin(), filename.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
      })) {
    return out + "; filename=" + std::string(filename);
  }
  out += "; filename=\"";
  for (char c : filename) {
    // Unescaped, a quote in the name would end the value early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void ListFiles(net::ResponseWriter& w, net::Request& r, const std::string& project) {
  auto listing = ListDir(project, r.QueryValue("path"));
  if (!listing) {
    core::Fail(w, 404, listing.error().Message());
    return;
  }
  // Created as an array so that an empty folder is answered with [] and not null.
  core::OrderedJson entries = core::OrderedJson::array();
  for (const auto& e : listing->Entries) {
    core::OrderedJson j;
    to_json(j, e);
    entries.push_back(std::move(j));
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["path"] = listing->Path;
  j["entries"] = std::move(entries);
  core::WriteJSON(w, 200, j);
}

void FileContent(net::ResponseWriter& w, net::Request& r, const std::string& project) {
  auto preview = ReadPreview(project, r.QueryValue("path"));
  if (!preview) {
    core::Fail(w, 404, preview.error().Message());
    return;
  }
  core::OrderedJson j;
  to_json(j, *preview);
  core::WriteJSON(w, 200, j);
}

void DownloadFile(net::ResponseWriter& w, net::Request& r, const std::string& project) {
  auto at = resolve(project, r.QueryValue("path"));
  if (!at) {
    core::Fail(w, 400, at.error().Message());
    return;
  }
  struct stat st {};
  if (::stat(at->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    core::Fail(w, 404, "Choose a regular file");
    return;
  }
  // Fills `st` again from the opened file, so the length announced below belongs to the file being
  // sent even if the path changed after the stat above.
  Fd file(OpenProjectFile(at->root, at->path, st));
  if (file.fd < 0) {
    core::Fail(w, 404, "This file cannot be read");
    return;
  }
  const std::string_view base = std::string_view(at->path).substr(at->path.rfind('/') + 1);
  const std::string_view type = TypeByExtension(base);
  w.Header().Set("Content-Type", type.empty() ? "application/octet-stream" : std::string(type));
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.Header().Set("Content-Disposition", ContentDisposition("attachment", base));
  w.WriteHeader(200);
  std::string buf(kCopyChunk, '\0');
  // The status has already been sent, so a read error or a client that went away can only end the
  // loop; after a read error the body falls short of Content-Length.
  for (;;) {
    ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
}

void UploadFile(net::ResponseWriter& w, net::Request& r, const std::string& project) {
  // The limit is set before any of the body is read. SaveFile also counts the bytes it is given,
  // so its bound does not depend on this call.
  if (!core::LimitStreamedBody(w, r, kMaxUploadBytes)) return;
  // Presents the body as an istream, so SaveFile copies it to disk in chunks of kCopyChunk and
  // needs no buffer of the upload's size.
  net::BodyStream in(r);
  // The file is saved under the name the answer reports: invalid UTF-8
  // becomes U+FFFD here, not only in the JSON.
  auto saved = SaveFile(project, r.QueryValue("path"), core::ValidUTF8(r.QueryValue("name")), in);
  if (!saved) {
    core::Fail(w, 400, saved.error().Message());
    return;
  }
  core::OrderedJson j = core::OrderedJson::object();
  // Reports the name actually used, for instance "notes (2).txt" when "notes.txt" was taken.
  j["path"] = *saved;
  core::WriteJSON(w, 200, j);
}

}  // namespace corvel::remoteapi
