// corvel-server as a child process for whole-program tests: a temporary
// data folder and workspace, its standard error read line by line, its
// console fed through a pipe, and curl requests against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <re2/re2.h>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/temp_dir.h"

namespace corvel::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ServerBinary() {
  const char* dir = std::getenv("CORVEL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/corvel-server";
}

// Runs a shell command and returns its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  core::Json Json() const {
    auto j = core::Parse(body);
    return j ? *j : core::Json();
  }
};

// A temporary data folder and workspace, and a running corvel-server.
class ServerProcess {
 public:
  ServerProcess() {
    char tmpl[] = "/tmp/corvel-server-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data = root_ / "data";
    workspace = root_ / "work";
    config = root_ / "config";
    fs::create_directories(workspace);
    fs::create_directories(config);
  }
  ~ServerProcess() {
    Stop(SIGKILL);
    RemoveTree(root_);
  }

  // Starts the server with these flags after the data and workspace ones.
  void Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {program, "-data-dir", data.string(), "-workspace",
                                     workspace.string(), "-listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Spawn(args, env);
  }

  // Starts the server in local phone mode: `secret` is the phone app's
  // token, written to a file only its owner reads.
  void StartLocal(const std::string& secret, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    const fs::path tokenFile = root_ / "token";
    std::ofstream(tokenFile) << secret << "\n";
    fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> flags = {"-local-client-token-file", tokenFile.string(), "-local-ready-file",
                                      (root_ / "ready.json").string()};
    flags.insert(flags.end(), extra.begin(), extra.end());
    Start(flags, std::move(env));
  }

  void Spawn(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    int in[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(err), 0);
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with the test process, even one that crashed:
      // left running, it would hold the test's output open and the test
      // runner would wait for it until its time limit.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(err[1], 2);
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1), ::close(null);
      // Only the standard streams go to the server: the test's sockets and
      // files stay the test's.
      ::close_range(3, ~0U, 0);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    stdin_ = in[1];
    stderr_ = err[0];
  }

  // Waits until standard error holds a match of `pattern`; returns the
  // first capture group (or the whole match).
  std::string WaitFor(const std::string& pattern, std::chrono::milliseconds limit = 120s) {
    RE2 re(pattern);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string whole, group;
      if (re.NumberOfCapturingGroups() > 0 ? RE2::PartialMatch(err_, re, &group) : RE2::PartialMatch(err_, "(" + pattern + ")", &whole)) {
        return re.NumberOfCapturingGroups() > 0 ? group : whole;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !ReadSome(left)) {
        ADD_FAILURE() << "no match for " << pattern << " in:\n" << err_;
        return "";
      }
    }
  }

  // Reads what standard error has until it ends; false when nothing came.
  bool ReadSome(std::chrono::milliseconds limit) {
    pollfd p{stderr_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(stderr_, buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Drops the standard error read so far (before a restart, so that the
  // next WaitReady reads the new banner).
  void ForgetOutput() { err_.clear(); }

  // Waits for the banner and remembers the address and fingerprint.
  void WaitReady() {
    address = WaitFor(R"(corvel server listening on https://(\S+)\n)");
    fingerprint = WaitFor(R"(Certificate SHA-256: ([0-9a-f]{64})\n)");
  }

  void Type(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // Waits for the process to end; its exit code, or -1 on a time-out.
  int Wait(std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (ReadSome(50ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadSome(50ms);
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Copies this stopped server's data folder into `other`'s, as a later
  // run would find it. The record of the server's processes is left out:
  // its guardian removes it after the server ends, maybe during the copy.
  void CopyDataTo(const ServerProcess& other) const {
    fs::create_directories(other.data);
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename() == "processes") continue;
      fs::copy(e.path(), other.data / e.path().filename(), fs::copy_options::recursive);
    }
  }
  pid_t Pid() const { return pid_; }
  void Stop(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
    if (stderr_ >= 0) ::close(stderr_), stderr_ = -1;
  }

  // One request with curl, pinned to the server's public key.
  Answer Curl(const std::string& method, const std::string& path, const std::string& body = "",
              const std::vector<std::string>& headers = {}, std::chrono::seconds limit = 60s) {
    std::string cmd = "curl -sS -k --max-time " + std::to_string(limit.count()) + " -D - -X " + method;
    for (const auto& h : headers) cmd += " -H " + Quoted(h);
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + Quoted(body);
    cmd += " " + Quoted("https://" + address + path);
    std::string out = Shell(cmd + " 2>&1");
    Answer a;
    auto split = out.find("\r\n\r\n");
    if (split == std::string::npos) {
      a.body = out;
      return a;
    }
    a.headers = out.substr(0, split + 2);
    a.body = out.substr(split + 4);
    std::sscanf(a.headers.c_str(), "HTTP/%*s %d", &a.status);
    return a;
  }

  std::string err() const { return err_; }
  pid_t pid() const { return pid_; }

  // The program Start runs.
  std::string program = ServerBinary();
  fs::path data, workspace;
  fs::path config;  // the server's XDG_CONFIG_HOME
  std::string address, fingerprint;

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int stdin_ = -1, stderr_ = -1;
  std::string err_;
};

// Pairs a device through the console and returns its token.
inline std::string PairDevice(ServerProcess& s, const std::string& device) {
  Answer asked = s.Curl("POST", "/api/pair", R"({"device":")" + device + R"("})");
  EXPECT_EQ(asked.status, 200) << asked.body;
  auto j = asked.Json();
  const std::string id = j.value("pairing", "");
  const std::string code = j.value("code", "");
  EXPECT_EQ(code.size(), 6u);
  s.WaitFor("Type: pair " + id);

  std::string confirm = R"({"pairing":")" + id + R"(","code":")" + code + R"("})";
  Answer early = s.Curl("POST", "/api/pair/confirm", confirm);
  EXPECT_EQ(early.status, 409) << early.body;

  s.Type("pair " + id + " " + code);
  s.WaitFor("Approved \"" + device + "\"\\. Finish connecting on that device\\.");
  Answer done = s.Curl("POST", "/api/pair/confirm", confirm);
  EXPECT_EQ(done.status, 200) << done.body;
  return done.Json().value("token", "");
}


}  // namespace corvel::testkit
