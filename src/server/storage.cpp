#include "server/storage.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace corvel::server {

core::Status saveServerJSON(const std::string& path, const core::OrderedJson& value) {
  std::string text;
  try {
    text = core::MarshalIndent(value);
  } catch (const std::exception& e) {
    return core::Failure(fmt::format("json: {}", e.what()));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return platform::WriteFileAtomic(path, text);
}

}  // namespace corvel::server
