// Whether a request's Host names this machine, the check that keeps a page
// on another site from reaching a local server under a name the page's
// owner controls (DNS rebinding).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel::net {

// Accepts a Host (with or without its port) that is an address,
// "localhost", or one of the machine's own names taken whole: its host name,
// the first label of a host name that has several ("build1" for
// "build1.corp.example"), and that label under ".local", the name the local
// network's multicast DNS gives it. A name that only begins with one of
// them ("build1.evil.example") is refused: whoever owns that domain could
// rebind it to this machine. Any address passes: a page can only be rebound
// under a name, and a phone behind a forwarded port or a VPN dials an
// address the machine does not hold itself. An empty Host is refused. Safe
// from any thread; it never waits on the network.
class MachineHost {
 public:
  bool Accepts(std::string_view host);

 private:
  // Reads the host name again.
  void refreshLocked();

  std::mutex mu_;
  std::string name_;       // the host name, lower case, without a trailing dot
  std::string shortName_;  // its first label
  std::chrono::steady_clock::time_point refreshed_{};
  bool read_ = false;
};

}  // namespace corvel::net
