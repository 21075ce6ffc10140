// Whole-program tests of chats on corvel-server: the built binary runs
// against the test kit's fake chat-completions server, and clients follow
// /api/events with `curl -N`.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/eventually.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"
#include "kit/temp_dir.h"

namespace {

using namespace corvel::testkit;
namespace testkit = corvel::testkit;
using corvel::core::Json;

// One event of the stream as a client reads it.
struct StreamEvent {
  std::string kind;
  Json data;
};

// The events of `kind` in a stream's text.
int CountEvents(std::string_view text, std::string_view kind) {
  const std::string head = "event: " + std::string(kind) + "\n";
  int n = 0;
  for (std::size_t at = 0; (at = text.find(head, at)) != std::string_view::npos; at += head.size()) ++n;
  return n;
}

// `curl -N` on /api/events in a child process; its output is collected by
// a reader thread unless the client is told to stop reading.
class EventClient {
 public:
  EventClient(const std::string& address, const std::string& token) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string auth = "Authorization: Bearer " + token;
      std::string url = "https://" + address + "/api/events";
      ::execlp("curl", "curl", "-sS", "-k", "-N", "-H", auth.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      ended_ = true;
    });
    // The server's opening comment: the stream is subscribed from here on.
    EXPECT_TRUE(testkit::Eventually([&] { return Text().starts_with(": corvel\n\n"); }, 90s))
        << "the event stream did not open";
  }
  ~EventClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    ::close(fd_);
  }

  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // Every complete event so far.
  std::vector<StreamEvent> Events() const {
    catchUp();
    std::lock_guard lock(parseMu_);
    return events_;
  }

  // Waits until `match` holds for some event; that event, or a failure.
  // Only events that arrived since the last look are parsed and matched, so
  // waiting on a long stream does not slow its reader down.
  template <class Pred>
  std::optional<StreamEvent> WaitFor(Pred match, std::chrono::milliseconds limit = 20s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t next = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      catchUp();
      {
        std::lock_guard lock(parseMu_);
        for (; next < events_.size(); ++next) {
          if (match(events_[next])) return events_[next];
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no such event in:\n" << Text().substr(0, 4000);
    return std::nullopt;
  }

  // Waits until the stream's text holds `needle`, looking only at what
  // arrived since the last look: for streams too long to parse as events.
  bool WaitForText(std::string_view needle, std::chrono::milliseconds limit) const {
    std::size_t from = 0;
    return testkit::Eventually([&] {
      std::lock_guard lock(mu_);
      if (text_.find(needle, from) != std::string::npos) return true;
      from = text_.size() > needle.size() ? text_.size() - needle.size() : 0;
      return false;
    }, limit);
  }
  // The events of `kind` so far, counted in the text without parsing it.
  int Count(std::string_view kind) const {
    std::lock_guard lock(mu_);
    return CountEvents(text_, kind);
  }

  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }
  // Waits for curl to end by itself (the server ended the stream).
  bool Ends(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool ReaderEnded() const { return ended_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  // Parses the text that arrived since the last call into events_.
  void catchUp() const {
    std::string fresh;
    {
      std::lock_guard lock(mu_);
      fresh = text_.substr(taken_);
      taken_ = text_.size();
    }
    std::lock_guard lock(parseMu_);
    tail_ += fresh;
    std::size_t pos = 0;
    for (std::size_t end; (end = tail_.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
      std::string_view block(tail_.data() + pos, end - pos);
      if (!block.starts_with("event: ")) continue;
      auto nl = block.find('\n');
      StreamEvent ev{std::string(block.substr(7, nl - 7)), Json()};
      if (nl != std::string_view::npos) {
        if (auto data = corvel::core::Parse(std::string(block.substr(nl + 7)))) ev.data = *data;
      }
      events_.push_back(std::move(ev));
    }
    tail_.erase(0, pos);
  }

  mutable std::mutex mu_;
  std::string text_;
  mutable std::size_t taken_ = 0;  // under mu_: text_ bytes handed to catchUp
  mutable std::mutex parseMu_;
  mutable std::string tail_;  // under parseMu_: an unfinished event
  mutable std::vector<StreamEvent> events_;
  std::atomic<bool> ended_{false};
};

// A client of /api/events that can stop reading. Its socket's receive
// buffer is held at 64 KiB, so what it has not read waits in the server
// rather than in the kernel's buffers (which may take tens of megabytes).
class StoppableEventClient {
 public:
  StoppableEventClient(const std::string& address, const std::string& token)
      : url_("https://" + address + "/api/events"), auth_("Authorization: Bearer " + token) {
    thread_ = std::thread([this] { run(); });
    // The server's opening comment: the stream is subscribed from here on.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 90s, [&] { return text_.starts_with(": corvel\n\n") || ended_; }) &&
                text_.starts_with(": corvel\n\n"))
        << "the event stream did not open";
  }
  ~StoppableEventClient() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Waits for the server to end the stream.
  bool Ends(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  int Count(std::string_view kind) const {
    std::lock_guard lock(mu_);
    return CountEvents(text_, kind);
  }

 private:
  static std::size_t write(char* data, std::size_t, std::size_t size, void* self) {
    auto* c = static_cast<StoppableEventClient*>(self);
    {
      std::unique_lock lock(c->mu_);
      c->cv_.wait(lock, [&] { return !c->paused_ || c->quit_; });
      if (c->quit_) return 0;
      c->text_.append(data, size);
    }
    c->cv_.notify_all();
    return size;
  }
  static int smallBuffer(void*, curl_socket_t fd, curlsocktype) {
    int size = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
  }
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* c = static_cast<StoppableEventClient*>(self);
    std::lock_guard lock(c->mu_);
    return c->quit_ ? 1 : 0;
  }
  void run() {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, auth_.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StoppableEventClient::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &StoppableEventClient::smallBuffer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StoppableEventClient::progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 16 * 1024L);
    curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  const std::string url_, auth_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool paused_ = false, quit_ = false, ended_ = false;
  std::thread thread_;
};

// A paired corvel-server whose one connection is the fake model server.
class ChatServer {
 public:
  ChatServer() {
    fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}, {{"id", "m2"}}})}});
    s.Start({"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m", "-api-key-env",
             "CORVEL_TEST_KEY"},
            {"CORVEL_TEST_KEY=sk-test"});
    s.WaitReady();
    token = PairDevice(s, "Test phone");
  }

  Answer Get(const std::string& path) { return s.Curl("GET", path, "", {"Authorization: Bearer " + token}); }
  Answer Post(const std::string& path, const Json& body) {
    return s.Curl("POST", path, body.dump(), {"Authorization: Bearer " + token});
  }
  // Sends a message and returns the chat's identifier.
  std::string Send(const Json& body) {
    Answer a = Post("/api/send", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json().value("chat", "");
  }
  Json Chat(const std::string& id) { return Get("/api/chats/" + id).Json(); }
  // Waits until the chat is idle again.
  Json WaitIdle(const std::string& id, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json j;
    while (std::chrono::steady_clock::now() < deadline) {
      j = Chat(id);
      if (j["meta"]["running"] == false) return j;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "chat still running: " << j.dump();
    return j;
  }

  FakeModelServer fake;
  ServerProcess s;
  std::string token;
};

bool IsItem(const StreamEvent& ev, std::string_view kind, std::string_view text) {
  return ev.kind == "item" && ev.data["item"]["kind"] == kind &&
         ev.data["item"].value("text", "").find(text) != std::string::npos;
}

// Requests to the fake model's chat endpoint (the model list is fetched too).
std::size_t ChatRequests(const FakeModelServer& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.Requests()) n += r.path == FakeModelServer::kChatPath;
  return n;
}

// Messages of the last request to the fake model, as "role: content".
std::vector<std::string> LastPrompt(const FakeModelServer& fake) {
  std::vector<std::string> out;
  auto req = fake.LastRequest();
  if (!req) return out;
  for (const auto& m : req->json["messages"]) {
    if (m["role"] == "system" || m["role"] == "developer") continue;
    std::string content = m["content"].is_string() ? m["content"].get<std::string>() : "";
    if (content.starts_with("[corvel context")) continue;  // the TODO note of every request
    out.push_back(m.value("role", "") + ": " + content);
  }
  return out;
}

TEST(ServerChats, StreamedReplyArrivesAsItemEvents) {
  ChatServer cs;
  EventClient events(cs.s.address, cs.token);
  auto state = cs.Get("/api/state").Json();
  EXPECT_EQ(state["settings"]["models"].size(), 2u) << state.dump();
  EXPECT_EQ(state["settings"]["models"][0]["label"], "m · OpenAI-compatible API");
  EXPECT_EQ(state["settings"]["model"], "m · OpenAI-compatible API");

  Reply reply;
  for (auto piece : {"Hel", "lo ", "from ", "the ", "model"}) {
    reply.events.push_back({chunk::Text(piece), 150ms});
  }
  reply.events.push_back({chunk::Finish("stop")});
  reply.events.push_back({chunk::Usage(12)});
  cs.fake.Enqueue(std::move(reply));

  const std::string id = cs.Send({{"text", "  say\n\nhello   there "}});
  ASSERT_EQ(id.size(), 16u);
  // The run's end tells clients to reload; the last flush may follow it.
  ASSERT_TRUE(events.WaitFor([&](const StreamEvent& ev) { return ev.kind == "replace" && ev.data["chat"] == id; }));
  ASSERT_TRUE(events.WaitFor([](const StreamEvent& ev) { return IsItem(ev, "assistant", "Hello from the model"); }));

  std::string text = events.Text();
  EXPECT_TRUE(text.starts_with(": corvel\n\n")) << text.substr(0, 100);
  auto all = events.Events();
  // The user item, then the answer growing over several flushes.
  int partial = 0;
  bool whole = false;
  for (const auto& ev : all) {
    if (ev.kind != "item" || ev.data["item"]["kind"] != "assistant") continue;
    EXPECT_EQ(ev.data["chat"], id);
    EXPECT_EQ(ev.data["index"], 1);
    if (ev.data["item"]["text"] == "Hello from the model") whole = true;
    else ++partial;
  }
  EXPECT_TRUE(whole) << text;
  EXPECT_GE(partial, 1) << text;
  EXPECT_TRUE(std::ranges::any_of(all, [](const StreamEvent& ev) { return IsItem(ev, "user", "say"); }));

  auto chat = cs.WaitIdle(id);
  EXPECT_EQ(chat["chat"]["title"], "say hello there");
  ASSERT_EQ(chat["items"].size(), 2u) << chat.dump();
  EXPECT_EQ(chat["items"][1]["text"], "Hello from the model");
  EXPECT_EQ(chat["meta"]["queue"], Json::array());
  EXPECT_EQ(chat["meta"]["todo"], Json::array());
  EXPECT_FALSE(chat["meta"].contains("label"));
  EXPECT_TRUE(chat["meta"]["contextStatus"].get<std::string>().starts_with("Context \u00b7 ")) << chat["meta"].dump();
  EXPECT_EQ(cs.fake.LastRequest()->headers.Get("Authorization"), "Bearer sk-test");
}

TEST(ServerChats, QueueAndSteerReachTheRunningTurn) {
  ChatServer cs;
  EventClient events(cs.s.address, cs.token);
  // The first answer is slow enough for the others to arrive meanwhile.
  Reply slow;
  slow.events = {{chunk::Text("first answer"), 5000ms}, {chunk::Finish("stop")}};
  cs.fake.Enqueue(std::move(slow));
  cs.fake.Enqueue(Reply::Text("after steer"));
  cs.fake.Enqueue(Reply::Text("after queue"));

  const std::string id = cs.Send({{"text", "one"}});
  EXPECT_EQ(cs.Send({{"chat", id}, {"text", "queued"}, {"mode", "Steer"}}), id);
  EXPECT_EQ(cs.Send({{"chat", id}, {"text", "steered"}, {"mode", "steer"}}), id);
  auto meta = events.WaitFor([](const StreamEvent& ev) {
    return ev.kind == "meta" && !ev.data["queue"].empty() && !ev.data["steer"].empty();
  });
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->data["queue"], Json::array({"queued"}));
  EXPECT_EQ(meta->data["steer"], Json::array({"steered"}));

  auto chat = cs.WaitIdle(id);
  ASSERT_EQ(ChatRequests(cs.fake), 3u);
  // The steered message went in after the first answer, the queued one last.
  auto prompt = LastPrompt(cs.fake);
  ASSERT_GE(prompt.size(), 5u);
  EXPECT_EQ(prompt[prompt.size() - 5], "user: one");
  EXPECT_EQ(prompt[prompt.size() - 4], "assistant: first answer");
  EXPECT_EQ(prompt[prompt.size() - 3], "user: steered");
  EXPECT_EQ(prompt[prompt.size() - 2], "assistant: after steer");
  EXPECT_EQ(prompt[prompt.size() - 1], "user: queued");
  std::vector<std::string> kinds;
  for (const auto& it : chat["items"]) kinds.push_back(it["kind"].get<std::string>() + ":" + it.value("text", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"user:one", "assistant:first answer", "user:steered",
                                             "assistant:after steer", "user:queued", "assistant:after queue"}));
}

TEST(ServerChats, StopEndsTheRunAndDropsTheQueue) {
  ChatServer cs;
  cs.fake.Enqueue(Reply::Stream({chunk::Text("partial")}).StallFor(30s));
  const std::string id = cs.Send({{"text", "long job"}});
  cs.Send({{"chat", id}, {"text", "never sent"}});
  for (int i = 0; i < 200 && ChatRequests(cs.fake) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cs.Post("/api/stop", {{"chat", id}}).status, 200);
  auto chat = cs.WaitIdle(id);
  EXPECT_EQ(chat["items"].back()["kind"], "error") << chat.dump();
  EXPECT_EQ(chat["items"].back()["text"], "Response stopped.") << chat.dump();
  EXPECT_EQ(chat["meta"]["queue"], Json::array());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ChatRequests(cs.fake), 1u);
  // Stopping an unknown or idle chat is not an error.
  EXPECT_EQ(cs.Post("/api/stop", {{"chat", "nope"}}).status, 200);
}

TEST(ServerChats, ApprovalGoesOutAndItsAnswerComesBack) {
  ChatServer cs;
  EventClient events(cs.s.address, cs.token);
  cs.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "shell", R"({"command":"echo approved-run"})"),
                                 chunk::Finish("tool_calls")}));
  cs.fake.Enqueue(Reply::Text("ran it"));
  const std::string id = cs.Send({{"text", "run echo"}});

  auto asked = events.WaitFor([](const StreamEvent& ev) { return ev.kind == "meta" && ev.data.contains("approval"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->data["mark"], "approval");
  EXPECT_EQ(asked->data["label"], "Waiting for your approval");
  EXPECT_EQ(asked->data["approval"]["chat"], id);
  EXPECT_EQ(asked->data["approval"]["title"], "Run command?");
  auto running = events.WaitFor([](const StreamEvent& ev) {
    return ev.kind == "item" && ev.data["item"]["kind"] == "tool" && ev.data["item"]["state"] == "running";
  });
  ASSERT_TRUE(running);
  EXPECT_EQ(running->data["item"]["tool"], "shell");
  EXPECT_EQ(running->data["item"]["verb"], "Running");
  EXPECT_EQ(running->data["item"]["target"], "echo approved-run");
  EXPECT_EQ(running->data["item"]["mono"], true);

  EXPECT_EQ(cs.Post("/api/approve", {{"id", asked->data["approval"]["id"]}, {"allow", true}}).status, 200);
  auto chat = cs.WaitIdle(id);
  ASSERT_EQ(chat["items"].size(), 3u) << chat.dump();
  EXPECT_EQ(chat["items"][1]["kind"], "tool");
  EXPECT_EQ(chat["items"][1]["state"], "done");
  EXPECT_EQ(chat["items"][1]["verb"], "Ran");
  EXPECT_NE(chat["items"][1]["text"].get<std::string>().find("approved-run"), std::string::npos);
  EXPECT_EQ(chat["items"][2]["text"], "ran it");
  EXPECT_FALSE(chat["meta"].contains("approval"));
  EXPECT_EQ(cs.Post("/api/answer", {{"id", "none"}, {"answers", Json::object()}}).Json()["error"],
            "These questions were already answered");
}

TEST(ServerChats, AFolderGrantLastsForItsChatOnly) {
  ChatServer cs;
  EventClient events(cs.s.address, cs.token);
  TempDir granted;
  const std::string file = granted.Write("notes.txt", "granted-notes\n");
  const std::string read = Json{{"path", file}}.dump();
  cs.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "request_permissions",
                                                 Json{{"reason", "read the notes"},
                                                      {"folders", {granted.path()}},
                                                      {"network", false}}
                                                     .dump()),
                                 chunk::Finish("tool_calls")}));
  cs.fake.Enqueue(Reply::Text("granted"));
  const std::string id = cs.Send({{"text", "ask for the folder"}});
  auto asked = events.WaitFor([](const StreamEvent& ev) { return ev.kind == "meta" && ev.data.contains("approval"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->data["approval"]["title"], "Grant access?");
  EXPECT_EQ(cs.Post("/api/approve", {{"id", asked->data["approval"]["id"]}, {"allow", true}}).status, 200);
  cs.WaitIdle(id);

  // A later turn of the same chat reads there without asking.
  cs.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_2", "read_file", read), chunk::Finish("tool_calls")}));
  cs.fake.Enqueue(Reply::Text("read it"));
  EXPECT_EQ(cs.Send({{"chat", id}, {"text", "read the notes"}}), id);
  // The text of the chat's last tool item.
  auto lastTool = [](const Json& chat) {
    std::string text;
    for (const auto& it : chat["items"]) {
      if (it["kind"] == "tool") text = it.value("text", "") + it.value("failed", "");
    }
    return text;
  };
  auto chat = cs.WaitIdle(id);
  EXPECT_NE(lastTool(chat).find("granted-notes"), std::string::npos) << chat.dump();

  // Another chat has no grant.
  cs.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_3", "read_file", read), chunk::Finish("tool_calls")}));
  cs.fake.Enqueue(Reply::Text("could not"));
  const std::string other = cs.Send({{"text", "read the notes"}});
  ASSERT_NE(other, id);
  chat = cs.WaitIdle(other);
  EXPECT_NE(lastTool(chat).find("The path is outside the workspace"), std::string::npos) << chat.dump();
}

TEST(ServerChats, ASlowClientIsDroppedWhileAnotherKeepsUp) {
  ChatServer cs;
  EventClient fast(cs.s.address, cs.token);
  StoppableEventClient slow(cs.s.address, cs.token);
  slow.Pause();

  // Each preference change broadcasts the whole settings object; large
  // ones fill the stopped client's socket buffers, then its 256 places.
  constexpr int kChanges = 700;
  std::string text(60000, 'p');
  fs::path config = cs.s.data / "many.curl";
  {
    std::ofstream out(config);
    for (int i = 0; i < kChanges; ++i) {
      if (i) out << "next\n";
      out << "url = \"https://" << cs.s.address << "/api/preferences\"\n"
          << "insecure\nsilent\noutput = /dev/null\nwrite-out = \"%{http_code}\\n\"\n"
          << "header = \"Authorization: Bearer " << cs.token << "\"\n"
          << "data = \"{\\\"userPreferences\\\":\\\"" << text << i << "\\\"}\"\n";
    }
  }
  const std::string statuses = Shell("curl -K " + Quoted(config.string()));
  std::map<std::string, int> byStatus;
  for (std::size_t at = 0, end; (end = statuses.find('\n', at)) != std::string::npos; at = end + 1) {
    ++byStatus[statuses.substr(at, end - at)];
  }
  ASSERT_EQ(byStatus, (std::map<std::string, int>{{"200", kChanges}}));

  // 42 MB of events: the client's text is searched, not parsed (parsing it
  // in a sanitized build takes minutes on a busy machine), for the end of
  // the last change's text.
  ASSERT_TRUE(fast.WaitForText("p" + std::to_string(kChanges - 1) + "\"", 120s)) << "the last change did not arrive";
  EXPECT_EQ(fast.Count("settings"), kChanges);

  // The stopped client's stream was ended by the server: once it reads
  // again it gets what was buffered and then the end.
  slow.Resume();
  EXPECT_TRUE(slow.Ends(90s));  // a liveness bound: the machine may be loaded
  EXPECT_LT(slow.Count("settings"), kChanges);
}

TEST(ServerChats, RefusalsOfTheChatEndpoints) {
  ChatServer cs;
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/send", {{"text", "  \n "}}, 400, "Nothing to send"},
      {"/api/send", {{"text", "hi"}, {"images", Json::array({{{"mime", 1}}})}}, 400, "Nothing to send"},
      {"/api/send", {{"images", Json::array({{{"mime", "image/png"}}})}}, 400, "Nothing to send"},
      {"/api/send", {{"text", "hi"}, {"images", "not a list"}}, 400, "Nothing to send"},
      {"/api/send", {{"chat", "missing"}, {"text", "hi"}}, 404, "Chat not found"},
      {"/api/send", {{"text", "hi"}, {"workspace", "/nowhere"}}, 403, "Choose a registered project"},
      {"/api/approval-mode", {{"mode", "Auto"}}, 400, "Unknown approval mode"},
      {"/api/preferences", {{"userPreferences", std::string(65537, 'x')}}, 400, "Preferences must be at most 64 KiB"},
      {"/api/model", {{"label", "nope"}}, 400, "Unknown model"},
      {"/api/model", {{"effort", "high"}}, 400, "Unsupported reasoning level"},
      {"/api/model", {{"tier", "default"}}, 400, "Unsupported speed"},
      {"/api/model", {{"chat", "missing"}}, 404, "Chat not found"},
      {"/api/chats/missing/delete", Json::object(), 404, "Chat not found"},
      {"/api/chats/x/tasks/y/stop", Json::object(), 404, "This task is not running"},
  };
  for (const auto& c : cases) {
    Answer a = cs.Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.dump().substr(0, 80);
    EXPECT_EQ(a.Json()["error"], c.error) << c.path << " " << a.body.substr(0, 200);
  }
  Answer exact = cs.Post("/api/preferences", {{"userPreferences", std::string(65536, 'x')}});
  EXPECT_EQ(exact.status, 200);
  // A body that does not carry the text (a misspelt key) keeps what is saved.
  Answer misspelt = cs.Post("/api/preferences", {{"preferences", "oops"}});
  EXPECT_EQ(misspelt.status, 400);
  EXPECT_EQ(misspelt.Json()["error"], "Send userPreferences: the new text, or an empty text to clear them");
  EXPECT_EQ(cs.Get("/api/state").Json()["settings"]["userPreferences"], std::string(65536, 'x'));
  EXPECT_EQ(cs.Get("/api/chats/missing").Json()["error"], "Chat not found");
}

TEST(ServerChats, ModelChoiceAndAChangedModelNeedsAHandoff) {
  ChatServer cs;
  const std::string id = cs.Send({{"text", "first"}});
  cs.WaitIdle(id);

  Answer running = cs.Post("/api/model", {{"chat", id}, {"label", "m2 · OpenAI-compatible API"}});
  ASSERT_EQ(running.status, 200) << running.body;
  auto chat = cs.Chat(id);
  EXPECT_EQ(chat["meta"]["model"], "m2 · OpenAI-compatible API");

  Answer refused = cs.Post("/api/send", {{"chat", id}, {"text", "second"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Json()["error"], "Choose how m2 · OpenAI-compatible API receives this conversation");
  const Json plan = refused.Json()["handoff"];
  EXPECT_EQ(plan["from"], "m \u00b7 OpenAI-compatible API");
  EXPECT_EQ(plan["to"], "m2 \u00b7 OpenAI-compatible API");
  EXPECT_EQ(plan["target"]["model"], "m2");
  EXPECT_EQ(plan["recommended"], (Json{{"mode", "as_is"}}));
  EXPECT_EQ(plan["summarizers"].size(), 2u);  // the other model is on the same connection as both
  EXPECT_EQ(plan["levels"].size(), 4u);
  EXPECT_EQ(cs.Chat(id)["total"], 2);

  // A choice made for another target is answered with the current plan;
  // one the plan cannot carry out is refused.
  Json elsewhere = plan["recommended"];
  elsewhere["target"] = {{"provider", "compatible"}, {"model", "m"}};
  Answer stale = cs.Post("/api/send", {{"chat", id}, {"text", "second"}, {"handoff", elsewhere}});
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.Json()["handoff"]["to"], plan["to"]);
  Answer unknown =
      cs.Post("/api/send", {{"chat", id}, {"text", "second"}, {"handoff", {{"mode", "summary"}, {"summarizer", "x"}}}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Json()["error"], "Choose who summarizes.");

  // The recommended choice is accepted: the conversation goes as it is.
  Json chosen = plan["recommended"];
  chosen["target"] = plan["target"];
  cs.fake.Enqueue(Reply::Text("second answer"));
  ASSERT_EQ(cs.Post("/api/send", {{"chat", id}, {"text", "second"}, {"handoff", chosen}}).status, 200);
  chat = cs.WaitIdle(id);
  std::vector<std::string> kinds;
  for (const auto& item : chat["items"]) kinds.push_back(item.value("kind", ""));
  EXPECT_THAT(kinds, ::testing::ElementsAre("user", "assistant", "user", "note", "assistant"));
  EXPECT_THAT(chat["items"][3].value("text", ""),
              ::testing::StartsWith("Continued with m2 \u00b7 OpenAI-compatible API \u00b7 conversation sent as it "
                                    "is (~"));
  EXPECT_EQ(cs.fake.LastRequest()->json["model"], "m2");
  EXPECT_EQ(LastPrompt(cs.fake).front(), "user: first");
  EXPECT_EQ(LastPrompt(cs.fake).back(), "user: second");

  // The default model changes for new chats and is written to config.json.
  ASSERT_EQ(cs.Post("/api/model", {{"label", "m2 · OpenAI-compatible API"}}).status, 200);
  EXPECT_EQ(cs.Get("/api/state").Json()["settings"]["model"], "m2 · OpenAI-compatible API");
  EXPECT_NE(ReadFile(cs.s.data / "config.json").find("\"model\": \"m2\""), std::string::npos);

  // Deleting the chat removes it from the state file at once.
  EXPECT_EQ(cs.Post("/api/chats/" + id + "/delete", Json::object()).status, 200);
  EXPECT_EQ(ReadFile(cs.s.data / "state.json").find(id), std::string::npos);
}

TEST(ServerChats, AFailedSettingsSaveKeepsTheOldModeAndPreferences) {
  ChatServer cs;
  ASSERT_EQ(cs.Post("/api/preferences", {{"userPreferences", "  be brief \n"}}).Json()["userPreferences"],
            "be brief");
  // config.json can no longer be replaced: a folder stands in its place.
  fs::remove(cs.s.data / "config.json");
  fs::create_directory(cs.s.data / "config.json");

  Answer mode = cs.Post("/api/approval-mode", {{"mode", "yolo"}});
  EXPECT_EQ(mode.status, 500);
  EXPECT_EQ(mode.Json()["error"], "Unable to save permissions");
  Answer prefs = cs.Post("/api/preferences", {{"userPreferences", "be verbose"}});
  EXPECT_EQ(prefs.status, 500);
  EXPECT_EQ(prefs.Json()["error"], "Unable to save preferences");
  // A new default model stays in memory although it could not be written.
  Answer model = cs.Post("/api/model", {{"label", "m2 · OpenAI-compatible API"}});
  EXPECT_EQ(model.status, 500);
  EXPECT_EQ(model.Json()["error"], "Unable to save model selection");

  auto settings = cs.Get("/api/state").Json()["settings"];
  EXPECT_EQ(settings["approvalMode"], "approval");
  EXPECT_EQ(settings["userPreferences"], "be brief");
  EXPECT_EQ(settings["model"], "m2 · OpenAI-compatible API");
}

TEST(ServerChats, AMessageThatCannotBeSavedIsNotAcknowledged) {
  ChatServer cs;
  cs.fake.Enqueue(Reply::Text("first answer"));
  const std::string id = cs.Send({{"text", "kept"}});
  cs.WaitIdle(id);
  // state.json can no longer be replaced, as on a full disk.
  fs::remove(cs.s.data / "state.json");
  fs::create_directories(cs.s.data / "state.json" / "in-the-way");

  Answer lost = cs.Post("/api/send", {{"chat", id}, {"text", "not kept"}});
  EXPECT_EQ(lost.status, 500) << lost.body;
  EXPECT_THAT(lost.Json().value("error", ""), ::testing::HasSubstr("The server could not save the message"));
  Json chat = cs.WaitIdle(id);
  bool told = false;
  for (const auto& it : chat["items"]) {
    told |= it["kind"] == "note" && it.value("text", "").find("This message was not sent") != std::string::npos;
  }
  EXPECT_TRUE(told) << chat.dump();
}

TEST(ServerChats, AFailingConnectionShowsModelsUnavailable) {
  ServerProcess s;
  s.Start({"-provider", "compatible", "-base-url", "http://127.0.0.1:9/v1", "-model", "m"});
  s.WaitReady();
  s.WaitFor(R"(Models unavailable for "OpenAI-compatible API": )");
  const std::string token = PairDevice(s, "Test phone");
  auto settings = s.Curl("GET", "/api/state", "", {"Authorization: Bearer " + token}).Json()["settings"];
  EXPECT_EQ(settings["accounts"][0]["problem"], "Models unavailable");
  EXPECT_EQ(settings["models"], Json::array());
  EXPECT_EQ(settings["model"], "m");
  EXPECT_EQ(settings["loading"], false);
}

TEST(ServerChats, AKillMidRunKeepsTheChatAndTheUsersMessage) {
  ChatServer cs;
  // An answer that streams for ten seconds.
  Reply slow;
  for (int i = 0; i < 50; ++i) slow.events.push_back({chunk::Text("word "), 200ms});
  slow.events.push_back({chunk::Finish("stop")});
  cs.fake.Enqueue(std::move(slow));
  const std::string id = cs.Send({{"text", "remember me"}});
  // Killed mid-answer, once the state file holds the streamed part (a save
  // waits at most 2 s after the first unsaved change).
  for (auto end = std::chrono::steady_clock::now() + 8s;
       ReadFile(cs.s.data / "state.json").find("word ") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  cs.s.Signal(SIGKILL);
  EXPECT_EQ(cs.s.Wait(), 128 + SIGKILL);

  // A new start on that data folder, with a leftover temporary file of
  // the state writer and a file of the user's beside it.
  ServerProcess again;
  cs.s.CopyDataTo(again);
  std::ofstream(again.data / ".state.json-Ab12Cd") << "partial";
  std::ofstream(again.data / "notes.txt") << "mine";
  again.Start({"-provider", "compatible", "-base-url", cs.fake.BaseURL(), "-model", "m"});
  again.WaitReady();
  EXPECT_FALSE(fs::exists(again.data / ".state.json-Ab12Cd"));
  EXPECT_TRUE(fs::exists(again.data / "notes.txt"));

  Answer chat = again.Curl("GET", "/api/chats/" + id, "", {"Authorization: Bearer " + cs.token});
  ASSERT_EQ(chat.status, 200) << chat.body;
  auto items = chat.Json()["items"];
  ASSERT_GE(items.size(), 1u) << chat.body;
  EXPECT_EQ(items[0]["kind"], "user");
  EXPECT_EQ(items[0]["text"], "remember me");
  // The streamed part so far was saved too: a save waits at most 2 s
  // after the first unsaved change.
  ASSERT_GE(items.size(), 2u) << chat.body;
  EXPECT_EQ(items[1]["kind"], "assistant");
  EXPECT_TRUE(items[1]["text"].get<std::string>().starts_with("word ")) << chat.body;
}

TEST(ServerChats, SendsBesideALargeStateAreJournaledBeforeTheirAnswers) {
  FakeModelServer fake;
  fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
  ServerProcess s;
  // A state of over a megabyte, left by an earlier run.
  const std::string bigText(1'500'000, 'x');
  const Json seeded = {{"chats", Json::array({{{"id", "bigchat000000001"},
                                               {"title", "big"},
                                               {"config", Json::object()},
                                               {"history", Json::array()},
                                               {"items", Json::array({{{"id", "i1"}, {"kind", "user"},
                                                                        {"text", bigText}}})}}})},
                       {"devices", Json::array()}};
  fs::create_directories(s.data);
  std::ofstream(s.data / "state.json") << seeded.dump(2);
  const std::string before = ReadFile(s.data / "state.json");
  ASSERT_GT(before.size(), bigText.size());
  const std::vector<std::string> flags = {"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m"};
  s.Start(flags);
  s.WaitReady();
  const std::string token = PairDevice(s, "Test phone");

  // A send is on disk when it is answered, also when several come at once
  // and share a write, without the state file being written again; killed
  // right after the last answer, the server has them all at its next start.
  constexpr int kSenders = 6;
  for (int i = 0; i < kSenders; ++i) fake.Enqueue(Reply::Stream({}).StallFor(120s));
  std::vector<Answer> sent(kSenders);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        sent[i] = s.Curl("POST", "/api/send", Json{{"text", "short " + std::to_string(i)}}.dump(),
                         {"Authorization: Bearer " + token});
      });
    }
  }
  for (const auto& answer : sent) ASSERT_EQ(answer.status, 200) << answer.body;
  s.Signal(SIGKILL);
  EXPECT_EQ(s.Wait(), 128 + SIGKILL);
  EXPECT_EQ(ReadFile(s.data / "state.json"), before);
  const std::string journal = ReadFile(s.data / "state.journal");
  for (int i = 0; i < kSenders; ++i) EXPECT_NE(journal.find("short " + std::to_string(i)), std::string::npos) << i;

  ServerProcess again;
  s.CopyDataTo(again);
  again.Start(flags);
  again.WaitReady();
  std::vector<std::pair<std::string, std::string>> kept = {{"bigchat000000001", bigText}};
  for (int i = 0; i < kSenders; ++i) kept.emplace_back(sent[i].Json().value("chat", ""), "short " + std::to_string(i));
  for (const auto& [id, text] : kept) {
    Answer chat = again.Curl("GET", "/api/chats/" + id, "", {"Authorization: Bearer " + token});
    ASSERT_EQ(chat.status, 200) << chat.body.substr(0, 200);
    EXPECT_EQ(chat.Json()["items"][0]["text"], text);
  }
}

TEST(ServerChats, SendsIntoALargeChatJournalOnlyWhatIsNewAndSurviveARestart) {
  FakeModelServer fake;
  fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
  ServerProcess s;
  // One chat of over a megabyte, left by an earlier run.
  const std::string big = "first question " + std::string(1'500'000, 'q');
  const std::string id = "bigchat000000001";
  const Json seeded = {
      {"chats", Json::array({{{"id", id},
                              {"title", "big"},
                              {"config", {{"provider", "compatible"}, {"baseURL", fake.BaseURL()}, {"model", "m"}}},
                              {"history", Json::array({{{"role", "user"}, {"content", big}},
                                                       {{"role", "assistant"}, {"content", "first answer"}}})},
                              {"items", Json::array({{{"id", "i1"}, {"kind", "user"}, {"text", big}},
                                                     {{"id", "i2"}, {"kind", "assistant"}, {"text", "first answer"}}})}}})},
      {"devices", Json::array()}};
  fs::create_directories(s.data);
  std::ofstream(s.data / "state.json") << seeded.dump(2);
  const std::string before = ReadFile(s.data / "state.json");
  const std::vector<std::string> flags = {"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m"};
  s.Start(flags);
  s.WaitReady();
  const std::string token = PairDevice(s, "Test phone");
  auto get = [&](ServerProcess& p, const std::string& path) {
    return p.Curl("GET", path, "", {"Authorization: Bearer " + token});
  };
  auto sendAndWait = [&](ServerProcess& p, const std::string& text) {
    Answer sent = p.Curl("POST", "/api/send", Json{{"chat", id}, {"text", text}}.dump(),
                         {"Authorization: Bearer " + token});
    ASSERT_EQ(sent.status, 200) << sent.body;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (get(p, "/api/chats/" + id).Json()["meta"]["running"] == false) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the run did not end";
  };
  fake.Enqueue(Reply::Text("second answer"));
  sendAndWait(s, "second question");
  fake.Enqueue(Reply::Text("third answer"));
  sendAndWait(s, "third question");
  // The items as the server shows them (its notes on the context among them).
  auto texts = [&](ServerProcess& p) {
    std::vector<std::string> out;
    const Json page = get(p, "/api/chats/" + id).Json();
    for (const auto& item : page["items"]) out.push_back(item.value("text", ""));
    return out;
  };
  const std::vector<std::string> shown = texts(s);
  ASSERT_GE(shown.size(), 6u);
  EXPECT_EQ(shown.front(), big);
  EXPECT_EQ(shown.back(), "third answer");
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);

  // The state file stays as it was; the journal holds the new messages
  // and items, not the chat's earlier text again.
  EXPECT_EQ(ReadFile(s.data / "state.json"), before);
  const std::string journal = ReadFile(s.data / "state.journal");
  EXPECT_NE(journal.find("third answer"), std::string::npos);
  EXPECT_LT(journal.size(), big.size() / 4);

  ServerProcess again;
  s.CopyDataTo(again);
  again.Start(flags);
  again.WaitReady();
  EXPECT_EQ(texts(again), shown);
}

TEST(ServerChats, TheStateAnswerFollowsEveryChange) {
  ChatServer cs;
  auto chats = [&] {
    Answer a = cs.Get("/api/state");
    EXPECT_EQ(a.status, 200) << a.body;
    // Asked twice: the second answer comes from the bytes the first made.
    EXPECT_EQ(cs.Get("/api/state").body, a.body);
    return a.Json();
  };
  EXPECT_EQ(chats()["chats"], Json::array());

  // A new chat shows running while its turn waits for the model, and idle
  // with both its items after it.
  cs.fake.Enqueue(Reply::Stream({}).StallFor(120s));
  const std::string first = cs.Send({{"text", "first chat"}});
  Json state = chats();
  ASSERT_EQ(state["chats"].size(), 1u) << state.dump();
  EXPECT_EQ(state["chats"][0]["id"], first);
  EXPECT_EQ(state["chats"][0]["title"], "first chat");
  EXPECT_EQ(state["chats"][0]["running"], true);
  ASSERT_EQ(cs.Post("/api/stop", {{"chat", first}}).status, 200);
  cs.WaitIdle(first);
  state = chats();
  EXPECT_EQ(state["chats"][0]["running"], false);
  EXPECT_EQ(state["chats"][0]["items"], 2) << state.dump();

  cs.fake.Enqueue(Reply::Text("an answer"));
  const std::string second = cs.Send({{"text", "second chat"}});
  cs.WaitIdle(second);
  state = chats();
  ASSERT_EQ(state["chats"].size(), 2u);
  EXPECT_EQ(state["chats"][0]["id"], second);
  EXPECT_EQ(state["chats"][0]["items"], 2);

  // Deleted, the chat leaves the list; settings changes show at once.
  ASSERT_EQ(cs.Post("/api/chats/" + first + "/delete", Json::object()).status, 200);
  state = chats();
  ASSERT_EQ(state["chats"].size(), 1u);
  EXPECT_EQ(state["chats"][0]["id"], second);
  ASSERT_EQ(cs.Post("/api/preferences", {{"userPreferences", "be brief"}}).status, 200);
  EXPECT_EQ(chats()["settings"]["userPreferences"], "be brief");
  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "yolo"}}).status, 200);
  EXPECT_EQ(chats()["settings"]["approvalMode"], "yolo");
}

TEST(ServerChats, ShutdownEndsARunWhoseProviderNeverAnswers) {
  ChatServer cs;
  cs.fake.Enqueue(Reply::Stream({}).StallFor(120s));
  const std::string id = cs.Send({{"text", "hello?"}});
  for (int i = 0; i < 200 && ChatRequests(cs.fake) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ChatRequests(cs.fake), 1u);
  cs.s.Signal(SIGTERM);
  // Ends within the shutdown's own limits (5 s for requests, 10 s for runs).
  EXPECT_EQ(cs.s.Wait(120s), 0) << cs.s.err();
  EXPECT_EQ(cs.s.err().find("Sanitizer"), std::string::npos) << cs.s.err();
  EXPECT_NE(ReadFile(cs.s.data / "state.json").find("hello?"), std::string::npos);
}

TEST(ServerChats, AnAttachmentNameWithInvalidUTF8IsSavedAsReported) {
  ChatServer cs;
  Answer a = cs.s.Curl("POST", "/api/attachments?name=%FFbad%FE.txt", "contents",
                       {"Authorization: Bearer " + cs.token});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string name = a.Json().value("name", "");
  const std::string path = a.Json().value("path", "");
  EXPECT_EQ(name, "\uFFFDbad\uFFFD.txt");
  EXPECT_TRUE(path.ends_with(name)) << path;
  EXPECT_EQ(ReadFile(path), "contents");
}

}  // namespace

// A background command outlives the turn that started it, shows in the
// chat's task list, and wakes the chat with its wake message when it ends;
// the stop route ends a task early.
TEST(ServerChats, BackgroundTasksWakeTheirChatAndCanBeStopped) {
  ChatServer cs;
  EventClient events(cs.s.address, cs.token);
  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "yolo"}}).status, 200);
  cs.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "shell",
                                                 R"({"command":"sleep 2; echo ok","run_in_background":true})"),
                                 chunk::Finish("tool_calls")}));
  cs.fake.Enqueue(Reply::Text("started it"));
  cs.fake.Enqueue(Reply::Text("saw it end"));
  const std::string id = cs.Send({{"text", "build in the background"}});

  auto running = events.WaitFor([](const StreamEvent& ev) {
    return ev.kind == "meta" && ev.data["tasks"].size() == 1 && ev.data["tasks"][0]["running"] == true;
  });
  ASSERT_TRUE(running);
  EXPECT_EQ(running->data["tasks"][0]["command"], "sleep 2; echo ok");
  EXPECT_EQ(running->data["tasks"][0]["ended"], "0001-01-01T00:00:00Z");

  // The wake-up starts a run of its own once the first has ended.
  ASSERT_TRUE(events.WaitFor([](const StreamEvent& ev) {
    return IsItem(ev, "note", "Background task 1 exited with code 0 after ");
  }));
  for (int i = 0; i < 200 && ChatRequests(cs.fake) < 3; ++i) std::this_thread::sleep_for(50ms);
  auto chat = cs.WaitIdle(id);
  ASSERT_EQ(ChatRequests(cs.fake), 3u);
  // Two seconds and whatever a loaded machine adds.
  const std::string wake = LastPrompt(cs.fake).back();
  EXPECT_TRUE(wake.starts_with("user: [Background task 1 exited with code 0 after ")) << wake;
  EXPECT_TRUE(wake.ends_with("s]\n$ sleep 2; echo ok\nok")) << wake;
  EXPECT_EQ(chat["items"].back()["text"], "saw it end");
  ASSERT_EQ(chat["meta"]["tasks"].size(), 1u);
  EXPECT_EQ(chat["meta"]["tasks"][0]["running"], false);
  EXPECT_EQ(chat["meta"]["tasks"][0]["exitCode"], 0);

  cs.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_2", "shell",
                                                 R"({"command":"sleep 300","run_in_background":true})"),
                                 chunk::Finish("tool_calls")}));
  cs.fake.Enqueue(Reply::Text("started again"));
  cs.fake.Enqueue(Reply::Text("it was stopped"));
  cs.Send({{"chat", id}, {"text", "start a long one"}});
  cs.WaitIdle(id);
  Answer stopped = cs.Post("/api/chats/" + id + "/tasks/2/stop", Json::object());
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.Json(), Json({{"ok", true}}));
  ASSERT_TRUE(events.WaitFor([](const StreamEvent& ev) {
    return IsItem(ev, "note", "Background task 2 was stopped by the user after ");
  }));
  for (const std::string& path : {"/api/chats/" + id + "/tasks/2/stop", "/api/chats/" + id + "/tasks/7/stop",
                                 std::string("/api/chats/nope/tasks/1/stop")}) {
    Answer again = cs.Post(path, Json::object());
    EXPECT_EQ(again.status, 404) << path;
    EXPECT_EQ(again.Json()["error"], "This task is not running") << path;
  }
  cs.WaitIdle(id);
}
