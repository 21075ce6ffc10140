#include "projectsync/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/no_links.h"
#include "platform/partial_files.h"
#include "projectsync/gitdir.h"
#include "projectsync/manifest.h"

namespace corvel::projectsync {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kSourceChanged = "the source changed during transfer: retry the copy";

core::Error errnoError(std::string_view op, const std::string& path, int err) {
  return core::Error(fmt::format("{} {}: {}", op, path, core::ErrnoText(err)),
                     err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None);
}

std::string importStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
  return std::string(buf) + "-" + core::Identifier().substr(0, 8);
}

// ---- writing --------------------------------------------------------------

struct writeSink {
  ByteWriter* out;
  std::optional<core::Error> err;
  bool cut = false;  // the archive failed: nothing more goes out
};

la_ssize_t onWrite(struct archive*, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<writeSink*>(data);
  if (sink->cut) return -1;
  if (auto s = sink->out->Write(std::string_view(static_cast<const char*>(buf), n)); !s) {
    if (!sink->err) sink->err = s.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct archiveWriter {
  struct archive* a = archive_write_new();
  writeSink sink;
  bool closed = false;
  // An archive left unclosed sends nothing more: freeing it would write the
  // end marker and make a cut archive look whole.
  ~archiveWriter() {
    if (!closed) sink.cut = true;
    archive_write_free(a);
  }

  core::Error failure(std::string_view what) const {
    if (sink.err) return *sink.err;
    const char* text = archive_error_string(a);
    return core::Error(fmt::format("{}: {}", what, text ? text : "archive error"));
  }
};

core::Status writeHeader(archiveWriter& w, const std::string& name, unsigned mode, std::int64_t size,
                         std::time_t mtime) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, mode & 0777);
  archive_entry_set_size(e, size);
  archive_entry_set_mtime(e, mtime, 0);
  const int r = archive_write_header(w.a, e);
  archive_entry_free(e);
  if (r != ARCHIVE_OK) return core::Unexpected(w.failure("write " + name));
  return {};
}

core::Status writeData(archiveWriter& w, std::string_view data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(w.a, data.data(), data.size());
    if (n <= 0) return core::Unexpected(w.failure("write"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Status writeEntry(archiveWriter& w, const std::string& name, unsigned mode, std::string_view bytes) {
  if (auto s = writeHeader(w, name, mode, static_cast<std::int64_t>(bytes.size()), std::time(nullptr)); !s) return s;
  return writeData(w, bytes);
}

core::Status writeFile(archiveWriter& w, const std::string& folder, const std::string& rel, const OwnFiles* own) {
  auto path = inside(folder, rel);
  if (!path || excluded(rel)) return core::Failure(fmt::format("invalid file in copy: {}", rel));
  if (own && own->Holds(*path)) return core::Unexpected(OwnFileError(rel));
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) return core::Unexpected(errnoError("lstat", *path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    return core::Failure(fmt::format("unsupported file in copy: {}", rel));
  }
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::Unexpected(errnoError("open", *path, errno));
  auto s = writeHeader(w, "files/" + rel, st.st_mode & 0777, st.st_size, st.st_mtime);
  std::int64_t left = st.st_size;
  std::array<char, kChunk> buf{};
  while (s && left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = core::Unexpected(errnoError("read", *path, errno));
    } else if (n == 0) {
      s = core::Unexpected(core::Error("unexpected EOF", core::ErrorKind::UnexpectedEOF));
    } else {
      s = writeData(w, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      left -= n;
    }
  }
  ::close(fd);
  return s;
}

// ---- reading --------------------------------------------------------------

struct readSource {
  ByteReader* in;
  std::array<char, kChunk> buf{};
  std::optional<core::Error> err;
  std::uint64_t total = 0;
};

la_ssize_t onRead(struct archive*, void* data, const void** out) {
  auto* src = static_cast<readSource*>(data);
  auto n = src->in->Read(src->buf.data(), src->buf.size());
  if (!n) {
    src->err = n.error();
    return -1;
  }
  src->total += *n;
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

struct archiveReader {
  struct archive* a = archive_read_new();
  readSource src;
  ~archiveReader() { archive_read_free(a); }

  core::Error failure() const {
    if (src.err) return *src.err;
    const char* text = archive_error_string(a);
    return core::Error(text ? text : "unreadable project copy");
  }
};

// The content of the current entry as a byte stream.
class entryReader : public ByteReader {
 public:
  explicit entryReader(archiveReader& r) : r_(r) {}
  core::Result<std::size_t> Read(char* out, std::size_t size) override {
    la_ssize_t n = archive_read_data(r_.a, out, size);
    if (n < 0) return core::Unexpected(r_.failure());
    return static_cast<std::size_t>(n);
  }

 private:
  archiveReader& r_;
};

core::Result<std::string> readUpTo(ByteReader& in, std::size_t max) {
  std::string out;
  std::array<char, kChunk> buf{};
  while (out.size() < max) {
    auto n = in.Read(buf.data(), std::min(buf.size(), max - out.size()));
    if (!n) return core::Unexpected(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

struct header {
  std::string From;
  std::vector<std::string> Conflicts, Delete, ChatConflicts, Withheld;
  std::map<std::string, std::string> SourceHashes, TargetHashes;
};

OrderedJson headerJSON(const std::string& from, const Plan& p) {
  OrderedJson plan;
  to_json(plan, p);
  OrderedJson j = OrderedJson::object();
  j["from"] = from;
  j["conflicts"] = plan["conflicts"];
  j["delete"] = plan["delete"];
  j["chatConflicts"] = plan["chatConflicts"];
  if (plan.contains("sourceHashes")) j["sourceHashes"] = plan["sourceHashes"];
  if (plan.contains("targetHashes")) j["targetHashes"] = plan["targetHashes"];
  if (plan.contains("withheld")) j["withheld"] = plan["withheld"];
  return j;
}

core::Result<header> decodeHeader(std::string_view text) {
  auto j = core::ParseFirst(text);
  if (!j) return core::Unexpected(j.error());
  Plan p;
  if (auto s = DecodeJSON(*j, p); !s) return core::Unexpected(s.error());
  header h;
  if (auto s = core::ReadField(*j, "from", h.From); !s) return core::Unexpected(s.error());
  h.Conflicts = std::move(p.Conflicts);
  h.Delete = std::move(p.Delete);
  h.ChatConflicts = std::move(p.ChatConflicts);
  h.SourceHashes = std::move(p.SourceHashes);
  h.TargetHashes = std::move(p.TargetHashes);
  h.Withheld = std::move(p.Withheld);
  return h;
}

// ---- importing --------------------------------------------------------------

// Limits of one import. Chats are decoded in memory, several times their
// size, so they get a cap of their own.
constexpr std::int64_t kMaxImportEntries = 500'000;
constexpr std::int64_t kMaxImportBytes = 64LL << 30;
constexpr std::int64_t kMaxChatBytes = 64 << 20;
// Room that an import leaves free on the disk it writes to.
constexpr std::uint64_t kMinFreeBytes = 64 << 20;

std::string sizeText(std::int64_t n) {
  return n >= (1LL << 30) ? fmt::format("{} GB", n >> 30) : fmt::format("{} MB", n >> 20);
}

core::Status roomFor(int fd, std::int64_t size) {
  struct statvfs vs{};
  if (::fstatvfs(fd, &vs) != 0) return {};  // the write itself will tell
  const auto avail = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  if (avail < static_cast<std::uint64_t>(size) + kMinFreeBytes) {
    return core::Failure("There is not enough free disk space on this machine for the copy");
  }
  return {};
}

// Copies the input into a new partial file in the open folder `dir` while
// hashing it; the partial file's name, or an error with the partial file
// removed. The name is short whatever the target's length, and it names
// this process as its writer, so that one left by an import that was
// killed is known as stale.
core::Result<std::string> writeTemp(int dir, const std::string& dirText, ByteReader& in,
                                    const std::optional<std::string>& expected) {
  std::string tmp;
  platform::Fd out;
  for (int tries = 0; out.fd < 0; ++tries) {
    tmp = platform::PartialFilePrefix("sync") + core::Identifier().substr(0, 12);
    out = platform::Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0 && (errno != EEXIST || tries == 8)) {
      return core::Unexpected(errnoError("create temporary file in", dirText, errno));
    }
  }
  auto drop = [&](core::Error e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return core::Unexpected(std::move(e));
  };
  Sha256 digest;
  std::array<char, kChunk> buf{};
  std::optional<core::Error> copyErr;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    digest.Update(std::string_view(buf.data(), *n));
    std::size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(out.fd, buf.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copyErr = errnoError("write", dirText + "/" + tmp, errno);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (copyErr) break;
  }
  const int closed = out.close();
  if (copyErr) return drop(*copyErr);
  if (closed != 0) return drop(errnoError("close", dirText + "/" + tmp, closed));
  if (expected && digest.Hex() != *expected) return drop(core::Error(std::string(kSourceChanged)));
  return tmp;
}

// Fails when a link stands at `name` of the open folder.
core::Status noLinkAt(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return core::Failure("a link is in the way");
  }
  return {};
}

// Runs the hook, then moves the partial file `tmp` over `name`, both in the
// open folder `dir`; the partial file is removed when either fails.
core::Status placeTemp(int dir, const std::string& tmp, const std::string& name, unsigned mode,
                       const std::function<core::Status()>& hook) {
  auto drop = [&](core::Error e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return core::Unexpected(std::move(e));
  };
  if (hook) {
    if (auto s = hook(); !s) return drop(s.error());
  }
  ::fchmodat(dir, tmp.c_str(), mode, 0);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return drop(errnoError("rename", tmp, errno));
  return {};
}

// Whether a decoded chat's identifier fits the name of its entry.
core::Status checkChatIdentity(const Chat& c, const std::string& name) {
  const std::string last = fs::path(name).filename().string();
  if (c.ID.empty() || c.ID.find_first_of("/\\") != std::string::npos || last != c.ID + ".json") {
    return core::Failure("invalid conversation identity");
  }
  return {};
}

// Whether a text read in pieces is valid UTF-8: a sequence cut at the end
// of a piece is checked with the next.
class utf8Check {
 public:
  void Feed(std::string_view piece) {
    if (!valid_) return;
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_;
      joined.append(piece);
      piece = joined;
    }
    const std::size_t cut = wholeUpTo(piece);
    valid_ = core::IsValidUTF8(piece.substr(0, cut));
    carry_ = std::string(piece.substr(cut));
  }
  bool Valid() const { return valid_ && core::IsValidUTF8(carry_); }

 private:
  // Where the last sequence of `text` begins when it is cut short, else
  // its end.
  static std::size_t wholeUpTo(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
      const auto b = static_cast<unsigned char>(text[text.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
      return length > back ? text.size() - back : text.size();
    }
    return text.size();
  }

  bool valid_ = true;
  std::string carry_;
};

struct stagedFile {
  std::string rel;
  std::string dir, name;  // its folder (relative, "" for the project) and its name there
  std::string tmp;        // the partial file's name in that folder
  unsigned mode = 0600;
  bool placed = false;
};

struct stagedChat {
  std::string id;
  bool conflict = false;
  off_t offset = 0;
  std::size_t size = 0;
};

// What an import wrote before changing the project: partial files beside
// their places, the folders made for them, and the chat entries in one
// unnamed temporary file. Whatever was not placed goes when it ends.
// Everything it writes, renames or removes in the project goes through a
// folder opened by a walk that follows no link: a folder swapped for a link
// meanwhile stops the import instead of sending a byte elsewhere.
class importStage {
 public:
  explicit importStage(std::string folder) : folder_(std::move(folder)) {}
  importStage(const importStage&) = delete;
  importStage& operator=(const importStage&) = delete;
  ~importStage() {
    for (const auto& f : files_) {
      if (f.placed) continue;
      if (auto dir = folderOf(f.dir, f.rel, false)) ::unlinkat(dir->fd, f.tmp.c_str(), 0);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {  // only empty ones go
      if (auto at = openInside(folder_, *it)) ::unlinkat(at->folder.fd, at->name.c_str(), AT_REMOVEDIR);
    }
    if (chatFd_ >= 0) ::close(chatFd_);
  }

  std::vector<stagedFile>& files() { return files_; }
  // The folders made for the partial files, relative to the project.
  const std::vector<std::string>& madeFolders() const { return made_; }
  const std::vector<stagedChat>& chats() const { return chats_; }
  // Where a staged file's partial file is, for reading.
  std::string partialPath(const stagedFile& f) const {
    return (fs::path(folder_) / f.dir / f.tmp).lexically_normal().string();
  }

  core::Status file(const std::string& rel, ByteReader& in, unsigned mode, const std::optional<std::string>& expected,
                    std::int64_t size) {
    const auto slash = rel.rfind('/');
    std::string dirRel = slash == std::string::npos ? "" : rel.substr(0, slash);
    noteMissing(dirRel);
    auto opened = folderOf(dirRel, rel, true);
    if (!opened) return core::Unexpected(opened.error());
    const int dir = opened->fd;
    if (swept_.insert(dirRel).second) sweepStale(dir);
    std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    if (auto s = noLinkAt(dir, name); !s) return s;
    if (auto s = roomFor(dir, size); !s) return s;
    auto tmp = writeTemp(dir, (fs::path(folder_) / dirRel).string(), in, expected);
    if (!tmp) return core::Unexpected(tmp.error());
    files_.push_back(stagedFile{rel, std::move(dirRel), std::move(name), std::move(*tmp), mode, false});
    return {};
  }

  // Writes a staged file's partial file again with `text`.
  core::Status rewrite(const stagedFile& f, std::string_view text) {
    auto dir = folderOf(f.dir, f.rel, false);
    if (!dir) return core::Unexpected(dir.error());
    platform::Fd out(::openat(dir->fd, f.tmp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (out.fd < 0) return core::Unexpected(errnoError("open", partialPath(f), errno));
    while (!text.empty()) {
      const ssize_t w = ::write(out.fd, text.data(), text.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return core::Unexpected(errnoError("write", partialPath(f), errno));
      text.remove_prefix(static_cast<std::size_t>(w));
    }
    if (const int err = out.close(); err != 0) return core::Unexpected(errnoError("close", partialPath(f), err));
    return {};
  }

  // Runs `act` on the open folder `dirRel` that holds the project file
  // `rel`: one kept open since its partial files were written, else opened
  // again by the walk.
  void at(const std::string& dirRel, const std::string& rel, const std::function<void(int dir)>& act) {
    if (auto opened = folderOf(dirRel, rel, false)) act(opened->fd);
  }

  // Moves a staged file into place after `hook`, which gets the open folder.
  core::Status place(stagedFile& f, const std::function<core::Status(int dir)>& hook) {
    auto opened = folderOf(f.dir, f.rel, false);
    if (!opened) return core::Unexpected(opened.error());
    const int dir = opened->fd;
    if (auto s = noLinkAt(dir, f.name); !s) return s;
    f.placed = true;  // placed or removed: nothing left to clean up
    return placeTemp(dir, f.tmp, f.name, f.mode, [&] { return hook(dir); });
  }

  // Sets a chat entry aside as it is read, with invalid UTF-8 made U+FFFD
  // as in any parsed text; its identifier and conflict are filled in once
  // it decodes.
  core::Result<stagedChat*> chat(ByteReader& in, std::int64_t size) {
    if (chatFd_ < 0) {
      const std::string dir = platform::TempDir();
      std::string tmp = (fs::path(dir) / (platform::PartialFilePrefix("sync") + "XXXXXX")).string();
      chatFd_ = ::mkstemp(tmp.data());
      if (chatFd_ < 0) return core::Unexpected(errnoError("create temporary file in", dir, errno));
      ::unlink(tmp.c_str());
      chatDir_ = dir;
    }
    if (auto s = roomFor(chatFd_, size); !s) return core::Unexpected(s.error());
    stagedChat c{{}, false, chatEnd_, 0};
    utf8Check utf8;
    std::array<char, kChunk> buf{};
    for (;;) {
      auto n = in.Read(buf.data(), buf.size());
      if (!n) return core::Unexpected(n.error());
      if (*n == 0) break;
      const std::string_view piece(buf.data(), *n);
      utf8.Feed(piece);
      if (auto s = writeAt(c.offset + static_cast<off_t>(c.size), piece); !s) return core::Unexpected(s.error());
      c.size += *n;
    }
    if (!utf8.Valid()) {
      stagedReader back(chatFd_, c);
      auto text = readUpTo(back, c.size);
      if (!text) return core::Unexpected(text.error());
      *text = core::ValidUTF8(*text);
      if (auto s = roomFor(chatFd_, static_cast<std::int64_t>(text->size() - c.size)); !s) {
        return core::Unexpected(s.error());
      }
      if (auto s = writeAt(c.offset, *text); !s) return core::Unexpected(s.error());
      c.size = text->size();
    }
    chats_.push_back(c);
    chatEnd_ += static_cast<off_t>(c.size);
    return &chats_.back();
  }

  // The set-aside chat, decoded and made portable as it is read.
  core::Result<Chat> readChat(const stagedChat& c) const {
    stagedReader in(chatFd_, c);
    Chat out;
    if (auto s = DecodePortable(in, c.size, out); !s) return core::Unexpected(s.error());
    return out;
  }

 private:
  // Reads a set-aside chat's bytes.
  struct stagedReader : ByteReader {
    stagedReader(int fd, const stagedChat& c) : fd(fd), at(c.offset), end(c.offset + static_cast<off_t>(c.size)) {}
    core::Result<std::size_t> Read(char* out, std::size_t size) override {
      size = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(size), end - at));
      if (size == 0) return 0;
      ssize_t n;
      do n = ::pread(fd, out, size, at);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return core::Failure("A set-aside conversation of the copy cannot be read");
      at += n;
      return static_cast<std::size_t>(n);
    }
    int fd;
    off_t at, end;
  };

  core::Status writeAt(off_t at, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::pwrite(chatFd_, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return core::Unexpected(errnoError("write", chatDir_, errno));
      done += static_cast<std::size_t>(w);
    }
    return {};
  }

  // An open folder of the project: one kept open, or `owned`.
  struct openFolder {
    int fd = -1;
    platform::Fd owned;
  };

  // The folder `dirRel` that holds the file `rel`: the one its partial file
  // was written in while it stays among the folders kept open, else opened
  // again by the walk.
  core::Result<openFolder> folderOf(const std::string& dirRel, const std::string& rel, bool make) {
    if (auto it = kept_.find(dirRel); it != kept_.end()) return openFolder{it->second.fd, platform::Fd()};
    auto at = openInside(folder_, rel, make);
    if (!at) return core::Unexpected(at.error());
    const int fd = at->folder.fd;
    if (kept_.size() < kKeptFolders) {
      kept_.emplace(dirRel, std::move(at->folder));
      return openFolder{fd, platform::Fd()};
    }
    return openFolder{fd, std::move(at->folder)};
  }

  // Removes the partial files that an import or upload killed before it
  // finished left in the open folder, as a copy into it starts.
  static void sweepStale(int dir) {
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(own), ::closedir);
    if (!list) {
      ::close(own);
      return;
    }
    while (const dirent* e = ::readdir(list.get())) {
      if (platform::IsPartialFile(e->d_name)) platform::RemoveStalePartialAt(dir, e->d_name);
    }
  }

  // Notes the folders of `dirRel` that are not there yet, which the walk
  // that opens it makes.
  void noteMissing(const std::string& dirRel) {
    std::vector<std::string> missing;
    for (std::string d = dirRel; !d.empty();) {
      struct stat st{};
      if (::lstat((fs::path(folder_) / d).c_str(), &st) == 0 || errno != ENOENT) break;
      missing.push_back(d);
      const auto slash = d.rfind('/');
      d.resize(slash == std::string::npos ? 0 : slash);
    }
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
  }

  // How many folders an import keeps open between writing its partial
  // files and placing them.
  static constexpr std::size_t kKeptFolders = 256;

  std::string folder_;
  std::map<std::string, platform::Fd> kept_;
  std::set<std::string> swept_;  // the folders swept of stale partial files
  std::vector<stagedFile> files_;
  std::vector<std::string> made_;
  std::vector<stagedChat> chats_;
  int chatFd_ = -1;
  std::string chatDir_;
  off_t chatEnd_ = 0;
};

// Where `moveToTrash` puts a project file.
fs::path trashPath(const std::string& folder, const std::string& trash, const std::string& rel,
                   const std::string& stamp) {
  return fs::path(trash) / stamp / fs::path(folder).lexically_normal().filename() / rel;
}

// The changes an import made to the project, in order, each with what sets
// it back and what completes it: unless the import finishes, they are set
// back, last first, and the project is as it was.
class changeLog {
 public:
  changeLog() = default;
  changeLog(const changeLog&) = delete;
  changeLog& operator=(const changeLog&) = delete;
  ~changeLog() {
    if (finished_) return;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) it->first();
  }
  void add(std::function<void()> undo, std::function<void()> keep = nullptr) {
    steps_.emplace_back(std::move(undo), std::move(keep));
  }
  void finish() {
    finished_ = true;
    for (auto& [undo, keep] : steps_) {
      if (keep) keep();
    }
  }

 private:
  std::vector<std::pair<std::function<void()>, std::function<void()>>> steps_;
  bool finished_ = false;
};

// Runs `act` on the open folder of the project file `rel` and its name
// there, the folder opened by a walk that follows no link.
void atProjectFile(const std::string& folder, const std::string& rel,
                   const std::function<void(int dir, const char* name)>& act) {
  if (auto at = openInside(folder, rel)) act(at->folder.fd, at->name.c_str());
}

// Fails when a file the plan sends (one the source has, by its hash) did
// not arrive: the archive ended early.
core::Status allArrived(const header& h, const std::set<std::string>& written) {
  const std::set<std::string> deleted(h.Delete.begin(), h.Delete.end());
  std::size_t missing = 0;
  const std::string* first = nullptr;
  for (const auto& [rel, hash] : h.SourceHashes) {
    if (hash.empty() || deleted.contains(rel) || written.contains(rel)) continue;
    if (!first) first = &rel;
    ++missing;
  }
  if (missing == 0) return {};
  return core::Failure(fmt::format("the copy ended before {}{} arrived: {}", *first,
                                   missing > 1 ? fmt::format(" and {} more file(s)", missing - 1) : "",
                                   kSourceChanged));
}

}  // namespace

bool SourceChanged(const core::Error& e) { return e.Message().find(kSourceChanged) != std::string::npos; }

void to_json(OrderedJson& j, const Result& r) {
  j = OrderedJson::object();
  j["files"] = r.Files;
  j["deleted"] = r.Deleted;
  j["chats"] = r.Chats;
  OrderedJson c = OrderedJson::array();
  for (const auto& s : r.Conflicts) c.push_back(s);
  j["conflicts"] = r.Conflicts.empty() ? OrderedJson(nullptr) : c;
  if (!r.LeftOut.empty()) j["leftOut"] = r.LeftOut;
}

core::Status DecodeJSON(const Json& j, Result& out) {
  if (!j.is_object()) return core::Failure("A copy result must be a JSON object");
  out = Result{};
  for (auto s : {core::ReadField(j, "files", out.Files), core::ReadField(j, "deleted", out.Deleted),
                 core::ReadField(j, "chats", out.Chats)}) {
    if (!s) return s;
  }
  for (auto [key, list] : {std::pair{"conflicts", &out.Conflicts}, std::pair{"leftOut", &out.LeftOut}}) {
    if (const Json* c = core::Field(j, key); c && c->is_array()) {
      for (const auto& e : *c) {
        if (e.is_string()) list->push_back(e.get<std::string>());
      }
    }
  }
  return {};
}

core::Status Export(ByteWriter& out, const std::string& folder, const std::string& device,
                    const std::vector<Chat>& chats, const Plan& plan, const OwnFiles* own) {
  archiveWriter w;
  w.sink.out = &out;
  archive_write_set_format_pax_restricted(w.a);
  archive_write_add_filter_none(w.a);
  archive_write_set_bytes_in_last_block(w.a, 1);
  if (archive_write_open2(w.a, &w.sink, nullptr, onWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return core::Unexpected(w.failure("open the copy archive"));
  }
  if (auto s = writeEntry(w, "sync.json", 0600, core::Marshal(headerJSON(device, plan))); !s) return s;
  for (const auto* list : {&plan.Copy, &plan.Conflicts}) {
    for (const auto& rel : *list) {
      if (auto s = writeFile(w, folder, rel, own); !s) return s;
    }
  }
  std::set<std::string> wanted(plan.Chats.begin(), plan.Chats.end());
  wanted.insert(plan.ChatConflicts.begin(), plan.ChatConflicts.end());
  for (const auto& c : chats) {
    if (!wanted.contains(c.ID)) continue;
    OrderedJson j;
    to_json(j, c.Portable());
    if (auto s = writeEntry(w, "chats/" + c.ID + ".json", 0600, core::Marshal(j)); !s) return s;
  }
  if (archive_write_close(w.a) != ARCHIVE_OK) return core::Unexpected(w.failure("close the copy archive"));
  w.closed = true;
  return {};
}

core::Status Import(ByteReader& in, const std::string& folder, const std::string& trash, const ChatAdder& addChat,
                    Result& result, const OwnFiles* own) {
  result = Result{};
  archiveReader r;
  r.src.in = &in;
  archive_read_support_format_tar(r.a);
  if (archive_read_open2(r.a, &r.src, nullptr, onRead, nullptr, nullptr) != ARCHIVE_OK) {
    if (r.src.err) return core::Unexpected(*r.src.err);
    if (r.src.total == 0) return core::Failure("missing copy manifest");
    return core::Unexpected(r.failure());
  }
  // The whole archive is read and checked, its files written to partial
  // files beside their places and its chats set aside, before the project
  // changes at all: a bad entry anywhere leaves the project as it was.
  importStage stage(folder);
  std::optional<header> head;
  // The program's own files, on this side and as the plan withheld them.
  auto ownFile = [&](const std::string& rel, const std::string& path) -> core::Status {
    if (OwnRoot(rel, head->Withheld) || (own && own->Holds(path))) return core::Unexpected(OwnFileError(rel));
    return {};
  };
  std::set<std::string> conflicts, deletions, written;
  std::int64_t entries = 0, bytes = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) {
      if (!head) return core::Failure("missing copy manifest");
      if (auto s = allArrived(*head, written); !s) return s;
      break;
    }
    if (rc < ARCHIVE_WARN) {
      if (!head && !r.src.err && r.src.total == 0) return core::Failure("missing copy manifest");
      return core::Unexpected(r.failure());
    }
    const char* rawName = archive_entry_pathname(e);
    // Sparse entries are refused: a few bytes of map would stand for any
    // amount of written zeros.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
        archive_entry_symlink(e) != nullptr || rawName == nullptr || !archive_entry_size_is_set(e) ||
        archive_entry_size(e) > kMaxFileBytes || archive_entry_size(e) < 0 || archive_entry_sparse_count(e) > 0) {
      return core::Failure("unsupported entry in project copy");
    }
    bytes += archive_entry_size(e);
    if (++entries > kMaxImportEntries || bytes > kMaxImportBytes) {
      return core::Failure(fmt::format("The copy is larger than this machine accepts ({} entries, {} in all)",
                                       kMaxImportEntries, sizeText(kMaxImportBytes)));
    }
    const std::string name = rawName;
    entryReader content(r);
    if (!head) {
      if (name != "sync.json") return core::Failure("missing copy manifest");
      auto text = readUpTo(content, kMaxHeaderBytes);
      if (!text) return core::Unexpected(text.error());
      auto h = decodeHeader(*text);
      if (!h) return core::Unexpected(h.error());
      head = std::move(*h);
      conflicts.insert(head->Conflicts.begin(), head->Conflicts.end());
      for (const auto& id : head->ChatConflicts) conflicts.insert("chat:" + id);
      for (const auto& rel : head->Delete) {
        if (excluded(rel)) return core::Failure(fmt::format("private/generated path in copy: {}", rel));
        auto path = inside(folder, rel);
        if (!path) return core::Unexpected(path.error());
        if (auto s = ownFile(rel, *path); !s) return s;
        deletions.insert(rel);
      }
      continue;
    }
    if (name == "sync.json") return core::Failure("duplicate copy manifest");
    if (name.starts_with("files/")) {
      const std::string rel = name.substr(6);
      if (gitHook(rel, [](const std::string& dir) { return namedGitDir(dir); })) {
        return core::Unexpected(gitHookError(rel));
      }
      if (excluded(rel)) return core::Failure(fmt::format("private/generated path in copy: {}", rel));
      auto path = inside(folder, rel);
      if (!path) return core::Unexpected(path.error());
      if (auto s = ownFile(rel, *path); !s) return s;
      if (deletions.contains(rel) || !written.insert(rel).second) {
        return core::Failure(fmt::format("{} is in the copy twice", rel));
      }
      std::optional<std::string> expected;
      if (auto it = head->SourceHashes.find(rel); it != head->SourceHashes.end()) expected = it->second;
      const unsigned mode = (archive_entry_perm(e) & 0777) | 0600;
      auto staged = stage.file(rel, content, mode, expected, archive_entry_size(e));
      if (!staged) return core::Unexpected(core::Error::Wrap(rel, staged.error()));
      continue;
    }
    if (name.starts_with("chats/") && name.ends_with(".json")) {
      if (archive_entry_size(e) > kMaxChatBytes) {
        return core::Failure(fmt::format("A conversation in the copy is larger than {}", sizeText(kMaxChatBytes)));
      }
      // Set aside as it comes and decoded from there, element by element:
      // neither the entry's text nor its whole document is held. A chat
      // that does not decode fails the copy here, before the project
      // changes.
      auto staged = stage.chat(content, archive_entry_size(e));
      if (!staged) return core::Unexpected(staged.error());
      {
        auto chat = stage.readChat(**staged);
        if (!chat) return core::Unexpected(chat.error());
        if (auto s = checkChatIdentity(*chat, name); !s) return s;
        (*staged)->id = chat->ID;
      }
      (*staged)->conflict = conflicts.contains("chat:" + (*staged)->id);
      continue;
    }
    if (archive_read_data_skip(r.a) < ARCHIVE_WARN) return core::Unexpected(r.failure());
  }

  // What Git would run from the files is judged with all of them known.
  {
    std::vector<IncomingFile> incoming;
    incoming.reserve(stage.files().size());
    for (const auto& f : stage.files()) incoming.push_back(IncomingFile{f.rel, stage.partialPath(f), f.mode});
    auto plants = CheckGitPlants(folder, incoming, stage.madeFolders());
    if (!plants) return core::Unexpected(plants.error());
    for (const auto& f : stage.files()) {
      if (auto it = plants->rewrites.find(f.rel); it != plants->rewrites.end()) {
        if (auto s = stage.rewrite(f, it->second); !s) return core::Unexpected(core::Error::Wrap(f.rel, s.error()));
      }
    }
    result.LeftOut = std::move(plants->leftOut);
  }

  // Every target is checked against the plan before the first change.
  for (const auto& rel : head->Delete) {
    if (auto s = checkTarget(folder, rel, head->TargetHashes); !s) return s;
    struct stat st{};
    if (auto path = inside(folder, rel); path && ::lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return core::Failure(fmt::format("not a regular file: {}", rel));
    }
  }
  for (const auto& f : stage.files()) {
    if (auto s = checkTarget(folder, f.rel, head->TargetHashes); !s) return core::Unexpected(core::Error::Wrap(f.rel, s.error()));
  }

  // Placing: every change is logged, and a failure (the target changed
  // meanwhile, a rename refused, a chat not stored) sets the project's
  // files back as they were.
  const std::string stamp = importStamp();
  changeLog changes;
  auto setBack = [&](core::Error e) {
    result.Files = result.Deleted = 0;
    result.Conflicts.clear();
    return core::Unexpected(std::move(e));
  };
  for (const auto& rel : head->Delete) {
    if (auto s = moveToTrash(folder, trash, rel, stamp); !s) {
      if (!s.error().Is(core::ErrorKind::NotFound)) return setBack(s.error());
    } else {
      changes.add([folder, rel, dest = trashPath(folder, trash, rel, stamp).string()] {
        atProjectFile(folder, rel, [&](int dir, const char* name) { ::renameat(AT_FDCWD, dest.c_str(), dir, name); });
      });
    }
    ++result.Deleted;
  }
  for (auto& f : stage.files()) {
    auto placed = stage.place(f, [&](int dir) -> core::Status {
      if (auto same = checkTarget(folder, f.rel, head->TargetHashes); !same) return same;
      struct stat st{};
      if (::fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
      // What stands at the place moves aside: beside it under its conflict
      // name, or to a partial file that goes once the import is done.
      const bool conflict = conflicts.contains(f.rel);
      const std::string moved = conflict ? conflictName(f.name, head->From, stamp)
                                         : platform::PartialFilePrefix("sync") + core::Identifier().substr(0, 12);
      if (::renameat(dir, f.name.c_str(), dir, moved.c_str()) != 0) {
        return core::Unexpected(errnoError("rename", f.rel, errno));
      }
      changes.add(
          [&stage, &f, moved] {
            stage.at(f.dir, f.rel, [&](int d) { ::renameat(d, moved.c_str(), d, f.name.c_str()); });
          },
          conflict ? std::function<void()>()
                   : [&stage, &f, moved] { stage.at(f.dir, f.rel, [&](int d) { ::unlinkat(d, moved.c_str(), 0); }); });
      if (conflict) result.Conflicts.push_back(f.dir.empty() ? moved : f.dir + "/" + moved);
      return {};
    });
    if (!placed) return setBack(core::Error::Wrap(f.rel, placed.error()));
    changes.add([&stage, &f] { stage.at(f.dir, f.rel, [&](int d) { ::unlinkat(d, f.name.c_str(), 0); }); });
    ++result.Files;
  }
  for (const auto& c : stage.chats()) {
    auto chat = stage.readChat(c);
    if (!chat) return setBack(chat.error());
    auto title = addChat(c.conflict, std::move(*chat));
    if (!title) return setBack(title.error());
    if (c.conflict) result.Conflicts.push_back("chat \u201c" + *title + "\u201d");
    ++result.Chats;
  }
  changes.finish();
  // An archive carries files only: the folders a Git directory needs and
  // may hold no file in come back here.
  for (const auto& f : stage.files()) {
    if (const auto slash = f.rel.rfind('/'); slash != std::string::npos && f.rel.substr(slash + 1) == "HEAD") {
      MakeGitFolders(folder, f.rel.substr(0, slash));
    }
  }
  return {};
}

core::Status checkTarget(const std::string& folder, const std::string& rel,
                         const std::map<std::string, std::string>& targetHashes) {
  auto it = targetHashes.find(rel);
  if (it == targetHashes.end()) return {};
  auto path = inside(folder, rel);
  if (!path) return core::Unexpected(path.error());
  auto hash = fileHash(*path);
  if (!hash && hash.error().Is(core::ErrorKind::NotFound) && it->second.empty()) return {};
  if (hash && *hash == it->second) return {};
  return core::Failure(fmt::format("{} changed during the copy: compare again before retrying", rel));
}

core::Status writeVerifiedFile(const std::string& path, ByteReader& in, unsigned mode,
                               const std::optional<std::string>& expected, const std::function<core::Status()>& hook) {
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Failure(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  platform::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return core::Unexpected(errnoError("open", dir.string(), errno));
  const std::string name = fs::path(path).filename().string();
  if (auto s = noLinkAt(folder.fd, name); !s) return s;
  auto tmp = writeTemp(folder.fd, dir.string(), in, expected);
  if (!tmp) return core::Unexpected(tmp.error());
  return placeTemp(folder.fd, *tmp, name, mode, hook);
}

std::string conflictName(std::string_view path, std::string_view device, std::string_view stamp) {
  std::string_view ext;
  const auto dot = path.rfind('.');
  const auto sep = path.find_last_of("/\\");
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) ext = path.substr(dot);
  std::string name;
  for (char c : device) {
    name += (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  }
  if (name.empty()) name = "copy";
  const std::string note = fmt::format(" (before copy from {} {})", name, stamp);
  // An extension too long to keep beside the note counts as part of the stem.
  if (note.size() + ext.size() >= NAME_MAX) ext = {};
  std::string_view stem = path.substr(0, path.size() - ext.size());
  // The new name must fit in a folder entry: a long stem is cut short, at
  // a character's boundary, to make room for the note.
  const std::size_t base = sep == std::string_view::npos ? 0 : sep + 1;
  const std::size_t own = stem.size() - std::min(base, stem.size());
  if (own + note.size() + ext.size() > NAME_MAX && note.size() + ext.size() < NAME_MAX) {
    std::size_t keep = NAME_MAX - note.size() - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(stem[base + keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, base + keep);
  }
  return fmt::format("{}{}{}", stem, note, ext);
}

core::Status moveToTrash(const std::string& folder, const std::string& trash, const std::string& rel,
                         const std::string& stamp) {
  auto path = inside(folder, rel);
  if (!path) return core::Unexpected(path.error());
  auto at = openInside(folder, rel);
  if (!at) return core::Unexpected(at.error());
  const int dir = at->folder.fd;
  const char* name = at->name.c_str();
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return core::Unexpected(errnoError("lstat", *path, errno));
  if (!S_ISREG(st.st_mode)) return core::Failure(fmt::format("not a regular file: {}", rel));
  const fs::path dest = trashPath(folder, trash, rel, stamp);
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return core::Failure(fmt::format("mkdir {}: {}", dest.parent_path().string(), ec.message()));
  // Every folder of the trash is private, from the trash itself down to
  // the file's own folder.
  fs::path trashDir = trash;
  ::chmod(trashDir.c_str(), 0700);
  for (const auto& part : dest.parent_path().lexically_relative(trash)) {
    trashDir /= part;
    ::chmod(trashDir.c_str(), 0700);
  }
  if (::renameat(dir, name, AT_FDCWD, dest.c_str()) == 0) return {};
  platform::Fd file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.fd < 0) return core::Unexpected(errnoError("open", *path, errno));
  struct fdReader : ByteReader {
    int fd;
    core::Result<std::size_t> Read(char* out, std::size_t size) override {
      ssize_t n;
      do n = ::read(fd, out, size);
      while (n < 0 && errno == EINTR);
      if (n < 0) return core::Failure(core::ErrnoText(errno));
      return static_cast<std::size_t>(n);
    }
  } reader;
  reader.fd = file.fd;
  if (auto s = writeVerifiedFile(dest.string(), reader, 0600, std::nullopt, nullptr); !s) return s;
  if (::unlinkat(dir, name, 0) != 0) return core::Unexpected(errnoError("remove", *path, errno));
  return {};
}

std::string TrashDir() {
  auto cache = platform::UserCacheDir();
  const std::string base = cache ? *cache : platform::TempDir();
  return (fs::path(base) / "corvel" / "sync-trash").string();
}

}  // namespace corvel::projectsync
