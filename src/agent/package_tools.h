// The local_debian tool group: the trusted package installer of the phone's
// Debian project (Config::Packages).
#pragma once

#include <string>
#include <vector>

#include "agent/records.h"
#include "core/json.h"

namespace corvel::agent {

// The install_packages definition.
std::vector<core::Json> packageToolDefinitions();
// The group's instructions: the same text for every provider.
std::string packageInstructions(const Config& cfg);

}  // namespace corvel::agent
