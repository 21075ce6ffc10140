// corvel-server holding a Claude Code chat end to end: the built binary
// runs the test kit's fake `claude` (first on its PATH), and the chat's
// session is resumed on the next turn.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/server_process.h"
#include "kit/temp_dir.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;
using ::testing::Contains;

TEST(ServerClaudeCode, HoldsAChatAndResumesItsSession) {
  TempDir tmp;
  // One script serves both turns, since the server's environment names a single scenario file.
  // Each child that plays it through therefore reports the same session id, sess-srv, and gives
  // the same answer.
  Json turn = Json::array({
      {{"read", "user"}},
      {{"out", {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-srv"}, {"apiKeySource", "none"}}}},
      {{"out", {{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", "Hi from Claude"}}})}}}}}},
      {{"out", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Hi from Claude"}}}},
      {{"read_eof", true}},
  });
  std::string scenario = tmp.Write("scenario.json", turn.dump());
  std::string record = tmp / "record.jsonl";
  const char* bin = std::getenv("CORVEL_BINARY_DIR");
  // Checked before Start because building a std::string from a null pointer is undefined.
  ASSERT_NE(bin, nullptr);

  ServerProcess s;
  s.Start({"-provider", "claudecode", "-model", "default"},
          {"PATH=" + std::string(bin) + "/fake-claude:" + std::getenv("PATH"), "FAKE_CLAUDE_SCENARIO=" + scenario,
           "FAKE_CLAUDE_RECORD=" + record});
  s.WaitReady();
  std::string token = PairDevice(s, "Test phone");
  auto post = [&](const std::string& path, const Json& body) {
    return s.Curl("POST", path, body.dump(), {"Authorization: Bearer " + token});
  };
  // Polls until meta.running is exactly false; a reply without that field compares as null and
  // keeps the loop going. 400 tries with 50 ms sleeps give about 20 seconds plus request time. On
  // timeout it records a non-fatal failure and still returns the last JSON, so the caller's checks
  // run and print it.
  auto waitIdle = [&](const std::string& id) {
    Json j;
    for (int i = 0; i < 400; ++i) {
      j = s.Curl("GET", "/api/chats/" + id, "", {"Authorization: Bearer " + token}).Json();
      if (j["meta"]["running"] == false) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "chat still running: " << j.dump();
    return j;
  };
  // Error items are collected too, with a prefix, so a failed turn shows up in the matcher's
  // output instead of just a missing text.
  auto assistantTexts = [](const Json& chat) {
    std::vector<std::string> out;
    for (const Json& item : chat["items"]) {
      if (item.value("kind", "") == "assistant") out.push_back(item.value("text", ""));
      if (item.value("kind", "") == "error") out.push_back("error: " + item.value("text", ""));
    }
    return out;
  };

  auto first = post("/api/send", {{"text", "hello"}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = first.Json().value("chat", "");
  Json chat = waitIdle(id);
  EXPECT_THAT(assistantTexts(chat), Contains("Hi from Claude")) << chat.dump();

  // Sending the chat id back keeps this turn in the first chat, so its item list should now hold
  // two answers.
  auto second = post("/api/send", {{"chat", id}, {"text", "again"}});
  ASSERT_EQ(second.status, 200) << second.body;
  chat = waitIdle(id);
  EXPECT_EQ(assistantTexts(chat).size(), 2u) << chat.dump();

  // The second child resumed the session the first one reported.
  std::vector<std::vector<std::string>> starts;
  // The lambda's returned vector lives for the whole loop, so the references into it stay valid.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(ReadFile(record));
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    // With exceptions off, a malformed line becomes a discarded value, for which contains is
    // false, so it is skipped.
    Json j = Json::parse(line, nullptr, false);
    if (j.contains("args")) starts.push_back(j["args"].get<std::vector<std::string>>());
  }
  // Must be fatal, as the checks below index starts[0] and starts[1].
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_THAT(starts[0], ::testing::Not(Contains("--resume")));
  auto resume = std::find(starts[1].begin(), starts[1].end(), "--resume");
  ASSERT_NE(resume, starts[1].end());
  EXPECT_EQ(*(resume + 1), "sess-srv");
}

}  // namespace
