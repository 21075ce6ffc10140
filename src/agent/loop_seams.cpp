// Minimal bodies of the turn loop's calls into native compaction and the
// ChatGPT runner.
#include "agent/loop_seams.h"

#include "agent/app.h"
#include "agent/endpoints.h"
#include "agent/tools_catalogue.h"
#include "core/core.h"

namespace corvel::agent {

core::Result<std::vector<core::Json>> remoteCompact(const core::Context&, const std::vector<Message>&,
                                                    std::string_view, const Config&) {
  return core::Failure("Native compaction needs the ChatGPT connection");
}

core::Result<Config> App::openAIConfig(const core::Context&, Config) {
  return core::Failure("The ChatGPT connection is not available yet");
}

}  // namespace corvel::agent
