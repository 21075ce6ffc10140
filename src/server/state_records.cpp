// A chat's record as the state file holds it, and the files its pictures
// are kept in.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "agent/context_cache.h"
#include "agent/tool_images.h"
#include "platform/files.h"
#include "projectsync/stream.h"
#include "server/state_internal.h"

namespace corvel::server {
namespace {

core::OrderedJson ToOrdered(const core::Json& j) {
  return core::OrderedJson::parse(j.dump());
}

constexpr std::size_t kImageFileFloor = 4096;  // base64 characters

std::string_view ImageExtension(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  return ".img";
}

// A name the image folder can hold: 64 lower-case hex digits and an
// extension of letters.
bool IsImageName(std::string_view name) {
  if (name.size() < 66 || name.size() > 69 || name[64] != '.') return false;
  for (std::size_t i = 0; i < 64; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  for (std::size_t i = 65; i < name.size(); ++i) {
    if (name[i] < 'a' || name[i] > 'z') return false;
  }
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An image object of a record: exactly {"mime": "image/...", "data": ...}.
template <class J>
bool IsInlineImage(const J& j) {
  if (!j.is_object() || j.size() != 2) return false;
  auto mime = j.find("mime"), data = j.find("data");
  return mime != j.end() && data != j.end() && mime->is_string() && data->is_string() &&
         mime->template get_ref<const std::string&>().starts_with("image/");
}


}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The file's bytes; nullopt when it does not exist.
core::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Failure(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return core::Failure(fmt::format("read {}: {}", path, std::strerror(EIO)));
  return std::optional<std::string>(std::move(data));
}

core::Error FileError(const std::string& path, const core::Error& e) {
  return core::Error::Wrap(path, e);
}

bool IsNull(const core::Json* j) { return !j || j->is_null(); }

core::Status ReadStringList(const core::Json& obj, std::string_view key, std::vector<std::string>& out) {
  const core::Json* v = core::Field(obj, key);
  if (IsNull(v)) return {};
  if (!v->is_array()) return core::Failure(fmt::format("json: {} must be a list of texts", key));
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return core::Failure(fmt::format("json: {} must be a list of texts", key));
    out.push_back(e.get<std::string>());
  }
  return {};
}

core::Status DecodeChat(const core::Json& j, serverChat& c) {
  if (!j.is_object()) return core::Failure("json: a chat must be an object");
  if (auto st = core::ReadField(j, "id", c.ID); !st) return st;
  if (auto st = core::ReadField(j, "title", c.Title); !st) return st;
  if (const auto* v = core::Field(j, "config"); !IsNull(v)) {
    if (auto st = agent::DecodeJSON(*v, c.Config); !st) return st;
  }
  if (const auto* v = core::Field(j, "history"); !IsNull(v)) {
    std::vector<agent::Message> history;
    if (auto st = agent::DecodeJSON(*v, history); !st) return st;
    c.History = std::make_shared<const std::vector<agent::Message>>(std::move(history));
  }
  if (const auto* v = core::Field(j, "items"); !IsNull(v)) {
    if (auto st = agent::DecodeJSON(*v, c.Items.edit()); !st) return st;
  }
  if (auto st = core::ReadField(j, "version", c.Version); !st) return st;
  if (const auto* v = core::Field(j, "versions"); !IsNull(v)) c.Versions = ToOrdered(*v);
  if (const auto* v = core::Field(j, "todo"); !IsNull(v)) c.Todo = ToOrdered(*v);
  if (const auto* v = core::Field(j, "contextCache"); !IsNull(v)) c.Cache = ToOrdered(*v);
  if (const auto* v = core::Field(j, "browsers"); !IsNull(v)) c.Browsers = ToOrdered(*v);
  return {};
}

chatRecord RecordOf(const serverChat& c) {
  chatRecord r{c.ID,      c.Title,    c.Config, c.History, c.Items,
               c.Version, c.Versions, c.Todo,   c.Cache,   c.Browsers};
  // The live prompt-cache record, when the chat has run, replaces the one
  // it was loaded with.
  if (c.cacheState) r.Cache = c.cacheState->MarshalJSON();
  return r;
}

core::OrderedJson EncodeChat(const chatRecord& c) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["config"] = c.Config;
  j["history"] = *c.History;
  j["items"] = *c.Items;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (c.Versions.is_array() && !c.Versions.empty()) j["versions"] = c.Versions;
  j["todo"] = c.Todo;
  if (!c.Cache.is_null()) j["contextCache"] = c.Cache;
  if (c.Browsers.is_array() && !c.Browsers.empty()) j["browsers"] = c.Browsers;
  return j;
}

// Moves the large images in `j` into files of `imageDir`, replacing each
// one's data with its file's name. Names are added to `names` when given.
void ExternaliseImages(core::OrderedJson& j, const std::string& imageDir, std::set<std::string>* names) {
  if (j.is_array()) {
    for (auto& e : j) ExternaliseImages(e, imageDir, names);
    return;
  }
  if (!j.is_object()) return;
  if (!IsInlineImage(j)) {
    for (auto& [key, value] : j.items()) ExternaliseImages(value, imageDir, names);
    return;
  }
  const std::string& data = j["data"].get_ref<const std::string&>();
  if (data.size() < kImageFileFloor) return;
  auto bytes = agent::base64Decode(data);
  if (!bytes) return;
  projectsync::Sha256 hash;
  hash.Update(*bytes);
  const std::string name = hash.Hex() + std::string(ImageExtension(j["mime"].get_ref<const std::string&>()));
  const std::string path = JoinPath(imageDir, name);
  // The file is on disk, flushed, before any text naming it is written.
  if (!IsFile(path)) {
    if (!platform::MakeFolders(imageDir) || !platform::CreateFileAtomic(path, *bytes)) return;
  }
  if (names) names->insert(name);
  std::string mime = j["mime"].get<std::string>();
  j = core::OrderedJson::object();
  j["mime"] = std::move(mime);
  j["file"] = name;
}

// Puts back the data of every image that names its file. An image whose
// file is gone is left out of its list.
void InternaliseImages(core::Json& j, const std::string& imageDir, imageNames& names) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) InternaliseImages(value, imageDir, names);
    return;
  }
  if (!j.is_array()) return;
  for (auto it = j.begin(); it != j.end();) {
    const core::Json* file = it->is_object() && it->size() == 2 && it->contains("mime") ? core::Field(*it, "file") : nullptr;
    if (!file || !file->is_string()) {
      InternaliseImages(*it, imageDir, names);
      ++it;
      continue;
    }
    const std::string name = file->get<std::string>();
    std::optional<std::string> bytes;
    if (IsImageName(name)) {
      names.named.insert(name);
      if (auto read = ReadOptionalFile(JoinPath(imageDir, name)); read && *read) bytes = std::move(**read);
    }
    if (!bytes) {
      names.missing.push_back(name);
      it = j.erase(it);
      continue;
    }
    it->erase("file");
    (*it)["data"] = agent::base64Encode(*bytes);
    ++it;
  }
}

// Removes the files of the image folder that no chat names (pictures of
// deleted chats, a write cut short).
void SweepImages(const std::string& imageDir, const std::set<std::string>& kept) {
  DIR* d = ::opendir(imageDir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || kept.contains(std::string(name))) continue;
    stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlink(JoinPath(imageDir, name).c_str());
}

}  // namespace corvel::server
