/*
 * Turns a project folder into a record of its files (size, content hash, permission bits) and of
 * its chats, and converts that record to and from JSON. `MakeManifest` drives the work:
 * `ScanFiles` takes names from Git, or from a plain walk when Git cannot list them, and passes
 * them to one `adder`, which filters, checks and hashes each and notes what it left out. The path
 * rules, `excluded` and `inside`, serve the scan and stand on their own for other callers. One
 * path that fails ends the whole scan, while a file that vanishes midway is just dropped.
 */
#include "projectsync/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <fmt/format.h>

#include "core/slash_path.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/partial_files.h"
#include "platform/process.h"
#include "projectsync/gitdir.h"
#include "projectsync/stream.h"

namespace corvel::projectsync {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;

// Folder and file names a copy never carries, matched with exact case.
constexpr std::array<std::string_view, 7> kExcludedNames = {
    "node_modules", ".venv", "venv", "__pycache__", ".gradle", ".mypy_cache", ".pytest_cache"};

// Judges one segment of a path. Generated folders match in exact case but secrets in any case, so
// `Server.KEY` is refused while `Node_Modules` is not.
bool excludedSegment(std::string_view seg) {
  if (seg == ".home" || platform::IsPartialFile(seg)) return true;
  for (auto n : kExcludedNames) {
    if (seg == n) return true;
  }
  const std::string lower = core::ToLowerAscii(seg);
  if (lower == ".ssh" || lower == ".aws" || lower == ".env") return true;
  // `.env.production` is refused, but templates such as `.env.sample` may travel. The second dot
  // is part of the test, so `.envrc` passes.
  if (lower.starts_with(".env.") && !lower.ends_with(".example") && !lower.ends_with(".sample")) return true;
  if (lower == "token" || lower == "id_rsa" || lower == "id_ed25519" || lower == ".credentials.json") return true;
  if (lower.ends_with(".p12") || lower.ends_with(".pfx") || lower.ends_with(".key")) return true;
  return false;
}

std::string slashes(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Collects the files of one scan.
struct adder {
  const std::string& folder;
  std::map<std::string, FileState>& files;
  std::vector<std::string>* nested = nullptr;  // folders Git listed, when wanted
  std::set<std::string> left{};                // folders of Git's operations in progress
  const OwnFiles* own = nullptr;               // the program's own files, left out
  std::vector<std::string> ownRoots{};         // those of them in the folder, relative
  std::set<std::string> withheld{};            // what was left out as the program's own

  // Whether `rel` lies in the program's own folders, which it notes.
  bool ownFolder(const std::string& rel) {
    const std::string* root = OwnRoot(rel, ownRoots);
    if (root) withheld.insert(*root);
    return root != nullptr;
  }

  // Notes the folder of an operation Git has in progress that holds `rel`.
  bool leaves(const std::string& rel) {
    auto op = gitOperation(rel, [&](const std::string& dir) { return GitDirOnDisk(folder, dir); });
    if (op) left.insert(std::move(*op));
    return op.has_value();
  }

  // Puts one listed name through the filters and records it in `files` if it passes. Success means
  // recorded or left out alike; an error makes `ScanFiles` give up.
  core::Status add(std::string_view name) {
    const std::string rel = slashes(name);
    if (rel.empty()) return {};
    // This test and the next come before `excluded` because they note what they match. `excluded`
    // also refuses operations in progress but records nothing, so the note in `left` would be
    // lost.
    if (leaves(rel)) return {};
    if (ownFolder(rel)) return {};
    if (excluded(rel)) {
      // What an interrupted copy or upload left behind goes once stale.
      if (const auto slash = rel.rfind('/'); platform::IsPartialFile(rel.substr(slash == std::string::npos ? 0 : slash + 1))) {
        // A scan is therefore not purely a read: it can delete files in the project.
        if (auto path = inside(folder, rel)) platform::RemoveStalePartial(*path);
      }
      return {};
    }
    auto path = inside(folder, rel);
    if (!path) return core::Unexpected(path.error());
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) {
      // Git lists what its index holds, so a tracked file that was deleted from disk still arrives
      // here and is skipped.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return core::Failure(fmt::format("lstat {}: {}", *path, core::ErrnoText(errno)));
    }
    // Git lists a submodule or a nested repository as one entry, the latter with a trailing slash,
    // which is cut off here. The folder is noted and then dropped by the regular-file test below.
    if (S_ISDIR(st.st_mode) && nested) {
      std::string dir = rel;
      while (dir.ends_with('/')) dir.pop_back();
      nested->push_back(std::move(dir));
    }
    // Symbolic links end here too, since `lstat` describes the link and not its target.
    if (!S_ISREG(st.st_mode)) return {};
    // A credential file the project holds by another name (a hard link).
    if (own && st.st_nlink > 1 && own->Holds(*path)) {
      withheld.insert(rel);
      return {};
    }
    // Hooks of a bare repository in the project stay too, as those below
    // `.git` folders do (`excluded`).
    if (gitHook(rel, [&](const std::string& dir) { return GitDirOnDisk(folder, dir); })) return {};
    // Exactly 536870912 bytes pass; one byte more fails the scan. The check comes before hashing,
    // so an oversized file is not read first.
    if (st.st_size > kMaxFileBytes) return core::Failure(fmt::format("{} is larger than the 512 MB copy limit", rel));
    auto hash = fileHash(*path);
    if (!hash && hash.error().Is(core::ErrorKind::NotFound)) return {};  // gone since it was listed
    if (!hash) return core::Unexpected(hash.error());
    files[rel] = FileState{static_cast<std::int64_t>(st.st_size), *hash, static_cast<std::uint32_t>(st.st_mode & 0777)};
    return {};
  }
};

// Lists the work tree with Git; none when Git cannot. The repository's own
// settings that run commands (a file system monitor, hooks) are switched
// off: the project may come from another machine.
std::optional<std::vector<std::string>> gitFiles(const std::string& folder) {
  // `--exclude-standard` applies the ignore rules to untracked files; a tracked file is listed
  // even when a rule matches it. With `-z`, names come unquoted and end in a NUL, so a newline in
  // a name does no harm.
  platform::Command git("git", {"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", folder,
                                "ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  git.capture_stdout = true;
  auto st = git.Run();
  // No value tells `ScanFiles` to walk the folder itself; an empty list, as from a repository
  // without files, does not.
  if (!st || !st->Success()) return std::nullopt;
  std::vector<std::string> out;
  const std::string& text = git.Stdout();
  std::size_t start = 0;
  // For `a`, NUL, `b`, NUL the names start at 0 and 2, and the loop stops at 4, the size of the
  // text. A last name without its NUL is still taken.
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string relativeTo(const fs::path& p, const fs::path& base) { return p.lexically_relative(base).generic_string(); }

// A failed walk; one that met a folder gone since it was listed is of kind
// NotFound.
std::unexpected<core::Error> walkFailure(const std::string& folder, const std::error_code& ec) {
  // The kind matters to `MakeManifest`, which scans a second time on NotFound and on no other
  // error.
  return core::Failure(fmt::format("walk {}: {}", folder, ec.message()),
                       ec == std::errc::no_such_file_or_directory ? core::ErrorKind::NotFound : core::ErrorKind::None);
}

}  // namespace

void appendMember(OrderedJson& object, std::string key, OrderedJson value) {
  if (!object.is_object()) object = OrderedJson::object();
  // The cast reaches the vector of pairs beneath the ordered object, whose `emplace_back` adds at
  // the end without a search.
  auto& members = static_cast<OrderedJson::object_t::Container&>(object.get_ref<OrderedJson::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

void to_json(OrderedJson& j, const Manifest& m) {
  j = OrderedJson::object();
  j["workspace"] = m.Workspace;
  OrderedJson files = OrderedJson::object();
  for (const auto& [path, f] : m.Files) {
    appendMember(files, path, OrderedJson{{"size", f.Size}, {"hash", f.Hash}, {"mode", f.Mode}});
  }
  j["files"] = std::move(files);
  OrderedJson chats = OrderedJson::object();
  for (const auto& [id, c] : m.Chats) {
    appendMember(chats, id, OrderedJson{{"title", c.Title}, {"revision", c.Revision}});
  }
  j["chats"] = std::move(chats);
  // Empty lists are left out of the record; `DecodeJSON` reads an absent list as empty, so nothing
  // is lost.
  if (!m.Nested.empty()) j["nested"] = m.Nested;
  if (!m.Left.empty()) j["left"] = m.Left;
  if (!m.LeftOut.empty()) j["leftOut"] = m.LeftOut;
  if (!m.Own.empty()) j["own"] = m.Own;
  if (!m.Withheld.empty()) j["withheld"] = m.Withheld;
  if (!m.Waited.empty()) j["waited"] = m.Waited;
}

core::Status DecodeJSON(const Json& j, Manifest& out) {
  if (!j.is_object()) return core::Failure("A manifest must be a JSON object");
  // Reset after the type check: a value that is not an object leaves `out` as it was, while a
  // later failure leaves it partly filled.
  out = Manifest{};
  if (auto s = core::ReadField(j, "workspace", out.Workspace); !s) return s;
  if (auto s = core::ReadField(j, "waited", out.Waited); !s) return s;
  if (const Json* files = core::Field(j, "files"); files && files->is_object()) {
    for (const auto& [path, v] : files->items()) {
      FileState f;
      long long size = 0, mode = 0;
      if (auto s = core::ReadField(v, "size", size); !s) return s;
      if (auto s = core::ReadField(v, "hash", f.Hash); !s) return s;
      if (auto s = core::ReadField(v, "mode", mode); !s) return s;
      f.Size = size;
      f.Mode = static_cast<std::uint32_t>(mode);
      out.Files[path] = std::move(f);
    }
  }
  if (const Json* chats = core::Field(j, "chats"); chats && chats->is_object()) {
    for (const auto& [id, v] : chats->items()) {
      ChatState c;
      if (auto s = core::ReadField(v, "title", c.Title); !s) return s;
      if (auto s = core::ReadField(v, "revision", c.Revision); !s) return s;
      out.Chats[id] = std::move(c);
    }
  }
  // The keys must match those that `to_json` writes. These lists are read leniently: a value that
  // is not an array, or an entry that is not a text, is skipped without an error.
  for (auto [key, list] :
       {std::pair{"nested", &out.Nested}, std::pair{"left", &out.Left}, std::pair{"leftOut", &out.LeftOut},
        std::pair{"own", &out.Own}, std::pair{"withheld", &out.Withheld}}) {
    if (const Json* items = core::Field(j, key); items && items->is_array()) {
      for (const auto& e : *items) {
        if (e.is_string()) list->push_back(e.get<std::string>());
      }
    }
  }
  return {};
}

// Tests every segment, so one refused name anywhere refuses the whole path. The Git tests here go
// by `namedGitDir`, whereas `adder` asks `GitDirOnDisk` about the folder it scans.
bool excluded(std::string_view path) {
  const std::string p = slashes(path);
  std::size_t start = 0;
  while (true) {
    auto end = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (excludedSegment(seg)) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Hooks are programs that Git runs, and so are the commands of an
  // operation in progress: they stay on their machine.
  if (gitHook(p, [](const std::string& dir) { return namedGitDir(dir); })) return true;
  if (gitOperation(p, [](const std::string& dir) { return namedGitDir(dir); })) return true;
  // Lock files are refused below the top `.git` alone; `a.lock` elsewhere is an ordinary file.
  return p.starts_with(".git/") && p.ends_with(".lock");
}

// Checks the text first, then the disk. Nothing on the path has to exist, and the last name is not
// tested for being a link, so `adder` still has to `lstat` the result.
core::Result<std::string> inside(const std::string& folder, std::string_view rel) {
  auto refuse = [&] { return core::Failure(fmt::format("invalid path in the copy: {}", core::Quote(rel))); };
  if (rel.find('\\') != std::string_view::npos || rel.starts_with('/')) return refuse();
  const std::string cleaned = core::CleanSlashPath("/" + std::string(rel));
  if (cleaned == "/") return refuse();
  const std::string_view bare = std::string_view(cleaned).substr(1);
  // The path must already equal its cleaned form; it is refused, not corrected, when it differs.
  // One trailing slash is allowed, so `sub/` passes as `sub`, which suits the folders Git lists.
  if (rel != bare && !(rel.ends_with('/') && rel.substr(0, rel.size() - 1) == bare)) return refuse();
  const fs::path base = fs::path(folder).lexically_normal();
  const fs::path result = (base / std::string(bare)).lexically_normal();
  const std::string back = result.lexically_relative(base).generic_string();
  if (back.empty() || back == ".." || back.starts_with("../")) return refuse();
  const std::string baseText = base.string();
  // Climbs from the parent towards the folder, refusing a link on the way. If `folder` ends in a
  // slash, `base` is `/p/` and never equals `/p`; the prefix test then ends the climb, since `/p`
  // does not start with `/p/`.
  for (fs::path dir = result.parent_path(); dir != base && dir.string().starts_with(baseText);
       dir = dir.parent_path()) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse();
    if (dir == dir.parent_path()) break;
  }
  return result.string();
}

core::Result<platform::FolderEntry> openInside(const std::string& folder, std::string_view rel, bool make) {
  auto path = inside(folder, rel);
  if (!path) return core::Unexpected(path.error());
  // Normalised as in `inside`, so that `*path` begins with `root`. A trailing slash survives
  // `lexically_normal` and is cut off next, except in `/` itself.
  std::string root = fs::path(folder).lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return platform::OpenEntryNoLinks(root, *path, make);
}

core::Result<std::string> fileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Failure(fmt::format("open {}: {}", path, core::ErrnoText(errno)), errno == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None);
  Sha256 h;
  // The outcome is kept until the descriptor is closed, so a failed read does not leak it.
  const core::Status read =
      platform::ReadPieces(fd, path, UINT64_MAX, [&h](std::string_view piece) { h.Update(piece); });
  ::close(fd);
  if (!read) return core::Unexpected(read.error());
  return h.Hex();
}

core::Result<std::map<std::string, FileState>> ScanFiles(const std::string& folder, const ScanNotes& notes) {
  std::map<std::string, FileState> files;
  adder add{folder, files, nullptr};
  if (notes.own) {
    add.own = notes.own;
    // `OwnWithin` compares paths as text, so the folder is resolved first; a project reached
    // through a link could otherwise miss its matches.
    add.ownRoots = OwnWithin(notes.own->Paths(), agent::resolvedAsFarAsExists(folder));
  }
  // Runs on success alone, so `left` and `withheld` stay untouched when a scan fails. It moves
  // `files` out and can be called once.
  auto done = [&]() -> core::Result<std::map<std::string, FileState>> {
    if (notes.left) notes.left->assign(add.left.begin(), add.left.end());
    if (notes.withheld) notes.withheld->assign(add.withheld.begin(), add.withheld.end());
    return std::move(files);
  };
  std::error_code ec;
  const fs::path base(folder);
  // `symlink_status` does not follow links, so a `.git` that is a file or a link leads to the
  // plain walk below.
  if (fs::is_directory(fs::symlink_status(base / ".git", ec))) {
    if (auto names = gitFiles(folder)) {
      add.nested = notes.nested;
      for (const auto& n : *names) {
        if (auto s = add.add(n); !s) return core::Unexpected(s.error());
      }
      // Git's list does not cover `.git`, so a walk adds its files to the same `adder`; nothing
      // found there counts as a nested repository.
      add.nested = nullptr;
      fs::recursive_directory_iterator it(base / ".git", ec), end;
      if (ec) return walkFailure((base / ".git").string(), ec);
      for (; it != end; it.increment(ec)) {
        if (ec) return walkFailure(folder, ec);
        if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
        if (auto s = add.add(relativeTo(it->path(), base)); !s) return core::Unexpected(s.error());
      }
      // A failed `increment` turns the iterator into the end iterator, so the loop stops as if
      // finished. Without this check a partly read folder would pass for a complete one.
      if (ec) return walkFailure(folder, ec);
      return done();
    }
  }
  fs::recursive_directory_iterator it(base, ec), end;
  if (ec) return walkFailure(folder, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return walkFailure(folder, ec);
    const auto st = it->symlink_status(ec);
    const std::string rel = relativeTo(it->path(), base);
    if (fs::is_directory(st)) {
      // Skips the whole tree below, so nothing in it is opened and an unreadable folder there
      // cannot fail the walk. The two tests that take notes come first, as `excluded` would cut
      // them short.
      if (add.leaves(rel) || add.ownFolder(rel) || excluded(rel)) it.disable_recursion_pending();
      continue;
    }
    if (auto s = add.add(rel); !s) return core::Unexpected(s.error());
  }
  if (ec) return walkFailure(folder, ec);
  return done();
}

core::Result<Manifest> MakeManifest(const std::string& folder, const std::vector<Chat>& chats, const OwnFiles* own) {
  Manifest m;
  // Returns before the chats are added, so an absent project has none in its manifest.
  if (folder.empty()) return m;
  m.Workspace = folder;
  if (own) m.Own = own->Paths();
  const ScanNotes notes{&m.Nested, &m.Left, own, &m.Withheld};
  auto files = ScanFiles(folder, notes);
  // A folder that vanished under the walk (Git repacking, say) is walked
  // once more.
  if (!files && files.error().Is(core::ErrorKind::NotFound)) {
    // The scan appends to `Nested` as it goes, so entries from the failed attempt would otherwise
    // appear twice.
    m.Nested.clear();
    m.Left.clear();
    files = ScanFiles(folder, notes);
  }
  if (!files) return core::Unexpected(files.error());
  m.Files = std::move(*files);
  for (const auto& [rel, state] : m.Files) {
    // A test on the ending alone: `.git/config` passes, and so does `app.config`.
    if (rel.ends_with("config") || rel.ends_with("config.worktree")) {
      for (auto& setting : LeftOutSettings(folder, rel)) m.LeftOut.push_back(std::move(setting));
    }
  }
  for (const auto& c : chats) m.Chats[c.ID] = ChatState{c.Title, c.Revision()};
  return m;
}

}  // namespace corvel::projectsync
