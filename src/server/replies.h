// What the server's handlers share.
#pragma once

#include <chrono>

#include "core/json.h"
#include "remoteapi/chat_routes.h"

namespace corvel::server {

using remoteapi::Ok;

// How long a phone's sign-in to a model account may take.
inline constexpr auto kSignInLimit = std::chrono::minutes(5);

}  // namespace corvel::server
