/*
 * Starts a child process and exchanges JSON-RPC lines with it, one request at a time. One thread
 * splits the child's output into lines and puts them in a bounded queue; another waits for its
 * exit. Request writes a line, then takes lines off the queue until one carries its id. The cancel
 * context in State ties these together: cancelling it, from whichever side, stops the child and
 * wakes the reader. Initialize goes before the tool calls.
 */
#include "computeruse/helper_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "platform/process.h"

namespace corvel::computeruse {

namespace {

constexpr std::size_t kMaxLine = 16 << 20;
constexpr std::size_t kFirstBuffer = 64 << 10;
// A full queue blocks the reader, so the pipe fills and the child's own writes stall instead of
// memory growing here.
constexpr std::size_t kQueuedLines = 8;

// All-blank input gives an empty string. For " ab\n", b is 1 and e is 2, so two characters are
// kept.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Both threads and the stop callback hold a bare pointer to this, so ~HelperProcess must join and
// unhook them before it goes.
struct HelperProcess::State {
  core::Context ctx;
  // Killed with its group when ctx ends (its cancel token).
  std::unique_ptr<platform::Command> process;

  std::mutex fdMu;  // guards inFd; held only around non-blocking calls
  int inFd = -1;
  int outFd = -1;
  // An eventfd that ended() writes and nothing reads, so once signalled it stays readable and a
  // poll begun later returns too.
  int wakeFd = -1;

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> lines;
  bool linesClosed = false;

  std::atomic<long long> nextID{0};
  std::optional<std::stop_callback<std::function<void()>>> onEnd;
  std::jthread reader;
  std::jthread waiter;

  ~State() {
    if (outFd >= 0) ::close(outFd);
    if (wakeFd >= 0) ::close(wakeFd);
    std::lock_guard lock(fdMu);
    if (inFd >= 0) ::close(inFd);
  }

  // Wakes the reader; runs when ctx ends.
  void ended() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    cv.notify_all();
  }

  // Setting inFd to -1 makes a second call do nothing and lets a writeLine in progress report that
  // the helper exited.
  void closeInput() {
    std::lock_guard lock(fdMu);
    if (inFd >= 0) {
      ::shutdown(inFd, SHUT_WR);
      ::close(inFd);
      inFd = -1;
    }
  }

  // Hands a line to the queue, waiting for room; false once ctx has ended.
  bool push(std::string line) {
    std::unique_lock lock(mu);
    // On a stop the wait returns the condition's value, so a line is still queued if there is
    // room; false means stopped with a full queue.
    if (!cv.wait(lock, ctx.StopToken(), [&] { return lines.size() < kQueuedLines; })) return false;
    lines.push_back(std::move(line));
    cv.notify_all();
    return true;
  }

  void read() {
    core::LineSplitter lines(kMaxLine);  // a line too long ends the output
    char chunk[kFirstBuffer];
    bool ok = true;
    while (ok && !ctx.Done()) {
      pollfd fds[2] = {{outFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(outFd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      ok = lines.Feed(std::string_view(chunk, static_cast<std::size_t>(n)),
                      [this](std::string_view line) { return push(std::string(line)); });
    }
    // Reached on every way out of the loop, so a waiting Request learns that no more lines will
    // come.
    std::lock_guard lock(mu);
    linesClosed = true;
    cv.notify_all();
  }

  void wait() {
    (void)process->Wait();
    ctx.Cancel();
  }

  // Sends the line in as many pieces as the socket takes, with off counting the bytes already
  // sent. When the socket is full it polls for at most 100 ms at a time, so the end of rctx is
  // noticed even if the child reads nothing.
  core::Status writeLine(const core::Context& rctx, std::string line) {
    line.push_back('\n');
    std::size_t off = 0;
    while (off < line.size()) {
      if (rctx.Done()) return core::Unexpected(*rctx.Err());
      ssize_t n;
      {
        std::lock_guard lock(fdMu);
        if (inFd < 0) return core::Failure("Computer Use helper exited");
        // MSG_NOSIGNAL turns a closed peer into an error instead of a signal, and MSG_DONTWAIT
        // keeps the lock from being held while the socket is full.
        n = ::send(inFd, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        int fd;
        {
          std::lock_guard lock(fdMu);
          fd = inFd;
        }
        if (fd < 0) return core::Failure("Computer Use helper exited");
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return core::Failure("write to Computer Use helper: " + core::ErrnoText(errno));
    }
    return {};
  }
};

HelperProcess::HelperProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<HelperProcess>> HelperProcess::Start(const core::Context& ctx, const std::string& program,
                                                                  const std::vector<std::string>& args) {
  auto st = std::make_shared<State>();
  st->ctx = ctx.WithCancel();
  auto fail = [&](std::string what) -> core::Result<std::unique_ptr<HelperProcess>> {
    int err = errno;
    st->ctx.Cancel();
    return core::Failure(what + ": " + core::ErrnoText(err));
  };

  int in[2];
  // A socket pair, not a pipe, because writeLine uses send, which works on sockets only. in[0]
  // stays here and in[1] becomes the child's standard input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0) return fail("socketpair");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail("pipe");
  }
  // From here State owns these ends and its destructor closes them on a failed start; in[1] and
  // out[1] still need closing by hand.
  st->inFd = in[0];
  st->outFd = out[0];
  st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wakeFd < 0) {
    ::close(in[1]);
    ::close(out[1]);
    return fail("eventfd");
  }

  // Started like every child of the program: signals at their defaults, a
  // process group of its own, and no descriptor beyond its three streams.
  st->process = std::make_unique<platform::Command>(program, args);
  st->process->stdin_fd = in[1];
  st->process->stdout_fd = out[1];
  st->process->cancel = st->ctx.StopToken();
  // The parent's copies of the child's ends are closed whether or not it started; an open out[1]
  // would keep the reader from seeing end of file.
  auto started = st->process->Start();
  ::close(in[1]);
  ::close(out[1]);
  if (!started) {
    st->ctx.Cancel();
    return core::Unexpected(started.error());
  }

  State* raw = st.get();
  // If ctx has already ended, the callback runs right here, and the eventfd keeps the wake-up for
  // the reader started next.
  st->onEnd.emplace(st->ctx.StopToken(), std::function<void()>([raw] { raw->ended(); }));
  st->reader = std::jthread([raw] { raw->read(); });
  st->waiter = std::jthread([raw] { raw->wait(); });
  return std::unique_ptr<HelperProcess>(new HelperProcess(std::move(st)));
}

// Close comes first, or the joins could wait on a child that is still running. Resetting onEnd
// waits for a callback in progress, so ended() cannot use descriptors that State has closed.
HelperProcess::~HelperProcess() {
  Close();
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->waiter.joinable()) state_->waiter.join();
  state_->onEnd.reset();
}

void HelperProcess::Close() {
  state_->closeInput();
  state_->ctx.Cancel();
}

bool HelperProcess::Done() const { return state_->ctx.Done(); }

long long HelperProcess::LastID() const { return state_->nextID.load(); }

core::Result<core::Json> HelperProcess::Request(const core::Context& ctx, std::string_view method, core::Json params) {
  if (ctx.Done()) return core::Unexpected(*ctx.Err());
  State& st = *state_;
  long long id = ++st.nextID;
  core::Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  if (auto w = st.writeLine(ctx, core::Marshal(req)); !w) {
    // Part of the line may have gone out, and a later request would run on into it.
    if (ctx.Done()) Close();
    return core::Unexpected(w.error());
  }
  // Lines that are not JSON objects or carry another id are dropped: with id 3 sent, a late answer
  // to 2 is skipped.
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(st.mu);
      bool ready = st.cv.wait(lock, ctx.StopToken(), [&] { return !st.lines.empty() || st.linesClosed; });
      if (!ready) {
        lock.unlock();
        Close();
        return core::Unexpected(ctx.Err().value_or(core::CanceledError()));
      }
      // Queued lines are used up before the exit is reported; an empty queue here means
      // linesClosed.
      if (st.lines.empty()) {
        lock.unlock();
        st.ctx.Cancel();
        return core::Failure("Computer Use helper exited");
      }
      line = std::move(st.lines.front());
      st.lines.pop_front();
      st.cv.notify_all();
    }
    auto parsed = core::Parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const core::Json& ans = *parsed;
    auto idIt = ans.find("id");
    if (idIt == ans.end() || !idIt->is_number_integer() || idIt->get<long long>() != id) continue;
    if (auto err = ans.find("error"); err != ans.end() && !err->is_null()) {
      std::string msg;
      if (err->is_object()) {
        if (auto m = err->find("message"); m != err->end() && m->is_string()) msg = m->get<std::string>();
      }
      if (msg.empty()) msg = "Computer Use helper failed";
      return core::Failure(std::move(msg));
    }
    auto res = ans.find("result");
    // An answer with no result gives null, which decodeCallResult then refuses as not an object.
    return res == ans.end() ? core::Json(nullptr) : *res;
  }
}

core::Status HelperProcess::Initialize(const core::Context& ctx) {
  core::Json params = {{"protocolVersion", "2025-03-26"},
                       {"capabilities", core::Json::object()},
                       {"clientInfo", {{"name", "corvel"}, {"version", "1.0"}}}};
  if (auto r = Request(ctx, "initialize", std::move(params)); !r) return core::Unexpected(r.error());
  return state_->writeLine(ctx, core::Marshal(core::Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
}

// Texts "a" and "b" build "a\nb\n", which trims to "a\nb"; items of other types are passed over.
core::Result<agent::PanelToolResult> decodeCallResult(const core::Json& result) {
  agent::PanelToolResult out;
  if (!result.is_object()) return core::Failure("Computer Use helper sent an unreadable tool result");
  std::string text;
  if (auto c = result.find("content"); c != result.end() && c->is_array()) {
    for (const auto& item : *c) {
      if (!item.is_object()) continue;
      std::string type = item.value("type", "");
      if (type == "text") {
        text += item.value("text", "");
        text += '\n';
      } else if (type == "image") {
        out.Images.push_back({item.value("mimeType", ""), item.value("data", "")});
      }
    }
  }
  out.Text = trimSpace(text);
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean() && e->get<bool>()) {
    out.Err = core::Error(out.Text);
  }
  return out;
}

core::Result<agent::PanelToolResult> HelperProcess::CallKeepingFailure(const core::Context& ctx,
                                                                       std::string_view name, core::Json arguments) {
  if (!arguments.is_object()) arguments = core::Json::object();
  auto r = Request(ctx, "tools/call", {{"name", std::string(name)}, {"arguments", std::move(arguments)}});
  if (!r) return core::Unexpected(r.error());
  return decodeCallResult(*r);
}

core::Result<agent::PanelToolResult> HelperProcess::Call(const core::Context& ctx, std::string_view name,
                                                         core::Json arguments) {
  auto res = CallKeepingFailure(ctx, name, std::move(arguments));
  // A failed Request passes through unchanged; an isError result turns from value into error here,
  // and its images are lost.
  if (res && res->Err) return core::Unexpected(*res->Err);
  return res;
}

}  // namespace corvel::computeruse
