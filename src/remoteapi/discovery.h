// How a phone finds the desktop and what a pairing QR code carries: the UDP
// discovery probe and its answer, the responder that serves them, the
// "corvel://pair" link, the computer's addresses for that link and the
// short fingerprint check both screens show.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace corvel::remoteapi {

inline constexpr int kDiscoveryPort = 47100;
inline constexpr std::string_view kDiscoveryProbe = "corvel?";
// A datagram longer than this is no probe.
inline constexpr std::size_t kDiscoveryDatagram = 512;
// An answer is never longer than this many times the probe it answers, so
// that a forged sender address cannot turn the responder into an
// amplifier: a bare probe gets at most 32 x 7 bytes.
inline constexpr std::size_t kDiscoveryAmplification = 32;
// At most one answer per sender address in a second, and at most this many
// in a second in all.
inline constexpr std::size_t kDiscoveryAnswersPerSecond = 16;

// True when the datagram, trimmed of white space at both ends, is exactly
// the probe.
bool IsDiscoveryProbe(std::string_view datagram);

// The JSON answer to a probe: fingerprint, name, port, protocol 2, scheme
// "https" and service "corvel", keys in alphabetical order. A name too long
// for the answer to a bare probe (kDiscoveryAmplification) is shortened at
// a character boundary.
std::string DiscoveryAnswer(std::string_view fingerprint, std::string_view name, int port);

// Answers probes on a UDP port (IPv4, all interfaces) from a thread of its
// own until it is destroyed: a sender address at most once a second,
// kDiscoveryAnswersPerSecond in a second in all, and a probe only when the
// answer is at most kDiscoveryAmplification times its size.
class DiscoveryResponder {
 public:
  // Binds the port (0: one the system chooses) and starts answering.
  static core::Result<std::unique_ptr<DiscoveryResponder>> Start(int port, std::string answer);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  int port() const { return port_; }

 private:
  DiscoveryResponder(int fd, int wake, int port, std::string answer);
  void serve();

  // Whether a probe from `from` (an IPv4 address) at `now` may be answered;
  // notes the answer. Keeps only the answers of the last second, so it
  // holds at most kDiscoveryAnswersPerSecond entries.
  bool mayAnswer(std::uint32_t from, std::chrono::steady_clock::time_point now);

  int fd_;
  int wake_;  // an eventfd that ends the thread's wait
  int port_;
  std::string answer_;
  std::deque<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> answered_;  // serve's own
  std::jthread thread_;
};


// The QR link "corvel://pair?f=…&h=…&i=…&n=…&p=…&s=…&v=1": fingerprint,
// the addresses joined by ",", the pairing's identifier, the host name,
// the port and the pairing's secret.
std::string PairingLink(std::string_view fingerprint, const std::vector<std::string>& hosts, std::string_view id,
                        std::string_view name, int port, std::string_view secret);

// At most four IPv4 addresses of this computer in dotted form: the address
// of the preferred outbound interface first, then those of the interfaces
// that are up, neither loopback nor a container or virtual-machine bridge;
// loopback and link-local addresses never.
std::vector<std::string> LocalAddresses();

// One interface address as LocalAddresses sees it.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted IPv4, or IPv6 text (a mapped IPv4 counts as that)
  bool up = true;
  bool loopback = false;
};
// The selection of LocalAddresses over a preferred address ("" for none)
// and the interfaces in the system's order.
std::vector<std::string> PickAddresses(const std::string& preferred, const std::vector<InterfaceAddress>& interfaces);

// The first 16 digits of a fingerprint in upper case, in groups of four
// joined by blanks.
std::string FingerprintCheck(std::string_view fingerprint);

}  // namespace corvel::remoteapi
