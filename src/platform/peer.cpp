/*
 * Asks the kernel which user holds the other end of a local socket, and turns a user other than
 * this process's own into an error that names both ids.
 */
#include "platform/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.h"

namespace corvel::platform {

core::Result<uid_t> PeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return core::Failure("peer credentials: " + core::ErrnoText(errno));
  }
  return cred.uid;
}

core::Status RequireOwnUserPeer(int fd, std::string_view what) {
  auto peer = PeerUser(fd);
  if (!peer) return core::Unexpected(peer.error());
  // The effective id is compared, so a program running under a changed user id accepts peers of
  // that user.
  const uid_t self = ::geteuid();
  if (*peer == self) return {};
  return core::Failure(std::string(what) + " belongs to user " + std::to_string(*peer) + ", not to this program's user " +
                       std::to_string(self));
}

}  // namespace corvel::platform
