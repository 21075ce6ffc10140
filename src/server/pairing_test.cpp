// Room in the book of pending pairings: which request is taken and which
// pending pairing makes room for it.
#include "server/pairing.h"

#include <gtest/gtest.h>

namespace corvel::server {
namespace {

using Clock = std::chrono::steady_clock;

// A pending pairing from `address`, `age` seconds old.
struct Held {
  std::string address;
  int age = 0;
  bool approved = false;
};

std::map<std::string, serverPair> Book(const std::vector<Held>& held) {
  const auto now = Clock::now();
  std::map<std::string, serverPair> pairs;
  for (std::size_t i = 0; i < held.size(); ++i) {
    serverPair p;
    p.Device = "device";
    p.Expires = now + headlessServer::kPairLifetime - std::chrono::seconds(held[i].age);
    p.Approved = held[i].approved;
    p.Address = held[i].address;
    pairs.emplace("p" + std::to_string(i), std::move(p));
  }
  return pairs;
}

TEST(PairingRoom, SlotsAreSharedAmongAddresses) {
  // Four addresses holding two each: the book is full.
  const std::vector<Held> squatted = {{"10.0.0.1", 90}, {"10.0.0.1", 80}, {"10.0.0.2", 70}, {"10.0.0.2", 60},
                                      {"10.0.0.3", 50}, {"10.0.0.3", 40}, {"10.0.0.4", 30}, {"10.0.0.4", 20}};
  std::vector<Held> oneEach;
  for (int i = 1; i <= 8; ++i) oneEach.push_back({"10.0.1." + std::to_string(i), 10 * i});
  std::vector<Held> approvedFirst = squatted;
  approvedFirst[0].approved = true;
  std::vector<Held> allApproved = squatted;
  for (auto& h : allApproved) h.approved = true;
  std::vector<Held> oneHoldsMost = oneEach;  // 10.0.1.3 holds two, 10.0.1.8 the oldest
  oneHoldsMost[0] = {"10.0.1.3", 5};

  struct Case {
    const char* name;
    std::vector<Held> held;
    std::string from;
    bool admit;
    std::string evict;  // "" for none, else the id in the book
  };
  const std::vector<Case> cases = {
      {"an empty book", {}, "10.0.0.9", true, ""},
      {"room left", {{"10.0.0.1", 5}, {"10.0.0.1", 4}}, "10.0.0.2", true, ""},
      {"an address at its own cap", {{"10.0.0.1", 5}, {"10.0.0.1", 4}}, "10.0.0.1", false, ""},
      {"a new address, book squatted by four", squatted, "10.0.0.5", true, "p0"},
      {"a squatter asks again", squatted, "10.0.0.1", false, ""},
      {"one address each: nobody holds more", oneEach, "10.0.0.9", false, ""},
      {"an approved pairing is kept", approvedFirst, "10.0.0.5", true, "p1"},
      {"every pairing approved", allApproved, "10.0.0.5", false, ""},
      {"the address holding most gives way first", oneHoldsMost, "10.0.0.9", true, "p2"},
      {"one more than the asker is not enough", oneHoldsMost, "10.0.1.2", false, ""},
  };
  for (const auto& c : cases) {
    const PairRoom room = RoomForPairing(Book(c.held), c.from);
    EXPECT_EQ(room.admit, c.admit) << c.name;
    EXPECT_EQ(room.evict, c.evict) << c.name;
  }
}

}  // namespace
}  // namespace corvel::server
