#include "agent/context_windows.h"

#include <cstdint>
#include <cstdio>

#include "core/json.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace corvel::agent {
namespace {

std::string key(std::string_view connection_id, std::string_view model) {
  std::string k;
  k.reserve(connection_id.size() + 1 + model.size());
  k.append(connection_id).append("|").append(model);
  return k;
}

std::string readFile(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[8192];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

void WindowTable::loadOnce() {
  std::call_once(loaded_, [this] {
    if (path_.empty()) return;
    auto parsed = core::Parse(readFile(path_));
    if (!parsed || !parsed->is_object()) return;
    for (const auto& [k, v] : parsed->items()) {
      if (!v.is_number_integer()) return;  // not an object of integers: nothing loads
    }
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : parsed->items()) {
      const auto window = v.get<long long>();
      if (window > 0) windows_.emplace(k, window);  // a value learned before the load wins
    }
  });
}

long long WindowTable::lookup(std::string_view connection_id, std::string_view model) {
  loadOnce();
  std::lock_guard lock(mu_);
  auto it = windows_.find(key(connection_id, model));
  return it == windows_.end() ? 0 : it->second;
}

void WindowTable::learn(std::string_view connection_id, std::string_view model, long long window) {
  if (window <= 0) return;
  loadOnce();
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = windows_.try_emplace(key(connection_id, model), window);
    if (!added) {
      if (it->second == window) return;
      it->second = window;
    }
    if (path_.empty()) return;
    core::Json table = core::Json::object();
    for (const auto& [k, v] : windows_) table[k] = v;
    text = core::Marshal(table);
    version = ++version_;
  }
  // Writers of this process take turns, and a table older than one already
  // written is skipped; lookups never wait for the disk. The file goes
  // through a uniquely named temporary file and a rename, so another
  // process writing at the same time cannot mix its bytes with ours.
  std::lock_guard write(writeMu_);
  if (version <= written_) return;
  written_ = version;
  if (!platform::MakeFolders(folderOf(path_), 0700)) return;
  (void)platform::WriteFileAtomic(path_, text, 0600);
}

std::string windowsPath() {
  auto config = platform::UserConfigDir();
  if (!config || config->empty()) return {};
  return *config + "/corvel/context-windows.json";
}

WindowTable& learnedWindows() {
  static WindowTable table(windowsPath());
  return table;
}

void learnWindow(std::string_view connection_id, std::string_view model, long long window) {
  learnedWindows().learn(connection_id, model, window);
}

long long learnedContextWindow(std::string_view connection_id, std::string_view model) {
  return learnedWindows().lookup(connection_id, model);
}

}  // namespace corvel::agent
