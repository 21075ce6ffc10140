// The test kit's fake model in a process of its own: this program started
// again, so that what the fake keeps does not count in the benchmark's own
// processor time or memory. The copy serves from a static initializer,
// before main, until the benchmark's process ends (its end of the socket
// closes).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "kit/fake_model_server.h"

namespace corvel::bench {

// In the started copy (`variable` names the socket's descriptor): serves a
// fake model set up by `setUp` and never returns. Elsewhere returns false.
inline bool ServeModelIfAsked(const char* variable, const std::function<void(testkit::FakeModelServer&)>& setUp) {
  const char* fd = std::getenv(variable);
  if (fd == nullptr) return false;
  const int out = std::atoi(fd);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  {
    testkit::FakeModelServer fake;
    setUp(fake);
    const int port = fake.Port();
    if (::write(out, &port, sizeof port) != sizeof port) std::_Exit(1);
    char byte;
    while (::read(out, &byte, 1) != 0) {
    }
  }
  std::_Exit(0);
}

// Starts the copy whose ServeModelIfAsked reads `variable`, and ends it
// with this object.
class ModelProcess {
 public:
  explicit ModelProcess(const char* variable) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::dup(ends[1]);  // without close-on-exec
      ::setenv(variable, std::to_string(fd).c_str(), 1);
      ::execl("/proc/self/exe", "fake-model", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    fd_ = ends[0];
    if (::read(fd_, &port_, sizeof port_) != sizeof port_) std::abort();
  }
  ~ModelProcess() {
    ::close(fd_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace corvel::bench
