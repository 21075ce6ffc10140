/*
 * Installs a release over the running program. Install picks the file listed for the program,
 * downloads it next to the installed files, unpacks it into a staging folder there and only then
 * moves the staged files into place by rename. Download checks size and SHA-256 before anything is
 * unpacked, and Staged maps entry names to paths below the staging folder. Both temporary paths
 * lie in the installation folder so that the renames stay on one file system, and Cleanup removes
 * them on success and failure alike.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "core/text.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace corvel::update {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFolderMode = 0755;

core::Error SystemError(std::string_view op, const std::string& path, int err) {
  return core::Error(std::string(op) + " " + path + ": " + core::ErrnoText(err));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Hex(const unsigned char* data, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

std::string RandomDigits() {
  std::random_device rd;
  return std::to_string(std::uniform_int_distribution<std::uint32_t>()(rd));
}

// A new empty file or folder "<dir>/<prefix><random digits>".
core::Result<std::string> MakeTemp(const std::string& dir, std::string_view prefix, bool folder) {
  int last = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + RandomDigits();
    if (folder) {
      if (::mkdir(path.c_str(), 0700) == 0) return path;
    } else {
      // O_EXCL makes an existing name fail rather than be reused. Only the name is kept: the file
      // is closed, and Download opens it again by path.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
      if (fd >= 0) {
        ::close(fd);
        return path;
      }
    }
    last = errno;
    // Only a taken name is worth another draw; a missing folder or a denied write would fail the
    // same way 100 times.
    if (last != EEXIST) break;
  }
  return core::Unexpected(SystemError(folder ? "mkdir" : "open", dir + "/" + std::string(prefix) + "*", last));
}

// Removes a path (and what a folder holds) when it goes out of scope.
class Cleanup {
 public:
  explicit Cleanup(std::string path) : path_(std::move(path)) {}
  ~Cleanup() {
    // The error code overload reports a failure without throwing from the destructor, and a path
    // already moved away counts as nothing to remove.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::string path_;
};

// The running executable, symbolic links resolved where they can be.
core::Result<std::string> Running(const Source& source) {
  std::string path = source.executable;
  if (path.empty()) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return core::Failure("readlink /proc/self/exe: " + core::ErrnoText(ec.value()));
    path = self.string();
  }
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

// Writes the content read by `read` (returns bytes, 0 at the end, -1 with
// an error) to a new file at `path`.
core::Status WriteEntry(const std::string& path, mode_t mode,
                        const std::function<long(char*, std::size_t, std::string&)>& read) {
  if (auto st = platform::MakeFolders(fs::path(path).parent_path().string(), kFolderMode); !st) return st;
  // The owner can read and write whatever the archive says: 0444 becomes 0644. O_TRUNC lets a
  // later entry of the same name replace the content of an earlier one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode | 0600);
  if (fd < 0) return core::Unexpected(SystemError("open", path, errno));
  core::Status result;
  char buf[64 * 1024];
  // Ends at the first failure, including one set in the inner write loop, whose break leaves only
  // that loop.
  while (result) {
    std::string problem;
    long n = read(buf, sizeof buf, problem);
    if (n < 0) {
      result = core::Failure(problem);
      break;
    }
    if (n == 0) break;
    for (long done = 0; done < n;) {
      ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = core::Unexpected(SystemError("write", path, errno));
        break;
      }
      done += w;
    }
  }
  // Closes in either case, as the call comes first, but reports its error only if nothing failed
  // before.
  if (::close(fd) != 0 && result) result = core::Unexpected(SystemError("close", path, errno));
  return result;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Unpacks every regular file of the archive into the staging folder; other
// entry kinds (folders, links, devices) are passed over. `zip` adds owner
// read, write and execute to every file.
core::Status Extract(const std::string& file, const std::string& staging, bool zip) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return core::Failure("cannot read archives");
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return core::Failure(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open the archive");
  }
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return core::Failure(why ? why : "the archive is damaged");
    }
    // A tar hard link can look like a regular file but names another entry as its content, so it
    // is told apart by its link target.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* name = archive_entry_pathname(entry);
    // The first call gives null when the name cannot be expressed in the current locale.
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    auto target = Staged(staging, name ? name : "");
    // One bad name ends the whole update instead of being skipped.
    if (!target) return core::Unexpected(target.error());
    // Keeps the permission bits and drops set-user-ID, set-group-ID and sticky. A zip entry with
    // 0644 then becomes 0744 in the next step.
    mode_t mode = archive_entry_perm(entry) & 0777;
    if (zip) mode |= 0700;
    auto st = WriteEntry(*target, mode, [&a](char* buf, std::size_t size, std::string& problem) -> long {
      la_ssize_t n = archive_read_data(a.get(), buf, size);
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        problem = why ? why : "the archive is damaged";
        return -1;
      }
      return static_cast<long>(n);
    });
    if (!st) return st;
  }
  return {};
}

// Every path below `dir` that is not a folder, relative to it, in lexical
// order (a folder's contents right after its name).
core::Status Walk(const fs::path& dir, const fs::path& rel, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A failed step sets `ec` and ends the loop, so the check below tells a read error from the end
  // of the folder.
  for (fs::directory_iterator it(dir / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return core::Failure("open " + (dir / rel).string() + ": " + core::ErrnoText(ec.value()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    fs::path child = rel / e.path().filename();
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (auto st = Walk(dir, child, out); !st) return st;
    } else {
      out.push_back(child);
    }
  }
  return {};
}

// Moves every staged file over its installed counterpart, keeping that as
// "<name>.old".
core::Status Replace(const std::string& staging, const std::string& dir) {
  std::vector<fs::path> files;
  if (auto st = Walk(staging, fs::path(), files); !st) return st;
  for (const auto& rel : files) {
    const std::string target = (fs::path(dir) / rel).string();
    const std::string staged = (fs::path(staging) / rel).string();
    const std::string old = target + ".old";
    if (auto st = platform::MakeFolders(fs::path(target).parent_path().string(), kFolderMode); !st) return st;
    struct stat info {};
    // lstat looks at the name itself, so even a dangling link counts as existing and is moved
    // aside.
    const bool existed = ::lstat(target.c_str(), &info) == 0;
    if (existed) {
      ::unlink(old.c_str());
      // Renaming works on an executable that is running, while opening it for writing would fail;
      // the running process keeps its file under the new name.
      if (::rename(target.c_str(), old.c_str()) != 0) {
        return core::Failure("Cannot replace " + rel.string() + ": " + SystemError("rename", target, errno).Message());
      }
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      // Saved first, as the rename that puts the old file back may change errno.
      const int err = errno;
      if (existed) ::rename(old.c_str(), target.c_str());
      return core::Failure("Cannot install " + rel.string() + ": " + SystemError("rename", staged, err).Message());
    }
  }
  return {};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Finds the folder whose files an update replaces: the executable's own, or the one above when
// that is named "software" and corvel-software.cmd lies beside it. With
// /opt/corvel/software/corvel and /opt/corvel/corvel-software.cmd the result is /opt/corvel.
std::string InstallDir(const std::string& executable) {
  fs::path dir = fs::path(executable).parent_path();
  if (dir.filename() == "software") {
    std::error_code ec;
    if (fs::exists(dir.parent_path() / "corvel-software.cmd", ec)) return dir.parent_path().string();
  }
  return dir.string();
}

// Turns an entry name into a path below `staging`. Backslashes count as separators, and empty and
// "." parts are dropped, so "/bin//corvel" and ".\bin\corvel" both give bin/corvel in the staging
// folder. A ".." part is refused, even in "a/../b", and so is a name with no parts left.
core::Result<std::string> Staged(const std::string& staging, std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::vector<std::string> kept;
  bool escapes = false;
  for (std::size_t start = 0; start <= slashed.size();) {
    std::size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    std::string part = slashed.substr(start, end - start);
    if (part == "..") escapes = true;
    if (!part.empty() && part != ".") kept.push_back(std::move(part));
    start = end + 1;
  }
  if (escapes || kept.empty()) return core::Failure("invalid path " + core::Quote(name));
  fs::path out(staging);
  for (const auto& part : kept) out /= part;
  return out.string();
}

// Streams the file to `dest`, hashing as it writes, and succeeds only if status, size and digest
// all match; otherwise the file it opened is deleted.
core::Status Download(const core::Context& ctx, const std::string& url, std::string_view sha256,
                      std::int64_t size, const std::string& dest, const std::string& ca_pem) {
  net::ClientRequest req;
  req.url = url;
  req.ca_pem = ca_pem;
  req.follow_redirects = true;
  req.stop = ctx.StopToken();

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return core::Failure("SHA-256 is not available");

  int status = 0;
  int fd = -1;
  bool created = false;
  std::optional<core::Error> copyError;
  // One byte above the expected size, so that a longer body is noticed without being stored whole.
  // With size 10, chunks of 8 and 8 are cut to 8 and 3; the 11 bytes stop the transfer and cannot
  // pass the size comparison. A negative size gives 0 and cannot match either.
  const std::uint64_t cap = size < 0 ? 0 : static_cast<std::uint64_t>(size) + 1;
  std::uint64_t copied = 0;

  auto onHeaders = [&](int code, const net::Headers&) {
    status = code;
    // Stops before `dest` is opened, so an error page never overwrites it.
    if (code != 200) return false;
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) {
      copyError = SystemError("open", dest, errno);
      return false;
    }
    created = true;
    return true;
  };
  auto onBody = [&](std::string_view chunk) {
    if (copied + chunk.size() > cap) chunk = chunk.substr(0, static_cast<std::size_t>(cap - copied));
    for (std::size_t done = 0; done < chunk.size();) {
      ssize_t w = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copyError = SystemError("write", dest, errno);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    // Hashes the chunk after it was cut, so the digest covers exactly the bytes in the file.
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    copied += chunk.size();
    return copied < cap;
  };
  auto res = net::Stream(req, onHeaders, onBody);

  core::Status result;
  // The specific causes come first: a callback that returns false stops the transfer, so the
  // reason kept here is preferred to whatever `res` holds.
  if (copyError) {
    result = core::Unexpected(*copyError);
  } else if (status != 0 && status != 200) {
    std::string line = std::to_string(status);
    if (auto text = StatusText(status); !text.empty()) line += " " + std::string(text);
    result = core::Failure("Download failed: " + line);
  } else if (!res) {
    result = core::Failure("Download failed: " + net::ClientErrorText(res.error()));
  }
  // Closed before the checks, because a write error may show up only now.
  if (fd >= 0 && ::close(fd) != 0 && result) result = core::Unexpected(SystemError("close", dest, errno));
  if (result && copied != static_cast<std::uint64_t>(size)) result = core::Failure("The download is incomplete");
  if (result) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    if (Hex(digest, len) != Lower(sha256)) {
      result = core::Failure("The download does not match the release: it was not installed");
    }
  }
  if (!result && created) ::unlink(dest.c_str());
  return result;
}

core::Result<std::string> Install(const core::Context& ctx, std::string_view program, const Manifest& manifest,
                                  const Source& source) {
  const std::string key = FileKey(program);
  auto file = manifest.files.find(key);
  if (file == manifest.files.end()) return core::Failure("No download for " + key + " in this release");

  auto exe = Running(source);
  if (!exe) return exe;
  const std::string dir = InstallDir(*exe);

  // Made before the download starts, so a folder that cannot be written is reported at once.
  auto download = MakeTemp(dir, ".corvel-update-", false);
  if (!download) return core::Failure("Cannot write in " + dir + ": update corvel from the release page instead");
  Cleanup dropDownload(*download);

  if (auto st = Download(ctx, file->second.url, file->second.sha256, file->second.size, *download, source.ca_pem);
      !st) {
    return core::Unexpected(st.error());
  }

  auto staging = MakeTemp(dir, ".corvel-update-files-", true);
  if (!staging) return core::Unexpected(staging.error());
  Cleanup dropStaging(*staging);

  const std::string& url = file->second.url;
  // The kind of file is read from the URL's last part: one ending in /corvel.tar.gz gives
  // corvel.tar.gz.
  const std::string last = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
  core::Status unpacked;
  if (last.ends_with(".tar.gz")) {
    unpacked = Extract(*download, *staging, false);
  } else if (last.ends_with(".zip")) {
    unpacked = Extract(*download, *staging, true);
  } else {
    // A bare executable takes the running program's file name, since Replace pairs staged and
    // installed files by relative path.
    const std::string target = *staging + "/" + fs::path(*exe).filename().string();
    // The temporary file was made with 0700; this lets other users read and run the program too.
    if (::chmod(download->c_str(), 0755) != 0) {
      unpacked = core::Unexpected(SystemError("chmod", *download, errno));
    } else if (::rename(download->c_str(), target.c_str()) != 0) {
      unpacked = core::Unexpected(SystemError("rename", *download, errno));
    }
  }
  if (!unpacked) return core::Unexpected(core::Error::Wrap("Cannot unpack the update", unpacked.error()));

  // The first step that touches installed files; a failure before it leaves them as they were.
  if (auto st = Replace(*staging, dir); !st) return core::Unexpected(st.error());
  return *exe;
}

core::Result<std::string> Install(const core::Context& ctx, std::string_view program, const Manifest& manifest) {
  return Install(ctx, program, manifest, DefaultSource());
}

}  // namespace corvel::update
