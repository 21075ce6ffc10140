// Whole-program tests of corvel-server in local phone mode: the phone app's
// own routes (LAN sharing and pairing, connections, Claude Code sign-in)
// and the start-up with a native bridge, against the built binary.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "agent/accounts.h"
#include "kit/chatgpt_account.h"
#include "kit/fake_bridge.h"
#include "kit/fake_issuer.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"
#include "kit/temp_dir.h"

namespace {

using namespace corvel::testkit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A server in local phone mode with the phone app's token.
class LocalServer {
 public:
  // `prepare` runs before the server starts (files it reads at start).
  explicit LocalServer(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                       const std::function<void(ServerProcess&)>& prepare = {}) {
    // The server's folders exist by now but nothing has read them, so this is the moment to place
    // files there.
    if (prepare) prepare(s);
    const fs::path tokenFile = s.data.parent_path() / "token";
    {
      // The stream closes at the end of the statement, so the token is on disk before the server
      // reads it.
      std::ofstream(tokenFile) << secret << "\n";
    }
    // Only the owner may read or write the token file, and this is settled before the server
    // starts.
    fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> flags = {"-local-client-token-file", tokenFile.string(), "-local-ready-file",
                                      (s.data.parent_path() / "ready.json").string()};
    // Further flags follow the local-mode ones, so every test runs with the same token and ready
    // files.
    flags.insert(flags.end(), extra.begin(), extra.end());
    s.Start(flags, env);
    s.WaitReady();
  }

  // Speaks as the phone app: it goes to the server's own address with the token from the file.
  // Network() sends no token unless a test passes one.
  Answer App(const std::string& method, const std::string& path, const std::string& body = "") {
    return s.Curl(method, path, body, {"Authorization: Bearer " + secret});
  }
  // A request to the LAN-sharing listener.
  Answer Network(int port, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::vector<std::string>& headers = {}) {
    // Points the shared process object at the other port for one call and then puts its address
    // back. No other thread may use `s` meanwhile, or its request would go to the wrong listener.
    const std::string main = s.address;
    s.address = "127.0.0.1:" + std::to_string(port);
    Answer a = s.Curl(method, path, body, headers);
    s.address = main;
    return a;
  }

  // Initialised before the constructor's body runs, which writes it to the token file.
  const std::string secret = std::string(48, 'c');
  ServerProcess s;
};

// Follows one device through its life: sharing on, request, approval, confirmation, use, and
// sharing off again. The steps build on each other, so values such as the port, the pairing id and
// the code are carried along.
TEST(LocalPhoneMode, TheAppSharesTheServerAndApprovesPairings) {
  LocalServer local;
  Answer off = local.App("GET", "/api/local/sharing");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Json(), (corvel::core::Json{{"enabled", false},
                                            {"port", 0},
                                            {"fingerprint", local.s.fingerprint},
                                            {"devices", corvel::core::Json::array()},
                                            {"pending", corvel::core::Json::array()}}));
  // The flag has to be a JSON boolean; a string is refused and leaves sharing off.
  EXPECT_EQ(local.App("POST", "/api/local/sharing", R"({"enabled":"yes"})").Json()["error"], "Invalid request");

  Answer on = local.App("POST", "/api/local/sharing", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  const int port = on.Json()["port"].get<int>();
  // The rest of the test talks to this port, so it stops here without one.
  ASSERT_GT(port, 0);
  // Turning it on again keeps the listener.
  EXPECT_EQ(local.App("POST", "/api/local/sharing", R"({"Enabled":true})").Json()["port"], port);
  EXPECT_EQ(local.App("GET", "/api/local/sharing").Json()["port"], port);

  // Over the network: no local route, whatever the token; info says the
  // console pairs; the main handler behind.
  Answer refused = local.Network(port, "GET", "/api/local/sharing", "", {"Authorization: Bearer " + local.secret});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Json()["error"], "Not available over the network");
  // %73 is "s", so this is the sharing route in another spelling. The block has to work on the
  // decoded path; otherwise this request could turn sharing off from the network.
  EXPECT_EQ(local.Network(port, "POST", "/api/local/%73haring", R"({"enabled":false})").status, 403);
  Answer info = local.Network(port, "GET", "/api/info");
  EXPECT_EQ(info.Json()["consolePairing"], true);
  EXPECT_EQ(info.Json()["name"], "This phone");
  EXPECT_NE(info.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  // The route exists but takes only POST, hence 405 and not 404. The next line shows that the main
  // routes ask for a device token here.
  EXPECT_EQ(local.Network(port, "GET", "/api/pair").status, 405);
  EXPECT_EQ(local.Network(port, "GET", "/api/state").status, 401);

  // A device asks, the app approves with the code the device shows.
  Answer asked = local.Network(port, "POST", "/api/pair", R"({"device":"Tablet"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.Json()["phone"], true);
  const std::string id = asked.Json()["pairing"];
  const std::string code = asked.Json()["code"];
  auto pending = local.App("GET", "/api/local/sharing").Json()["pending"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], id);
  EXPECT_EQ(pending[0]["device"], "Tablet");
  // Tells milliseconds from seconds: a present time is about 1.7 * 10^12 in milliseconds but only
  // 1.7 * 10^9 in seconds, which would fail.
  EXPECT_GT(pending[0]["expiresAt"].get<long long>(), 1'700'000'000'000LL);

  // A wrong code is refused but does not end the pairing, since the right one is accepted right
  // after it.
  Answer wrong = local.App("POST", "/api/local/pairings/" + id, R"({"code":"000000x","approve":true})");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.Json()["error"], "This is not the code the device shows");
  // The code is sent with a blank on either side, as a person might type it, and still matches.
  EXPECT_EQ(local.App("POST", "/api/local/pairings/" + id, R"({"code":" )" + code + R"( ","approve":true})").status,
            200);
  // Approval alone takes the pairing off the list, before the device has confirmed.
  EXPECT_EQ(local.App("GET", "/api/local/sharing").Json()["pending"].size(), 0u);
  // The second half of the handshake: once the app has approved, the device trades its id and code
  // for a token of its own.
  Answer confirmed =
      local.Network(port, "POST", "/api/pair/confirm", R"({"pairing":")" + id + R"(","code":")" + code + R"("})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  const std::string token = confirmed.Json()["token"];
  EXPECT_EQ(local.Network(port, "GET", "/api/state", "", {"Authorization: Bearer " + token}).status, 200);
  auto devices = local.App("GET", "/api/local/sharing").Json()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Tablet");
  // The app is told which devices there are, but not what is stored of their tokens.
  EXPECT_FALSE(devices[0].contains("tokenHash"));

  // Off: the port of the last listener is still reported by the answer,
  // the listener is gone and pending pairings with it.
  local.Network(port, "POST", "/api/pair", R"({"device":"Late"})");
  // A second pairing was opened just before, so that the empty pending list below shows that
  // switching off drops it.
  Answer closed = local.App("POST", "/api/local/sharing", R"({"enabled":false})");
  EXPECT_EQ(closed.Json(), (corvel::core::Json{{"enabled", false}, {"port", port}}));
  auto state = local.App("GET", "/api/local/sharing").Json();
  EXPECT_EQ(state["port"], 0);
  EXPECT_EQ(state["pending"].size(), 0u);
  // The listener closes in a task of its own; under load that can take a
  // moment, so look until it refuses connections (once refused, the port is
  // free for any other test's server to take).
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !gone && std::chrono::steady_clock::now() < until;) {
    // Status 0 means that no HTTP answer came at all, so the listener no longer accepts
    // connections. Any real answer, even an error, carries a status.
    gone = local.Network(port, "GET", "/api/info").status == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the listener still answers";
}

// Covers the two ways a pairing ends without a device: the app rejects it, or too many wrong codes
// are tried.
TEST(LocalPhoneMode, RejectedOrGuessedPairingsExpire) {
  LocalServer local;
  const int port = local.App("POST", "/api/local/sharing", R"({"enabled":true})").Json()["port"].get<int>();

  Answer asked = local.Network(port, "POST", "/api/pair", R"({"device":"Guest"})");
  const std::string id = asked.Json()["pairing"];
  const std::string code = asked.Json()["code"];
  // A rejection needs no code, so the empty one is accepted.
  EXPECT_EQ(local.App("POST", "/api/local/pairings/" + id, R"({"code":"","approve":false})").Json()["ok"], true);
  Answer late =
      local.Network(port, "POST", "/api/pair/confirm", R"({"pairing":")" + id + R"(","code":")" + code + R"("})");
  // The code is right, yet the device gets the same answer as for an expired pairing and does not
  // learn of the rejection.
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.Json()["error"], "Pairing expired; start again");

  // Five wrong codes, from the device and the app together.
  Answer other = local.Network(port, "POST", "/api/pair", R"({"device":"Guesser"})");
  const std::string id2 = other.Json()["pairing"];
  // Three wrong codes from the device and two from the app make five. The app's two still get 403,
  // as the pairing exists; the sixth try finds it gone and gets 404. A separate count for each
  // side would let the sixth through as one more wrong code.
  for (int i = 0; i < 3; ++i) {
    local.Network(port, "POST", "/api/pair/confirm", R"({"pairing":")" + id2 + R"(","code":"x"})");
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(local.App("POST", "/api/local/pairings/" + id2, R"({"code":"x","approve":true})").status, 403);
  }
  Answer expired = local.App("POST", "/api/local/pairings/" + id2, R"({"code":"x","approve":true})");
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.Json()["error"], "This pairing has expired");
  // An id that never existed gets the same status as one that has expired.
  EXPECT_EQ(local.App("POST", "/api/local/pairings/nope", R"({"code":"1","approve":true})").status, 404);
}

// Devices are addressed by their position in the list, so revoking one moves those after it.
TEST(LocalPhoneMode, RevokingADeviceKeepsTheOthersInOrder) {
  LocalServer local;
  const int port = local.App("POST", "/api/local/sharing", R"({"enabled":true})").Json()["port"].get<int>();
  std::vector<std::string> tokens;
  // Pairs one after the other, so First is at position 0 and Second at 1, and `tokens` has the
  // same order.
  for (std::string name : {"First", "Second"}) {
    Answer asked = local.Network(port, "POST", "/api/pair", R"({"device":")" + name + R"("})");
    const std::string id = asked.Json()["pairing"], code = asked.Json()["code"];
    local.App("POST", "/api/local/pairings/" + id, R"({"code":")" + code + R"(","approve":true})");
    tokens.push_back(
        local.Network(port, "POST", "/api/pair/confirm", R"({"pairing":")" + id + R"(","code":")" + code + R"("})")
            .Json()["token"]);
  }
  // With two devices, 2 is just past the end. The rest are negative, not numbers, a number with
  // something after it, and a value of twenty digits that exceeds 64 bits. None may be read as a
  // valid position, or a device would be lost.
  for (std::string index : {"2", "-1", "x", "+-0", "1x", "99999999999999999999"}) {
    Answer unknown = local.App("POST", "/api/local/devices/" + index + "/revoke");
    EXPECT_EQ(unknown.status, 404) << index;
    EXPECT_EQ(unknown.Json()["error"], "Unknown device");
  }
  // "+0" is read as 0 and revokes First.
  EXPECT_EQ(local.App("POST", "/api/local/devices/+0/revoke").Json()["ok"], true) << "a sign is a decimal's";
  auto devices = local.App("GET", "/api/local/sharing").Json()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Second");
  // The app's own token is not one of the listed devices and goes on working.
  EXPECT_EQ(local.App("GET", "/api/state", "").status, 200);
  // The revoked token stops working at once, while the other device is untouched.
  EXPECT_EQ(local.Network(port, "GET", "/api/state", "", {"Authorization: Bearer " + tokens[0]}).status, 401);
  EXPECT_EQ(local.Network(port, "GET", "/api/state", "", {"Authorization: Bearer " + tokens[1]}).status, 200);
  // Second has moved up to position 0, so position 1 no longer exists.
  EXPECT_EQ(local.App("POST", "/api/local/devices/1/revoke").status, 404);
}

TEST(LocalPhoneMode, TheAppManagesConnectionsAndTheirKeys) {
  // Declared before the server, so it is destroyed after it and can answer for as long as the
  // server runs.
  FakeModelServer models;
  models.SetModels({{"data", {{{"id", "qwen-coder"}}, {{"id", "llama"}}}}});
  LocalServer local;
  EXPECT_EQ(local.App("GET", "/api/local/connections").Json()["claudeInstalled"], false);

  // The part of the connection that several saves share. It leaves out authProfile, which the
  // server fills in.
  const std::string fields =
      R"("name":"Box","provider":"vllm","baseURL":")" + models.BaseURL() + R"(","enabled":true,"allModels":true)";
  // An empty id asks for a new connection, a known one changes it. `tail` lands beside the
  // "connection" object and not inside it, so it begins with a comma, as in ,"apiKey":"sk-one".
  auto body = [&](const std::string& id, const std::string& tail) {
    return R"({"connection":{"id":")" + id + R"(",)" + fields + "}" + tail + "}";
  };
  Answer saved = local.App("POST", "/api/local/connections", body("", R"(,"apiKey":"sk-one")"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = saved.Json()["connection"]["id"];
  EXPECT_EQ(id.size(), 48u);
  // A new connection gets its own id as the name of its auth profile.
  EXPECT_EQ(saved.Json()["connection"]["authProfile"], id);

  // Reads the listing anew on each call, so it shows the effect of the last save. An unknown id
  // gives a null value, which the removal at the end is checked by.
  auto find = [&](const std::string& want) {
    // Held in a variable because the loop runs over a part of it; a temporary could be destroyed
    // before the loop is done.
    const auto listing = local.App("GET", "/api/local/connections").Json();
    for (const auto& e : listing["connections"]) {
      if (e["connection"]["id"] == want) return e;
    }
    return corvel::core::Json();
  };
  EXPECT_EQ(find(id)["hasKey"], true);
  // A change keeps the stored auth profile; a new provider drops the key.
  Answer changed = local.App("POST", "/api/local/connections",
                             R"({"connection":{"id":")" + id + R"(","authProfile":"other","name":"Box",)"
                             R"("provider":"openrouter","baseURL":")" + models.BaseURL() + R"(","enabled":true}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The request asked for the profile "other", but a client cannot point a connection at another
  // profile.
  EXPECT_EQ(changed.Json()["connection"]["authProfile"], id);
  EXPECT_EQ(find(id)["hasKey"], false);
  // Goes back to the first provider and sends a key along, so the save stores it instead of
  // dropping one.
  Answer keyed = local.App("POST", "/api/local/connections", body(id, R"(,"apiKey":"sk-two")"));
  EXPECT_EQ(keyed.status, 200);
  EXPECT_EQ(find(id)["hasKey"], true);
  // An empty apiKey removes the stored key, even though the provider stays the same.
  EXPECT_EQ(local.App("POST", "/api/local/connections", body(id, R"(,"apiKey":"")")).status, 200);
  EXPECT_EQ(find(id)["hasKey"], false);
  // The key never appears in an answer, and config.json protects it.
  EXPECT_EQ(local.App("GET", "/api/local/connections").body.find("sk-"), std::string::npos);

  Answer listed = local.App("GET", "/api/local/connections/" + id + "/models");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Json()["models"].size(), 2u);
  EXPECT_EQ(listed.Json()["models"][0]["id"], "qwen-coder");
  // A draft that has not been saved can be tried out: its provider, address and key all come from
  // the request. The next check shows that this key, and no stored one, went to the model server.
  Answer draft = local.App("POST", "/api/local/connections/models", R"({"connection":{"provider":"vllm","baseURL":")" +
                                                                        models.BaseURL() + R"("},"apiKey":"sk-d"})");
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_EQ(models.LastRequest(FakeModelServer::kModelsPath)->headers.Get("Authorization"), "Bearer sk-d");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Each row breaks one rule. An unknown id gives 404, a name of blanks or an unsupported provider
  // 400, and a ChatGPT draft 409, as it needs a saved connection with a sign-in. The last two rows
  // use the saved connection, which exists but is no ChatGPT account.
  const std::vector<Case> cases = {
      {"POST", "/api/local/connections", "[", 400, "Invalid connection"},
      {"POST", "/api/local/connections", R"({"connection":{"id":"nope","name":"x","provider":"vllm"}})", 404,
       "Connection not found"},
      {"POST", "/api/local/connections", R"({"connection":{"name":"  ","provider":"vllm"}})", 400,
       "Choose a connection name and supported provider"},
      {"POST", "/api/local/connections", R"({"connection":{"name":"x","provider":"codex"}})", 400,
       "Choose a connection name and supported provider"},
      {"POST", "/api/local/connections/models", R"({"connection":{"provider":"other"}})", 400,
       "Choose a supported provider"},
      {"POST", "/api/local/connections/models", R"({"connection":{"provider":"openai"}})", 409,
       "Save the ChatGPT connection and sign in first"},
      {"GET", "/api/local/connections/nope/models", "", 404, "Connection not found"},
      {"POST", "/api/local/connections/" + id + "/login", "", 400, "Choose a ChatGPT connection"},
      {"POST", "/api/local/connections/" + id + "/disconnect", "", 400, "Choose a ChatGPT connection"},
  };
  for (const auto& c : cases) {
    Answer a = local.App(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.Json()["error"], c.error) << c.path << " " << c.body;
  }

  EXPECT_EQ(local.App("POST", "/api/local/connections/refresh").Json()["ok"], true);
  // Saved only so that the limits below have a disabled connection to leave out.
  Answer disabled = local.App("POST", "/api/local/connections",
                              R"({"connection":{"name":"Off","provider":"vllm","enabled":false}})");
  const std::string offID = disabled.Json()["connection"]["id"];
  Answer limits = local.App("GET", "/api/limits");
  ASSERT_EQ(limits.status, 200) << limits.body;
  bool listedAccount = false;
  const auto accounts = limits.Json()["accounts"];
  for (const auto& a : accounts) {
    // An account counts as listed only if its windows are an array, which may be empty for a
    // provider without limits.
    if (a["account"] == id) listedAccount = a["windows"].is_array();
  }
  EXPECT_TRUE(listedAccount) << limits.body;
  // A disabled connection is never asked for its limits.
  EXPECT_EQ(limits.body.find(offID), std::string::npos);

  // A removal needs only the id: the name and provider that a save insists on are left out.
  Answer removed = local.App("POST", "/api/local/connections", R"({"connection":{"id":")" + id + R"("},"remove":true})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(find(id).is_null());
}

// A `claude` that prints its sign-in address between escape sequences,
// reads the code and signs in when it is "good".
void WriteFakeClaude(const fs::path& bin) {
  fs::create_directories(bin);
  // The script leaves its traces in $HOME for the test: one line in "starts" for each run, the
  // BROWSER it was given, and the code it read. It prints an address on another host first, which
  // the server has to pass over. "read" then blocks until a code arrives. The exit status is 0
  // with or without a sign-in, so only the credentials file tells the two apart.
  std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                   "echo started >> \"$HOME/starts\"\n"
                                   "echo \"$BROWSER\" > \"$HOME/browser\"\n"
                                   "printf 'Visit https://evil.test/oauth/authorize then\\n'\n"
                                   "printf 'Open \\033[4mhttps://claude.ai/oauth/authorize?code=true\\033[0m now\\n'\n"
                                   "read code\n"
                                   "echo \"$code\" > \"$HOME/code\"\n"
                                   "mkdir -p \"$HOME/.claude\"\n"
                                   "if [ \"$code\" = good ]; then\n"
                                   "  printf '{\"claudeAiOauth\":{\"refreshToken\":\"r\"}}' > \"$HOME/.claude/.credentials.json\"\n"
                                   "fi\n"
                                   "exit 0\n";
  // The owner's execute right is needed for the server to run it as a program.
  fs::permissions(bin / "claude", fs::perms::owner_all);
}

Answer WaitForState(LocalServer& local, const std::string& state) {
  Answer a;
  // Looks up to 200 times, 50 ms apart, about 10 seconds. On a timeout it records a failure and
  // returns the last answer, so the caller goes on and its own checks add detail.
  for (int i = 0; i < 200; ++i) {
    a = local.App("GET", "/api/local/claude/login");
    if (a.Json().value("state", "") == state) return a;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no state " << state << ": " << a.body;
  return a;
}

// Walks the sign-in from idle to pending, connected and failed. The server runs the program, finds
// the address in its output and hands the code to its input, while the app only polls the login
// route.
TEST(LocalPhoneMode, ClaudeCodeSignsInThroughTheServer) {
  // Never started: it only lends its temporary folder, because the home and program folders must
  // exist before the real server gets their paths in its environment.
  ServerProcess scratch;
  const fs::path home = scratch.data.parent_path() / "home";
  const fs::path bin = scratch.data.parent_path() / "bin";
  fs::create_directories(home);
  WriteFakeClaude(bin);
  const char* path = std::getenv("PATH");
  // The fake's folder comes first on PATH, so it is found before any installed program. The old
  // PATH stays behind it because the script needs tools such as mkdir. BROWSER is set to a value
  // that the server is expected to replace.
  LocalServer local({}, {"HOME=" + home.string(), "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                         "BROWSER=firefox"});

  EXPECT_EQ(local.App("GET", "/api/local/claude/login").Json(), (corvel::core::Json{{"state", "idle"}}));
  // No body at all is an error, while "{}" is the request that starts a sign-in.
  Answer empty = local.App("POST", "/api/local/claude/login");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Json()["error"], "Invalid sign-in request");
  Answer early = local.App("POST", "/api/local/claude/login", R"({"code":"abc"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.Json()["error"], "Start sign-in before submitting its code");
  // Installed needs the app's marker as well as the program.
  EXPECT_EQ(local.App("GET", "/api/local/connections").Json()["claudeInstalled"], false);

  EXPECT_EQ(local.App("POST", "/api/local/claude/login", "{}").Json()["state"], "pending");
  Answer shown;
  // The address is known only after the program has printed it, so the first answers may be
  // pending without one.
  for (int i = 0; i < 200; ++i) {
    shown = local.App("GET", "/api/local/claude/login");
    if (shown.Json().contains("url")) break;
    std::this_thread::sleep_for(50ms);
  }
  // The address ends before the escape sequence that follows it in the output, and the one on the
  // other host was not taken.
  EXPECT_EQ(shown.Json()["url"], "https://claude.ai/oauth/authorize?code=true");
  // Starting again while a sign-in runs returns that one. The single line in "starts" proves that
  // no second program was launched.
  EXPECT_EQ(local.App("POST", "/api/local/claude/login", "{}").Json()["url"], "https://claude.ai/oauth/authorize?code=true");
  EXPECT_EQ(ReadFile(home / "starts"), "started\n");
  // The program does not get the BROWSER from the server's environment but the server's own
  // opener.
  EXPECT_EQ(ReadFile(home / "browser"), "/usr/local/libexec/corvel-open-url\n");

  // The code is one line of at most 4096 bytes. 4097 is one too many, and a line break would end
  // the script's "read" early. Both are refused without ending the sign-in, as the good code still
  // works next.
  for (const std::string& code : {std::string(4097, 'a'), std::string("a\nb")}) {
    Answer bad = local.App("POST", "/api/local/claude/login", corvel::core::Marshal(corvel::core::Json{{"code", code}}));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.Json()["error"], "Invalid sign-in code");
  }
  EXPECT_EQ(local.App("POST", "/api/local/claude/login", R"({"code":"good"})").status, 200);
  Answer done = WaitForState(local, "connected");
  // Once connected, the address has served its purpose and is no longer given out.
  EXPECT_FALSE(done.Json().contains("url"));
  EXPECT_EQ(ReadFile(home / "code"), "good\n");

  // Cancelled: no record; the refresh token alone counts as signed in.
  EXPECT_EQ(local.App("POST", "/api/local/claude/login", R"({"cancel":true})").Json()["state"], "idle");
  EXPECT_EQ(local.App("GET", "/api/local/claude/login").Json(), (corvel::core::Json{{"state", "connected"}}));

  // A clean exit without credentials fails.
  fs::remove(home / ".claude/.credentials.json");
  // The credentials file has just been removed, so this run cannot count as signed in through the
  // earlier one.
  local.App("POST", "/api/local/claude/login", "{}");
  // Gives the new program time to start before the code is sent.
  std::this_thread::sleep_for(300ms);
  // The longest code accepted. It is not "good", so the script writes no credentials and still
  // exits with 0.
  local.App("POST", "/api/local/claude/login", corvel::core::Marshal(corvel::core::Json{{"code", std::string(4096, 'z')}}));
  Answer failed = WaitForState(local, "failed");
  EXPECT_EQ(failed.Json()["problem"], "Claude Code sign-in did not complete. Try again.");
  // The code reached the program whole, not cut at some shorter length.
  EXPECT_EQ(ReadFile(home / "code"), std::string(4096, 'z') + "\n");
}

TEST(LocalPhoneMode, ClaudeSignInNeedsTheProgram) {
  // This PATH is only the server's, so it finds no program while the test's own curl still runs.
  LocalServer local({}, {"PATH=/nonexistent"});
  Answer missing = local.App("POST", "/api/local/claude/login", "{}");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.Json()["error"], "Install Claude Code first");
}

// Sets up a race on purpose: a read of the limits begins, the connection is saved, and only then
// does the read finish. Its result belongs to the connection as it was before and must not be
// cached.
TEST(LocalPhoneMode, LimitsReadWhileTheirConnectionIsSavedAreNotKept) {
  FakeModelServer fake;
  fake.SetGetReply(Reply::Json({{"models", corvel::core::Json::array({{{"slug", "gpt-5"}, {"visibility", "list"}}})}}),
                   "/backend-api/codex/models");
  const std::string usage = "/backend-api/wham/usage";
  // The first read of the limits is answered only once the save is done.
  std::atomic<bool> saved{false};
  Reply limits = Reply::Json({{"rate_limit", {{"primary_window", {{"used_percent", 10}, {"limit_window_seconds", 18000}}}}}});
  // Keeps the reply back until `saved` is set, for at most 400 times 20 ms, or 8 seconds. The stop
  // token ends the wait early when the fake shuts down.
  limits.hold = [&saved](const std::stop_token& stop) {
    for (int i = 0; i < 400 && !saved && !stop.stop_requested(); ++i) std::this_thread::sleep_for(20ms);
    return true;
  };
  fake.SetGetReply(std::move(limits), usage);
  // The account's profile is read once, when the server first needs it.
  LocalServer local({"-provider", "openai", "-model", "gpt-5"}, {"CORVEL_CHATGPT_API_ROOT=" + fake.ChatGPTRoot()},
                    [](ServerProcess& s) {
                      // Written from the prepare hook, because once the server is running a new
                      // profile could come too late to be read.
                      WriteProfile((s.data.parent_path() / "config").string(),
                                   ProfileJSON(corvel::agent::BuildAccountServices().clientID, "access", "refresh",
                                               std::chrono::hours(2)));
                    });
  // Counts the requests for the limits among all that the fake has received, since the server asks
  // for the models as well.
  auto asked = [&] {
    int n = 0;
    for (const auto& r : fake.Requests()) n += r.path == usage;
    return n;
  };

  // The connection is saved while its limits are being read.
  std::jthread reader([&] { EXPECT_EQ(local.App("GET", "/api/limits").status, 200); });
  // Waits until the read has reached the fake. Saving earlier could come before the read, and the
  // test would then show nothing.
  for (int i = 0; i < 500 && asked() == 0; ++i) std::this_thread::sleep_for(20ms);
  // If this stops the test, the jthread still joins in its destructor, where a plain std::thread
  // would end the program.
  ASSERT_EQ(asked(), 1);
  const auto listing = local.App("GET", "/api/local/connections").Json();
  ASSERT_EQ(listing["connections"].size(), 1u) << listing.dump();
  // The connection is sent back just as it was listed: the save alone, without any change, has to
  // make the running read stale.
  const corvel::core::Json connection = {{"connection", listing["connections"][0]["connection"]}};
  EXPECT_EQ(local.App("POST", "/api/local/connections", connection.dump()).status, 200);
  // Releases the held reply, and only after the save was answered. The other way round the read
  // could finish first and be cached rightly.
  saved = true;
  reader.join();

  // What was read before the save is not kept: the next look asks again.
  EXPECT_EQ(local.App("GET", "/api/limits").status, 200);
  // Had the first result been kept, the second look would have been served from it and the count
  // would still be 1.
  EXPECT_EQ(asked(), 2);
}

// The value of `name` in an address's query, percent-decoded.
std::string QueryValue(const std::string& url, const std::string& name) {
  const std::string key = name + "=";
  std::size_t at = url.find('?');
  // `at` stands on the "?" or "&" before a parameter. Comparing only there keeps "state" from
  // matching inside "xstate=1". When no further "&" follows, the search gives npos and the loop
  // ends.
  while (at != std::string::npos) {
    ++at;
    if (url.compare(at, key.size(), key) == 0) {
      const std::size_t end = url.find('&', at);
      // From "?a=1&state=x%20y", the name "state" gives "x%20y": up to the next "&", or to the end
      // of the address for the last parameter.
      const std::string raw = url.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Decodes only when two characters follow the percent sign: "%41" becomes "A", while a cut
        // "%4" at the end is kept as it is. Characters that are not hexadecimal make std::stoi
        // throw.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          // In a query a plus sign stands for a blank.
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    at = url.find('&', at);
  }
  // A missing parameter and an empty one both give "".
  return {};
}

// The test plays the browser's part: it takes the address from the server, skips the issuer's page
// and calls the redirect address itself with a code.
TEST(LocalPhoneMode, ChatGPTSignInStoresTheAccountAndSignOutForgetsItsLimits) {
  FakeModelServer backend;
  backend.SetGetReply(Reply::Json({{"models", corvel::core::Json::array({{{"slug", "gpt-5"}, {"visibility", "list"}}})}}),
                      "/backend-api/codex/models");
  const std::string usage = "/backend-api/wham/usage";
  backend.SetGetReply(
      Reply::Json({{"rate_limit", {{"primary_window", {{"used_percent", 25}, {"limit_window_seconds", 18000}}}}}}),
      usage);
  FakeIssuer issuer;
  // Callback port 0 lets the system choose a free port, so tests running side by side do not
  // collide. The redirect_uri in the sign-in address tells which one it was.
  LocalServer local({"-provider", "openai", "-model", "gpt-5"},
                    {"CORVEL_CHATGPT_API_ROOT=" + backend.ChatGPTRoot(), "CORVEL_OPENAI_AUTH_URL=" + issuer.Base(),
                     "CORVEL_OPENAI_CLIENT_ID=" + std::string(FakeIssuer::kClientID), "CORVEL_OPENAI_CALLBACK_PORT=0"});
  // There is just the connection made from the start flags, so the first entry is the one to
  // watch. Each call asks the server again.
  auto listing = [&] { return local.App("GET", "/api/local/connections").Json()["connections"][0]; };
  const std::string id = listing()["connection"]["id"];
  EXPECT_EQ(listing()["signedIn"], false);
  auto asked = [&] {
    int n = 0;
    for (const auto& r : backend.Requests()) n += r.path == usage;
    return n;
  };

  // The app opens the address; the browser comes back to the callback.
  Answer begun = local.App("POST", "/api/local/connections/" + id + "/login");
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_EQ(begun.Json()["state"], "pending");
  const std::string url = begun.Json().value("url", "");
  ASSERT_TRUE(url.starts_with(issuer.Base() + "/oauth/authorize?")) << url;
  EXPECT_EQ(QueryValue(url, "client_id"), FakeIssuer::kClientID);
  std::string callback = QueryValue(url, "redirect_uri");
  ASSERT_TRUE(callback.starts_with("http://localhost:")) << url;
  // Forces IPv4, as "localhost" may resolve to the IPv6 address first.
  callback.replace(0, std::string("http://localhost").size(), "http://127.0.0.1");
  // The tokens have to be queued before the callback is called, since the server fetches them from
  // the issuer in exchange for the code.
  issuer.EnqueueTokens(
      FakeIssuer::Tokens("signed-access", "signed-refresh", issuer.Sign(issuer.Claims("user-7", "seven@example.com"))));
  // The state goes back unchanged from the sign-in address, as it would from a real issuer, so
  // that the server can match the callback to the sign-in it began.
  const std::string page =
      Shell("curl -sS --max-time 10 " + Quoted(callback + "?code=the-code&state=" + QueryValue(url, "state")));
  EXPECT_EQ(page, "Sign-in successful. You can return to corvel.");
  corvel::core::Json entry;
  // The sign-in may finish after the browser has its page, so the entry is polled for up to about
  // 10 seconds until it is no longer pending.
  for (int i = 0; i < 200; ++i) {
    entry = listing();
    if (entry.contains("login") && entry["login"]["state"] != "pending") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(entry["login"]["state"], "connected") << entry.dump();
  EXPECT_EQ(entry["signedIn"], true) << entry.dump();
  EXPECT_EQ(entry["email"], "seven@example.com");

  // The tokens live in the account's profile, readable by its owner alone.
  const std::string name = entry["connection"].value("authProfile", "");
  // A connection without a named profile uses openai.json; one named "x" uses openai-x.json.
  const fs::path profile =
      local.s.data.parent_path() / "config/corvel" / (name.empty() ? "openai.json" : "openai-" + name + ".json");
  struct stat st{};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0) << profile;
  // The mask drops the bits for the file type, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto stored = corvel::core::Parse(ReadFile(profile)).value_or(corvel::core::Json());
  EXPECT_EQ(stored["account"]["tokens"]["access_token"], "signed-access");
  EXPECT_EQ(stored["account"]["tokens"]["refresh_token"], "signed-refresh");

  // The account's limits are read with its token, once a minute at most.
  for (int i = 0; i < 2; ++i) {
    Answer limits = local.App("GET", "/api/limits");
    ASSERT_EQ(limits.status, 200) << limits.body;
    ASSERT_EQ(limits.Json()["accounts"].size(), 1u) << limits.body;
    // The fake reports 25 percent used and the server answers with what is left, 100 - 25 = 75.
    EXPECT_EQ(limits.Json()["accounts"][0]["windows"][0]["left"], 75) << limits.body;
  }
  // Two looks made one request, so the second was served from the cache.
  EXPECT_EQ(asked(), 1);
  EXPECT_EQ(backend.LastRequest(usage)->headers.Get("Authorization"), "Bearer signed-access");

  // Signing out revokes the refresh token, empties the stored tokens and
  // drops the cached limits: the next look finds no account to ask.
  Answer out = local.App("POST", "/api/local/connections/" + id + "/disconnect");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.Json()["warning"], "");
  auto revoked = issuer.http.LastRequest("/oauth/revoke");
  ASSERT_TRUE(revoked);
  EXPECT_NE(revoked->body.find("token=signed-refresh"), std::string::npos) << revoked->body;
  // Read from disk again, as what counts is that the tokens are gone from the file and not only
  // from memory.
  const auto cleared = corvel::core::Parse(ReadFile(profile)).value_or(corvel::core::Json());
  EXPECT_EQ(cleared["account"]["tokens"]["access_token"], "");
  EXPECT_EQ(cleared["account"]["tokens"]["refresh_token"], "");
  EXPECT_EQ(listing()["signedIn"], false);
  Answer after = local.App("GET", "/api/limits");
  ASSERT_EQ(after.status, 200) << after.body;
  // The account is still listed but has no windows, so the 75 percent read a moment ago was
  // forgotten.
  EXPECT_TRUE(after.Json()["accounts"][0]["windows"].empty()) << after.body;
  // Still the one request from before the sign-out: without a token the server does not ask.
  EXPECT_EQ(asked(), 1);
}

// Two real servers take part: `local` is the phone that starts each copy, `other` the one it
// copies with. A project is pulled, changed on the phone and pushed back under another name.
TEST(LocalPhoneMode, TheAppCopiesProjectsWithAnotherServerAndKeepsTheirHomes) {
  ServerProcess other;
  other.Start();
  other.WaitReady();
  const std::string token = PairDevice(other, "Phone");
  fs::create_directories(other.workspace / "app");
  std::ofstream(other.workspace / "app/main.py") << "print(1)\n";
  LocalServer local;
  using corvel::core::Json;
  // What the phone needs to reach the other server: its address, a token from an ordinary pairing,
  // and the fingerprint of its certificate.
  const Json peer = {{"url", "https://" + other.address}, {"token", token}, {"fingerprint", other.fingerprint}};
  auto copy = [&](const std::string& direction, const std::string& here, const std::string& there) {
    return local.App("POST", "/api/local/sync",
                     Json{{"peer", peer}, {"direction", direction}, {"local", here}, {"remote", there}, {"plan", false}}
                         .dump());
  };

  // Pulled into a new project beside the phone's workspace, with its home.
  Answer pulled = copy("pull", "fetched", other.workspace.string());
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_FALSE(pulled.Json()["summary"].get<std::string>().empty());
  // The phone puts a project given by bare name next to its workspace, not inside it. The path is
  // made canonical because the temporary folder may lie behind a symbolic link.
  const fs::path fetched = fs::canonical(local.s.workspace.parent_path()) / "fetched";
  EXPECT_EQ(ReadFile(fetched / "app/main.py"), "print(1)\n");
  ASSERT_TRUE(fs::is_directory(fetched / ".home"));
  // Together these bits are 0755: full rights for the owner, read and enter for everyone else.
  EXPECT_EQ(fs::status(fetched / ".home").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // The pulled folder is also registered as a project, not merely written to disk.
  EXPECT_NE(local.App("GET", "/api/state").Json()["projects"].dump().find("fetched"), std::string::npos);

  // What lives in the home stays on the phone.
  std::ofstream(fetched / ".home/.bash_history") << "ls\n";
  std::ofstream(fetched / "app/new.py") << "print(2)\n";
  Answer pushed = copy("push", "fetched", "returned");
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  // On the other server the bare name lands inside the workspace, unlike on the phone.
  const fs::path returned = fs::canonical(other.workspace) / "returned";
  EXPECT_EQ(ReadFile(returned / "app/new.py"), "print(2)\n");
  // The push took app/new.py along but left out .home, where a shell history had just been
  // written.
  EXPECT_FALSE(fs::exists(returned / ".home"));

  // No peer at all, a peer without an address, and an unknown direction. All three get the same
  // answer.
  for (const std::string& body : {std::string("{}"), std::string(R"({"peer":{"url":"","token":"t"},"direction":"push"})"),
                                  Json{{"peer", peer}, {"direction", "sideways"}}.dump()}) {
    Answer bad = local.App("POST", "/api/local/sync", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.Json()["error"], "Invalid copy request") << body;
  }
  // This request is well formed; it is the folder that the other server does not have.
  Answer missing = copy("pull", "x", "/nowhere/at/all");
  EXPECT_EQ(missing.status, 400) << missing.body;
}

// Checks that a change of the phone's tools reaches a Claude Code process in the middle of a turn,
// as a request on its standard input, without waiting for the next turn.
TEST(LocalPhoneMode, ThePhonesToolsChangingMidTurnReachClaudeCode) {
  FakeBridge bridge([](const std::string&, const corvel::core::Json&) { return FakeBridge::Reply{"{}"}; });
  TempDir tmp;
  const fs::path config = tmp / "bridge.json";
  {
    std::ofstream(config) << R"({"socket":")" + bridge.name() + R"(","token":")" + FakeBridge::Token() + R"("})";
  }
  fs::permissions(config, fs::perms::owner_read);
  // Claude Code waits for the reconnect request before it answers.
  using corvel::core::Json;
  // The fake plays these steps in order. It cannot send its answer until it has read a
  // control_request, so the turn stays open until the change of tools has come through. If no
  // request came, the turn would not finish and the wait below would fail.
  Json turn = Json::array({
      {{"read", "user"}},
      {{"out", {{"type", "system"}, {"subtype", "init"}, {"session_id", "s"}, {"apiKeySource", "none"}}}},
      {{"read", "control_request"}},
      {{"out", {{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}}}}},
      {{"out", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ok"}}}},
      {{"read_eof", true}},
  });
  const std::string scenario = tmp.Write("scenario.json", turn.dump());
  const std::string record = tmp / "record.jsonl";
  const char* bin = std::getenv("CORVEL_BINARY_DIR");
  // The folder of the fake program comes from the environment, so the test cannot run without this
  // variable.
  ASSERT_NE(bin, nullptr);
  // The fake's folder is first on PATH, which makes the server run it in place of an installed
  // Claude Code.
  LocalServer local({"-local-bridge-config", config.string(), "-provider", "claudecode", "-model", "default"},
                    {"PATH=" + std::string(bin) + "/fake-claude:" + std::getenv("PATH"),
                     "FAKE_CLAUDE_SCENARIO=" + scenario, "FAKE_CLAUDE_RECORD=" + record});
  Answer sent = local.App("POST", "/api/send", R"({"text":"hello"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  // Sent while the fake is held at its read step, so it falls within the turn.
  EXPECT_EQ(local.App("POST", "/api/local/capabilities", R"({"phone":true})").Json()["ok"], true);

  Json chat;
  // Waits up to 20 seconds for the turn to end; only then is the record of its input complete
  // enough to read.
  for (int i = 0; i < 400; ++i) {
    chat = local.App("GET", "/api/chats/" + id).Json();
    if (chat["meta"]["running"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(chat["meta"]["running"], false) << chat.dump();
  EXPECT_EQ(chat["items"].back().value("text", ""), "ok") << chat.dump();
  std::vector<Json> reconnects;
  std::istringstream lines(ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    // The record has one JSON object a line. Where it notes input, "stdin" holds the received line
    // as a string, which is why it is parsed a second time.
    Json r = Json::parse(line);
    if (!r.contains("stdin")) continue;
    Json in = Json::parse(r["stdin"].get<std::string>());
    if (in.value("type", "") == "control_request") reconnects.push_back(in["request"]);
  }
  // One change leads to exactly one request, and it names only the server whose tools changed.
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0], (Json{{"serverName", "corvel_todo"}, {"subtype", "mcp_reconnect"}}));
}

TEST(LocalPhoneMode, TheBridgeConfigurationIsCheckedAtStart) {
  // Switched on later to make the same bridge fail. It is atomic because the bridge may answer on
  // another thread, and declared first so that it outlives the bridge that refers to it.
  std::atomic<bool> busy{false};
  FakeBridge bridge([&](const std::string&, const corvel::core::Json&) {
    return FakeBridge::Reply{busy ? R"({"error":"The WebView is busy"})" : "{}"};
  });
  struct Case {
    std::string text;
    fs::perms perms;
    std::string error;  // empty: starts
  };
  const std::string good = R"({"socket":")" + bridge.name() + R"(","token":")" + FakeBridge::Token() + R"("})";
  // Each refused row has a single fault: the second has the good text but lets the group read it,
  // the third has the right permissions but a bad text.
  const std::vector<Case> cases = {
      {good, fs::perms::owner_read, ""},
      {good, fs::perms::owner_read | fs::perms::group_read,
       "The mobile bridge configuration must be an owner-only regular file"},
      {R"({"socket":"x","token":"short"})", fs::perms::owner_read, "Invalid mobile bridge configuration"},
  };
  for (const auto& c : cases) {
    // Not started; only its temporary folder is used, to hold the configuration.
    ServerProcess scratch;
    const fs::path config = scratch.data.parent_path() / "bridge.json";
    {
      std::ofstream(config) << c.text;
    }
    fs::permissions(config, c.perms);
    if (c.error.empty()) {
      LocalServer local({"-local-bridge-config", config.string()});
      EXPECT_EQ(local.App("GET", "/api/state").status, 200);
      // Browser data is cleared by the phone app.
      EXPECT_EQ(local.App("POST", "/api/browser/clear").Json()["ok"], true);
      ASSERT_FALSE(bridge.Requests().empty());
      EXPECT_EQ(bridge.Requests().back()["method"], "browser_clear");
      // The call has no arguments, which reach the bridge as null.
      EXPECT_TRUE(bridge.Requests().back()["arguments"].is_null());
      // The token from the configuration goes along with the call, so the bridge can tell who is
      // asking.
      EXPECT_EQ(bridge.Requests().back()["token"], FakeBridge::Token());
      // From here on the bridge answers with an error, whose text has to appear in the server's
      // own message below.
      busy = true;
      Answer refused = local.App("POST", "/api/browser/clear");
      EXPECT_EQ(refused.status, 500);
      EXPECT_EQ(refused.Json()["error"], "Some data could not be cleared: The WebView is busy");
      continue;
    }
    // LocalServer cannot be used for these rows: its constructor waits until the server is ready,
    // which a refused start never is.
    ServerProcess s;
    const fs::path token = s.data.parent_path() / "token";
    {
      std::ofstream(token) << std::string(48, 'd');
    }
    // The token file is in order, so the bridge configuration is the only reason left for the
    // start to fail.
    fs::permissions(token, fs::perms::owner_read);
    s.Start({"-local-client-token-file", token.string(), "-local-ready-file",
             (s.data.parent_path() / "ready.json").string(), "-local-bridge-config", config.string()});
    // Waits for the process to end before its error output is searched, so that the message has
    // been written by then.
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_NE(s.err().find(c.error), std::string::npos) << s.err();
  }
}

}  // namespace
