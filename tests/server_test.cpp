// Whole-program tests of corvel-server: the built binary on 127.0.0.1,
// driven with curl and its console through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ServerBinary() {
  const char* dir = std::getenv("CORVEL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/corvel-server";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string Quoted(const std::string& s) {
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
  corvel::core::Json Json() const {
    auto j = corvel::core::Parse(body);
    return j ? *j : corvel::core::Json();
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
    fs::create_directories(workspace);
    fs::create_directories(root_ / "config");
  }
  ~ServerProcess() {
    Stop(SIGKILL);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the server with these flags after the data and workspace ones.
  void Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {ServerBinary(), "-data-dir", data.string(), "-workspace",
                                     workspace.string(), "-listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Spawn(args, env);
  }

  void Spawn(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    int in[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(err), 0);
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(err[1], 2);
      ::close(in[1]);
      ::close(err[0]);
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
  std::string WaitFor(const std::string& pattern, std::chrono::milliseconds limit = 20s) {
    std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch m;
      if (std::regex_search(err_, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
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
  int Wait(std::chrono::milliseconds limit = 20s) {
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
              const std::vector<std::string>& headers = {}) {
    std::string cmd = "curl -sS -k --max-time 10 -D - -X " + method;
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

  fs::path data, workspace;
  std::string address, fingerprint;

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int stdin_ = -1, stderr_ = -1;
  std::string err_;
};

// Pairs a device through the console and returns its token.
std::string PairDevice(ServerProcess& s, const std::string& device) {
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

TEST(ServerProgram, BannerFingerprintMatchesCertificateAndPins) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  const std::string crt = (s.data / "server.crt").string();
  std::string openssl = Shell("openssl x509 -noout -fingerprint -sha256 -in " + Quoted(crt));
  std::string hex;
  for (char c : openssl.substr(openssl.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(hex, s.fingerprint);
  EXPECT_EQ(fs::status(s.data).permissions() & fs::perms::all, fs::perms::owner_all);

  // A client that pins the certificate's public key reaches the server
  // without trusting any authority.
  std::string pin = Shell("openssl x509 -in " + Quoted(crt) +
                          " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                          "openssl enc -base64");
  pin.erase(pin.find_last_not_of("\n") + 1);
  std::string pinned = Shell("curl -sS --max-time 10 --cacert " + Quoted(crt) + " --pinnedpubkey sha256//" + pin +
                             " --resolve localhost:" + s.address.substr(s.address.rfind(':') + 1) +
                             ":127.0.0.1 https://localhost:" + s.address.substr(s.address.rfind(':') + 1) +
                             "/api/info 2>&1");
  auto info = corvel::core::Parse(pinned);
  ASSERT_TRUE(info) << pinned;
  EXPECT_EQ((*info)["headless"], true);
  EXPECT_EQ((*info)["consolePairing"], true);
  EXPECT_EQ((*info)["protocol"], 1);

  // config.json is written at every start.
  EXPECT_TRUE(fs::exists(s.data / "config.json"));
}

TEST(ServerProgram, PairingThroughTheConsoleOpensTheDeviceRoutes) {
  ServerProcess s;
  s.Start();
  s.WaitReady();

  Answer unpaired = s.Curl("GET", "/api/state", "", {"Authorization: Bearer nothing"});
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.Json()["error"], "This device is not paired with the server");

  const std::string token = PairDevice(s, "Test phone");
  ASSERT_EQ(token.size(), 48u);

  Answer state = s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + token});
  ASSERT_EQ(state.status, 200) << state.body;
  auto j = state.Json();
  EXPECT_EQ(j["workspace"], fs::canonical(s.workspace).string());
  EXPECT_TRUE(j["chats"].is_array());
  EXPECT_EQ(j["settings"]["approvalMode"], "approval");
  EXPECT_NE(state.headers.find("Cache-Control: no-store"), std::string::npos) << state.headers;
  EXPECT_NE(state.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

  struct Refusal {
    std::string authorization;
    std::string error;
  };
  for (const auto& [auth, error] : std::vector<Refusal>{
           {"bearer " + token, "Pair this device with the server first"},
           {"Bearer ", "Pair this device with the server first"},
           {"Bearer " + token + "x", "This device is not paired with the server"},
       }) {
    Answer a = s.Curl("GET", "/api/state", "", {"Authorization: " + auth});
    EXPECT_EQ(a.status, 401) << auth;
    EXPECT_EQ(a.Json()["error"], error) << auth;
  }

  Answer files = s.Curl("GET", "/api/files?workspace=%2Fnowhere", "", {"Authorization: Bearer " + token});
  EXPECT_EQ(files.status, 403);
  EXPECT_EQ(files.Json()["error"], "Choose a registered project");

  // Revoking the device closes the door at once.
  s.Type("devices");
  s.WaitFor(R"(1  Test phone  \d{4}-\d\d-\d\dT)");
  s.Type("revoke 1");
  s.WaitFor("Device revoked");
  Answer revoked = s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + token});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.Json()["error"], "This device is not paired with the server");
}

TEST(ServerProgram, PairingLimitsAndRouterAnswers) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s.Curl("POST", "/api/pair", R"({"device":"d)" + std::to_string(i) + R"("})").status, 200);
  }
  Answer ninth = s.Curl("POST", "/api/pair", R"({"device":"d9"})");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.Json()["error"], "Too many pending pairings; try again later");

  Answer blank = s.Curl("POST", "/api/pair", R"({"device":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Json()["error"], "Provide a device name");

  Answer wrongMethod = s.Curl("DELETE", "/api/state");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_NE(wrongMethod.headers.find("Allow: GET"), std::string::npos) << wrongMethod.headers;
  EXPECT_NE(wrongMethod.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

  Answer missing = s.Curl("GET", "/api/local/sharing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(missing.headers.find("Cache-Control"), std::string::npos);
}

TEST(ServerProgram, TerminationSavesAndExitsZero) {
  ServerProcess s;
  s.Start({"-model", "test-model"});
  s.WaitReady();
  fs::remove(s.data / "state.json");
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0) << s.err();
  EXPECT_TRUE(fs::exists(s.data / "state.json"));

  auto config = corvel::core::Parse(ReadFile(s.data / "config.json"));
  ASSERT_TRUE(config);
  ASSERT_EQ((*config)["connections"].size(), 1u);
  EXPECT_EQ((*config)["connections"][0]["name"], "OpenAI-compatible API");
  EXPECT_EQ((*config)["config"]["model"], "test-model");
  EXPECT_EQ(fs::status(s.data / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ServerProgram, InitialConnectionReplacesTheListKeepingAMatchingIdentifier) {
  ServerProcess s;
  fs::create_directories(s.data);
  {
    std::ofstream(s.data / "config.json") << R"({"connections":[
      {"id":"other","name":"Mine","provider":"compatible","baseURL":"http://a","enabled":true},
      {"id":"keep","name":"Old vLLM","provider":"vllm","baseURL":"http://127.0.0.1:9/v1","enabled":false,
       "models":["x"]}]})";
  }
  s.Start({"-provider", "vllm", "-base-url", "http://127.0.0.1:9/v1", "-model", "m", "-api-key-env", "CORVEL_TEST_KEY"},
          {"CORVEL_TEST_KEY=sk-test"});
  s.WaitReady();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(), 0) << s.err();
  const std::string text = ReadFile(s.data / "config.json");
  auto config = corvel::core::Parse(text);
  ASSERT_TRUE(config) << text;
  ASSERT_EQ((*config)["connections"].size(), 1u) << text;
  const auto& c = (*config)["connections"][0];
  EXPECT_EQ(c["id"], "keep");
  EXPECT_EQ(c["name"], "Local vLLM");
  EXPECT_EQ(c["enabled"], true);
  EXPECT_EQ(c["allModels"], true);
  EXPECT_FALSE(c.contains("models"));
  EXPECT_EQ((*config)["config"]["connectionId"], "keep");
  // The key from the environment stays in memory until a settings change.
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
}

TEST(ServerProgram, StartupRefusals) {
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"-local-ready-file", "/tmp/never-written-ready.json"}, 1,
       "Local phone startup requires both -local-client-token-file and -local-ready-file"},
      {{"-local-bridge-config", "/tmp/bridge.json"}, 1, "The native phone bridge is only available in local phone mode"},
      {{"-api-key-env", "CORVEL_TEST_UNSET_KEY"}, 1, "API key environment variable is not set"},
      {{"-tls-cert", "/tmp/x.crt"}, 1, "Set both -tls-cert and -tls-key"},
  };
  for (const auto& c : cases) {
    ServerProcess s;
    s.Start(c.flags);
    EXPECT_EQ(s.Wait(), c.code) << c.flags[0] << "\n" << s.err();
    EXPECT_NE(s.err().find(c.message), std::string::npos) << s.err();
    if (c.code == 1) {
      EXPECT_TRUE(std::regex_search(s.err(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << s.err();
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/never-written-ready.json"));
}

TEST(ServerProgram, LocalPhoneModeUsesTheReadyFileAndTheLocalGuard) {
  ServerProcess s;
  const fs::path token = s.data.parent_path() / "token";
  const fs::path ready = s.data.parent_path() / "ready.json";
  const std::string secret(48, 'a');
  {
    std::ofstream(token) << secret << "\n";
  }
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  s.Start({"-local-client-token-file", token.string(), "-local-ready-file", ready.string()});
  s.WaitReady();
  auto file = corvel::core::Parse(ReadFile(ready));
  ASSERT_TRUE(file) << ReadFile(ready);
  EXPECT_EQ((*file)["fingerprint"], s.fingerprint);
  EXPECT_EQ(std::to_string((*file)["port"].get<int>()), s.address.substr(s.address.rfind(':') + 1));

  EXPECT_EQ(s.Curl("GET", "/api/info").Json()["consolePairing"], false);
  EXPECT_EQ(s.Curl("POST", "/api/pair", R"({"device":"x"})").status, 404);
  // The phone app's own token opens the device routes too.
  EXPECT_EQ(s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + secret}).status, 200);
  Answer foreign = s.Curl("POST", "/api/local/shutdown", "", {"Authorization: Bearer " + std::string(48, 'b')});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.Json()["error"], "Only this phone's app can do this");

  Answer bye = s.Curl("POST", "/api/local/shutdown", "", {"Authorization: Bearer " + secret});
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.headers.find("Cache-Control: no-store") != std::string::npos, true);
  EXPECT_EQ(s.Wait(), 0) << s.err();
}

TEST(ServerProgram, LocalPhoneModeNeedsALoopbackAddressAndAPrivateToken) {
  struct Case {
    std::string listen, token;
    fs::perms perms;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"localhost:0", std::string(48, 'a'), fs::perms::owner_read, "Local phone mode requires a loopback listen address"},
      {":0", std::string(48, 'a'), fs::perms::owner_read, "Local phone mode requires a loopback listen address"},
      {"127.0.0.1:0", std::string(46, 'a'), fs::perms::owner_read,
       "The local client token must contain at least 24 random bytes in hexadecimal"},
      {"127.0.0.1:0", std::string(48, 'a'), fs::perms::owner_read | fs::perms::group_read,
       "The local client token must be an owner-only regular file"},
  };
  for (const auto& c : cases) {
    ServerProcess s;
    const fs::path token = s.data.parent_path() / "token";
    {
      std::ofstream(token) << c.token;
    }
    fs::permissions(token, c.perms);
    s.Spawn({ServerBinary(), "-data-dir", s.data.string(), "-workspace", s.workspace.string(), "-listen", c.listen,
             "-local-client-token-file", token.string(), "-local-ready-file",
             (s.data.parent_path() / "ready.json").string()});
    EXPECT_EQ(s.Wait(), 1) << c.listen;
    EXPECT_NE(s.err().find(c.message), std::string::npos) << s.err();
  }
}

}  // namespace
