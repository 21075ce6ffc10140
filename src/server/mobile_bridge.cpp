/*
 * Sends JSON requests to an app over an abstract Unix socket and turns its answers into results
 * for tools, terminals and capability checks. Every request goes through mobileBridge::call, which
 * builds the text, dials, writes one frame, reads one frame and checks the answer for an error.
 * The tool and state wrappers add a time limit to the context, which reaches WaitReady, where all
 * socket waiting happens. Peer ownership is checked before the first byte is written, so that step
 * must stay ahead of any write. No connection is kept between calls; calls share only the bridge's
 * constant name and token.
 */
#include "server/mobile_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "platform/peer.h"

namespace corvel::server {
namespace {

using Clock = std::chrono::steady_clock;

std::string SystemText(int err) { return std::strerror(err); }

// An owned socket descriptor.
class socketFD {
 public:
  explicit socketFD(int fd) : fd_(fd) {}
  ~socketFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then that number could belong to
  // another open file.
  socketFD(const socketFD&) = delete;
  socketFD& operator=(const socketFD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`, the context ends or its deadline
// passes. Polls in short slices so that a cancelled context closes the
// exchange promptly.
core::Status WaitReady(int fd, short events, const core::Context& ctx, std::string_view op,
                       const std::string& address) {
  // The context is checked before each poll, so one that has already ended fails even when the
  // descriptor is ready.
  for (;;) {
    if (auto err = ctx.Err()) {
      return core::Unexpected(core::Error::Wrap(fmt::format("{} unix {}", op, address), *err));
    }
    int slice = 50;
    if (auto deadline = ctx.Deadline()) {
      // The slice shrinks near the deadline: 120 ms left gives 50, 30 left gives 30, and 5 ms past
      // gives 0, so poll returns at once and the loop checks the context again.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      slice = static_cast<int>(std::clamp<long long>(left, 0, 50));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, slice);
    // Poll also reports errors and hang-ups that were not asked for. They count as ready here, and
    // the caller's next socket call finds the actual error.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) {
      return core::Failure(fmt::format("{} unix {}: {}", op, address, SystemText(errno)));
    }
  }
}

core::Status WriteAll(int fd, std::string_view data, const core::Context& ctx, const std::string& address) {
  while (!data.empty()) {
    if (auto st = WaitReady(fd, POLLOUT, ctx, "write", address); !st) return st;
    // MSG_NOSIGNAL makes a peer that has closed show up as an EPIPE error; without it SIGPIPE
    // could end the whole server.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Failure(fmt::format("write unix {}: {}", address, SystemText(errno)));
    }
    // A stream socket may take only part of the data. The view moves past what was sent, and the
    // loop waits again for the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills exactly `size` bytes or fails. The buffer may be partly written on failure, so callers
// must not use it then.
core::Status ReadAll(int fd, char* out, std::size_t size, const core::Context& ctx, const std::string& address) {
  std::size_t got = 0;
  while (got < size) {
    if (auto st = WaitReady(fd, POLLIN, ctx, "read", address); !st) return st;
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Failure(fmt::format("read unix {}: {}", address, SystemText(errno)));
    }
    // "EOF" means the peer closed before the first byte, "unexpected EOF" that it closed midway.
    // call compares this exact text, so the two places must change together.
    if (n == 0) return core::Failure(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

core::Result<int> Connect(const std::string& name, const core::Context& ctx, const std::string& address) {
  // Non-blocking mode keeps send and recv from hanging, which leaves WaitReady as the place where
  // cancellation and deadlines take effect. SOCK_CLOEXEC keeps the descriptor out of programs the
  // server executes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Failure(fmt::format("dial unix {}: {}", address, SystemText(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  // The name must fit in sun_path behind the leading NUL. loadMobileBridge keeps configured names
  // to 100 bytes.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // In the abstract namespace every byte within the length is part of the name, trailing NULs
  // included. Passing sizeof addr would therefore look for a different socket, so the length ends
  // with the name's last byte.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EINPROGRESS) {
      // The app's backlog is full: wait for room, within the context.
      if (auto st = WaitReady(fd, POLLOUT, ctx, "dial", address); !st) {
        ::close(fd);
        return core::Unexpected(st.error());
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr == 0) return fd;
      errno = soerr;
    }
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return core::Failure(fmt::format("dial unix {}: {}", address, SystemText(e)));
  }
}

// The "error" member of an answer (Go's decoding into {Error string}): the
// answer must be an object or null, and "error" a string when present.
core::Result<std::string> AnswerError(const core::Json& answer) {
  if (answer.is_null()) return std::string();
  if (!answer.is_object()) {
    return core::Failure(fmt::format("json: cannot unmarshal {} into Go value of type struct", answer.type_name()));
  }
  const core::Json* e = core::Field(answer, "error");
  if (!e || e->is_null()) return std::string();
  if (!e->is_string()) return core::Failure("json: cannot unmarshal error: not a string");
  return e->get<std::string>();
}

// A null answer gives an empty result. With `images` false the function returns before looking at
// "images", so neither their content nor a malformed list matters.
core::Result<agent::PanelToolResult> ToolAnswer(const core::Json& answer, bool images) {
  agent::PanelToolResult out;
  if (answer.is_null()) return out;
  if (!answer.is_object()) return core::Failure("json: cannot unmarshal tool answer: not an object");
  if (auto st = core::ReadField(answer, "text", out.Text); !st) return core::Unexpected(st.error());
  if (!images) return out;
  const core::Json* list = core::Field(answer, "images");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return core::Failure("json: cannot unmarshal images: not a list");
  for (const auto& item : *list) {
    core::ImagePart part;
    std::string mime, data;
    // One bad item fails the whole answer; images read before it are not returned.
    if (!item.is_object() || !core::ReadField(item, "mime", mime) || !core::ReadField(item, "data", data)) {
      return core::Failure("json: cannot unmarshal images: not an image");
    }
    part.mime = std::move(mime);
    part.data = std::move(data);
    out.Images.push_back(std::move(part));
  }
  return out;
}

}  // namespace

// Works on the text instead of parsing and printing it, so member order, number spelling and
// duplicate members come out unchanged. The loop only has to follow quotes and backslashes because
// accept has already refused anything that is not valid JSON.
std::optional<std::string> compactJSON(std::string_view text) {
  if (!nlohmann::json::accept(text.begin(), text.end())) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      out += c;
      // An escaped character never ends the string. In "a\"b" the inner quote is skipped over,
      // while in "a\\" the second backslash uses up the escape and the next quote closes the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// On success the caller owns the descriptor and must close it. The "@" is only for messages;
// Connect gets the bare name.
core::Result<int> dialAbstract(const std::string& name, const core::Context& ctx, std::string_view what) {
  const std::string address = "@" + name;
  auto fd = Connect(name, ctx, address);
  if (!fd) return fd;
  // Any process may take an abstract name first: only one that runs as this
  // program's user is talked to.
  if (auto st = platform::RequireOwnUserPeer(*fd, std::string(what) + " " + address); !st) {
    ::close(*fd);
    return core::Unexpected(st.error());
  }
  return fd;
}

core::Result<mobileBridge> loadMobileBridge(const std::string& path) {
  // lstat does not follow a symbolic link, so a link is refused as not regular even when its
  // target would pass.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return core::Failure(fmt::format("stat {}: {}", path, SystemText(errno)));
  }
  // The mask covers all group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return core::Failure("The mobile bridge configuration must be an owner-only regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failure(fmt::format("open {}: {}", path, SystemText(errno)));
  std::stringstream text;
  text << in.rdbuf();
  auto j = core::Parse(text.str());
  if (!j) return core::Unexpected(j.error());
  std::string socket, token;
  if (!j->is_object()) return core::Failure("json: cannot unmarshal bridge configuration: not an object");
  if (auto r = core::ReadField(*j, "socket", socket); !r) return core::Unexpected(r.error());
  if (auto r = core::ReadField(*j, "token", token); !r) return core::Unexpected(r.error());
  // The name must have 1 to 100 bytes and the token exactly 64. Other members of the object are
  // ignored.
  if (socket.empty() || socket.size() > 100 || token.size() != 64) {
    return core::Failure("Invalid mobile bridge configuration");
  }
  return mobileBridge(std::move(socket), std::move(token));
}

core::Status mobileBridge::call(const core::Context& ctx, std::string_view method,
                                std::optional<std::string_view> arguments, core::Json* answer) const {
  // Absent arguments are sent as a literal null. An empty string is different: it is not valid
  // JSON and fails.
  std::string args = "null";
  if (arguments) {
    auto compact = compactJSON(*arguments);
    if (!compact) return core::Failure("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
    args = std::move(*compact);
  }
  // Put together by hand so that the members keep this order and the compacted arguments go in as
  // they are. The token and method pass through Marshal, which quotes and escapes them.
  std::string request = "{\"token\":" + core::Marshal(core::Json(Token)) +
                        ",\"method\":" + core::Marshal(core::Json(std::string(method))) + ",\"arguments\":" + args +
                        "}";
  const std::string address = "@" + Socket;
  // Checked before dialing, so an oversized request opens no connection. It also guarantees that
  // the size fits the 32-bit header below.
  if (request.size() > kMaxRequest) return core::Failure("Local request is too large");
  // The token goes only to the phone app, which runs as this user.
  auto fd = dialAbstract(Socket, ctx, "The phone app's socket");
  if (!fd) return core::Unexpected(fd.error());
  socketFD conn(*fd);

  const auto n = static_cast<std::uint32_t>(request.size());
  // Big-endian: a request of 300 bytes is sent as 0, 0, 1, 44.
  const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
  if (auto st = WriteAll(conn.get(), std::string_view(head, 4), ctx, address); !st) return st;
  if (auto st = WriteAll(conn.get(), request, ctx, address); !st) return st;

  // Unsigned bytes, since a signed char of 128 or more would extend its sign and spoil the
  // assembled length.
  unsigned char size[4];
  if (auto st = ReadAll(conn.get(), reinterpret_cast<char*>(size), 4, ctx, address); !st) return st;
  const std::uint32_t length = (std::uint32_t{size[0]} << 24) | (std::uint32_t{size[1]} << 16) |
                               (std::uint32_t{size[2]} << 8) | std::uint32_t{size[3]};
  // The length comes from the peer, so it is bounded before the body is allocated.
  if (length == 0 || length > kMaxAnswer) return core::Failure("Invalid local response size");
  std::string body(length, '\0');
  if (auto st = ReadAll(conn.get(), body.data(), length, ctx, address); !st) {
    // ReadAll sees a fresh read here, but the header has already arrived, so a close at this point
    // cuts a frame short.
    if (st.error().Message() == "EOF") return core::Failure("unexpected EOF");
    return st;
  }
  auto decoded = core::Parse(body);
  if (!decoded) return core::Unexpected(decoded.error());
  auto problem = AnswerError(*decoded);
  if (!problem) return core::Unexpected(problem.error());
  if (!problem->empty()) return core::Failure(*problem);
  // Written only on success; after any failure the caller's value is untouched. Without `answer`
  // the checks above still apply.
  if (answer) *answer = std::move(*decoded);
  return {};
}

// Every failure, from a refused connection to a timeout, reads as "not available".
bool mobileBridge::available(const core::Context& ctx, std::string_view capability) const {
  core::Context limited = ctx.WithTimeout(kStateLimit);
  core::Json answer;
  auto st = call(limited, "state", std::nullopt, &answer);
  limited.Cancel();
  // call accepts a null answer too, which has no members to search.
  if (!st || !answer.is_object()) return false;
  auto it = answer.find(capability);
  // Only a real boolean counts: 1 or "true" gives false.
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

core::Result<agent::PanelToolResult> mobileBridge::toolCall(const core::Context& ctx, std::chrono::seconds limit,
                                                            std::string_view tool, std::string_view args,
                                                            bool images) const {
  core::Context limited = ctx.WithTimeout(limit);
  core::Json answer;
  // `args` is always passed as present, so an empty string fails as invalid JSON instead of
  // becoming null.
  auto st = call(limited, tool, args, &answer);
  limited.Cancel();
  if (!st) return core::Unexpected(st.error());
  return ToolAnswer(answer, images);
}

core::Result<agent::PanelToolResult> mobileBridge::phoneTools(const core::Context& ctx, std::string_view tool,
                                                             std::string_view args) const {
  return toolCall(ctx, kPhoneLimit, tool, args, true);
}

core::Result<agent::PanelToolResult> mobileBridge::packageTools(const core::Context& ctx, std::string_view tool,
                                                               std::string_view args) const {
  return toolCall(ctx, kPackageLimit, tool, args, false);
}

// The handler shares ownership, so the bridge lives as long as any copy of it. The bridge must not
// be null, as the handler uses it unchecked.
agent::PanelToolHandler mobilePhoneHandler(std::shared_ptr<const mobileBridge> bridge) {
  return [bridge = std::move(bridge)](const core::Context& ctx, std::string_view tool, std::string_view args) {
    return bridge->phoneTools(ctx, tool, args);
  };
}

agent::PanelToolHandler mobilePackageHandler(std::shared_ptr<const mobileBridge> bridge) {
  return [bridge = std::move(bridge)](const core::Context& ctx, std::string_view tool, std::string_view args) {
    return bridge->packageTools(ctx, tool, args);
  };
}

core::Status mobileTerminal::Close(const core::Context& ctx, const std::string& id) {
  // The ordered object keeps "action" ahead of "id" in the text sent.
  core::OrderedJson args = core::OrderedJson::object();
  args["action"] = "close";
  args["id"] = id;
  return bridge_->call(ctx, "terminal_native", core::Marshal(args), nullptr);
}

// Start and Wait fail at once without contacting the app.
core::Result<std::string> mobileTerminal::Start(const core::Context&, const std::string&, const std::string&, bool) {
  return core::Failure("The phone does not start terminals for the server");
}

core::Result<int> mobileTerminal::Wait(const core::Context&, const std::string&) {
  return core::Failure("The phone does not start terminals for the server");
}

std::shared_ptr<terminal::NativeHost> mobileTerminalHost(std::shared_ptr<const mobileBridge> bridge,
                                                         const core::Context& ctx) {
  // Keeps a host from existing without a bridge, which Close relies on when it dereferences
  // bridge_.
  if (!bridge) return nullptr;
  return std::make_shared<mobileTerminal>(std::move(bridge), ctx);
}

}  // namespace corvel::server
