// Phones on the running desktop: the phone server's guard and records, the
// chat routes and the change feed, through a loopback phone client pinned
// to the desktop's certificate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <QLineEdit>

#include "desktop/phone_client.h"
#include "desktop/program.h"
#include "ui/phone/phone_records.h"
#include "ui/chat/transcript.h"
#include "ui/kit/markdown.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using desktoptest::PhoneAnswer;
using desktoptest::PhoneClient;
using desktoptest::PhoneEvent;
using desktoptest::Program;
using testkit::Reply;
namespace chunk = testkit::chunk;
using core::Json;
using core::OrderedJson;

// A desktop with one paired phone whose models have loaded.
struct Paired {
  // `edit` changes the desktop's state.json before it starts.
  explicit Paired(const std::function<void(core::OrderedJson&)>& edit = nullptr) : p(nullptr, edit) {
    // Loading the models goes on after the desktop starts, so the constructor waits for it to end;
    // a test that sent a message earlier would get "The models are still loading." EXPECT is used
    // because gtest's ASSERT macros return and cannot stand in a constructor, so a failure here is
    // reported and the body still goes on to pair.
    EXPECT_TRUE(desktoptest::WaitFor([&] { return !p.ui->modelsLoading; }));
    EXPECT_NE(p.phone(), nullptr);
    token = p.pairPhone("Pixel");
  }
  // Makes a new client on each call from the current port, fingerprint and token. A test that
  // reads the change feed has to keep one client, since events are collected by the client that
  // opened the stream.
  PhoneClient phone() const { return PhoneClient(p.phone()->port(), p.phone()->fingerprint(), token); }
  // The chat on screen's live record.
  std::shared_ptr<Conversation> current() {
    // `current` is an index into `chats` and is empty on the new-chat screen, which gives null
    // here. Callers check the pointer before they look at its run.
    return p.ui->current ? p.ui->runs->conversation(p.ui->chats.at(*p.ui->current)) : nullptr;
  }
  Program p;
  std::string token;
};

TEST(DesktopPhone, InfoIsOpenAndEveryOtherRouteWantsAPairedPhone) {
  Paired d;
  PhoneClient anon(d.p.phone()->port(), d.p.phone()->fingerprint());
  PhoneAnswer info = anon.get("/api/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json(), Json({{"service", "corvel"}, {"name", d.p.phone()->name()}, {"protocol", 2}}));

  // The second pairing shows that several tokens hold at the same time, and leaves one phone
  // paired after the first is forgotten below.
  const std::string other = d.p.pairPhone("Tablet");
  struct Case {
    const char* what;
    std::optional<std::string> header;
    int status;
  };
  // The guard wants the exact prefix "Bearer " followed by a paired token. The rows vary one part
  // at a time: the header's presence, the token, the prefix's case and the prefix itself. Both
  // paired tokens must pass.
  const Case cases[] = {
      {"no header", std::nullopt, 401},
      {"empty token", "Bearer ", 401},
      {"lower-case prefix", "bearer " + d.token, 401},
      {"bare token", d.token, 401},
      {"unknown token", "Bearer " + core::Identifier(), 401},
      {"first phone", "Bearer " + d.token, 200},
      {"second phone", "Bearer " + other, 200},
  };
  for (const Case& c : cases) {
    // The request is built by hand so that the header goes out as the row has it: nullopt sends no
    // header at all, while "Bearer " sends one with an empty token.
    net::ClientRequest req = anon.request("GET", "/api/state");
    if (c.header) req.headers.Set("Authorization", *c.header);
    PhoneAnswer a = anon.call(req);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(a.error(), "This phone is not paired with corvel") << c.what;
    }
  }
  // A forgotten phone is refused at once; the other stays paired.
  d.p.ui->devices.erase(d.p.ui->devices.begin());
  // The first device is Pixel, since Paired pairs it before Tablet. The new client carries Pixel's
  // old token, and the 401 without a restart shows that the guard looks at the list as it is at
  // the time of the request.
  EXPECT_EQ(d.phone().get("/api/state").status, 401);
  PhoneClient tablet(d.p.phone()->port(), d.p.phone()->fingerprint(), other);
  EXPECT_EQ(tablet.get("/api/state").status, 200);
  // Outside the table: the router's own answers.
  EXPECT_EQ(tablet.get("/api/nothing").status, 404);
  // The path exists for POST, as the tests below use it, so a GET is answered with 405 and not
  // with the 404 of an unknown path.
  EXPECT_EQ(tablet.get("/api/send").status, 405);
}

TEST(DesktopPhone, ATakenPortGivesAnotherAndOffMeansNoServer) {
  // Whoever holds 47101 (this listener or another desktop), the desktop
  // still serves on a port of its own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_addr at INADDR_ANY, so the listener claims the port on every local IPv4
  // address and a desktop that binds to loopback meets it too.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(PhoneServer::kPort);
  // SO_REUSEADDR lets the bind succeed while connections of an earlier run on this port are still
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failed bind is no test failure: something else has the port then. Just the comparison of the
  // port numbers depends on `held`; the desktop has to serve in both cases.
  const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  {
    // The inner scope ends the desktop before `fd` is closed, so the port stays taken for as long
    // as this desktop lives.
    Paired d;
    ASSERT_NE(d.p.phone(), nullptr);
    if (held) {
      EXPECT_NE(d.p.phone()->port(), PhoneServer::kPort);
    }
    EXPECT_EQ(d.phone().get("/api/info").status, 200);
    EXPECT_EQ(d.p.phone()->fingerprint().size(), 64u);
  }
  ::close(fd);

  Program p;
  p.ui->remoteEnabled = false;
  // The switch is saved before the restart, because the restarted desktop reads its settings from
  // the saved state.
  p.ui->persist(true);
  p.restart();
  EXPECT_EQ(p.phone(), nullptr);
  EXPECT_EQ(p.ui->remote, nullptr);
}

TEST(DesktopPhone, StateReportsTheDesktopAndItsSettings) {
  Paired d;
  // The one account here is an OpenAI-compatible API, a kind that has no "auto" mode. The phone
  // must therefore be told "approval", with autoMode false, although the desktop holds "auto".
  d.p.ui->approvalMode = "auto";
  PhoneAnswer a = d.phone().get("/api/state");
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.json();
  EXPECT_EQ(j["current"], "");  // the new-chat screen
  EXPECT_EQ(j["workspace"], d.p.ui->cfg.Workspace);
  EXPECT_EQ(j["projectManagement"], true);
  // An empty list must arrive as [] and not be left out: reading a missing member of `j` gives
  // null, which is not equal to an empty array.
  EXPECT_EQ(j["chats"], Json::array());
  const Json& s = j["settings"];
  // The exact count makes this fail when a setting is added or dropped, so the number has to
  // change together with what the desktop sends.
  EXPECT_EQ(s.size(), 13u) << s.dump();
  EXPECT_EQ(s["approvalMode"], "approval");  // "auto" is only for openai and claudecode
  EXPECT_EQ(s["autoMode"], false);
  EXPECT_EQ(s["loading"], false);
  ASSERT_EQ(s["models"].size(), 1u);
  // The chosen model is named by its label, the same string that /api/model takes back as "label".
  EXPECT_EQ(s["model"], s["models"][0]["label"]);
  EXPECT_EQ(s["models"][0]["account"], "fake");
  ASSERT_EQ(s["accounts"].size(), 1u);
  EXPECT_EQ(s["accounts"][0]["kind"], "OpenAI-compatible API");
}

TEST(DesktopPhone, TranscriptItemsAsPhonesSeeThem) {
  Paired d;
  SavedChat saved;
  saved.ID = "savedchat0000001";
  saved.Title = "Saved";
  saved.Config = d.p.ui->cfg;
  saved.Config.Model = "gone-model";  // no longer among the choices
  const std::vector<agent::ChatItem> items = {
      {.Kind = "user", .Text = "change it"},
      {.Kind = "assistant", .Text = "on it"},
      {.Kind = "note", .Text = "Context compacted"},
      {.Kind = "tool", .Tool = "edit_file", .Args = R"({"path":"a.txt"})", .Diff = "--- a\n+++ b\n+x\n+y\n+z\n-w\n"},
      {.Kind = "tool", .Tool = "shell", .Args = R"({"command":"make"})", .Millis = 61500},
      {.Kind = "tool", .Tool = "shell", .Args = R"({"command":"true"})"},
      {.Kind = "tool", .Tool = "shell", .Args = R"({"command":"sleep 9"})", .Failed = "Stopped"},
      {.Kind = "tool", .Tool = "shell", .Args = R"({"command":"false"})", .Failed = "exit status 2"},
  };
  saved.Items = items;
  // The chat goes straight into the desktop's list without a run, so what the phone reads comes
  // from the saved items alone.
  d.p.ui->chats.push_back(saved);

  PhoneAnswer a = d.phone().get("/api/chats/savedchat0000001");
  ASSERT_EQ(a.status, 200) << a.body;
  Json got = a.json();
  // The saved model is no longer offered, so the header gives an empty name and not one the phone
  // could not choose again.
  EXPECT_EQ(got["meta"]["model"], "");
  const Json& list = got["items"];
  ASSERT_EQ(list.size(), items.size());
  for (int i = 0; i < 3; ++i) {
    // Only id, kind and text (versions and images are empty).
    EXPECT_EQ(list[i].size(), 3u) << list[i].dump();
    // The items above are made without an identifier, yet each must reach the phone with one of 16
    // characters.
    EXPECT_EQ(list[i]["id"].get<std::string>().size(), 16u);
  }
  struct Case {
    int index;
    const char* meta;  // "" for none
    const char* tone;
  };
  // How meta and tone come about: the diff of item 3 has three added lines and one removed line,
  // with the "---" and "+++" headers not counted, giving "+3 −1" with a real minus sign (U+2212).
  // Item 4 took 61500 ms, which is 1m 01s with the half second dropped. Item 5 has neither a
  // duration nor a failure and shows nothing. "Stopped" is muted because a stop is not an error,
  // while "exit status 2" is shortened to "Exit 2" in the danger tone.
  const Case cases[] = {
      {3, "+3 \u22121", "added"}, {4, "1m 01s", "muted"},   {5, "", ""},
      {6, "Stopped", "muted"},    {7, "Exit 2", "danger"},
  };
  for (const Case& c : cases) {
    const Json& item = list[c.index];
    EXPECT_EQ(item["state"], "done") << c.index;
    // value() gives the default for a missing member, so a row with "" accepts an item that leaves
    // out meta or tone.
    EXPECT_EQ(item.value("meta", ""), c.meta) << item.dump();
    EXPECT_EQ(item.value("tone", ""), c.tone) << item.dump();
  }
  EXPECT_EQ(list[4]["verb"], "Ran");
  EXPECT_EQ(list[4]["target"], "make");
}

TEST(DesktopPhone, ASentMessageRunsOnTheDesktopAndStreamsToThePhone) {
  Paired d;
  PhoneClient phone = d.phone();
  // The stream is opened before the message is sent, so that no event of the run can pass before
  // the phone listens.
  ASSERT_TRUE(phone.openEvents());
  d.p.fake.Enqueue(Reply::Stream({chunk::Text("Hello "), chunk::Text("from "), chunk::Text("the model"),
                                  chunk::Finish()}));
  // The spaces around the text are there to be trimmed: the stored message is compared with "hi
  // from the phone" below.
  PhoneAnswer sent = phone.post("/api/send", {{"text", "  hi from the phone  "}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.json()["chat"];
  ASSERT_EQ(id.size(), 16u);
  // The desktop shows the chat the phone started.
  ASSERT_TRUE(d.p.ui->current.has_value());
  EXPECT_EQ(d.p.ui->chats.at(*d.p.ui->current).ID, id);

  // The model's answer comes in three pieces, but the predicate waits for the joined text in one
  // event. An "item" event thus carries the item as it stands and not the piece that was added.
  auto answer = phone.waitEvent("item", [&](const Json& e) {
    return e["chat"] == id && e["item"]["kind"] == "assistant" && e["item"]["text"] == "Hello from the model";
  });
  ASSERT_TRUE(answer) << "no streamed answer";
  // The user's message is item 0, so the answer is item 1. The desktop's own transcript view below
  // uses the same index.
  EXPECT_EQ(answer->data["index"], 1);
  ASSERT_TRUE(d.p.idle());
  ASSERT_TRUE(phone.waitEvent("meta", [&](const Json& m) { return m["chat"] == id && m["running"] == false; }));
  ASSERT_TRUE(phone.waitEvent("chats", [&](const Json& c) { return c["chats"].size() == 1; }));

  PhoneAnswer chat = phone.get("/api/chats/" + id);
  ASSERT_EQ(chat.status, 200) << chat.body;
  Json c = chat.json();
  EXPECT_EQ(c["total"], 2);
  EXPECT_EQ(c["first"], 0);
  EXPECT_EQ(c["chat"]["id"], id);
  ASSERT_EQ(c["items"].size(), 2u);
  // Non-tool items carry only their five members.
  EXPECT_EQ(c["items"][0], Json({{"id", c["items"][0]["id"]}, {"kind", "user"}, {"text", "hi from the phone"}}));
  EXPECT_EQ(c["meta"]["running"], false);
  EXPECT_EQ(c["meta"]["queue"], Json::array());
  // `before` is exclusive and counts items from the start of the chat: before=1 leaves item 0, so
  // one item comes back out of two.
  EXPECT_EQ(phone.get("/api/chats/" + id + "?before=1&limit=1").json()["items"].size(), 1u);
  EXPECT_EQ(phone.get("/api/chats/nope").error(), "This chat no longer exists");
  EXPECT_EQ(phone.get("/api/state").json()["current"], id);
  // The desktop's transcript shows the answer the phone read.
  auto* view = ChatView::of(*d.p.ui);
  ASSERT_TRUE(view && view->views.contains(1));
  // qobject_cast gives null when the widget is of another class, so the check after it also proves
  // that the answer is drawn as Markdown.
  auto* md = qobject_cast<kit::MarkdownView*>(view->views.at(1));
  ASSERT_NE(md, nullptr);
  EXPECT_FALSE(md->blocks().empty());
}

TEST(DesktopPhone, SendRefusals) {
  Paired d;
  PhoneClient phone = d.phone();
  struct Case {
    const char* what;
    OrderedJson body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"blank text", {{"text", "  \n "}}, 400, "Nothing to send"},
      {"not an object", OrderedJson::array(), 400, "Nothing to send"},
      {"another folder", {{"text", "hi"}, {"workspace", "/tmp"}}, 403, "Choose an existing project"},
      {"unknown chat", {{"text", "hi"}, {"chat", "missing"}}, 409, "This chat no longer exists"},
  };
  for (const Case& c : cases) {
    PhoneAnswer a = phone.post("/api/send", c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
  // A refusal must come before a chat is made; otherwise each refused first message would leave an
  // empty chat on the desktop.
  EXPECT_TRUE(d.p.ui->chats.empty());

  // While the models load a new message is refused and nothing is sent.
  std::promise<void> release;
  // The future is shared because the lister below is stored in a copyable function object, which a
  // plain std::future could not be captured in, and because more than one call may wait on it.
  std::shared_future<void> released = release.get_future().share();
  // The real lister is copied out before the member is replaced. A replacement that called the
  // member would call itself.
  ModelLister lister = d.p.ui->models->lister;
  d.p.ui->models->lister = [lister, released](const core::Context& ctx, const std::string& key,
                                              const agent::Connection& conn) {
    released.wait();
    return lister(ctx, key, conn);
  };
  // The refresh starts a load that hangs in the replaced lister, which keeps modelsLoading true
  // until `release` is set. The refusal below is then certain and does not depend on timing.
  d.p.ui->models->refresh();
  ASSERT_TRUE(d.p.ui->modelsLoading);
  PhoneAnswer loading = phone.post("/api/send", {{"text", "too early"}});
  EXPECT_EQ(loading.status, 409);
  EXPECT_EQ(loading.error(), "The models are still loading.");
  EXPECT_TRUE(d.p.ui->chats.empty());
  // Lets the held lister go on to the real one. Waiting for the load to end keeps the test from
  // closing the desktop in the middle of it.
  release.set_value();
  EXPECT_TRUE(desktoptest::WaitFor([&] { return !d.p.ui->modelsLoading; }));
}

TEST(DesktopPhone, ARunningChatTakesSteerAndQueueAndStops) {
  Paired d;
  PhoneClient phone = d.phone();
  // The stall keeps the run going after its first text, so there is a busy chat to steer, queue
  // behind and stop. The stop at the end cuts it short.
  d.p.fake.Enqueue(Reply::Stream({chunk::Text("Working")}).StallFor(std::chrono::seconds(30)));
  const std::string id = phone.post("/api/send", {{"text", "start"}}).json()["chat"];
  auto live = d.current();
  ASSERT_TRUE(live && live->run);
  // The model is answering (the run took what was due for its first round).
  ASSERT_TRUE(desktoptest::WaitFor([&] { return d.p.fake.LastRequest().has_value(); }));

  EXPECT_EQ(phone.post("/api/send", {{"chat", id}, {"text", "steer this"}, {"mode", "steer"}}).status, 200);
  EXPECT_EQ(phone.post("/api/send", {{"chat", id}, {"text", "later"}, {"mode", "queue"}}).status, 200);
  // The two modes end up in separate lists of the live record: `steer` is for the run that is
  // going on, `queue` for a run after it. The header shows both to the phone as plain texts.
  ASSERT_EQ(live->steer.size(), 1u);
  EXPECT_EQ(live->steer[0].Content, "steer this");
  ASSERT_EQ(live->queue.size(), 1u);
  EXPECT_EQ(live->queue[0].Content, "later");
  Json meta = phone.get("/api/chats/" + id).json()["meta"];
  EXPECT_EQ(meta["running"], true);
  EXPECT_EQ(meta["steer"], Json::array({"steer this"}));
  EXPECT_EQ(meta["queue"], Json::array({"later"}));

  // Busy chats are not edited; a malformed stop body still stops nothing
  // and is no error.
  EXPECT_EQ(phone.post("/api/chats/" + id + "/message", {{"index", 0}, {"action", "retry"}}).error(),
            "Stop the current response before editing or retrying");
  EXPECT_EQ(phone.call(phone.request("POST", "/api/stop", "{")).status, 200);
  EXPECT_TRUE(live->run);
  live->queue.clear();  // the queued message would start the next run
  EXPECT_EQ(phone.post("/api/stop", {{"chat", id}}).status, 200);
  EXPECT_TRUE(d.p.idle());
}

TEST(DesktopPhone, AnApprovalShownOnTheDesktopIsAnsweredFromThePhone) {
  Paired d;
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
  d.p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "shell", R"({"command":"touch approved.txt"})"),
                                  chunk::Finish("tool_calls")}));
  // The first reply ends in a tool call, so the model is asked again once the command has run.
  // This second reply answers that round.
  d.p.fake.Enqueue(Reply::Text("done it"));
  const std::string id = phone.post("/api/send", {{"text", "touch it"}}).json()["chat"];
  auto asked = phone.waitEvent("meta", [&](const Json& m) { return m["chat"] == id && m.contains("approval"); });
  ASSERT_TRUE(asked);
  // The same request is open as a sheet on the desktop, and either side may answer it. The phone's
  // answer must therefore close the sheet as well.
  ASSERT_FALSE(d.p.sheets().empty());
  auto pending = phone.waitEvent("item", [&](const Json& e) { return e["item"]["state"] == "pending"; });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->data["item"]["meta"], "Awaiting approval");
  EXPECT_EQ(pending->data["item"]["tone"], "amber");

  // An unknown identifier must not answer the request that is open. An identifier of the wrong
  // type is a malformed request and gets a different error.
  EXPECT_EQ(phone.post("/api/approve", {{"id", "other"}, {"allow", true}}).error(), "This request was already answered");
  EXPECT_EQ(phone.post("/api/approve", {{"id", 5}}).error(), "Invalid request");
  const std::string approval = asked->data["approval"]["id"];
  EXPECT_EQ(phone.post("/api/approve", {{"id", approval}, {"allow", true}}).status, 200);
  EXPECT_TRUE(desktoptest::WaitFor([&] { return d.p.sheets().empty(); }));
  // A request can be answered once. The second answer finds nothing pending and gets 404, although
  // its identifier was right a moment ago.
  EXPECT_EQ(phone.post("/api/approve", {{"id", approval}, {"allow", true}}).status, 404);
  ASSERT_TRUE(d.p.idle());
  EXPECT_TRUE(std::filesystem::exists(d.p.ws.path() + "/approved.txt"));
  Json items = phone.get("/api/chats/" + id).json()["items"];
  // The three items are the user's message, the shell call and the closing answer, so index 1 is
  // the call that was approved.
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items[1]["state"], "done");
  EXPECT_EQ(items[1]["tool"], "shell");
  EXPECT_EQ(phone.post("/api/answer", {{"id", "none"}, {"answers", OrderedJson::object()}}).error(),
            "These questions were already answered");
  EXPECT_EQ(phone.post("/api/answer", {{"id", "none"}, {"answers", "x"}}).error(), "Invalid request");
}

TEST(DesktopPhone, ModelApprovalModeAndLimits) {
  Paired d;
  PhoneClient phone = d.phone();
  const std::string label = phone.get("/api/state").json()["settings"]["model"];
  struct Case {
    OrderedJson body;
    int status;
    std::string error;
  };
  // The fake model offers no reasoning levels and no speeds, so even the tier "default" is
  // refused, while an empty tier next to a valid label is accepted. A wrong type gives 400; a
  // value that does not fit the present choices gives 409.
  const Case cases[] = {
      {{{"label", "no such model"}}, 409, "This model is no longer available"},
      {{{"effort", "high"}}, 409, "This model has no such reasoning level"},
      {{{"tier", "priority"}}, 409, "This model has no such speed"},
      {{{"tier", "default"}}, 409, "This model has no such speed"},
      {{{"chat", "gone"}}, 409, "This chat no longer exists"},
      {{{"label", 3}}, 400, "Invalid request"},
      {{{"label", label}, {"tier", ""}}, 200, ""},
  };
  for (const Case& c : cases) {
    PhoneAnswer a = phone.post("/api/model", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.body.dump();
  }

  EXPECT_EQ(phone.post("/api/approval-mode", {{"mode", "never"}}).error(), "Invalid mode");
  EXPECT_EQ(phone.post("/api/approval-mode", {{"mode", "yolo"}}).status, 200);
  EXPECT_EQ(d.p.ui->approvalMode, "yolo");
  EXPECT_EQ(d.p.ui->approvalControl->text, "YOLO mode");
  // The desktop's General page follows too.
  Program::tap(d.p.row("Settings"));
  ASSERT_EQ(SettingsOf(*d.p.ui)->section, "General");
  EXPECT_NE(d.p.row("YOLO mode"), nullptr);
  EXPECT_EQ(phone.post("/api/approval-mode", {{"mode", "approval"}}).status, 200);
  // The settings page is redrawn through the event loop, so it is given time to settle before the
  // rows are looked up; without that the old row could still be found.
  desktoptest::Settle();
  EXPECT_NE(d.p.row("Approval required"), nullptr);
  EXPECT_EQ(d.p.row("YOLO mode"), nullptr);
  Program::tap(d.p.row("Back to corvel"));

  // Limits: one fetch per account within 60 s; a failure is cached too.
  ModelControls* controls = ModelControlsOf(*d.p.ui);
  ASSERT_NE(controls, nullptr);
  // The count is atomic because the fetch may run on a thread other than the test's.
  std::atomic<int> fetches = 0;
  controls->fetchLimits = [&](const core::Context&, const agent::Connection&, const std::string&) {
    ++fetches;
    return agent::LimitsAnswer{{}, core::Error("offline")};
  };
  // The first round fetches and fails, the second is answered from the cached failure, so the
  // count stays at 1. The phone sees a general note and no windows; the text "offline" is not
  // passed on.
  for (int i = 0; i < 2; ++i) {
    PhoneAnswer a = phone.get("/api/limits");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), Json({{"accounts", {{{"account", "fake"}, {"note", "Limits unavailable"}, {"windows", Json::array()}}}}}));
  }
  EXPECT_EQ(fetches.load(), 1);
}

TEST(DesktopPhone, DeleteTaskStopImagesAndBrowserClear) {
  Paired d;
  PhoneClient phone = d.phone();
  d.p.fake.Enqueue(Reply::Text("ok"));
  const std::string id = phone.post("/api/send", {{"text", "first"}}).json()["chat"];
  ASSERT_TRUE(d.p.idle());
  EXPECT_EQ(phone.post("/api/chats/" + id + "/tasks/none/stop", OrderedJson::object()).error(),
            "This task is not running");
  EXPECT_EQ(phone.get("/api/chats/" + id + "/items/0/images/0").error(), "No such image");
  // An item index that is not a number is answered with 404 like an unknown path, and does not
  // count as item 0.
  EXPECT_EQ(phone.get("/api/chats/" + id + "/items/x/images/0").status, 404);
  EXPECT_EQ(phone.post("/api/browser/clear", OrderedJson::object()).status, 200);

  EXPECT_EQ(phone.post("/api/chats/nope/delete", OrderedJson::object()).error(), "This chat no longer exists");
  EXPECT_EQ(phone.post("/api/chats/" + id + "/delete", OrderedJson::object()).status, 200);
  EXPECT_TRUE(d.p.ui->chats.empty());
  // The deleted chat was the one on screen. `current` is an index into the list, so it has to be
  // emptied with it or it would point past the end.
  EXPECT_FALSE(d.p.ui->current.has_value());
  EXPECT_EQ(phone.get("/api/chats/" + id).status, 404);
}

// A background command's start and end reach the phone in the chat's
// header, also while the run that started it streams its next answer (no
// activity then tells the phone anything).
TEST(DesktopPhone, BackgroundCommandsReachThePhoneAsTheyStartAndEnd) {
  Paired d([](core::OrderedJson& s) { s["approvalMode"] = "yolo"; });  // the command starts without approval
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
  d.p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "c1", "shell", R"({"command":"sleep 60","run_in_background":true})"),
                                  chunk::Finish("tool_calls")}));
  d.p.fake.Enqueue(Reply::Stream({chunk::Text("Watching")}).StallFor(std::chrono::seconds(60)));
  // Spare replies for further rounds the model may be asked for, such as after the command ends.
  // How many are used is not checked.
  for (int i = 0; i < 4; ++i) d.p.fake.Enqueue(Reply::Text("noted"));
  const std::string id = phone.post("/api/send", {{"text", "start it"}}).json()["chat"];
  // Gives the task if the header is this chat's and lists exactly one, and otherwise an empty
  // object. The predicates below then fall back on the defaults they pass to value(), so headers
  // of other chats need no check of their own.
  auto task = [&](const Json& m) {
    return m.value("chat", "") == id && m.value("tasks", Json::array()).size() == 1 ? m["tasks"][0] : Json::object();
  };

  auto started = phone.waitEvent("meta", [&](const Json& m) { return task(m).value("running", false); },
                                 std::chrono::seconds(20));
  ASSERT_TRUE(started) << "the phone never saw the command run";
  const Json info = task(started->data);
  EXPECT_EQ(info["command"], "sleep 60");
  EXPECT_FALSE(info.contains("stopped"));
  // The next answer has begun and stalls.
  ASSERT_TRUE(phone.waitEvent(
      "item", [&](const Json& e) { return e.value("chat", "") == id && e["item"].value("text", "") == "Watching"; },
      std::chrono::seconds(20)));
  const std::string stop = "/api/chats/" + id + "/tasks/" + info["id"].get<std::string>() + "/stop";
  EXPECT_EQ(phone.post(stop, OrderedJson::object()).status, 200);
  // The default for the task's "running" is true here, so a header without the task does not count
  // as its end. The chat itself must still be running: that shows the news came while the answer
  // was stalled and not with the end of the run.
  auto ended = phone.waitEvent("meta", [&](const Json& m) {
    const Json t = task(m);
    return m.value("running", false) && !t.value("running", true) && t.value("stopped", false);
  });
  EXPECT_TRUE(ended) << "the phone never saw the command end";
  EXPECT_EQ(phone.post(stop, OrderedJson::object()).error(), "This task is not running");
  EXPECT_EQ(phone.post("/api/stop", {{"chat", id}}).status, 200);
  EXPECT_TRUE(d.p.idle(std::chrono::seconds(30)));
}

TEST(DesktopPhone, EditAndVersionSwitchFromThePhone) {
  Paired d;
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
  d.p.fake.Enqueue(Reply::Text("first answer"));
  const std::string id = phone.post("/api/send", {{"text", "question one"}}).json()["chat"];
  ASSERT_TRUE(d.p.idle());

  struct Case {
    OrderedJson body;
    int status;
    std::string error;
  };
  // An unknown action is malformed and gives 400. A message that is not there, or an edit that
  // leaves only spaces, gives 409. None of these may change the chat, which has two items, so
  // index 7 is out of range.
  const Case refusals[] = {
      {{{"index", 0}, {"action", "rewrite"}}, 400, "Invalid message action"},
      {{{"index", 7}, {"action", "retry"}}, 409, "Message not found"},
      {{{"index", 0}, {"action", "edit"}, {"text", "  "}}, 409, "Nothing to send"},
  };
  for (const Case& c : refusals) {
    PhoneAnswer a = phone.post("/api/chats/" + id + "/message", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(phone.post("/api/chats/nope/message", {{"index", 0}, {"action", "retry"}}).error(), "Chat not found");

  d.p.fake.Enqueue(Reply::Text("second answer"));
  // Dropping the earlier events makes sure that the "replace" found below was caused by the edit.
  phone.clearEvents();
  ASSERT_EQ(phone.post("/api/chats/" + id + "/message", {{"index", 0}, {"action", "edit"}, {"text", "question two"}})
                .status,
            200);
  EXPECT_TRUE(phone.waitEvent("replace", [&](const Json& e) { return e["chat"] == id; }));
  ASSERT_TRUE(d.p.idle());
  Json items = phone.get("/api/chats/" + id).json()["items"];
  // Two items and not four: the edited question and its new answer take the place of the old pair,
  // which is kept as another version.
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["text"], "question two");
  // Versions count from 1, so the edit just made is 2 of 2.
  EXPECT_EQ(items[0]["versions"]["current"], 2);
  EXPECT_EQ(items[0]["versions"]["total"], 2);
  EXPECT_EQ(items[1]["text"], "second answer");

  const std::string anchor = items[0]["versions"]["anchor"];
  // A step may be one version at a time, so 2 is invalid whatever exists. From version 2 of 2, a
  // step of 1 would reach 3, which is not there, and a step of -1 reaches 1.
  EXPECT_EQ(phone.post("/api/chats/" + id + "/version", {{"anchor", anchor}, {"delta", 2}}).error(), "Invalid version");
  EXPECT_EQ(phone.post("/api/chats/" + id + "/version", {{"anchor", anchor}, {"delta", 1}}).error(),
            "Version not found");
  ASSERT_EQ(phone.post("/api/chats/" + id + "/version", {{"anchor", anchor}, {"delta", -1}}).status, 200);
  items = phone.get("/api/chats/" + id).json()["items"];
  ASSERT_EQ(items.size(), 2u);
  // Switching a question's version brings back the answer that belonged to it, not just the
  // question's text.
  EXPECT_EQ(items[0]["text"], "question one");
  EXPECT_EQ(items[1]["text"], "first answer");
  EXPECT_EQ(items[0]["versions"]["current"], 1);
}

TEST(DesktopPhone, ARetryOnTheDesktopReplacesTheChatOnThePhone) {
  Paired d;
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
  d.p.fake.Enqueue(Reply::Text("first answer"));
  d.p.send("question");
  ASSERT_TRUE(d.p.idle());
  desktoptest::Settle();
  const std::string id = d.p.ui->chats.at(*d.p.ui->current).ID;
  phone.clearEvents();
  d.p.fake.Enqueue(Reply::Text("second answer"));
  Program::tap(d.p.row("Retry"));
  EXPECT_TRUE(phone.waitEvent("replace", [&](const Json& e) { return e["chat"] == id; }));
  ASSERT_TRUE(d.p.idle());
  Json items = phone.get("/api/chats/" + id).json()["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[1]["text"], "second answer");
  // After a retry the versions sit on the answer, item 1, because the question stayed the same.
  // After an edit they sit on the question, item 0.
  EXPECT_EQ(items[1]["versions"]["total"], 2) << items.dump();
}

TEST(DesktopPhone, MarksCollapseIntoOneFlushAndOnlyReachListeningPhones) {
  Paired d;
  d.p.fake.Enqueue(Reply::Text("ok"));
  PhoneClient phone = d.phone();
  const std::string id = phone.post("/api/send", {{"text", "first"}}).json()["chat"];
  ASSERT_TRUE(d.p.idle());
  // The condition is never true, so this is a plain pause of 250 ms. It lets the changes marked by
  // the run above go out before the test makes marks of its own.
  desktoptest::WaitFor([] { return false; }, std::chrono::milliseconds(250));

  // Marks while no phone listens are dropped.
  d.p.phone()->itemChanged(id, 0);
  desktoptest::WaitFor([] { return false; }, std::chrono::milliseconds(250));
  ASSERT_TRUE(phone.openEvents());
  desktoptest::WaitFor([] { return false; }, std::chrono::milliseconds(250));
  EXPECT_TRUE(phone.events().empty());

  for (int i = 0; i < 10; ++i) d.p.phone()->itemChanged(id, 1);
  d.p.phone()->itemChanged("", 0);  // a chat without identifier marks nothing
  d.p.phone()->itemChanged(id, 99);  // past the end: skipped
  ASSERT_TRUE(phone.waitEvent("meta"));
  // Another pause after the header arrives, so that a second flush would still be counted below.
  desktoptest::WaitFor([] { return false; }, std::chrono::milliseconds(250));
  auto events = phone.events();
  // Ten marks of item 1 become one "item" event, followed by one "meta" for the chat. The empty
  // identifier and index 99 add nothing, hence exactly two.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "item");
  EXPECT_EQ(events[0].data["index"], 1);
  EXPECT_EQ(events[1].kind, "meta");

  // A rebuilt transcript: "replace" at once, then list, header and settings,
  // without the item marks made before it.
  phone.clearEvents();
  // This mark is still waiting when the chat is replaced. It has to be dropped, since its index
  // refers to the transcript before the rebuild.
  d.p.phone()->itemChanged(id, 0);
  d.p.phone()->replaceChat(id);
  // "settings" is the last event of the group, so once it is here the whole order can be compared.
  ASSERT_TRUE(phone.waitEvent("settings"));
  std::vector<std::string> kinds;
  for (const auto& e : phone.events()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"replace", "chats", "meta", "settings"}));

  // Ending every stream (as closing does): a paired phone opens one again.
  d.p.phone()->disconnectAll();
  EXPECT_TRUE(phone.waitFor([&] { return true; }) && desktoptest::WaitFor([&] { return phone.ended(); }));
  EXPECT_TRUE(phone.openEvents());
}

TEST(DesktopPhone, AClosingDesktopAnswersUnavailableNotUnpaired) {
  Paired d;
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
  d.p.ui->ctx.Cancel();
  // The guard cannot look at the paired phones any more.
  PhoneAnswer a = phone.get("/api/state");
  // The status must differ from the 401 of a forgotten phone, or a phone would take a closing
  // desktop for a lost pairing.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.error(), "corvel is shutting down");
  EXPECT_TRUE(desktoptest::WaitFor([&] { return phone.ended(); }));
}

TEST(DesktopPhone, UnsavedSettingsOnTheDesktopHoldBackWhatWouldRunInAnotherChat) {
  Paired d;
  PhoneClient phone = d.phone();
  d.p.fake.Enqueue(Reply::Text("a1"));
  const std::string a = phone.post("/api/send", {{"text", "chat A"}}).json()["chat"];
  ASSERT_TRUE(d.p.idle());
  // Chat B is made second and so is the one on screen. Chat A is the other chat that the requests
  // below try to reach.
  d.p.fake.Enqueue(Reply::Text("b1"));
  const std::string b = phone.post("/api/send", {{"text", "chat B"}}).json()["chat"];
  ASSERT_TRUE(d.p.idle());
  // The user edits a connection behind chat B and has not saved it.
  Program::tap(d.p.row("Settings"));
  Program::tap(d.p.row("Connections"));
  Program::tap(d.p.row("Edit"));
  QLineEdit* name = nullptr;
  // The field is found by its content, the connection's name "Fake". Hidden fields are skipped,
  // because other pages may hold the same text.
  for (auto* e : d.p.ui->window->findChildren<QLineEdit*>()) {
    if (e->isVisible() && e->text() == "Fake") name = e;
  }
  ASSERT_NE(name, nullptr);
  name->setFocus();
  QTest::keyClicks(name, "X");
  const std::string workspace = d.p.ui->cfg.Workspace;
  // Reads the texts from the chat's live record by identifier, so it also works for the chat that
  // is not on screen. The chat must exist, as the result of the lookup is dereferenced unchecked.
  auto texts = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& item : d.p.ui->runs->conversation(*ChatByID(*d.p.ui, id))->Items) out.push_back(item.Text);
    return out;
  };

  const std::string label = phone.get("/api/state").json()["settings"]["model"];
  struct Case {
    const char* what;
    std::string path;
    OrderedJson body;
  };
  // Each of these would take the desktop away from chat B and its open settings page, so each must
  // be refused before it changes anything.
  const Case cases[] = {
      {"a message to chat A", "/api/send", {{"chat", a}, {"text", "to A"}}},
      {"a message for a new chat", "/api/send", {{"text", "new one"}}},
      {"an edit of chat A", "/api/chats/" + a + "/message", {{"index", 0}, {"action", "edit"}, {"text", "A again"}}},
      {"chat A's model", "/api/model", {{"chat", a}, {"label", label}}},
  };
  for (const Case& c : cases) {
    PhoneAnswer r = phone.post(c.path, c.body);
    EXPECT_EQ(r.status, 409) << c.what << ": " << r.body;
    EXPECT_EQ(r.error(), "The desktop is asking about unsaved settings: save or discard them there, then try again")
        << c.what;
  }
  desktoptest::Settle();
  // Two requests, one for each chat's first message: none of the refused ones reached the model.
  EXPECT_TRUE(d.p.chatRequests().size() == 2u);
  EXPECT_EQ(d.p.ui->chats.size(), 2u);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"chat A", "a1"}));
  EXPECT_EQ(texts(b), (std::vector<std::string>{"chat B", "b1"}));
  EXPECT_EQ(d.p.ui->chats.at(*d.p.ui->current).ID, b);
  EXPECT_EQ(d.p.ui->cfg.Workspace, workspace);
  EXPECT_TRUE(d.p.ui->settingsOpen());
  // The typed text is still in the field, so the refusals neither saved nor discarded what the
  // user was editing.
  EXPECT_EQ(name->text(), "FakeX");

  // Once the user has answered, the phone's message goes where it was sent.
  // The desktop asked once, whatever the phone sent.
  ASSERT_NE(d.p.sheetTitled("Unsaved changes"), nullptr);
  // Four refused requests share one sheet; a new sheet for each would make the user answer the
  // same question again and again.
  EXPECT_EQ(d.p.sheets().size(), 1u);
  Program::tap(d.p.row("Discard"));
  ASSERT_TRUE(desktoptest::WaitFor([&] { return !d.p.ui->settingsOpen(); }));
  EXPECT_TRUE(d.p.sheets().empty());
  d.p.fake.Enqueue(Reply::Text("a2"));
  // The same message as in the first refused case, sent again by the phone. It lands in chat A
  // although chat B was on screen.
  PhoneAnswer sent = phone.post("/api/send", {{"chat", a}, {"text", "to A"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["chat"], a);
  ASSERT_TRUE(d.p.idle());
  // "to A" appears once: the refused message was not kept and sent after the user's answer, so the
  // phone has to repeat it.
  EXPECT_EQ(texts(a), (std::vector<std::string>{"chat A", "a1", "to A", "a2"}));
  EXPECT_EQ(texts(b), (std::vector<std::string>{"chat B", "b1"}));
}

}  // namespace
}  // namespace corvel::ui
