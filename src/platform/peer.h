// Who is at the other end of a local socket.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "core/error.h"

namespace corvel::platform {

// The user the peer of a connected Unix-domain socket ran as when it
// connected or began to listen (SO_PEERCRED).
core::Result<uid_t> PeerUser(int fd);

// Fails unless the peer of the connected Unix-domain socket runs as this
// process's own user: "<what> belongs to user <uid>, not to this
// program's user <uid>".
core::Status RequireOwnUserPeer(int fd, std::string_view what);

}  // namespace corvel::platform
