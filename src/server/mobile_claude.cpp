/*
 * Drives Claude Code's interactive sign-in as a child process and reports its progress to a
 * client. One attempt at a time is held in claudeLogin, guarded by mu. The child's output runs
 * through a line scanner, which picks out accepted authorization addresses and stores the latest
 * on the attempt, where the state route reads it. A background task waits for the child to exit
 * and settles the attempt as connected or failed. Both the scanner's callback and that task first
 * check that claudeLogin is still their own attempt, so a cancelled or replaced one changes
 * nothing.
 */
#include "server/mobile_claude.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/core.h"
#include "core/http.h"
#include "core/text.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "server/replies.h"
#include "server/server.h"

namespace corvel::server {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxCode = 4096;
constexpr std::string_view kOpenURL = "BROWSER=/usr/local/libexec/corvel-open-url";
constexpr std::string_view kIncomplete = "Claude Code sign-in did not complete. Try again.";

struct accepted {
  std::string_view host, path;
};
// The Claude sign-in service's authorization pages.
constexpr accepted kAccepted[] = {
    {"claude.com", "/cai/oauth/authorize"},
    {"claude.ai", "/oauth/authorize"},
    {"console.anthropic.com", "/oauth/authorize"},
    {"platform.claude.com", "/oauth/authorize"},
};

bool GoSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits the sign-in's output into lines and passes each one on; a line
// longer than 64 KiB ends the scanning, as the process's own wait goes on.
class lineScanner {
 public:
  explicit lineScanner(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}
  // Chunks can break anywhere, so an unfinished line stays in buf_ until its newline arrives. With
  // "ab" held, the chunk "c\nde" passes on "abc" and leaves "de" for the next call.
  void Feed(std::string_view chunk) {
    if (failed_) return;
    buf_.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf_.data() + start, nl - start);
      if (line.size() > kMaxLine) {
        failed_ = true;
        buf_.clear();
        return;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine_(line);
    }
    buf_.erase(0, start);
    // The unfinished tail is limited too; otherwise output without a newline would grow the buffer
    // without bound.
    if (buf_.size() > kMaxLine) {
      failed_ = true;
      buf_.clear();
    }
  }
  // Passes on a last line that had no newline. It belongs after the final Feed, once the process
  // has ended.
  void End() {
    if (!failed_ && !buf_.empty()) onLine_(buf_);
    buf_.clear();
  }

 private:
  std::function<void(std::string_view)> onLine_;
  std::string buf_;
  bool failed_ = false;
};

}  // namespace

// Reads the file anew on each call. A missing home folder, an unreadable file or unexpected JSON
// all count as not signed in, and only the presence of a token is tested, not whether it is still
// accepted.
bool mobileClaudeSignedIn() {
  auto home = platform::UserHomeDir();
  if (!home || home->empty()) return false;
  std::ifstream in(*home + "/.claude/.credentials.json", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  auto j = core::Parse(text.str());
  if (!j || !j->is_object()) return false;
  auto oauth = j->find("claudeAiOauth");
  if (oauth == j->end() || !oauth->is_object()) return false;
  for (const char* key : {"accessToken", "refreshToken"}) {
    auto it = oauth->find(key);
    if (it != oauth->end() && it->is_string() && !it->get<std::string>().empty()) return true;
  }
  return false;
}

// Tries the PATH folders in order, and the first match wins.
std::optional<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element means the current folder: "/bin::/usr/bin" searches "/bin", "." and
    // "/usr/bin".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // Folders can carry execute permission as well, so access alone would accept a folder of that
    // name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool mobileClaudeInstalled(const std::string& dataDir) {
  struct stat st {};
  return lookPath("claude").has_value() && ::stat((dataDir + "/claude.ready").c_str(), &st) == 0;
}

// Host and path must equal one table entry exactly, so a longer host that merely starts with an
// accepted name is refused. The query is not examined.
bool claudeAuthorizationURL(std::string_view address) {
  auto u = boost::urls::parse_absolute_uri(address);
  if (!u) return false;
  if (u->scheme() != "https" || u->has_userinfo() || u->has_port()) return false;
  const std::string host = u->host();
  const std::string path = u->path();
  for (const auto& a : kAccepted) {
    if (host == a.host && path == a.path) return true;
  }
  return false;
}

std::vector<std::string> claudeAuthorizationURLs(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t at = line.find("https://"); at != std::string_view::npos; at = line.find("https://", at)) {
    std::size_t end = at + 8;
    while (end < line.size() && !GoSpace(line[end]) && line[end] != '\x1b') ++end;
    if (end > at + 8) {
      std::string match(line.substr(at, end - at));
      if (claudeAuthorizationURL(match)) out.push_back(std::move(match));
    }
    at = end;
  }
  return out;
}

// An existing attempt decides the answer, even a failed one, until it is replaced or cancelled.
// The credentials file is read only when there is none, and then without holding mu.
void headlessServer::claudeLoginState(net::ResponseWriter& w, net::Request&) {
  core::OrderedJson j;
  {
    std::lock_guard lock(mu);
    if (claudeLogin) j = claudeLogin->json();
  }
  if (j.is_null()) {
    j = core::OrderedJson::object();
    j["state"] = mobileClaudeSignedIn() ? "connected" : "idle";
  }
  core::WriteJSON(w, 200, j);
}

// One route serves every step, and the order of the checks matters: cancel comes first, then a
// pending attempt takes a code or repeats its state, then a code without a pending attempt is
// refused, and only then is a new process started.
void headlessServer::beginClaudeLogin(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string code;
  bool cancel = false;
  if (!body || !(body->is_object() || body->is_null()) ||
      (body->is_object() && (!core::ReadField(*body, "code", code) || !core::ReadField(*body, "cancel", cancel)))) {
    return core::Fail(w, 400, "Invalid sign-in request");
  }
  std::unique_lock lock(mu);
  if (cancel) {
    // Cancelling the context signals the process through its stop token. With claudeLogin reset,
    // the waiting task no longer finds its attempt and records no failure.
    if (claudeLogin) claudeLogin->ctx.Cancel();
    claudeLogin.reset();
    lock.unlock();
    core::OrderedJson j = core::OrderedJson::object();
    j["state"] = "idle";
    return core::WriteJSON(w, 200, j);
  }
  if (claudeLogin && claudeLogin->State == "pending") {
    std::shared_ptr<mobileLogin> current = claudeLogin;
    core::OrderedJson answer = current->json();
    if (!code.empty()) {
      // The code is sent as one line, so a line break inside it would reach the process as further
      // input.
      if (code.size() > kMaxCode || code.find_first_of("\r\n") != std::string::npos) {
        lock.unlock();
        return core::Fail(w, 400, "Invalid sign-in code");
      }
      // The code goes to the process without the server's lock held.
      lock.unlock();
      if (!current->process || !current->process->WriteInput(code + "\n", std::chrono::seconds(5))) {
        return core::Fail(w, 400, "The sign-in process is no longer waiting");
      }
      return core::WriteJSON(w, 200, answer);
    }
    lock.unlock();
    return core::WriteJSON(w, 200, answer);
  }
  if (!code.empty()) {
    lock.unlock();
    return core::Fail(w, 409, "Start sign-in before submitting its code");
  }
  auto program = lookPath("claude");
  if (!program) {
    lock.unlock();
    return core::Fail(w, 409, "Install Claude Code first");
  }

  auto login = std::make_shared<mobileLogin>();
  login->ctx = ctx.WithTimeout(kSignInLimit);
  auto process = std::make_shared<platform::Command>(*program, std::vector<std::string>{"claude", "auth", "login",
                                                                                        "--claudeai"});
  process->dir = dir;
  std::vector<std::string> env;
  for (auto& e : platform::Environ()) {
    if (!e.starts_with("BROWSER=")) env.push_back(std::move(e));
  }
  env.emplace_back(kOpenURL);
  process->env = std::move(env);
  process->input_pipe = true;
  process->stderr_to_stdout = true;
  process->new_process_group = true;
  process->cancel = login->ctx.StopToken();
  process->wait_delay = std::chrono::seconds(1);
  // The attempt owns the process, whose output callback owns the scanner. A strong pointer here
  // would close that circle and keep all three alive.
  std::weak_ptr<mobileLogin> weak = login;
  auto scanner = std::make_shared<lineScanner>([this, weak](std::string_view line) {
    auto found = claudeAuthorizationURLs(line);
    if (found.empty()) return;
    std::lock_guard lock(mu);
    auto l = weak.lock();
    if (l && claudeLogin == l && l->State == "pending") l->URL = found.back();
  });
  process->on_stdout = [scanner](std::string_view chunk) { scanner->Feed(chunk); };
  // On failure nothing has been stored yet, so an earlier finished attempt stays as it was.
  if (auto started = process->Start(); !started) {
    login->ctx.Cancel();
    lock.unlock();
    // The process's pipes could not be made ("pipe: ..."), or the process
    // itself did not start (its own reason).
    if (started.error().Message().starts_with("pipe: ")) return core::Fail(w, 500, "Unable to start sign-in");
    return core::Fail(w, 500, started.error().Message());
  }
  login->process = process;
  if (claudeLogin) claudeLogin->ctx.Cancel();
  claudeLogin = login;
  core::OrderedJson answer = login->json();
  mobileTasks.Start([this, login, process, scanner] {
    auto exited = process->Wait();
    // The scanner's callback locks mu itself, so this has to come before the lock below.
    scanner->End();
    bool connected = false;
    {
      std::lock_guard lock(mu);
      if (claudeLogin == login) {
        login->URL.clear();
        // A successful exit is not enough; the credentials must also be on disk.
        if (exited && exited->Success() && mobileClaudeSignedIn()) {
          login->State = "connected";
          connected = true;
        } else {
          login->State = "failed";
          login->Problem = std::string(kIncomplete);
        }
      }
    }
    if (connected) loadModels();
    process->CloseInput();
    login->ctx.Cancel();
  });
  lock.unlock();
  core::WriteJSON(w, 200, answer);
}

}  // namespace corvel::server
