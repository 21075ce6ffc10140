// What the server's handlers share.
#pragma once

#include <chrono>

#include "core/json.h"

namespace corvel::server {

// {"ok": true}: the answer of a handler that has nothing else to say.
inline core::OrderedJson Ok() {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  return j;
}

// How long a phone's sign-in to a model account may take.
inline constexpr auto kSignInLimit = std::chrono::minutes(5);

}  // namespace corvel::server
