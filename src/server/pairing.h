// Room in the server's book of pending pairings.
//
// Any client may ask for a pairing, so the book is shared among clients:
// a client address holds at most kMaxPairsPerAddress pending pairings,
// and a pairing leaves the book only when it is confirmed or has expired,
// never to make room for another. The addresses of one network are
// bounded together as well: the pairings a block of addresses (a /24 and
// the /16 around it; for IPv6 a /64 and a /48) opened within a pairing's
// lifetime, pending or already refused for wrong codes. So a crowd of
// addresses from one network, however many, holds a small part of the
// book, and no one can take a device's pending pairing from it.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "server/server.h"

namespace corvel::server {

// The address blocks of a client address (without its port), narrow
// first: an IPv4 address's /24 and /16, an IPv6 address's /64 and /48 (an
// IPv4-mapped one counting as IPv4). Any other text is a block of its own.
std::array<std::string, 2> AddressBlocks(std::string_view address);

// Whether a pairing request from the client address `address` is taken at
// `now`, given the pending pairings with the expired ones already dropped
// and the blocks' openings (those older than a pairing's lifetime are
// dropped here).
bool RoomForPairing(const std::map<std::string, serverPair>& pairs, PairingOpens& opens, std::string_view address,
                    std::chrono::steady_clock::time_point now);

// Counts a pairing opened for `address` at `now` against its blocks.
void NotePairing(PairingOpens& opens, std::string_view address, std::chrono::steady_clock::time_point now);

}  // namespace corvel::server
