/*
 * Decides what a one-way copy from a source to a target has to do, by comparing both manifests
 * with the checkpoint of their last copy. `MakePlan` sorts files and chats by which side has
 * changed since then; `BaseAfter` derives the next checkpoint from the same manifests, the old
 * checkpoint and the plan; `BaseStore` keeps checkpoints in one JSON file, keyed by the pair of
 * projects. Without a checkpoint, files that differ become conflicts and nothing is deleted.
 */
#include "projectsync/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_set>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"

namespace corvel::projectsync {
namespace {

using core::Json;
using core::OrderedJson;

// Serialises every checkpoint read and write of the process.
std::mutex& basesMu() {
  // Guards the file within this process. `Put` holds the lock from reading to renaming, so two
  // calls cannot overwrite each other's entry. It must not call `Get` meanwhile, as one thread
  // cannot lock a `std::mutex` twice.
  static std::mutex mu;
  return mu;
}

OrderedJson stringList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// A missing or null value reads as an empty list, but one entry that is not a text is an error,
// unlike in the manifest's lists, where it is skipped.
core::Status readList(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = core::Field(j, key);
  out.clear();
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return core::Failure(fmt::format("{} must be a list of texts", key));
  for (const auto& e : *v) {
    if (!e.is_string()) return core::Failure(fmt::format("{} must be a list of texts", key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

core::Status readMap(const Json& j, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = core::Field(j, key);
  out.clear();
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return core::Failure(fmt::format("{} must be an object of texts", key));
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) return core::Failure(fmt::format("{} must be an object of texts", key));
    out[k] = e.get<std::string>();
  }
  return {};
}

// An empty map becomes null, which `readMap` turns back into an empty map.
OrderedJson mapOrNull(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) appendMember(o, k, v);
  return o;
}

// A pointer lets callers tell a missing key from an empty value; it leads into `m` and is valid
// while the entry stays there.
const std::string* find(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

const FileState* findFile(const Manifest& m, const std::string& k) {
  auto it = m.Files.find(k);
  return it == m.Files.end() ? nullptr : &it->second;
}

// The entries of plan lists, for lookups by path or chat.
using nameSet = std::unordered_set<std::string_view>;

// The set holds views of the texts, so the lists must outlive it and stay unchanged.
nameSet setOf(std::initializer_list<const std::vector<std::string>*> lists) {
  nameSet out;
  for (const auto* l : lists) out.insert(l->begin(), l->end());
  return out;
}

// A file that is absent, does not parse or holds no object counts as one without checkpoints.
Json readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = core::Parse(ss.str());
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

}  // namespace

bool Plan::Empty() const {
  // `Kept` does not count, since those files stay as they are on the target.
  return Copy.empty() && Conflicts.empty() && Delete.empty() && Chats.empty() && ChatConflicts.empty();
}

void to_json(OrderedJson& j, const Plan& p) {
  j = OrderedJson::object();
  j["copy"] = stringList(p.Copy);
  j["conflicts"] = stringList(p.Conflicts);
  j["delete"] = stringList(p.Delete);
  j["kept"] = stringList(p.Kept);
  j["chats"] = stringList(p.Chats);
  j["chatConflicts"] = stringList(p.ChatConflicts);
  j["bytes"] = p.Bytes;
  if (!p.SourceHashes.empty()) j["sourceHashes"] = mapOrNull(p.SourceHashes);
  if (!p.TargetHashes.empty()) j["targetHashes"] = mapOrNull(p.TargetHashes);
  if (!p.Nested.empty()) j["nested"] = stringList(p.Nested);
  if (!p.Left.empty()) j["left"] = stringList(p.Left);
  if (!p.LeftOut.empty()) j["leftOut"] = stringList(p.LeftOut);
  if (!p.Withheld.empty()) j["withheld"] = stringList(p.Withheld);
}

core::Status DecodeJSON(const Json& j, Plan& out) {
  if (!j.is_object()) return core::Failure("A copy plan must be a JSON object");
  out = Plan{};
  long long bytes = 0;
  // The braces read every field, left to right, before the loop looks at a result; the first
  // failure in that order is returned, with `out` partly filled.
  for (auto s : {readList(j, "copy", out.Copy), readList(j, "conflicts", out.Conflicts),
                 readList(j, "delete", out.Delete), readList(j, "kept", out.Kept), readList(j, "chats", out.Chats),
                 readList(j, "chatConflicts", out.ChatConflicts), core::ReadField(j, "bytes", bytes),
                 readMap(j, "sourceHashes", out.SourceHashes), readMap(j, "targetHashes", out.TargetHashes),
                 readList(j, "nested", out.Nested), readList(j, "left", out.Left),
                 readList(j, "leftOut", out.LeftOut), readList(j, "withheld", out.Withheld)}) {
    if (!s) return s;
  }
  out.Bytes = bytes;
  return {};
}

void to_json(OrderedJson& j, const Base& b) {
  j = OrderedJson::object();
  j["files"] = mapOrNull(b.Files);
  j["chats"] = mapOrNull(b.Chats);
}

core::Status DecodeJSON(const Json& j, Base& out) {
  if (!j.is_object()) return core::Failure("A copy checkpoint must be a JSON object");
  out = Base{};
  if (auto s = readMap(j, "files", out.Files); !s) return s;
  return readMap(j, "chats", out.Chats);
}

// The relative paths that neither side's copy touches: the program's own
// files and folders of either side as they lie in either project (the
// folders each side publishes, and what each manifest left out).
std::vector<std::string> withheldRoots(const Manifest& source, const Manifest& target) {
  std::set<std::string> roots(source.Withheld.begin(), source.Withheld.end());
  roots.insert(target.Withheld.begin(), target.Withheld.end());
  // Four combinations, because a folder one side owns may also lie at the same absolute path in
  // the other's project. For example, the source's `/home/u/x` gives `x` in a target at `/home/u`.
  for (const Manifest* side : {&source, &target}) {
    for (const Manifest* project : {&source, &target}) {
      for (auto& rel : OwnWithin(side->Own, project->Workspace)) roots.insert(std::move(rel));
    }
  }
  return {roots.begin(), roots.end()};
}

// A three-way comparison by hash. With checkpoint A, source B and target A means copy, source A
// and target B means keep, and source B and target C is a conflict. Equal hashes need nothing,
// whatever the checkpoint says.
Plan MakePlan(const Manifest& source, const Manifest& target, const Base& base) {
  Plan p;
  p.Withheld = withheldRoots(source, target);
  std::set<std::string> paths;
  for (const auto& [k, _] : source.Files) paths.insert(k);
  for (const auto& [k, _] : target.Files) paths.insert(k);
  for (const auto& [k, _] : base.Files) paths.insert(k);
  for (const auto& path : paths) {
    if (OwnRoot(path, p.Withheld)) continue;
    const FileState* s = findFile(source, path);
    const FileState* t = findFile(target, path);
    const std::string* b = find(base.Files, path);
    if (s) {
      if (t && t->Hash == s->Hash) continue;
      if (!t) {
        // The source is unchanged since the checkpoint, so the target has deleted the file, and
        // that deletion stands. If the source has changed it since, the file is copied again.
        if (b && *b == s->Hash) continue;
        p.Copy.push_back(path);
        p.Bytes += s->Size;
        continue;
      }
      if (b && *b == t->Hash) {
        p.Copy.push_back(path);
        p.Bytes += s->Size;
      } else if (b && *b == s->Hash) {
        p.Kept.push_back(path);
      } else {
        p.Conflicts.push_back(path);
        // Conflicts count towards the bytes because, as in `BaseAfter`, they are taken as written
        // from the source.
        p.Bytes += s->Size;
      }
    } else if (t) {
      // With no checkpoint entry the file was never shared, so it is the target's own and stays.
      // Deletion needs proof that the target still holds exactly what was last copied.
      if (!b) continue;
      if (*b == t->Hash) {
        p.Delete.push_back(path);
      } else {
        p.Kept.push_back(path);
      }
    }
  }
  // Chats follow the same rule by revision, but the loop covers the source's chats alone: one that
  // exists just on the target is neither deleted nor listed.
  for (const auto& [id, s] : source.Chats) {
    auto ti = target.Chats.find(id);
    const std::string* b = find(base.Chats, id);
    if (ti == target.Chats.end()) {
      if (b && *b == s.Revision) continue;
      p.Chats.push_back(id);
      continue;
    }
    const std::string& t = ti->second.Revision;
    if (t == s.Revision) continue;
    if (b && *b == t) {
      p.Chats.push_back(id);
    } else if (b && *b == s.Revision) {
      continue;
    } else {
      p.ChatConflicts.push_back(id);
    }
  }
  for (auto* list : {&p.Copy, &p.Conflicts, &p.Delete, &p.Kept, &p.Chats, &p.ChatConflicts}) {
    std::sort(list->begin(), list->end());
  }
  for (auto* list : {&p.Copy, &p.Conflicts, &p.Delete}) {
    for (const auto& path : *list) {
      const FileState* s = findFile(source, path);
      const FileState* t = findFile(target, path);
      // An empty text marks a file that is absent on that side, such as the source of a deletion.
      p.SourceHashes[path] = s ? s->Hash : "";
      p.TargetHashes[path] = t ? t->Hash : "";
    }
  }
  p.Nested = source.Nested;
  p.Left = source.Left;
  const nameSet written = setOf({&p.Copy, &p.Conflicts});
  for (const auto& setting : source.LeftOut) {
    // The path ends at one of the ": " that follow it.
    for (auto colon = setting.find(": "); colon != std::string::npos; colon = setting.find(": ", colon + 1)) {
      if (written.contains(std::string_view(setting).substr(0, colon))) {
        p.LeftOut.push_back(setting);
        break;
      }
    }
  }
  return p;
}

// Expects the plan made from these same manifests and treats its copies and conflicts as carried
// out.
Base BaseAfter(const Manifest& source, const Manifest& target, const Base& old, const Plan& plan) {
  Base b;
  const nameSet written = setOf({&plan.Copy, &plan.Conflicts});
  const nameSet kept = setOf({&plan.Kept});
  const nameSet chats = setOf({&plan.Chats, &plan.ChatConflicts});
  for (const auto& [path, s] : source.Files) {
    const FileState* t = findFile(target, path);
    if (written.contains(path) || (t && t->Hash == s.Hash)) {
      b.Files[path] = s.Hash;
    } else if (kept.contains(path) || !t) {
      // The old hash stays so that the next plan decides alike. If A was shared and the target now
      // has B, storing B would make the source's A look like the newer change and overwrite it.
      // For a file the target deleted, losing the entry would bring it back.
      if (const std::string* o = find(old.Files, path)) b.Files[path] = *o;
    }
  }
  for (const auto& [path, t] : target.Files) {
    // Files the source lacks keep their entry just when the plan kept them. Deleted files lose
    // theirs, and files that were the target's own never gain one.
    if (source.Files.contains(path) || !kept.contains(path)) continue;
    if (const std::string* o = find(old.Files, path)) b.Files[path] = *o;
  }
  for (const auto& [id, s] : source.Chats) {
    auto ti = target.Chats.find(id);
    if (chats.contains(id) ||
        (ti != target.Chats.end() && ti->second.Revision == s.Revision)) {
      b.Chats[id] = s.Revision;
    } else if (const std::string* o = find(old.Chats, id)) {
      b.Chats[id] = *o;
    }
  }
  return b;
}

std::string pairKey(std::string_view idA, std::string_view folderA, std::string_view idB, std::string_view folderB) {
  std::string a = fmt::format("{}|{}", idA, folderA);
  std::string b = fmt::format("{}|{}", idB, folderB);
  // Ordering the two halves gives both directions of a copy the same key, and so the same
  // checkpoint.
  if (b < a) std::swap(a, b);
  return a + "||" + b;
}

Base BaseStore::Get(std::string_view idA, std::string_view folderA, std::string_view idB,
                    std::string_view folderB) const {
  std::lock_guard lock(basesMu());
  Json all = readAll(Path);
  Base b;
  // A pair with no entry gives an empty checkpoint, not an error.
  if (auto it = all.find(pairKey(idA, folderA, idB, folderB)); it != all.end()) (void)DecodeJSON(*it, b);
  return b;
}

core::Status BaseStore::Put(std::string_view idA, std::string_view folderA, std::string_view idB,
                            std::string_view folderB, const Base& base) const {
  std::lock_guard lock(basesMu());
  Json all = readAll(Path);
  OrderedJson entry;
  to_json(entry, base);
  // Goes through text because the entry is an ordered object and the store a plain one.
  all[pairKey(idA, folderA, idB, folderB)] = Json::parse(core::Marshal(entry));
  const std::string text = core::Marshal(all);
  std::error_code ec;
  const auto dir = std::filesystem::path(Path).parent_path();
  // A bare file name has no parent folder, so there is nothing to create.
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Failure(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  // Written beside the target so that the rename stays within one file system; until then the old
  // checkpoints remain in place.
  const std::string tmp = Path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Failure(fmt::format("open {}: {}", tmp, core::ErrnoText(errno)));
  std::size_t done = 0;
  // `write` may take fewer bytes than it was given, so `done` tracks the rest, and a call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because `close` may change `errno`.
      const int err = errno;
      ::close(fd);
      return core::Failure(fmt::format("write {}: {}", tmp, core::ErrnoText(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // `close` can report a write error that came late, so it is checked before the new file replaces
  // the old one.
  if (::close(fd) != 0) return core::Failure(fmt::format("close {}: {}", tmp, core::ErrnoText(errno)));
  // `rename` replaces the file in one step, so a reader finds either the old content or the new.
  if (::rename(tmp.c_str(), Path.c_str()) != 0) {
    return core::Failure(fmt::format("rename {}: {}", tmp, core::ErrnoText(errno)));
  }
  return {};
}

}  // namespace corvel::projectsync
