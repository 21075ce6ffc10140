// The pipe pair of a browser started with --remote-debugging-pipe: one
// thread polls both ends and a wake-up descriptor, splits what it reads at
// NUL bytes and writes what Send queued.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "browser/devtools.h"
#include "core/error.h"

namespace corvel::browser {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;

class PipeTransport final : public DevToolsTransport {
 public:
  PipeTransport(int to, int from, std::function<void(std::string)> on_message,
                std::function<void(const std::string&)> on_close)
      : to_(to), from_(from), on_message_(std::move(on_message)), on_close_(std::move(on_close)) {
    ::fcntl(to_, F_SETFL, ::fcntl(to_, F_GETFL) | O_NONBLOCK);
    ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~PipeTransport() override {
    Close();
    for (int fd : {to_, from_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool Send(std::string message) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      outbox_.push_back(std::move(message));
    }
    wake();
    return true;
  }

  void Close() override {
    stop_ = true;
    wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void wake() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Moves the queued messages, each with its NUL, into `out`.
  void takeOutbox(std::string& out) {
    std::lock_guard lock(mu_);
    for (auto& m : outbox_) {
      out += m;
      out += '\0';
    }
    outbox_.clear();
  }

  void run() {
    // A browser gone from under a write gives EPIPE here, never a signal
    // to the program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::string in, out;
    std::size_t scanned = 0, written = 0;
    std::string reason = wake_ < 0 ? "eventfd: " + core::ErrnoText(errno) : "";
    while (reason.empty()) {
      if (stop_) {
        reason = "closed";
        break;
      }
      if (written == out.size()) {
        out.clear();
        written = 0;
        takeOutbox(out);
      }
      pollfd fds[3] = {{from_, POLLIN, 0}, {wake_, POLLIN, 0}, {to_, 0, 0}};
      const bool writing = written < out.size();
      if (writing) fds[2].events = POLLOUT;
      int n = ::poll(fds, writing ? 3 : 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        reason = "poll: " + core::ErrnoText(errno);
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (writing && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(to_, out.data() + written, out.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          reason = "write to the browser: " + core::ErrnoText(errno);
          break;
        }
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        const std::size_t had = in.size();
        in.resize(had + kReadChunk);
        ssize_t r = ::read(from_, in.data() + had, kReadChunk);
        in.resize(had + static_cast<std::size_t>(r > 0 ? r : 0));
        if (r == 0) {
          reason = "the browser closed its DevTools pipe";
          break;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR) {
          reason = "read from the browser: " + core::ErrnoText(errno);
          break;
        }
        std::size_t start = 0;
        for (std::size_t end; (end = in.find('\0', scanned)) != std::string::npos; scanned = start) {
          on_message_(in.substr(start, end - start));
          start = end + 1;
        }
        in.erase(0, start);
        scanned = in.size();
        if (in.size() > kMaxMessage) reason = "a DevTools message exceeded 256 MiB";
      }
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      outbox_.clear();
    }
    on_close_(reason);
  }

  const int to_, from_;
  int wake_ = -1;
  std::function<void(std::string)> on_message_;
  std::function<void(const std::string&)> on_close_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool ended_ = false;
  std::deque<std::string> outbox_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DevToolsTransport> NewPipeTransport(int to_browser, int from_browser,
                                                    std::function<void(std::string message)> on_message,
                                                    std::function<void(const std::string& reason)> on_close) {
  return std::make_unique<PipeTransport>(to_browser, from_browser, std::move(on_message), std::move(on_close));
}

}  // namespace corvel::browser
