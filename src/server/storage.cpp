/*
 * Serialises JSON fully in memory before handing the text to the platform layer's atomic write,
 * and gives that layer the fixed list of target names whose leftovers may be removed.
 */
#include "server/storage.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "platform/files.h"

namespace corvel::server {

core::Status saveServerJSON(const std::string& path, const core::OrderedJson& value) {
  std::string text;
  try {
    text = core::MarshalIndent(value);
  } catch (const std::exception& e) {
    // Nothing has been written at this point, so the target keeps its old content.
    return core::Failure(fmt::format("json: {}", e.what()));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return platform::WriteFileAtomic(path, text);
}

void RemoveLeftoverTemps(const std::string& dir) {
  static const std::array<std::string, 6> kTargets = {"state.json",  "state.journal",  "config.json",
                                                      "server.crt",  "server.key",     "sync-bases.json"};
  platform::RemoveLeftoverTemps(dir, kTargets);
}

}  // namespace corvel::server
