// Plain text of a terminal's raw output, for clients with a simple text view.
#pragma once

#include <string>
#include <string_view>

namespace corvel::remoteapi {

// Removes escape sequences and control characters (tabs stay), and keeps of
// each line what follows its last carriage return.
std::string PlainTerminal(std::string_view raw);

}  // namespace corvel::remoteapi
