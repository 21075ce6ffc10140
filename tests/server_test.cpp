// Whole-program tests of corvel-server: the built binary on 127.0.0.1,
// driven with curl and its console through a pipe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <re2/re2.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/framing_cases.h"
#include "kit/server_process.h"
#include "kit/tls_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace corvel::testkit;

// The port of the server's "host:port" address.
std::string Port(const ServerProcess& s) { return s.address.substr(s.address.rfind(':') + 1); }

// Compares three views of one certificate: the fingerprint openssl computes from server.crt, the
// one held in s.fingerprint, and the public key pin that curl checks while it connects. WaitReady
// has to come first, because the files and the address are used right after it.
TEST(ServerProgram, BannerFingerprintMatchesCertificateAndPins) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  const std::string crt = (s.data / "server.crt").string();
  std::string openssl = Shell("openssl x509 -noout -fingerprint -sha256 -in " + Quoted(crt));
  std::string hex;
  // The text up to '=' is cut first because the label before it can hold hex digits of its own,
  // such as those in "sha256". The loop then drops colons and the newline and lowers the letters,
  // so "AB:0C" becomes "ab0c".
  for (char c : openssl.substr(openssl.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(hex, s.fingerprint);
  // Masking with perms::all keeps the nine rwx bits, so the check asks for exactly 0700 and
  // ignores set-id and sticky bits.
  EXPECT_EQ(fs::status(s.data).permissions() & fs::perms::all, fs::perms::owner_all);

  // A client that pins the certificate's public key reaches the server
  // without trusting any authority.
  std::string pin = Shell("openssl x509 -in " + Quoted(crt) +
                          " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                          "openssl enc -base64");
  // The base64 output ends in a newline, which would split the curl command below in two. If the
  // pipeline printed nothing, npos + 1 wraps to 0 and the pin stays empty.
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

// TLS 1.2 offers forward-secret AEAD suites only: a client that can speak
// nothing but a CBC suite gets no connection.
TEST(ServerProgram, TLS12RefusesCBCSuitesAndSpeaksAEAD) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  // Input from /dev/null lets s_client finish after the handshake instead of waiting for typed
  // data, and the timeout bounds a hang. Standard error is merged in because the handshake alert
  // is reported there.
  auto handshake = [&](const std::string& cipher) {
    return Shell("timeout 30 openssl s_client -connect " + s.address + " -tls1_2 -cipher " + cipher +
                 " </dev/null 2>&1");
  };
  for (const char* cbc : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                          "ECDHE-ECDSA-AES256-SHA384"}) {
    const std::string out = handshake(cbc);
    // Both texts are needed. "Cipher is (NONE)" would also follow a connection that failed for
    // another reason, while "handshake failure" shows that the negotiation itself was refused.
    EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << cbc << "\n" << out;
    EXPECT_NE(out.find("handshake failure"), std::string::npos) << cbc << "\n" << out;
  }
  // The loop variable is a std::string, not a const char*, so that "Cipher is " + aead below is a
  // string concatenation.
  for (const std::string aead :
       {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    const std::string out = handshake(aead);
    EXPECT_NE(out.find("Cipher is " + aead), std::string::npos) << out;
  }
}

TEST(ServerProgram, PairingThroughTheConsoleOpensTheDeviceRoutes) {
  ServerProcess s;
  s.Start();
  s.WaitReady();

  // This token has a valid form but belongs to no device, so the answer is "not paired". Malformed
  // headers get a different text, which the table further down checks.
  Answer unpaired = s.Curl("GET", "/api/state", "", {"Authorization: Bearer nothing"});
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.Json()["error"], "This device is not paired with the server");

  const std::string token = PairDevice(s, "Test phone");
  // An assertion rather than an expectation, since the requests below mean nothing without a
  // usable token.
  ASSERT_EQ(token.size(), 48u);

  Answer state = s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + token});
  ASSERT_EQ(state.status, 200) << state.body;
  auto j = state.Json();
  // The expected path goes through canonical because the server reports the workspace with links
  // resolved. A temporary folder reached through a symbolic link would otherwise compare unequal.
  EXPECT_EQ(j["workspace"], fs::canonical(s.workspace).string());
  EXPECT_TRUE(j["chats"].is_array());
  EXPECT_EQ(j["settings"]["approvalMode"], "approval");
  EXPECT_NE(state.headers.find("Cache-Control: no-store"), std::string::npos) << state.headers;
  EXPECT_NE(state.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

  struct Refusal {
    std::string authorization;
    std::string error;
  };
  // The first two rows fail on form: the scheme is matched with its capital B, and an empty token
  // counts as none. The third is well formed but one character too long, so it is looked up and
  // not found.
  for (const auto& [auth, error] : std::vector<Refusal>{
           {"bearer " + token, "Pair this device with the server first"},
           {"Bearer ", "Pair this device with the server first"},
           {"Bearer " + token + "x", "This device is not paired with the server"},
       }) {
    Answer a = s.Curl("GET", "/api/state", "", {"Authorization: " + auth});
    EXPECT_EQ(a.status, 401) << auth;
    EXPECT_EQ(a.Json()["error"], error) << auth;
  }

  // The query decodes to /nowhere. The token is accepted here, so the refusal is 403 and not 401:
  // a paired device still reaches registered projects only.
  Answer files = s.Curl("GET", "/api/files?workspace=%2Fnowhere", "", {"Authorization: Bearer " + token});
  EXPECT_EQ(files.status, 403);
  EXPECT_EQ(files.Json()["error"], "Choose a registered project");

  // Revoking the device closes the door at once.
  s.Type("devices");
  // The listing has to show the phone as number 1 before "revoke 1" is typed, because that command
  // names the device by its number.
  s.WaitFor(R"(1  "Test phone"  \d{4}-\d\d-\d\dT)");
  s.Type("revoke 1");
  // Waiting for the confirmation puts the next request after the revocation. Without it, curl
  // could overtake the console and still get 200.
  s.WaitFor("Device revoked");
  Answer revoked = s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + token});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.Json()["error"], "This device is not paired with the server");
}

TEST(ServerProgram, PairingLimitsAndRouterAnswers) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  // One address holds two of the pending pairings (the server-wide limit
  // over many addresses is in the availability tests).
  for (int i = 0; i < 2; ++i) {
    // The raw strings join around the number, so the first body is {"device":"d0"}. Nobody
    // confirms these pairings on the console, so both are still pending when the third request
    // arrives.
    EXPECT_EQ(s.Curl("POST", "/api/pair", R"({"device":"d)" + std::to_string(i) + R"("})").status, 200);
  }
  Answer third = s.Curl("POST", "/api/pair", R"({"device":"d3"})");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.Json()["error"], "Too many pending pairings; try again later");

  // The address is still at its limit here, yet the answer is 400 and not 429, so the name is
  // checked before the pending pairings are counted. Three spaces count as no name.
  Answer blank = s.Curl("POST", "/api/pair", R"({"device":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Json()["error"], "Provide a device name");

  // No token is sent, and the answer is 405 rather than 401: the method is checked before the
  // pairing. The Allow header names the method that would work.
  Answer wrongMethod = s.Curl("DELETE", "/api/state");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_NE(wrongMethod.headers.find("Allow: GET"), std::string::npos) << wrongMethod.headers;
  EXPECT_NE(wrongMethod.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

  // Outside local phone mode this path answers as an unknown route. The 404 carries nosniff like
  // the others but no Cache-Control header.
  Answer missing = s.Curl("GET", "/api/local/sharing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(missing.headers.find("Cache-Control"), std::string::npos);

  // A name that is not this machine's (a page's own name rebound to this
  // address) reaches no route; the machine's own names and addresses do.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  // The label is the host name up to its first dot: "box.lan" gives "box", and a name without a
  // dot is kept whole. It builds a host that starts with this machine's name but ends in a
  // different domain, so a prefix match alone would wrongly let it in.
  const std::string label = std::string(name).substr(0, std::string(name).find('.'));
  // The first element is spelled std::string because a braced list in a range-for needs elements
  // of a single type, and the others are already strings.
  for (const std::string& host :
       {std::string("rebound.example"), "rebound.example:" + Port(s), label + ".rebound.example:" + Port(s)}) {
    const Answer refused = s.Curl("GET", "/api/info", "", {"Host: " + host});
    EXPECT_EQ(refused.status, 421) << host;
    EXPECT_NE(refused.body.find("connect with one of them"), std::string::npos) << refused.body;
  }
  // An address passes whoever holds it: a phone behind a forwarded port
  // dials the router's.
  for (const std::string& host : {std::string("localhost"), "127.0.0.1:" + Port(s), "203.0.113.7:" + Port(s)}) {
    // The third address belongs to no interface the test sets up, and it passes because the host
    // is a literal address and not a name.
    EXPECT_EQ(s.Curl("GET", "/api/info", "", {"Host: " + host}).status, 200) << host;
  }
}

// corvel-server as a background job of a terminal, as `corvel-server &` in
// an interactive shell starts it: a session on a pseudo-terminal whose
// leader holds the foreground, and the server in a process group of its
// own with the terminal as its standard input.
class BackgroundJob {
 public:
  // Forks twice: the child becomes the session leader and plays the shell, and the grandchild
  // becomes the server. `dirs` lends its folders only and is not started itself. The parent keeps
  // the terminal's master side and one end of each pipe.
  explicit BackgroundJob(ServerProcess& dirs) {
    // Three pipes: err carries the server's standard error to the test, ctl carries the signal to
    // change the foreground to the leader, and pids carries the server's process ID back.
    int slave = -1, err[2], ctl[2], pids[2];
    EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(::pipe(err), 0);
    EXPECT_EQ(::pipe(ctl), 0);
    EXPECT_EQ(::pipe(pids), 0);
    // Built before the fork, so that both children inherit finished strings. Port 0 lets the
    // kernel choose a free port, which is why the test has to read the address from the banner.
    const std::vector<std::string> args = {ServerBinary(), "-data-dir", dirs.data.string(), "-workspace",
                                           dirs.workspace.string(), "-listen", "127.0.0.1:0"};
    // A freshly forked child leads no process group, so its setsid succeeds. It must lead a
    // session before TIOCSCTTY can make the pseudo-terminal its controlling terminal, and its own
    // group then holds the foreground.
    leader_ = ::fork();
    if (leader_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      // Both the server and the leader call setpgid for the new group. Whichever runs first
      // creates it, so the group exists before the leader reports the process ID or hands over the
      // terminal.
      const pid_t server = ::fork();
      if (server == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
        ::dup2(slave, 0);
        ::dup2(err[1], 2);
        // Standard output is discarded, since the test reads only standard error. The close_range
        // that follows drops the remaining inherited descriptors from 3 up, so the server holds no
        // pipe ends or terminal copies beyond 0, 1 and 2.
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1), ::close(null);
        ::close_range(3, ~0U, 0);
        ::setenv("XDG_CONFIG_HOME", (dirs.data.parent_path() / "config").c_str(), 1);
        // execv wants an array of mutable pointers that ends in a null pointer. The pointers refer
        // into `args`, which lives until the exec replaces the process.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::setpgid(server, server);
      (void)!::write(pids[1], &server, sizeof server);
      // A byte on the control pipe hands the terminal to the server, as
      // `fg` does.
      char c;
      // The leader blocks here until Foreground() writes. It belongs to the foreground group
      // itself, so it may call tcsetpgrp without being stopped by SIGTTOU.
      if (::read(ctl[0], &c, 1) == 1) ::tcsetpgrp(slave, server);
      ::waitpid(server, nullptr, 0);
      ::_exit(0);
    }
    ::close(slave);
    ::close(err[1]);
    ::close(ctl[0]);
    ::close(pids[1]);
    err_ = err[0];
    ctl_ = ctl[1];
    // Blocks until the leader has written the ID. The server is a grandchild, so the test can
    // signal it, but only the leader can wait for it.
    EXPECT_EQ(::read(pids[0], &server_, sizeof server_), static_cast<ssize_t>(sizeof server_));
    ::close(pids[0]);
  }
  ~BackgroundJob() {
    // The test for a positive ID matters: server_ starts at -1, and kill(-1, SIGKILL) would hit
    // every process this user may signal.
    if (server_ > 0) ::kill(server_, SIGKILL);
    ::close(ctl_);
    ::waitpid(leader_, nullptr, 0);
    ::close(err_);
    ::close(master_);
  }

  // Waits until standard error holds a match of `pattern` (one capture).
  std::string WaitFor(const std::string& pattern, std::chrono::milliseconds limit = 20s) {
    // The pattern needs a capturing group, because PartialMatch fails when it is given more
    // outputs than the pattern has groups. The search covers all text read so far, so a line that
    // arrived during an earlier call still matches at once.
    RE2 re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string group;
    while (!RE2::PartialMatch(text_, re, &group)) {
      // The time left is computed anew in each round, so the limit covers the whole wait and does
      // not start again with every chunk of output.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{err_, POLLIN, 0};
      char buf[4096];
      ssize_t n = 0;
      // The time check comes first because poll takes a negative timeout as "wait forever". A poll
      // that times out or fails, or a read that meets the end of the pipe, records a failure with
      // the text so far and returns an empty string.
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (n = ::read(err_, buf, sizeof buf)) <= 0) {
        ADD_FAILURE() << "no match for " << pattern << " in:\n" << text_;
        return "";
      }
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return group;
  }
  // Writes to the master side, so the bytes reach the server as if typed on a keyboard. The caller
  // supplies the newline, without which the terminal would hold the line back.
  void Type(const std::string& line) { (void)!::write(master_, line.data(), line.size()); }
  // The value of the byte does not matter: the leader only checks that one arrived.
  void Foreground() { (void)!::write(ctl_, "f", 1); }

 private:
  int master_ = -1, err_ = -1, ctl_ = -1;
  pid_t leader_ = -1, server_ = -1;
  std::string text_;
};

TEST(ServerProgram, ABackgroundJobOfATerminalServesAndReadsItsConsoleOnceInTheForeground) {
  ServerProcess dirs;  // folders, and curl against the job's address
  BackgroundJob job(dirs);
  // The captured host and port become the address of `dirs`, which lets its Curl reach a server it
  // did not start.
  dirs.address = job.WaitFor(R"(corvel server listening on https://(\S+)\n)");
  // A line typed while the job is in the background waits in the terminal.
  job.Type("pair one\n");
  // A background process that reads its terminal is stopped by SIGTTIN by default. Both requests
  // would then hang, so their answers show that the server leaves the terminal alone for now.
  Answer info = dirs.Curl("GET", "/api/info");
  EXPECT_EQ(info.status, 200) << info.body;
  Answer pair = dirs.Curl("POST", "/api/pair", R"({"device":"Phone"})");
  EXPECT_EQ(pair.status, 200) << pair.body;
  job.Foreground();
  // "pair one" lacks the code, so the console answers with its usage line. Seeing it proves that
  // the line typed earlier was kept and read after the handover. The outer parentheses are the
  // capture and not part of the text.
  job.WaitFor("(Usage: pair <pairing ID> <six-digit code>)");
}

TEST(ServerProgram, TerminationSavesAndExitsZero) {
  ServerProcess s;
  s.Start({"-model", "test-model"});
  s.WaitReady();
  // Removed once the server is ready, so that finding the file again after the exit shows that the
  // shutdown wrote it.
  fs::remove(s.data / "state.json");
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0) << s.err();
  EXPECT_TRUE(fs::exists(s.data / "state.json"));

  auto config = corvel::core::Parse(ReadFile(s.data / "config.json"));
  ASSERT_TRUE(config);
  // Giving only -model is enough to create one connection, under a default name. The size is
  // asserted first because the next line indexes the array.
  ASSERT_EQ((*config)["connections"].size(), 1u);
  EXPECT_EQ((*config)["connections"][0]["name"], "OpenAI-compatible API");
  EXPECT_EQ((*config)["config"]["model"], "test-model");
  EXPECT_EQ(fs::status(s.data / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ServerProgram, AHangupEndsTheServerInOrderUnlessHangupsWereIgnored) {
  // A closed terminal window: the final save runs and the exit is clean.
  ServerProcess s;
  s.Start();
  s.WaitReady();
  fs::remove(s.data / "state.json");
  s.Signal(SIGHUP);
  EXPECT_EQ(s.Wait(), 0) << s.err();
  EXPECT_TRUE(fs::exists(s.data / "state.json"));

  // Started with hangups ignored (as `nohup` starts it), it keeps serving.
  ServerProcess kept;
  // An ignored signal stays ignored across fork and exec, whereas a handler would be reset. It
  // therefore has to be set before Start, and it is restored right after so that the test process
  // keeps its own setting.
  auto* before = ::signal(SIGHUP, SIG_IGN);
  kept.Start();
  ::signal(SIGHUP, before);
  kept.WaitReady();
  kept.Signal(SIGHUP);
  // Gives a wrongly handled hangup time to end the server, so that the request below would notice
  // it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kept.Curl("GET", "/api/info").status, 200);
  kept.Signal(SIGTERM);
  EXPECT_EQ(kept.Wait(), 0) << kept.err();
}

TEST(ServerProgram, InitialConnectionReplacesTheListKeepingAMatchingIdentifier) {
  ServerProcess s;
  // The folder and its config.json have to exist before the start, since the server reads the
  // saved connections then.
  fs::create_directories(s.data);
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server opens it.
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
  // The flags match the second saved entry by provider and base URL, so its identifier survives.
  // The rest comes from the flags: "Old vLLM" becomes "Local vLLM", enabled turns from false to
  // true, and the list with "x" gives way to allModels. The entry "other" is gone.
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
  // An unknown flag exits with 2, and a refused combination or value with 1. Only the second kind
  // is logged with a date and time in front, which the loop checks by the exit code.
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
      EXPECT_TRUE(RE2::PartialMatch(s.err(), R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")) << s.err();
    }
  }
  // The second row named this file, so its absence shows that the refusal came before anything was
  // written there.
  EXPECT_FALSE(fs::exists("/tmp/never-written-ready.json"));

  // A port another program listens on: the error names the port and the
  // flag that picks another, and names the desktop's Phone remote only for
  // the default port it shares.
  {
    // The address is zeroed, so bind gets port 0 and the kernel picks a free port. getsockname
    // then reads the choice back in network byte order, and ntohs converts it for the flag. The
    // socket stays open until the server has failed.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    ServerProcess s;
    s.Start({"-listen", "127.0.0.1:" + port});
    EXPECT_EQ(s.Wait(), 1) << s.err();
    EXPECT_NE(s.err().find("port " + port + " is already in use"), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("-listen :<port>"), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find("Phone remote"), std::string::npos) << s.err();
    ::close(holder);
  }

  // A key saved under another account's secret: the server does not start,
  // says what to do, and leaves the file as it was.
  ServerProcess s;
  fs::create_directories(s.data);
  const std::string config =
      R"({"keys": {"c1": "corvel-protected:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})";
  std::ofstream(s.data / "config.json") << config;
  s.Start();
  EXPECT_EQ(s.Wait(), 1) << s.err();
  EXPECT_NE(s.err().find("Unable to read the saved API key of connection c1: start the server as the user that saved "
                         "it, or remove the key from this file and give it again with -api-key-env"),
            std::string::npos)
      << s.err();
  // A normal start rewrites config.json, so the exact comparison shows that the failed start
  // stopped before that write and the unreadable key was not lost.
  EXPECT_EQ(ReadFile(s.data / "config.json"), config);
}

TEST(ServerProgram, LocalPhoneModeUsesTheReadyFileAndTheLocalGuard) {
  ServerProcess s;
  const fs::path token = s.data.parent_path() / "token";
  const fs::path ready = s.data.parent_path() / "ready.json";
  // 48 hexadecimal digits stand for 24 bytes, the shortest token this mode accepts. The file adds
  // a newline that the requests leave out, so the server must strip it.
  const std::string secret(48, 'a');
  {
    std::ofstream(token) << secret << "\n";
  }
  // A token file that the group can read is refused, so the mode is narrowed before the start and
  // does not depend on the umask.
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  s.Start({"-local-client-token-file", token.string(), "-local-ready-file", ready.string()});
  s.WaitReady();
  // The banner goes out just before the ready file is written.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits at most 500 times 10 ms, or 5 seconds, for the file to appear. If it
  // never does, the parse fails and the assertion stops the test.
  auto file = corvel::core::Parse(ReadFile(ready));
  ASSERT_TRUE(file) << ReadFile(ready);
  EXPECT_EQ((*file)["fingerprint"], s.fingerprint);
  EXPECT_EQ(std::to_string((*file)["port"].get<int>()), s.address.substr(s.address.rfind(':') + 1));

  // This mode turns console pairing off: the info route says so, and the pairing route answers 404
  // as if it did not exist.
  EXPECT_EQ(s.Curl("GET", "/api/info").Json()["consolePairing"], false);
  EXPECT_EQ(s.Curl("POST", "/api/pair", R"({"device":"x"})").status, 404);
  // The phone app's own token opens the device routes too.
  EXPECT_EQ(s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + secret}).status, 200);
  // The token has the right length but the wrong value. The local routes answer 403, where the
  // device routes would answer 401.
  Answer foreign = s.Curl("POST", "/api/local/shutdown", "", {"Authorization: Bearer " + std::string(48, 'b')});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.Json()["error"], "Only this phone's app can do this");

  // The answer has to reach the client in full before the server ends, and the exit that follows
  // must be clean.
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
  // Each row has a single fault. "localhost" is refused although it usually means loopback,
  // because a literal address is wanted, and ":0" would listen on every interface. 46 digits make
  // 23 bytes, one short of the minimum. The last row differs from a valid one only by the group's
  // read bit.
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
    // The mode is set after the write, since a file with owner_read alone could not be opened for
    // writing.
    fs::permissions(token, c.perms);
    s.Spawn({ServerBinary(), "-data-dir", s.data.string(), "-workspace", s.workspace.string(), "-listen", c.listen,
             "-local-client-token-file", token.string(), "-local-ready-file",
             (s.data.parent_path() / "ready.json").string()});
    EXPECT_EQ(s.Wait(), 1) << c.listen;
    EXPECT_NE(s.err().find(c.message), std::string::npos) << s.err();
  }
}

TEST(ServerProgram, AFileSizeLimitFailsTheSaveAndTheServerGoesOn) {
  // The shell's limit survives exec, and "$0" is the binary because it is the first argument after
  // the script. A POSIX shell counts 512-byte blocks, so 16 of them make 8192 bytes.
  ServerProcess s;
  // Room for the settings and the certificate, not for a chat of 64 KiB.
  s.Spawn({"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\"", ServerBinary(), "-data-dir", s.data.string(),
           "-workspace", s.workspace.string(), "-listen", "127.0.0.1:0", "-provider", "compatible", "-base-url",
           "http://127.0.0.1:9/v1", "-model", "m"});
  s.WaitReady();
  const std::string token = PairDevice(s, "Test phone");
  Answer sent = s.Curl("POST", "/api/send", R"({"text":")" + std::string(64 * 1024, 'x') + R"("})",
                       {"Authorization: Bearer " + token});
  // The message could not be kept, so it is not acknowledged.
  EXPECT_EQ(sent.status, 500) << sent.body.substr(0, 200);
  EXPECT_NE(sent.body.find("The server could not save the message: "), std::string::npos) << sent.body;
  s.WaitFor("Save: Unable to write [^\n]*state.json: file too large");
  // Writing past the limit also raises SIGXFSZ, whose default action ends the process. An answer
  // here shows that the server outlived it.
  EXPECT_EQ(s.Curl("GET", "/api/info").status, 200);
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS") or a count
// ("Threads").
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a field whose name merely begins the same way is not
    // taken. atol skips the blanks and stops at the unit: "VmHWM:  5120 kB" gives 5120.
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  // Reached when the process is gone or has no such field.
  return -1;
}

// POSTs `size` bytes of zeros to the server with curl; the status, and the
// headers followed by the body.
Answer PostZeros(ServerProcess& s, const std::string& path, std::uint64_t size,
                 const std::string& extra = "") {
  // A sparse file, streamed by curl (-T) rather than loaded whole.
  const std::string file = (s.data.parent_path() / "zeros").string();
  // truncate sets the length without writing data, so even 1 GiB takes almost no disk space.
  // `extra` goes into the shell command as it is, so callers must quote their values. "-D -"
  // prints the headers ahead of the body in the same output.
  std::string cmd = "truncate -s " + std::to_string(size) + " " + Quoted(file) +
                    " && curl -sS -k --max-time 20 -D - " + extra + " -X POST -T " + Quoted(file) + " " +
                    Quoted("https://" + s.address + path) + " 2>&1";
  std::string out = Shell(cmd);
  // Only `headers` and `status` are filled in, so callers search `headers` for text of the body as
  // well. When no status line is found, `status` keeps its initial value.
  Answer a;
  a.headers = out;
  auto last = out.rfind("HTTP/");  // after a "100 Continue"
  if (last != std::string::npos) std::sscanf(out.c_str() + last, "HTTP/%*s %d", &a.status);
  return a;
}

TEST(ServerProgram, UnauthenticatedBodiesAreRefusedOnTheHeadWithoutReadingThem) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  ASSERT_EQ(s.Curl("GET", "/api/info").status, 200);
  // VmHWM is the peak resident size and does not fall when memory is freed, so a body buffered
  // only for a moment would still show afterwards. The request above puts the cost of a first
  // connection into the baseline.
  long peak_before = ProcStatus(s.pid(), "VmHWM");
  for (const char* path : {"/api/send", "/api/attachments", "/api/sync/import"}) {
    Answer a = PostZeros(s, path, 400ull << 20);
    EXPECT_EQ(a.status, 401) << path << "\n" << a.headers.substr(0, 400);
    EXPECT_NE(a.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << path;
  }
  long peak_after = ProcStatus(s.pid(), "VmHWM");
  // The limit is 8 * 1024 kB, or 8 MiB, against three bodies of 400 MiB each. Buffering even a
  // small part of one would exceed it.
  EXPECT_LT(peak_after - peak_before, 8 * 1024) << peak_before << " kB before, " << peak_after << " kB after";

  // Past the guard, a JSON body over its route's cap gets the route's own
  // answer; headers too large get 431; both carry nosniff.
  const std::string token = PairDevice(s, "Test phone");
  // With a valid token the same route answers 400 instead of 401, so the request got past the
  // guard and failed on its 3 MiB size.
  Answer big = PostZeros(s, "/api/send", 3ull << 20, "-H " + Quoted("Authorization: Bearer " + token));
  EXPECT_EQ(big.status, 400) << big.headers.substr(0, 400);
  EXPECT_NE(big.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  // Attachments arrive as a stream, capped at 64 MiB.
  const std::string auth = "-H " + Quoted("Authorization: Bearer " + token);
  Answer attached = PostZeros(s, "/api/attachments?name=a.bin", 5ull << 20, auth);
  EXPECT_EQ(attached.status, 200) << attached.headers.substr(0, 600);
  EXPECT_NE(attached.headers.find(R"("name":"a.bin")"), std::string::npos) << attached.headers.substr(0, 600);
  // (64 << 20) + 1 is 67108865 bytes, a single byte over the cap.
  Answer huge = PostZeros(s, "/api/attachments?name=b.bin", (64ull << 20) + 1, auth);
  EXPECT_EQ(huge.status, 400);
  EXPECT_NE(huge.headers.find("The file did not arrive whole"), std::string::npos) << huge.headers.substr(0, 600);
  Answer tall = s.Curl("GET", "/api/info", "", {"X-Big: " + std::string(40 * 1024, 'h')});
  EXPECT_EQ(tall.status, 431);
  EXPECT_NE(tall.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(s.Curl("GET", "/api/info").status, 200);
}

TEST(ServerProgram, RefusesBodiesWhoseEndTheTransferEncodingLeavesUnknown) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  int from = 60;  // an address per row: pairings are capped per address
  for (const auto& c : FramingCases("/api/pair", s.address, R"({"device":"Framing"})", "/api/info")) {
    SCOPED_TRACE(c.name);
    TlsClient client(s.address, "127.0.0." + std::to_string(from++));
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.request));
    // The wait for the close comes before Received() is read, so that the check sees all that the
    // server sent and not just the first part.
    const bool closed = client.Closed(10s);
    EXPECT_EQ(FramingFault(c, client.Received(), closed, {200}), "");
  }
}

// Opens `n` plain TCP connections to the server and keeps them open.
std::vector<int> OpenConnections(const std::string& address, int n) {
  // The caller owns the descriptors and must close them. The loop stops at the first socket that
  // cannot be created, so the list can be shorter than `n`, and the caller compares its size.
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  return fds;
}

TEST(ServerProgram, SurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own type checks open a pipe to probe memory; at the
  // descriptor limit the probe fails and they end the process themselves.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  // prlimit sets the soft and the hard limit to 256, so the server cannot raise its own. The 400
  // connections below exceed that, while the test process keeps its usual limit.
  ServerProcess s;
  s.Spawn({"/usr/bin/prlimit", "--nofile=256:256", ServerBinary(), "-data-dir", s.data.string(), "-workspace",
           s.workspace.string(), "-listen", "127.0.0.1:0"});
  s.WaitReady();
  auto fds = OpenConnections(s.address, 400);
  EXPECT_EQ(fds.size(), 400u);
  std::this_thread::sleep_for(500ms);  // the server meets its limits meanwhile
  for (int fd : fds) ::close(fd);
  // Wait gives -1 when the time runs out with the server still running, which is the wanted result
  // here.
  EXPECT_EQ(s.Wait(200ms), -1) << "the server ended:\n" << s.err();
  bool answered = false;
  // Closing the sockets frees the server's descriptors only once it notices, so the request is
  // tried up to 50 times with a pause of 100 ms between failures.
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = s.Curl("GET", "/api/info").status == 200;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered) << s.err();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0) << s.err();
}

TEST(ServerProgram, SurvivesLargeBodiesUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  ServerProcess s;
  // 1073741824 bytes is 1 GiB, the same size as each body sent below. A server that tried to hold
  // one of them in memory could not fit it next to its own code and stacks.
  s.Spawn({"/usr/bin/prlimit", "--as=1073741824", ServerBinary(), "-data-dir", s.data.string(), "-workspace",
           s.workspace.string(), "-listen", "127.0.0.1:0"});
  s.WaitReady();
  for (int i = 0; i < 2; ++i) {
    Answer a = PostZeros(s, "/api/attachments", 1ull << 30);
    EXPECT_EQ(a.status, 401) << a.headers.substr(0, 400);
  }
  EXPECT_EQ(s.Wait(100ms), -1) << s.err();
  EXPECT_EQ(s.Curl("GET", "/api/info").status, 200);
#endif
}

}  // namespace
