// Room in the server's book of pending pairings.
//
// Any client may ask for a pairing, so the book is shared among clients:
// a client address holds at most kMaxPairsPerAddress pending pairings,
// and a pairing leaves the book only when it is confirmed or has expired,
// never to make room for another. The book itself holds far more than a few clients' share, so no client, nor
// a few of them, keeps a device on another address from pairing, and no
// one can take a device's pending pairing from it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server/server.h"

namespace corvel::server {

// Whether a pairing request from the client address `address` is taken, given the
// pending pairings with the expired ones already dropped.
bool RoomForPairing(const std::map<std::string, serverPair>& pairs, std::string_view address);

}  // namespace corvel::server
