// Whole-program tests of message versions on corvel-server: edit, retry
// and switch over HTTPS against the fake chat-completions server.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;
using ::testing::ElementsAre;

// Joins a server to a fake model and pairs one device, so that the tests can send chat requests at
// once. Replies have to be queued on `fake` before the request that uses them.
class VersionsServer {
 public:
  VersionsServer() {
    fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
    Start();
  }
  void Start() {
    s.Start({"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m", "-api-key-env", "CORVEL_TEST_KEY"},
            {"CORVEL_TEST_KEY=sk-test"});
    s.WaitReady();
    // A second Start after a stop keeps the token, so the tests also rely on the pairing surviving
    // a restart.
    if (token.empty()) token = PairDevice(s, "Versions phone");
  }
  Answer Get(const std::string& path) { return s.Curl("GET", path, "", {"Authorization: Bearer " + token}); }
  Answer Post(const std::string& path, const Json& body) {
    return s.Curl("POST", path, body.dump(), {"Authorization: Bearer " + token});
  }
  // Polls up to 400 times at 50 ms, about 20 seconds. An answer without the running field does not
  // count as idle, and on a timeout the last JSON is returned along with the failure.
  Json WaitIdle(const std::string& id) {
    Json j;
    for (int i = 0; i < 400; ++i) {
      j = Get("/api/chats/" + id).Json();
      if (j["meta"]["running"] == false) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "chat still running: " << j.dump();
    return j;
  }
  // The texts of the chat's items, and each item's versions record.
  std::vector<std::string> Texts(const Json& chat) {
    // An item without a text gives an empty string, so positions here match the item indexes.
    std::vector<std::string> out;
    for (const auto& it : chat["items"]) out.push_back(it.value("text", ""));
    return out;
  }

  // Declared before `s`, so it is destroyed after it: the model outlives the server that calls it.
  FakeModelServer fake;
  ServerProcess s;
  std::string token;
};

// The user messages of the last request to the model.
std::vector<std::string> UserPrompts(const FakeModelServer& fake) {
  std::vector<std::string> out;
  auto req = fake.LastRequest();
  if (!req) return out;
  for (const auto& m : req->json["messages"]) {
    // Skips content that is not a plain string and messages that begin with "[corvel", which
    // leaves the prompts the tests typed.
    if (m["role"] == "user" && m["content"].is_string() && !m["content"].get<std::string>().starts_with("[corvel")) {
      out.push_back(m["content"]);
    }
  }
  return out;
}

TEST(ServerVersions, RetryEditAndSwitchSurviveARestart) {
  VersionsServer vs;
  vs.fake.Enqueue(Reply::Text("answer A"));
  Answer sent = vs.Post("/api/send", {{"text", "first"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json()["chat"];
  Json chat = vs.WaitIdle(id);
  ASSERT_THAT(vs.Texts(chat), ElementsAre("first", "answer A"));
  const std::string user = chat["items"][0]["id"];
  // An answer with a single version carries no versions record at all.
  EXPECT_FALSE(chat["items"][1].contains("versions"));

  // Follow the event stream while the transcript is rewritten.
  std::string stream;
  // curl ends by itself after 6 seconds, which bounds the join. Only this thread writes `stream`,
  // and the test reads it after the join, so no lock is needed.
  std::thread follower([&] {
    stream = Shell("curl -sS -k -N --max-time 6 -H " + Quoted("Authorization: Bearer " + vs.token) + " " +
                   Quoted("https://" + vs.s.address + "/api/events") + " 2>/dev/null");
  });
  // Gives the event stream time to open, since an event sent before that would be missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  vs.fake.Enqueue(Reply::Text("answer B"));
  Answer retry = vs.Post("/api/chats/" + id + "/message", {{"index", 1}, {"action", "retry"}});
  ASSERT_EQ(retry.status, 200) << retry.body;
  chat = vs.WaitIdle(id);
  follower.join();
  EXPECT_THAT(vs.Texts(chat), ElementsAre("first", "answer B"));
  EXPECT_EQ(chat["items"][0]["id"], user);
  // The answer's versions hang on the identifier of the user message plus ":reply", and `current`
  // counts from 1, so the retry is 2 of 2.
  EXPECT_EQ(chat["items"][1]["versions"], (Json{{"anchor", user + ":reply"}, {"current", 2}, {"total", 2}}));
  const auto replace = stream.find("event: replace\ndata: {\"chat\":\"" + id + "\"}");
  ASSERT_NE(replace, std::string::npos) << stream;
  // The search starts at the replace event, so a chats event from before it does not count.
  EXPECT_NE(stream.find("event: chats", replace), std::string::npos);

  vs.fake.Enqueue(Reply::Text("answer C"));
  // The capitalised keys are deliberate input: the route accepts them like the lower-case ones.
  // The text is stored trimmed, as "second".
  Answer edit = vs.Post("/api/chats/" + id + "/message", {{"Index", 0}, {"Action", "edit"}, {"Text", "  second  "}});
  ASSERT_EQ(edit.status, 200) << edit.body;
  chat = vs.WaitIdle(id);
  EXPECT_THAT(vs.Texts(chat), ElementsAre("second", "answer C"));
  // The model sees only the edited message, so the replaced line is left out of the request.
  EXPECT_THAT(UserPrompts(vs.fake), ElementsAre("second"));
  EXPECT_EQ(chat["items"][0]["versions"], (Json{{"anchor", user}, {"current", 2}, {"total", 2}}));

  // Going back from the edit restores "first" with "answer B", the reply that was selected when
  // the edit was made, and not "answer A".
  ASSERT_EQ(vs.Post("/api/chats/" + id + "/version", {{"anchor", user}, {"delta", -1}}).status, 200);
  EXPECT_THAT(vs.Texts(vs.Get("/api/chats/" + id).Json()), ElementsAre("first", "answer B"));

  vs.s.Signal(SIGTERM);
  ASSERT_EQ(vs.s.Wait(), 0) << vs.s.err();
  vs.s.ForgetOutput();
  vs.Start();
  chat = vs.Get("/api/chats/" + id).Json();
  EXPECT_THAT(vs.Texts(chat), ElementsAre("first", "answer B"));
  ASSERT_EQ(vs.Post("/api/chats/" + id + "/version", {{"anchor", user + ":reply"}, {"delta", -1}}).status, 200);
  EXPECT_THAT(vs.Texts(vs.Get("/api/chats/" + id).Json()), ElementsAre("first", "answer A"));
  // The first answer's line never saw the edit: the message has no other
  // versions there.
  EXPECT_EQ(vs.Post("/api/chats/" + id + "/version", {{"anchor", user}, {"delta", 1}}).status, 400);
  // The order matters: the edit exists only on the line of "answer B", so the reply has to be
  // switched forward before the message can be.
  ASSERT_EQ(vs.Post("/api/chats/" + id + "/version", {{"anchor", user + ":reply"}, {"delta", 1}}).status, 200);
  ASSERT_EQ(vs.Post("/api/chats/" + id + "/version", {{"anchor", user}, {"delta", 1}}).status, 200);
  EXPECT_THAT(vs.Texts(vs.Get("/api/chats/" + id).Json()), ElementsAre("second", "answer C"));
}

TEST(ServerVersions, Refusals) {
  VersionsServer vs;
  vs.fake.Enqueue(Reply::Text("answer"));
  const std::string id = vs.Post("/api/send", {{"text", "hi"}}).Json()["chat"];
  vs.WaitIdle(id);
  const std::string chat = "/api/chats/" + id;
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string error;
  };
  // The rows also fix the order of the checks. A delta of 2 is refused before the anchor "x" is
  // looked up, while a delta of 1 gets as far as "Version not found". The chat has two items, so
  // index 5 does not exist and index 1 is the answer, which cannot be edited.
  const Case cases[] = {
      {chat + "/message", {{"index", 0}, {"action", "rewrite"}}, 400, "Invalid message action"},
      {chat + "/message", {{"index", 5}, {"action", "edit"}, {"text", "x"}}, 404, "Message not found"},
      {"/api/chats/nope/message", {{"index", 0}, {"action", "retry"}}, 404, "Message not found"},
      {chat + "/message", {{"index", 1}, {"action", "edit"}, {"text", "x"}}, 400, "Choose a user message"},
      {chat + "/message", {{"index", 0}, {"action", "edit"}, {"text", "  "}}, 400, "Nothing to send"},
      {chat + "/version", {{"anchor", "x"}, {"delta", 2}}, 400, "Invalid version"},
      {"/api/chats/nope/version", {{"anchor", "x"}, {"delta", 1}}, 404, "Chat not found"},
      {chat + "/version", {{"anchor", "x"}, {"delta", 1}}, 400, "Version not found"},
  };
  for (const auto& c : cases) {
    Answer a = vs.Post(c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << ": " << a.body;
    EXPECT_EQ(a.Json()["error"], c.error) << c.body.dump();
  }

  // The stall keeps the chat running for 30 seconds, so both requests below meet a response in
  // progress.
  vs.fake.Enqueue(Reply::Text("slow").StallFor(std::chrono::seconds(30)));
  ASSERT_EQ(vs.Post(chat + "/message", {{"index", 0}, {"action", "retry"}}).status, 200);
  Answer busy = vs.Post(chat + "/message", {{"index", 0}, {"action", "retry"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Json()["error"], "Stop the current response before editing or retrying");
  // Uses the real identifier of the first message, so the refusal comes from the running response
  // and not from an unknown anchor.
  Answer switching = vs.Post(chat + "/version", {{"anchor", vs.Get(chat).Json()["items"][0]["id"]}, {"delta", -1}});
  EXPECT_EQ(switching.status, 409);
  EXPECT_EQ(switching.Json()["error"], "Stop the current response before switching versions");
  vs.Post("/api/stop", {{"chat", id}});
}

}  // namespace
