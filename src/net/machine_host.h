// Whether a request's Host names this machine, the check that keeps a page
// on another site from reaching a local server under a name the page's
// owner controls (DNS rebinding).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel::net {

// Accepts a Host (with or without its port) that is an address, "localhost",
// or a name whose first label is the first label of the machine's host name
// ("build1", "build1.local", "build1.lan" for host name "build1"). Any
// address passes: a page can only be rebound under a name, and a phone
// behind a forwarded port or a VPN dials an address the machine does not
// hold itself. An empty Host (an HTTP/1.0 request without one) passes: a
// browser always sends one. Safe from any thread; it never waits on the
// network.
class MachineHost {
 public:
  bool Accepts(std::string_view host);

 private:
  // Reads the host name again.
  void refreshLocked();

  std::mutex mu_;
  std::string shortName_;            // lower case
  std::chrono::steady_clock::time_point refreshed_{};
  bool read_ = false;
};

}  // namespace corvel::net
