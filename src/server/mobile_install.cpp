/*
 * Installs a Debian root folder and, separately, the Claude Code package, from downloads checked
 * against pinned SHA-256 digests. installMobileDebian gets a bearer token, streams the registry
 * layer into a file beside the target while hashing it, and passes it to extractMobileDebian once
 * size and digest match. Extraction reads the archive twice: TarTypes collects the raw type flags,
 * then Unpack pairs them by index with libarchive's entries. Files and folders are written during
 * that second pass, then hard links, then symlinks, and a failed unpack removes the new root.
 * installMobileClaude stores the key and an apt source under config.systemRoot, then runs the
 * configured commands in order.
 */
#include "server/mobile_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "core/slash_path.h"
#include "core/text.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/process.h"

namespace corvel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxKey = 8192;
constexpr std::uint64_t kMaxTokenAnswer = 1024 * 1024;
// 2^30 bytes, counted over regular files and hard links together, since each link becomes a full
// copy.
constexpr std::int64_t kMaxUnpacked = std::int64_t{1} << 30;
constexpr std::string_view kScope = "repository:library/debian:pull";
constexpr std::string_view kTooLarge = "The Debian archive exceeds its expanded size limit";

// Flushes after each line so progress appears at once, even when stdout is a pipe and stdio would
// hold it back.
void Print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Copies the text at once, because strerror may reuse its buffer on a later call.
std::string SystemText(int err) { return std::strerror(err); }

// Downloads follow a few redirects (a registry hands its blobs to a content
// network), on https only; the pinned digests check whatever arrives.
constexpr int kMaxRedirects = 5;

// Other 3xx codes such as 304 are not followed; callers treat them as final answers.
bool redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

core::Error tooManyRedirects() {
  return core::Error(fmt::format("The download was redirected more than {} times", kMaxRedirects));
}

// The https address a redirect answer of `from` points to.
core::Result<std::string> redirectTarget(const std::string& from, const net::Headers& headers) {
  const std::string location = headers.Get("Location");
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url target;
  // A relative Location is resolved against the address that sent it. The resolve call stands
  // last, so both parse results are known to hold values before they are dereferenced.
  if (location.empty() || !base || !ref || boost::urls::resolve(*base, *ref, target).has_error()) {
    return core::Failure(fmt::format("The download was redirected to an unreadable address {}", core::Quote(location)));
  }
  // Checked after resolving, so a relative Location, which takes its scheme from `from`, is judged
  // the same way as an absolute one.
  if (target.scheme() != "https") {
    return core::Failure(fmt::format("The download was redirected away from https, to {}", core::Quote(location)));
  }
  // A fragment is meant for the client and is not part of an HTTP request.
  target.remove_fragment();
  return std::string(target.buffer());
}

// Same scheme, host and port.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto ua = boost::urls::parse_uri(a);
  auto ub = boost::urls::parse_uri(b);
  // An address that does not parse counts as another origin, so callers drop the credentials. The
  // port is compared as written: an explicit 443 differs from an absent port, which reads as 0.
  return ua && ub && ua->scheme() == ub->scheme() && ua->encoded_host() == ub->encoded_host() &&
         ua->port_number() == ub->port_number();
}

// A download of the installer: trusting the configured authority, ended
// with `ctx`.
net::ClientRequest installerRequest(const core::Context& ctx, const installerConfig& config, std::string url,
                                    std::chrono::seconds timeout) {
  net::ClientRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.ca_pem = config.caPEM;
  req.stop = ctx.StopToken();
  return req;
}

// A whole answer, following redirects as above; a failure is its text.
core::Result<net::ClientResponse> getFollowing(net::ClientRequest req) {
  // Kept because req.url is overwritten at each hop, while the Authorization header belongs to the
  // first origin.
  const std::string first = req.url;
  for (int hops = 0;; ++hops) {
    auto answer = net::Do(req);
    if (!answer) return core::Failure(net::ClientErrorText(answer.error()));
    if (!redirect(answer->status)) return std::move(*answer);
    // With a limit of 5 this sends at most six requests: hops 0 to 4 may follow a redirect, and
    // one more redirect at hops 5 fails.
    if (hops == kMaxRedirects) return core::Unexpected(tooManyRedirects());
    auto next = redirectTarget(req.url, answer->headers);
    if (!next) return core::Unexpected(next.error());
    // Once removed the header stays off, even if a later hop leads back to the first origin.
    if (!sameOrigin(*next, first)) req.headers.Remove("Authorization");
    req.url = std::move(*next);
  }
}

// Lower-case hex SHA-256, fed in pieces.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finalises the context, so call it once per object and after the last Update.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    std::string hex;
    // Two digits per byte keep the leading zero: 10 becomes "0a", so 32 bytes give the 64
    // characters a pinned digest is compared with.
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

core::Error Joined(const core::Error& a, const core::Error& b) { return core::Error(a.Message() + "\n" + b.Message()); }

// Creates or replaces the file in a folder that must already exist. The mode applies only when the
// file is created, and the umask narrows it.
core::Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Failure(fmt::format("open {}: {}", path, SystemText(errno)));
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // Saved before close, which may overwrite errno. A failed write is reported in preference to a
  // failed close, as it came first.
  const int e = errno;
  if (::close(fd) != 0 && ok) return core::Failure(fmt::format("close {}: {}", path, SystemText(errno)));
  if (!ok) return core::Failure(fmt::format("write {}: {}", path, SystemText(e)));
  return {};
}

// mkdir -p with mode 0755 for every folder it makes, whatever the umask.
core::Status MakeOpenFolders(const std::string& dir) {
  for (std::size_t pos = 0; pos != std::string::npos;) {
    // Searching from pos + 1 passes over a leading slash: "/a/b" yields "/a" and then "/a/b". The
    // last round finds no slash, takes the whole string and ends the loop.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0755) == 0) {
      // Reached only for a folder just made; one that already exists keeps its mode, such as the
      // 0700 root from extractMobileDebian.
      if (::chmod(part.c_str(), 0755) != 0) return core::Failure(fmt::format("chmod {}: {}", part, SystemText(errno)));
      continue;
    }
    if (errno != EEXIST) return core::Failure(fmt::format("mkdir {}: {}", part, SystemText(errno)));
  }
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked. stat follows
  // links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::Failure(fmt::format("mkdir {}: {}", dir, SystemText(errno)));
  if (!S_ISDIR(st.st_mode)) return core::Failure(fmt::format("mkdir {}: {}", dir, SystemText(ENOTDIR)));
  return {};
}

core::Status MakeParents(const std::string& path) { return MakeOpenFolders(fs::path(path).parent_path().string()); }

// The decompressed bytes of a gzip file, read in order.
class gunzipReader {
 public:
  explicit gunzipReader(const std::string& path) : a_(archive_read_new(), archive_read_free) {
    archive_read_support_filter_gzip(a_.get());
    // The raw format presents the whole decompressed stream as one entry, which lets TarTypes see
    // the tar headers themselves as data.
    archive_read_support_format_raw(a_.get());
    archive_entry* entry = nullptr;
    ok_ = archive_read_open_filename(a_.get(), path.c_str(), 64 * 1024) == ARCHIVE_OK &&
          archive_read_next_header(a_.get(), &entry) == ARCHIVE_OK;
  }
  // Fills `out` with exactly n bytes; false at the end or on an error.
  bool Read(char* out, std::size_t n) {
    while (ok_ && n > 0) {
      la_ssize_t got = archive_read_data(a_.get(), out, n);
      // Zero is the end of the stream and a negative value is an error; either way fewer than n
      // bytes were there.
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    // For n of 0 this tells only whether the file was opened.
    return ok_;
  }
  // Reads and discards, because a compressed stream cannot seek. Zero returns true without
  // reading.
  bool Skip(std::int64_t n) {
    char buf[64 * 1024];
    while (n > 0) {
      const auto step = static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof buf));
      if (!Read(buf, step)) return false;
      n -= static_cast<std::int64_t>(step);
    }
    return true;
  }

 private:
  std::unique_ptr<archive, decltype(&archive_read_free)> a_;
  bool ok_ = false;
};

// A tar header's size field: octal digits, or base-256 when its first
// byte has the high bit set.
std::int64_t TarSize(const char* field) {
  std::int64_t n = 0;
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    // The first byte serves only as the marker; the rest is big-endian, so final bytes 0x01 0x00
    // after zeros give 256.
    for (int i = 1; i < 12; ++i) n = (n << 8) | static_cast<unsigned char>(field[i]);
    return n;
  }
  for (int i = 0; i < 12; ++i) {
    // Leading spaces are passed over, and a NUL or other non-octal character ends the number:
    // "00000001750" gives 1000.
    if (field[i] >= '0' && field[i] <= '7') n = n * 8 + (field[i] - '0');
    else if (field[i] != ' ' || n != 0) break;
  }
  return n;
}

// The tar's own type flag of each entry in archive order, one per entry
// that libarchive's reader gives: the extension headers of pax ('x', 'X',
// 'g') and GNU ('L', 'K') belong to what follows. libarchive reads several
// types as regular files (contiguous files, GNU sparse files, unknown
// types); these flags tell the format's regular file ('0', or NUL in old
// archives) from them. The walk stops at a GNU sparse entry, whose layout
// it does not follow.
std::vector<char> TarTypes(const std::string& archivePath) {
  std::vector<char> types;
  gunzipReader in(archivePath);
  // Size from a pax header, held until the entry it describes; GNU name headers in between do not
  // clear it.
  std::optional<std::int64_t> paxSize;
  char header[512];
  while (in.Read(header, sizeof header)) {
    // An all-zero block marks the end of a tar archive.
    if (std::all_of(header, header + sizeof header, [](char c) { return c == 0; })) break;
    const char type = header[156];
    std::int64_t size = TarSize(header + 124);
    if (type == 'x' || type == 'X') {
      // Bounds the allocation below to 1 MiB, since the size comes from the archive.
      if (size < 0 || size > (1 << 20)) break;
      std::string records(static_cast<std::size_t>(size), '\0');
      // Tar data is padded to 512-byte blocks: 700 bytes need 324 more, and 1024 need none thanks
      // to the outer remainder.
      if (!in.Read(records.data(), records.size()) || !in.Skip((512 - size % 512) % 512)) break;
      // "<length> size=<decimal>\n" gives the next entry's size.
      for (std::size_t at = 0; at < records.size();) {
        const std::size_t space = records.find(' ', at), end = records.find('\n', at);
        if (space == std::string::npos || end == std::string::npos || space > end) break;
        // For "19 size=8589934592\n" this is "size=8589934592", without the length and the
        // newline.
        const std::string_view record = std::string_view(records).substr(space + 1, end - space - 1);
        if (record.starts_with("size=")) {
          std::int64_t v = 0;
          auto [p, ec] = std::from_chars(record.data() + 5, record.data() + record.size(), v);
          // Only a value that is decimal to its last character counts; otherwise the header's own
          // size field stays in force.
          if (ec == std::errc() && p == record.data() + record.size()) paxSize = v;
        }
        at = end + 1;
      }
      continue;
    }
    // Extension headers add no flag, which keeps the vector in step with libarchive's entries, but
    // their data is still skipped below by their own size.
    if (type != 'g' && type != 'L' && type != 'K') {
      types.push_back(type);
      // Entries after this one get no flag, and Unpack refuses a regular file without one.
      if (type == 'S') break;
      if (paxSize) size = *paxSize;
      // A pax size applies to one entry only; left in place it would misalign the walk from the
      // next entry on.
      paxSize.reset();
      // Links, devices, folders and pipes carry no data.
      if (std::string_view("123456").find(type) != std::string_view::npos) size = 0;
    }
    // Moves to the next header: a size of 10 skips 10 + 502 bytes.
    if (size < 0 || !in.Skip(size + (512 - size % 512) % 512)) break;
  }
  // After an early stop the list is merely shorter. There is no separate error, as Unpack fails on
  // the first regular file whose index lies past the end.
  return types;
}

// The folder part of a cleaned slash name ("." when it has none).
std::string DirOf(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

std::string BaseOf(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Expects a cleaned name, where climbing can show only at the front. A name such as "..a" is not
// an escape.
bool Escapes(const std::string& clean) { return clean == ".." || clean.starts_with("../"); }

// A link put off until the files are written. For a hard link the target is a cleaned path below
// the root; for a symlink it is the text exactly as stored.
struct archiveLink {
  std::string name;
  std::string target;
};

// Copies the readable descriptor into a new file at `dest`.
core::Status CopyInto(int from, const std::string& dest, mode_t mode) {
  if (auto st = MakeParents(dest); !st) return st;
  // O_EXCL refuses a name that already exists, so no entry overwrites another. The mask drops the
  // setuid, setgid and sticky bits.
  int to = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (to < 0) return core::Failure(fmt::format("open {}: {}", dest, SystemText(errno)));
  char buf[64 * 1024];
  core::Status result;
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = core::Failure(fmt::format("read: {}", SystemText(errno)));
      break;
    }
    if (n == 0) break;
    if (::write(to, buf, static_cast<std::size_t>(n)) != n) {
      result = core::Failure(fmt::format("write {}: {}", dest, SystemText(errno)));
      break;
    }
  }
  if (::close(to) != 0 && result) result = core::Failure(fmt::format("close {}: {}", dest, SystemText(errno)));
  return result;
}

// Makes one hard link of the archive as a copy of its target.
core::Status CopyMobileLink(const std::string& root, const std::string& target, const std::string& name,
                            std::int64_t& unpacked) {
  const std::string source = root + "/" + target;
  // O_NOFOLLOW turns a symlink as the last part into ELOOP, and O_NONBLOCK keeps the open from
  // waiting on a pipe.
  int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (from < 0) {
    if (errno == ELOOP) return core::Failure("Debian hardlink target is not a regular file");
    return core::Failure(fmt::format("open {}: {}", source, SystemText(errno)));
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so the check covers the very file that is
  // copied.
  if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(from);
    return core::Failure("Debian hardlink target is not a regular file");
  }
  // Continues Unpack's running total: a 600 MiB file with one hard link counts as 1200 MiB and
  // exceeds the limit.
  unpacked += st.st_size;
  if (unpacked > kMaxUnpacked) {
    ::close(from);
    return core::Failure(std::string(kTooLarge));
  }
  auto copied = CopyInto(from, root + "/" + name, st.st_mode & 0777);
  ::close(from);
  return copied;
}

// Whether `path` lies in `root` (both real, absolute paths).
bool Inside(const std::string& root, const std::string& path) {
  std::error_code ec;
  // Compares whole path components without touching the disk: against "/a/b", "/a/b/c" gives "c",
  // while "/a/bc" gives "../bc" and is outside.
  auto rel = fs::path(path).lexically_relative(root);
  if (rel.empty()) return false;
  const std::string r = rel.generic_string();
  return r != ".." && !r.starts_with("../");
}

// Expects `root` to exist and be a real path, and `types` to come from the same archive. Stops at
// the first failure and leaves the partial tree for extractMobileDebian to remove.
core::Status Unpack(const std::string& root, archive* a, const std::vector<char>& types) {
  std::int64_t unpacked = 0;
  std::vector<archiveLink> hardLinks, symLinks;
  archive_entry* entry = nullptr;
  // Advances for every header, including those passed over with continue, so that `index` keeps
  // matching `types`.
  for (std::size_t index = 0;; ++index) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return core::Failure(archive_error_string(a) ? archive_error_string(a) : "archive read error");
    const char* raw = archive_entry_pathname(entry);
    const std::string original = raw ? raw : "";
    const std::string name = cleanSlashPath(original);
    // The ".wh." prefix marks deletions in container image layers. Only a single layer is unpacked
    // here, so such an entry is refused.
    if (name.starts_with("/") || Escapes(name) || BaseOf(name).starts_with(".wh.")) {
      return core::Failure(fmt::format("Unsupported Debian archive path {}", core::Quote(original)));
    }
    const mode_t type = archive_entry_filetype(entry);
    // The root folder already exists, so its entry is passed over and its stored mode is not
    // applied.
    if (name == "." && type == AE_IFDIR) continue;
    const std::string dest = root + "/" + name;
    // Tested before the file type, so an entry with a hard link target does not reach the regular
    // file branch.
    if (const char* hard = archive_entry_hardlink(entry)) {
      const std::string target = cleanSlashPath(hard);
      if (target.starts_with("/") || Escapes(target)) {
        return core::Failure(fmt::format("Debian hardlink escapes its root: {}", core::Quote(name)));
      }
      hardLinks.push_back({name, target});
      continue;
    }
    // A regular file of the tar format itself; libarchive reads more types so.
    if (type == AE_IFREG && index < types.size() && (types[index] == '0' || types[index] == '\0')) {
      const std::int64_t size = archive_entry_size(entry);
      // The declared size is counted before the file is created, so an entry over the limit writes
      // nothing.
      unpacked += size;
      if (size < 0 || unpacked > kMaxUnpacked) return core::Failure(std::string(kTooLarge));
      if (auto st = MakeParents(dest); !st) return st;
      // O_EXCL makes a second entry of the same name fail instead of replacing the first.
      int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      archive_entry_perm(entry) & 0777);
      if (fd < 0) return core::Failure(fmt::format("open {}: {}", dest, SystemText(errno)));
      core::Status result;
      const void* block = nullptr;
      std::size_t len = 0;
      la_int64_t offset = 0;
      std::int64_t written = 0;
      for (;;) {
        int rr = archive_read_data_block(a, &block, &len, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) {
          result = core::Failure(archive_error_string(a) ? archive_error_string(a) : "archive read error");
          break;
        }
        // Sparse entries leave holes the file gets as zeros.
        if (offset > written && ::lseek(fd, offset, SEEK_SET) < 0) {
          result = core::Failure(fmt::format("seek {}: {}", dest, SystemText(errno)));
          break;
        }
        if (::write(fd, block, len) != static_cast<ssize_t>(len)) {
          result = core::Failure(fmt::format("write {}: {}", dest, SystemText(errno)));
          break;
        }
        written = offset + static_cast<std::int64_t>(len);
      }
      // A hole at the end has no block after it to seek to. With a size of 10000 and data ending
      // at 8192, this adds the last 1808 zeros.
      if (result && written < size && ::ftruncate(fd, size) != 0) {
        result = core::Failure(fmt::format("truncate {}: {}", dest, SystemText(errno)));
      }
      if (::close(fd) != 0 && result) result = core::Failure(fmt::format("close {}: {}", dest, SystemText(errno)));
      if (!result) return result;
      continue;
    }
    if (type == AE_IFLNK) {
      const char* text = archive_entry_symlink(entry);
      const std::string link = text ? text : "";
      // A relative target is judged from the link's own folder: "usr/bin/x" pointing to
      // "../../../etc" comes to "../etc" and is refused. An absolute target is kept as it stands.
      if (!link.starts_with("/") && Escapes(cleanSlashPath(DirOf(name) + "/" + link))) {
        return core::Failure(fmt::format("Debian symlink escapes its root: {}", core::Quote(name)));
      }
      symLinks.push_back({name, link});
      continue;
    }
    if (type == AE_IFDIR) {
      // Folders get mode 0755 rather than the archive's mode. One already made as a file's parent
      // is accepted.
      if (auto st = MakeOpenFolders(dest); !st) return st;
      continue;
    }
    // Devices and pipes end here, and so do regular files whose flag is absent or of another type.
    return core::Failure(fmt::format("Unsupported Debian archive entry {}", core::Quote(name)));
  }
  // Done after the pass, so a link may precede its target in the archive. Links are copied in
  // order, so one that targets another link needs that link to come earlier.
  for (const auto& l : hardLinks) {
    if (auto st = CopyMobileLink(root, l.target, l.name, unpacked); !st) return st;
  }
  // Made last, so that no file or copy above is written through a symlink from the archive.
  for (const auto& l : symLinks) {
    char real[PATH_MAX];
    const std::string parent = root + "/" + DirOf(l.name);
    // An earlier symlink may be part of this parent, so the path is resolved on disk before the
    // check. The folder must already exist, as it is not created here.
    if (!::realpath(parent.c_str(), real)) {
      return core::Failure(fmt::format("lstat {}: {}", parent, SystemText(errno)));
    }
    if (!Inside(root, real)) {
      return core::Failure(fmt::format("Debian symlink parent escapes its root: {}", core::Quote(l.name)));
    }
    // Uses the resolved parent, so the link is made in the very folder that was checked.
    const std::string at = std::string(real) + "/" + BaseOf(l.name);
    if (::symlink(l.target.c_str(), at.c_str()) != 0) {
      return core::Failure(fmt::format("symlink {} {}: {}", l.target, at, SystemText(errno)));
    }
  }
  return {};
}

}  // namespace

std::string cleanSlashPath(std::string_view name) { return core::CleanSlashPath(name); }

#ifndef CORVEL_MOBILE_CLAUDE_KEY_SHA256
// The guards let the build supply the pins as compiler definitions; these values apply when it
// does not.
#define CORVEL_MOBILE_CLAUDE_KEY_SHA256 ""
#endif
#ifndef CORVEL_MOBILE_DEBIAN_LAYER_SHA256
#define CORVEL_MOBILE_DEBIAN_LAYER_SHA256 ""
#endif
#ifndef CORVEL_MOBILE_DEBIAN_LAYER_SIZE
#define CORVEL_MOBILE_DEBIAN_LAYER_SIZE 0
#endif

installerConfig defaultInstallerConfig() {
  installerConfig c;
  c.keyURL = "https://downloads.claude.ai/keys/claude-code.asc";
  c.aptURL = "https://downloads.claude.ai/claude-code/apt/stable";
  c.keyDigest = CORVEL_MOBILE_CLAUDE_KEY_SHA256;
  c.tokenURL = "https://auth.docker.io/token";
  c.service = "registry.docker.io";
  c.layerDigest = CORVEL_MOBILE_DEBIAN_LAYER_SHA256;
  // Built from layerDigest, which must therefore be set first; the registry addresses a blob by
  // its digest.
  c.layerURL = "https://registry-1.docker.io/v2/library/debian/blobs/sha256:" + c.layerDigest;
  c.layerSize = CORVEL_MOBILE_DEBIAN_LAYER_SIZE;
  // The order matters: dpkg finishes packages left half configured, update reads the newly added
  // source, and install then finds the package there. The first word of each list is the program
  // to run.
  c.commands = {{"dpkg", "--configure", "-a"},
                {"apt-get", "update"},
                {"apt-get", "install", "-y", "--no-install-recommends", "ca-certificates", "claude-code"}};
  return c;
}

core::Status installMobileClaude(const core::Context& ctx, const installerConfig& config) {
  if (config.keyDigest.empty()) {
    // This build pins no key: nothing could pass the check.
    return core::Failure("The Claude Code release key failed verification");
  }
  net::ClientRequest req = installerRequest(ctx, config, config.keyURL, 30s);
  req.max_body_bytes = kMaxKey;
  auto key = getFollowing(req);
  if (!key) return core::Unexpected(key.error());
  sha256 digest;
  digest.Update(key->body);
  // getFollowing returns any final answer, error pages included, so the status is checked here.
  // The comparison is exact, so the pin must be lower-case hex.
  if (key->status != 200 || digest.Hex() != config.keyDigest) {
    return core::Failure("The Claude Code release key failed verification");
  }
  const std::string keyrings = config.systemRoot + "/etc/apt/keyrings";
  if (auto st = MakeOpenFolders(keyrings); !st) return st;
  if (auto st = WriteFileMode(keyrings + "/corvel-claude.asc", key->body, 0644); !st) return st;
  // The key path leaves out systemRoot, because apt resolves it inside the system where it runs.
  const std::string list = "deb [signed-by=/etc/apt/keyrings/corvel-claude.asc] " + config.aptURL + " stable main\n";
  if (auto st = WriteFileMode(config.systemRoot + "/etc/apt/sources.list.d/corvel-claude.list", list, 0644); !st) {
    return st;
  }
  for (const auto& args : config.commands) {
    platform::Command cmd(args.front(), args);
    cmd.cancel = ctx.StopToken();
    cmd.on_stdout = [](std::string_view chunk) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fflush(stdout);
    };
    cmd.on_stderr = [](std::string_view chunk) {
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
      std::fflush(stderr);
    };
    auto ran = cmd.Run();
    if (!ran) return core::Unexpected(ran.error());
    // Run failing and the command itself failing are separate cases. Either stops the list, so a
    // later command runs only after the earlier ones succeeded.
    if (auto st = ran->Err(); !st) return st;
  }
  return {};
}

core::Status installMobileDebian(const core::Context& ctx, const installerConfig& config, const std::string& target) {
  if (config.layerDigest.empty() || config.layerSize == 0) {
    // This build pins no layer: nothing could pass the check.
    return core::Failure("The Debian download failed its checksum or size check");
  }
  const std::string tokenURL =
      config.tokenURL + "?service=" + core::FormEscape(config.service) + "&scope=" + core::FormEscape(kScope);
  net::ClientRequest tokenReq = installerRequest(ctx, config, tokenURL, 10min);
  tokenReq.max_body_bytes = kMaxTokenAnswer;
  auto tokenAnswer = getFollowing(tokenReq);
  if (!tokenAnswer) return core::Unexpected(tokenAnswer.error());
  std::string token;
  auto decoded = core::ParseFirst(tokenAnswer->body);
  // The result is dropped because the check below requires a non-empty token anyway.
  if (decoded && decoded->is_object()) (void)core::ReadField(*decoded, "token", token);
  if (!decoded || !decoded->is_object() || tokenAnswer->status != 200 || token.empty()) {
    return core::Failure(fmt::format("Unable to authorize the Debian download (HTTP {})", tokenAnswer->status));
  }

  const std::string download = target + ".tar.gz";
  int fd = -1;
  std::optional<core::Error> failed;
  sha256 digest;
  std::uint64_t copied = 0;
  // One byte past the expected size, so that a longer body can be told from an exact one without
  // storing the rest.
  const std::uint64_t limit = config.layerSize + 1;
  net::ClientRequest layerReq = installerRequest(ctx, config, config.layerURL, 10min);
  layerReq.headers.Add("Authorization", "Bearer " + token);
  int status = 0;
  // Where a redirect answer points, when the last answer was one.
  std::optional<core::Result<std::string>> next;
  // Runs for the head of each answer. Returning false declines the body, so the file is opened
  // only for a 200.
  const net::HeadersCallback onHead = [&](int code, const net::Headers& headers) {
    status = code;
    if (redirect(code)) next = redirectTarget(layerReq.url, headers);
    if (code != 200) return false;
    // If the file already exists, O_EXCL fails and fd stays -1, so `finish` does not delete a file
    // this call did not make.
    fd = ::open(download.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      failed = core::Error(fmt::format("open {}: {}", download, SystemText(errno)));
      return false;
    }
    Print(fmt::format("Downloading Debian ({} MB)\u2026",
                      static_cast<long long>(std::llround(static_cast<double>(config.layerSize) / 1e6))));
    return true;
  };
  const net::BodyCallback onBody = [&](std::string_view chunk) {
    // With layerSize 100 the limit is 101: at 90 copied, a 20-byte chunk is cut to 11, the total
    // reaches 101 and the stream is told to stop.
    if (copied + chunk.size() > limit) chunk = chunk.substr(0, limit - copied);
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      failed = core::Error(fmt::format("write {}: {}", download, SystemText(errno)));
      return false;
    }
    digest.Update(chunk);
    copied += chunk.size();
    return copied < limit;
  };
  auto streamed = net::Stream(layerReq, onHead, onBody);
  for (int hops = 0; next && *next && hops < kMaxRedirects; ++hops) {
    // The token goes only to the address it was given for.
    if (!sameOrigin(**next, config.layerURL)) layerReq.headers.Remove("Authorization");
    layerReq.url = **next;
    // Cleared before the request, so that only a new redirect answer continues the loop; status is
    // reset for the same reason.
    next.reset();
    status = 0;
    streamed = net::Stream(layerReq, onHead, onBody);
  }
  // Still set in two cases: a valid target after the last permitted hop, or an address that was
  // refused. No file is open yet, as every answer so far was a redirect.
  if (next) return core::Unexpected(*next ? tooManyRedirects() : next->error());

  // From the moment the download file exists, it is closed and removed
  // whatever happens; failures to do so are reported with the rest.
  auto finish = [&](core::Status result) -> core::Status {
    if (fd < 0) return result;
    std::optional<core::Error> cleanup;
    if (::close(fd) != 0) cleanup = core::Error(fmt::format("close {}: {}", download, SystemText(errno)));
    if (::unlink(download.c_str()) != 0) {
      core::Error e(fmt::format("remove {}: {}", download, SystemText(errno)));
      cleanup = cleanup ? Joined(*cleanup, e) : e;
    }
    if (!cleanup) return result;
    // A cleanup failure alone turns a successful install into an error; otherwise it is appended
    // to the first cause.
    return core::Unexpected(result ? *cleanup : Joined(result.error(), *cleanup));
  };

  // The callbacks' own errors come first, since their false return also ends the stream and would
  // hide the cause. A status of 0 means no answer head arrived, which leaves the report to the
  // stream error.
  if (failed) return finish(core::Unexpected(*failed));
  if (status != 0 && status != 200) return finish(core::Failure(fmt::format("Unable to download Debian (HTTP {})", status)));
  if (!streamed) return finish(core::Failure(net::ClientErrorText(streamed.error())));
  if (copied != config.layerSize || digest.Hex() != config.layerDigest) {
    return finish(core::Failure("The Debian download failed its checksum or size check"));
  }
  Print("Installing Debian\u2026");
  // The archive is reopened by path while fd is still open; its bytes went out through plain write
  // calls, so no buffer needs flushing first.
  if (auto st = extractMobileDebian(target, download); !st) return finish(st);
  Print("Debian installed.");
  return finish({});
}

core::Status extractMobileDebian(const std::string& target, const std::string& archivePath) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec);
  if (ec) return core::Failure(fmt::format("abs {}: {}", target, ec.message()));
  const std::string root = absolute.lexically_normal().string();
  // Makes one level only and fails if the folder exists, so the removal below affects only a
  // folder made by this call.
  if (::mkdir(root.c_str(), 0700) != 0) return core::Failure(fmt::format("mkdir {}: {}", root, SystemText(errno)));
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  core::Status result;
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    result = core::Failure(archive_error_string(a.get()) ? archive_error_string(a.get()) : "gzip: invalid header");
  } else {
    // Unpack compares resolved parents with the root, so the root must be resolved too; otherwise
    // a symlink above it would make each parent look outside.
    char real[PATH_MAX];
    // TarTypes opens the file on its own, so the reader in `a` is still at the start when Unpack
    // begins.
    result = ::realpath(root.c_str(), real) ? Unpack(real, a.get(), TarTypes(archivePath))
                                            : core::Failure(fmt::format("lstat {}: {}", root, SystemText(errno)));
  }
  if (!result) {
    fs::remove_all(root, ec);
    if (ec) return core::Unexpected(Joined(result.error(), core::Error(fmt::format("remove {}: {}", root, ec.message()))));
  }
  return result;
}

}  // namespace corvel::server
