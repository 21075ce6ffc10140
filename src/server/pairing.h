// Room in the server's book of pending pairings.
//
// The book holds a few pairings, and any client may ask for one, so the
// slots are shared fairly among client addresses: an address holds at most
// kMaxPairsPerAddress of them, and once the book is full a request takes
// the place of the oldest pairing the console has not approved from the
// address that holds the most, when that address holds at least two more
// than the asker (so that it still holds as many as the asker afterwards).
// A few addresses that fill the book therefore cannot keep a device on
// another address from pairing, and no address can take a pairing from
// one that holds no more than it does.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server/server.h"

namespace corvel::server {

struct PairRoom {
  bool admit = false;
  // The pending pairing to drop for the new one; empty when none need go.
  std::string evict;
};

// Whether a pairing request from `address` is taken, given the pending
// pairings with the expired ones already dropped.
PairRoom RoomForPairing(const std::map<std::string, serverPair>& pairs, std::string_view address);

}  // namespace corvel::server
