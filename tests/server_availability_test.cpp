// Whole-program tests of corvel-server under hostile load: clients that
// send bodies slowly, open streams by the hundred, fill terminals that never
// read, leave daemons behind or keep uploading after their device was
// revoked. Paired devices keep being served, and what a client holds stays
// bounded. Every client runs on loopback; attackers use addresses of their
// own in 127.0.0.0/8.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"
#include "kit/tls_client.h"
#include "kit/temp_dir.h"
#include "platform/process.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

template <class F>
bool Eventually(F ready, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// curl from a source address of its own; the status.
int CurlFrom(ServerProcess& s, const std::string& from, const std::string& method, const std::string& path,
             const std::string& body) {
  const std::string out = Shell("curl -sS -k --max-time 10 -o /dev/null -w '%{http_code}' --interface " + from +
                                " -X " + method + " -H 'Content-Type: application/json' --data-binary " +
                                Quoted(body) + " " + Quoted("https://" + s.address + path) + " 2>&1");
  return std::atoi(out.c_str());
}

TEST(ServerAvailability, SlowBodiesAndCrowdsOfStreamsLeavePairedDevicesServed) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  const std::string token = PairDevice(s, "Phone");
  const std::string other = PairDevice(s, "Noisy tablet");
  const std::string bearer = "Authorization: Bearer " + other + "\r\n";
  const int baseline = Threads(s.pid());

  // Unpaired clients on four addresses, each up to its cap: pairing bodies
  // of 2 MB that come a byte at a time, and server-name requests whose
  // declared body never comes.
  std::vector<std::unique_ptr<TlsClient>> slow;
  for (int a = 2; a <= 5; ++a) {
    for (int i = 0; i < 16; ++i) {
      auto c = std::make_unique<TlsClient>(s.address, "127.0.0." + std::to_string(a));
      ASSERT_TRUE(c->ok());
      c->Send(a == 5 ? "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"
                     : "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n{");
      slow.push_back(std::move(c));
    }
  }
  // Bodies that never come count against no one: another client of those
  // addresses is still answered.
  for (int a = 2; a <= 5; ++a) EXPECT_EQ(CurlFrom(s, "127.0.0." + std::to_string(a), "GET", "/api/info", ""), 200);

  // Another paired device opens event streams by the dozen: past its cap
  // of requests in flight the rest are refused.
  std::vector<std::unique_ptr<TlsClient>> streams;
  for (int i = 0; i < 72; ++i) {
    auto c = std::make_unique<TlsClient>(s.address, "127.0.0.1");
    c->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "\r\n");
    streams.push_back(std::move(c));
  }
  int open = 0, refused = 0;
  for (auto& c : streams) {
    const std::string got = c->ReadUntil("\r\n\r\n");
    if (got.find("HTTP/1.1 200 ") != std::string::npos) ++open;
    if (got.find("HTTP/1.1 429 ") != std::string::npos) ++refused;
  }
  EXPECT_EQ(open, 64);
  EXPECT_EQ(refused, 8);
  // Its streams count apart from its requests: with all of them open the
  // device is still served.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + other}, 5s).status, 200);
  }
  // Three more devices fill their caps too: hundreds of open streams.
  for (int d = 0; d < 3; ++d) {
    const std::string more = "Authorization: Bearer " + PairDevice(s, "Tablet " + std::to_string(d)) + "\r\n";
    for (int i = 0; i < 64; ++i) {
      auto c = std::make_unique<TlsClient>(s.address, "127.0.0." + std::to_string(20 + d));
      c->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n");
      open += c->ReadUntil(": corvel\n\n").find("HTTP/1.1 200 ") != std::string::npos ? 1 : 0;
      streams.push_back(std::move(c));
    }
  }
  EXPECT_EQ(open, 256);

  // The first device, and anyone asking for the server's name, are still
  // answered.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + token}, 5s).status, 200);
    EXPECT_EQ(s.Curl("GET", "/api/info", "", {}, 5s).status, 200);
  }
  // Neither the slow bodies nor the open streams hold a thread.
  EXPECT_LT(Threads(s.pid()), baseline + 24) << "baseline " << baseline;

  // The slow server-name requests end with their short body time limit.
  int ended = 0;
  for (int i = 48; i < 64; ++i) ended += slow[static_cast<std::size_t>(i)]->Closed(15s) ? 1 : 0;
  EXPECT_EQ(ended, 16);
}

TEST(ServerAvailability, IdleClientsOfAnAddressMakeRoomForItsPairedDevice) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  const std::string token = PairDevice(s, "Phone");
  // An unpaired client behind the device's address holds every connection
  // the address may have, without sending a request, and reopens each one
  // it loses.
  std::vector<std::unique_ptr<TlsClient>> crowd;
  for (int i = 0; i < 256; ++i) crowd.push_back(std::make_unique<TlsClient>(s.address, "127.0.0.9"));
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    TlsClient device(s.address, "127.0.0.9");
    device.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    served += device.ReadUntil("\r\n\r\n").find("HTTP/1.1 200 ") != std::string::npos ? 1 : 0;
    crowd.push_back(std::make_unique<TlsClient>(s.address, "127.0.0.9"));
  }
  EXPECT_EQ(served, 20);
}

TEST(ServerAvailability, PairingsAskedFromManyAddressesNeitherLockOutNorTakeADevicesPairing) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  // A phone asks first.
  Answer asked = s.Curl("POST", "/api/pair", R"({"device":"Phone"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string id = asked.Json().value("pairing", ""), code = asked.Json().value("code", "");
  const std::string ask = R"({"device":"Someone"})";
  EXPECT_EQ(CurlFrom(s, "127.0.0.7", "POST", "/api/pair", ask), 200);
  EXPECT_EQ(CurlFrom(s, "127.0.0.7", "POST", "/api/pair", ask), 200);
  EXPECT_EQ(CurlFrom(s, "127.0.0.7", "POST", "/api/pair", ask), 429);
  // Eleven more addresses take their share each: many more pairings than
  // a handful of addresses could ever hold.
  for (int a = 8; a <= 18; ++a) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(CurlFrom(s, "127.0.0." + std::to_string(a), "POST", "/api/pair", ask), 200);
  }
  // The phone's pairing is still there to approve and confirm.
  s.WaitFor("Type: pair " + id);
  s.Type("pair " + id + " " + code);
  s.WaitFor("Approved \"Phone\"");
  Answer done =
      s.Curl("POST", "/api/pair/confirm", R"({"pairing":")" + id + R"(","code":")" + code + R"("})");
  EXPECT_EQ(done.status, 200) << done.body;
  // And a device on yet another address pairs too.
  EXPECT_FALSE(PairDevice(s, "Tablet").empty());
}

// A flood of pairing requests from 512 addresses of one network takes a
// small part of the book: a phone on another network asks for its pairing
// at once and pairs, while the flood's addresses are refused past their
// network's share.
TEST(ServerAvailability, AFloodOfPairingsFromManyAddressesLeavesAPhoneRoomToPair) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  const std::string body = R"({"device":"Flood"})";
  const std::string request = "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  int taken = 0, refused = 0;
  for (int i = 0; i < 512; ++i) {
    const std::string from = "127.1." + std::to_string(i / 254) + "." + std::to_string(1 + i % 254);
    for (int k = 0; k < 2; ++k) {
      TlsClient c(s.address, from);
      ASSERT_TRUE(c.ok()) << from;
      c.Send(request);
      c.Closed();
      const std::string& got = c.Received();
      taken += got.starts_with("HTTP/1.1 200") ? 1 : 0;
      refused += got.starts_with("HTTP/1.1 429") ? 1 : 0;
      // The console's notices of the pairings, read as they come.
      while (s.ReadSome(std::chrono::milliseconds(0))) {
      }
    }
  }
  EXPECT_GT(taken, 0);
  EXPECT_EQ(taken + refused, 1024);
  // The phone, on another network.
  Answer asked = s.Curl("POST", "/api/pair", R"({"device":"Phone"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string id = asked.Json().value("pairing", ""), code = asked.Json().value("code", "");
  s.WaitFor("Type: pair " + id);
  s.Type("pair " + id + " " + code);
  s.WaitFor("Approved \"Phone\"");
  Answer done = s.Curl("POST", "/api/pair/confirm", R"({"pairing":")" + id + R"(","code":")" + code + R"("})");
  EXPECT_EQ(done.status, 200) << done.body;
}

class TerminalServer {
 public:
  TerminalServer() {
    fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
    Start();
    token = PairDevice(s, "Test phone");
    fake.Enqueue(Reply::Text("hello"));
    Answer sent = Post("/api/send", {{"text", "hi"}});
    EXPECT_EQ(sent.status, 200) << sent.body;
    chat = sent.Json().value("chat", "");
  }
  void Start() {
    s.Start({"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m"});
    s.WaitReady();
  }
  Answer Get(const std::string& path) { return s.Curl("GET", path, "", {"Authorization: Bearer " + token}); }
  Answer Post(const std::string& path, const Json& body, std::chrono::seconds limit = 10s) {
    return s.Curl("POST", path, body.dump(), {"Authorization: Bearer " + token}, limit);
  }
  // Opens a terminal tab; its key.
  std::string Open() {
    Answer opened = Post("/api/chats/" + chat + "/panel", {{"Action", "open"}, {"Kind", "terminal"}});
    EXPECT_EQ(opened.status, 200) << opened.body;
    Json tabs = Get("/api/chats/" + chat + "/panel").Json()["tabs"];
    return tabs.empty() ? "" : tabs.back().value("key", "");
  }
  Answer Close(const std::string& key) {
    return Post("/api/chats/" + chat + "/panel", {{"Action", "close"}, {"Key", key}});
  }
  Answer Input(const std::string& key, const std::string& action, const std::string& text,
               std::chrono::seconds limit = 10s) {
    return Post("/api/chats/" + chat + "/panel/" + key + "/input", {{"action", action}, {"text", text}}, limit);
  }
  // Waits until the terminal's output holds `text`.
  bool Shows(const std::string& key, const std::string& text) {
    return Eventually([&] {
      Json j = Get("/api/chats/" + chat + "/panel/" + key + "?raw=1").Json();
      return j.value("output", "").find(text) != std::string::npos;
    });
  }

  FakeModelServer fake;
  ServerProcess s;
  std::string token, chat;
};

// Whether a process runs whose command line is exactly `sleep <arg>`.
bool Running(const std::string& arg) {
  return !Shell("pgrep -x -f " + Quoted("sleep " + arg)).empty();
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  const auto p = corvel::platform::ReadProcess(pid);
  return !p || !p->Live();
}

TEST(ServerAvailability, ATerminalThatNeverReadsItsInputHoldsNoRequestForLong) {
  TerminalServer ts;
  const std::string key = ts.Open();
  ASSERT_EQ(ts.Input(key, "line", "stty raw -echo; echo raw$((6*7)); sleep 600").status, 200);
  ASSERT_TRUE(ts.Shows(key, "raw42"));

  // Input the program never takes fills the terminal; every writer gives
  // up within a bounded time instead of waiting for ever.
  // (Each body stays below the size of one command-line argument for curl.)
  const std::string flood(96 * 1024, 'x');
  std::vector<Answer> answers(4);
  {
    std::vector<std::jthread> writers;
    for (auto& a : answers) writers.emplace_back([&] { a = ts.Input(key, "text", flood, 40s); });
    EXPECT_EQ(ts.Get("/api/state").status, 200);
  }
  int refused = 0;
  for (const auto& a : answers) {
    if (a.status == 400 && a.Json().value("error", "") == "The terminal is not reading its input; try again later") {
      ++refused;
    } else {
      ADD_FAILURE() << a.status << " " << a.body.substr(0, 200);
    }
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(ts.Close(key).status, 200);
}

TEST(ServerAvailability, TerminalsAreCappedAndTakeTheirDaemonsAlong) {
  TerminalServer ts;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 8; ++i) keys.push_back(ts.Open());
  Answer ninth = ts.Post("/api/chats/" + ts.chat + "/panel", {{"Action", "open"}, {"Kind", "terminal"}});
  EXPECT_EQ(ninth.status, 400);
  EXPECT_EQ(ninth.Json().value("error", ""), "A chat can have at most 8 terminals; close one first");
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(ts.Close(keys[i]).status, 200);

  // A job that left the session with its streams closed, and a
  // double-forked daemon: closing the terminal ends both.
  const std::string tag = std::to_string(::getpid());
  const std::string setsidJob = "4242." + tag + "1", daemon = "4242." + tag + "2";
  ts.Input(keys[0], "line",
           "setsid sh -c 'exec sleep " + setsidJob + "' </dev/null >/dev/null 2>&1 & " + "(setsid sleep " + daemon +
               " </dev/null >/dev/null 2>&1 &); echo started$((6*7))");
  ASSERT_TRUE(ts.Shows(keys[0], "started42"));
  ASSERT_TRUE(Eventually([&] { return Running(setsidJob) && Running(daemon); }));
  EXPECT_EQ(ts.Close(keys[0]).status, 200);
  EXPECT_TRUE(Eventually([&] { return !Running(setsidJob) && !Running(daemon); }));

  // Stopping the server ends a nohup job of a terminal still open.
  const std::string nohupJob = "4242." + tag + "3";
  const std::string key = ts.Open();
  ts.Input(key, "line", "nohup setsid sleep " + nohupJob + " </dev/null >/dev/null 2>&1 & echo nohup$((6*7))");
  ASSERT_TRUE(ts.Shows(key, "nohup42"));
  ASSERT_TRUE(Eventually([&] { return Running(nohupJob); }));
  ts.s.Signal(SIGTERM);
  EXPECT_EQ(ts.s.Wait(), 0);
  EXPECT_TRUE(Eventually([&] { return !Running(nohupJob); }));

  // A server killed outright takes its terminals' jobs along, with no
  // restart.
  const std::string killed = "4242." + tag + "4";
  ts.s.ForgetOutput();
  ts.Start();
  std::string again = ts.Open();
  ts.Input(again, "line",
           "nohup setsid sleep " + killed + " </dev/null >/dev/null 2>&1 & (setsid sleep " + killed +
               "1 </dev/null >/dev/null 2>&1 &); echo killed$((6*7))");
  ASSERT_TRUE(ts.Shows(again, "killed42"));
  ASSERT_TRUE(Eventually([&] { return Running(killed) && Running(killed + "1"); }));
  const pid_t guardian = std::atoi(Shell("pgrep -x corvel-guardian -P " + std::to_string(ts.s.Pid())).c_str());
  ASSERT_GT(guardian, 0);
  ts.s.Stop(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Running(killed) && !Running(killed + "1"); }, 5s));
  // The guardian that ended them leaves too.
  EXPECT_TRUE(Eventually([&] { return Ended(guardian); }, 5s));

  // When the guardian was killed too, the next start ends what was left.
  const std::string orphan = "4242." + tag + "5";
  ts.s.ForgetOutput();
  ts.Start();
  again = ts.Open();
  ts.Input(again, "line", "nohup setsid sleep " + orphan + " </dev/null >/dev/null 2>&1 & echo orphan$((6*7))");
  ASSERT_TRUE(ts.Shows(again, "orphan42"));
  ASSERT_TRUE(Eventually([&] { return Running(orphan); }));
  const pid_t killedGuardian = std::atoi(Shell("pgrep -x corvel-guardian -P " + std::to_string(ts.s.Pid())).c_str());
  ASSERT_GT(killedGuardian, 0);
  ::kill(killedGuardian, SIGKILL);
  // The guardian is gone before its server, so nothing ends the job at the
  // server's death; any server's next start does (a server another test
  // starts meanwhile may be the one).
  ASSERT_TRUE(Eventually([&] { return Ended(killedGuardian); }, 5s));
  ts.s.Stop(SIGKILL);
  ts.s.ForgetOutput();
  ts.Start();
  EXPECT_TRUE(Eventually([&] { return !Running(orphan); }));
}

// Jobs that shed what could tell them apart and survive the terminal's
// hang-up: a session of their own, an empty environment, no terminal mark,
// another title, a parent that left. Each writes its id to a file of its
// kind's name in `dir`; returns the ids by kind once every job has been
// taken in and recorded by the server.
std::vector<std::pair<std::string, pid_t>> StartEscapedJobs(TerminalServer& ts, const std::string& key,
                                                             const fs::path& dir) {
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  // A shell that ignores hang-ups, writes its id to `name` and becomes a
  // sleep.
  auto job = [&](const std::string& name) {
    return "/bin/sh -c 'trap \"\" HUP; echo $$ > " + d + "/" + name + "; exec /bin/sleep 4244'" + quiet;
  };
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"setsid", "(setsid " + job("setsid") + " &);"},
      {"empty-env", "(env -i " + job("empty-env") + " &);"},
      {"unmarked", "(unset CORVEL_TERMINAL; " + job("unmarked") + " &);"},
      {"renamed", "(env -i perl -e '$SIG{HUP} = \"IGNORE\"; $0 = \"renamed\"; open(F, \">" + d +
                      "/renamed\"); print F $$; close(F); sleep 4244'" + quiet + " &);"},
      {"nohup", "nohup env -i " + job("nohup") + " &"},
      {"double-fork", "(env -i setsid " + job("double-fork") + " &);"},
  };
  std::string line;
  for (const auto& [name, command] : kinds) line += command + " ";
  EXPECT_EQ(ts.Input(key, "line", line + "echo escaped$((6*7))").status, 200);
  EXPECT_TRUE(ts.Shows(key, "escaped42"));
  std::vector<std::pair<std::string, pid_t>> jobs;
  for (const auto& [name, command] : kinds) {
    pid_t pid = 0;
    EXPECT_TRUE(Eventually([&] { return (pid = std::atoi(ReadFile(dir / name).c_str())) > 0; })) << name;
    jobs.emplace_back(name, pid);
  }
  // The server's record of its descendants names them all.
  EXPECT_TRUE(Eventually([&] {
    const std::string record = ReadFile(ts.s.data / "processes");
    return std::ranges::all_of(jobs, [&](const auto& job) {
      return record.find("\n" + std::to_string(job.second) + " ") != std::string::npos;
    });
  }));
  return jobs;
}

TEST(ServerAvailability, NoJobOutlivesItsServerHoweverItEscaped) {
  TerminalServer ts;
  TempDir dir;
  std::string key = ts.Open();

  // The server killed, its guardian ends every job at once.
  auto jobs = StartEscapedJobs(ts, key, dir / "first");
  for (const auto& [name, pid] : jobs) ASSERT_TRUE(!Ended(pid)) << name;
  ts.s.Stop(SIGKILL);
  for (const auto& [name, pid] : jobs) EXPECT_TRUE(Eventually([&] { return Ended(pid); })) << name;

  // The guardian killed first, then the server: the next start ends them.
  ts.s.ForgetOutput();
  ts.Start();
  key = ts.Open();
  const pid_t guardian = std::atoi(Shell("pgrep -x corvel-guardian -P " + std::to_string(ts.s.Pid())).c_str());
  ASSERT_GT(guardian, 0);
  ::kill(guardian, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Ended(guardian); }));
  jobs = StartEscapedJobs(ts, key, dir / "second");
  ts.s.Stop(SIGKILL);
  ts.s.ForgetOutput();
  ts.Start();
  for (const auto& [name, pid] : jobs) EXPECT_TRUE(Eventually([&] { return Ended(pid); })) << name;
}

TEST(ServerAvailability, RevokingADeviceEndsItsUploadInFlight) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  const std::string token = PairDevice(s, "Phone");
  TlsClient upload(s.address, "127.0.0.1");
  ASSERT_TRUE(upload.ok());
  const std::size_t size = 4 * 1024 * 1024;
  upload.Send("POST /api/files/upload?name=late.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  upload.Send(std::string(64 * 1024, 'a'));
  // The upload has begun: its temporary file is in the workspace.
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(s.workspace)) out.push_back(e.path().filename());
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !leftovers().empty(); }));

  s.Type("revoke 1");
  s.WaitFor("Device revoked");
  EXPECT_TRUE(upload.Closed(5s));
  upload.Send(std::string(size - 64 * 1024, 'b'));
  EXPECT_TRUE(Eventually([&] { return leftovers().empty(); })) << leftovers().front();
  EXPECT_FALSE(fs::exists(s.workspace / "late.bin"));
}

}  // namespace

namespace {

TEST(ServerAvailability, TheSharingListenerCountsADevicesRequestsPerDevice) {
  // Local phone mode: the phone app's token opens the LAN-sharing listener.
  ServerProcess s;
  const std::string secret(48, 'c');
  const fs::path tokenFile = s.data.parent_path() / "token";
  {
    std::ofstream(tokenFile) << secret << "\n";
  }
  fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);
  s.Start({"-local-client-token-file", tokenFile.string(), "-local-ready-file",
           (s.data.parent_path() / "ready.json").string()});
  s.WaitReady();
  const std::string app = "Authorization: Bearer " + secret;
  const int port = s.Curl("POST", "/api/local/sharing", R"({"enabled":true})", {app}).Json()["port"].get<int>();
  const std::string main = s.address, sharing = "127.0.0.1:" + std::to_string(port);

  // A device pairs over the sharing listener and the app approves it.
  s.address = sharing;
  Answer asked = s.Curl("POST", "/api/pair", R"({"device":"Tablet"})");
  const std::string id = asked.Json().value("pairing", ""), code = asked.Json().value("code", "");
  s.address = main;
  ASSERT_EQ(s.Curl("POST", "/api/local/pairings/" + id, R"({"code":")" + code + R"(","approve":true})", {app}).status,
            200);
  s.address = sharing;
  const std::string token =
      s.Curl("POST", "/api/pair/confirm", R"({"pairing":")" + id + R"(","code":")" + code + R"("})").Json().value(
          "token", "");
  ASSERT_FALSE(token.empty());

  // Its event streams from one address pass that address's cap of 16 and
  // stop at the device's cap of 64.
  std::vector<std::unique_ptr<TlsClient>> streams;
  for (int i = 0; i < 68; ++i) {
    auto c = std::make_unique<TlsClient>(sharing, "127.0.0.1");
    c->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    streams.push_back(std::move(c));
  }
  int open = 0, refused = 0;
  for (auto& c : streams) {
    const std::string got = c->ReadUntil("\r\n\r\n");
    if (got.find("HTTP/1.1 200 ") != std::string::npos) ++open;
    if (got.find("HTTP/1.1 429 ") != std::string::npos) ++refused;
  }
  EXPECT_EQ(open, 64);
  EXPECT_EQ(refused, 4);

  // Slow unpaired bodies from one address do not keep that address's
  // other clients out.
  std::vector<std::unique_ptr<TlsClient>> slow;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<TlsClient>(sharing, "127.0.0.7");
    c->Send("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n{");
    slow.push_back(std::move(c));
  }
  TlsClient extra(sharing, "127.0.0.7");
  extra.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(extra.ReadUntil("\r\n\r\n").find("HTTP/1.1 401 "), std::string::npos);

  // Revoking the device ends its streams on the sharing listener.
  s.address = main;
  EXPECT_EQ(s.Curl("POST", "/api/local/devices/0/revoke", "", {app}).status, 200);
  int ended = 0;
  for (auto& c : streams) ended += c->Closed(5s) ? 1 : 0;
  EXPECT_EQ(ended, 68);
}

}  // namespace
