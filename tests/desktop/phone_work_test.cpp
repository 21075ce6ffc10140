// A paired phone works in the desktop's projects: its preferences text,
// the project list, attachments and project files, and the side panel of
// a chat (tabs, a real terminal, the changes diff, a browser tab on real
// Chromium showing a loopback page).
#include <QImage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include "desktop/phone_client.h"
#include "core/text.h"
#include "desktop/program.h"
#include "remoteapi/discovery.h"
#include "browser/tab.h"
#include "ui/panel/browser_view.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {
namespace {

using core::Json;
using desktoptest::PhoneAnswer;
using desktoptest::PhoneClient;
using desktoptest::Program;
using desktoptest::Settle;
using desktoptest::WaitFor;
using testkit::Reply;
namespace chunk = testkit::chunk;
namespace fs = std::filesystem;

// Gives a test its own running desktop with one phone already paired. The constructor body runs
// after both members exist, so `token` can be filled from `p`; tests then reach into `d.p` to look
// at or change desktop state behind the phone's back.
struct WorkDesk {
  WorkDesk() {
    // Pairing waits until the model list has loaded. This is an EXPECT because a fatal ASSERT
    // contains a return that a constructor cannot hold, so a timeout is reported and the test
    // still goes on.
    EXPECT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
    token = p.pairPhone("Pixel");
  }
  // Builds a new client on each call, with the same token, so two calls act as the same paired
  // phone over separate client objects. A test that listens for events has to keep one client,
  // since the one it opened the events on is the one it must wait on.
  PhoneClient phone() const { return PhoneClient(p.phone()->port(), p.phone()->fingerprint(), token); }
  std::string ws() const { return p.ws.path(); }
  Program p;
  std::string token;
};

// Escapes a value for a query string. Paths and names such as "notes (2).md" hold spaces and other
// characters that would otherwise break the URL apart or be read differently.
std::string Q(std::string_view v) { return core::FormEscape(v); }

// A file that is missing or cannot be opened gives an empty string and no error, so compare the
// result with non-empty text for the check to prove that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends the bytes as the plain request body, neither JSON nor a form; the target folder and file
// name travel in the query of `path`. The answer is returned unchecked, so refused uploads can be
// tested with it too.
PhoneAnswer Upload(const PhoneClient& phone, const std::string& path, const std::string& body) {
  net::ClientRequest req = phone.request("POST", path);
  req.body = body;
  req.headers.Set("Content-Type", "application/octet-stream");
  return phone.call(req);
}

TEST(DesktopPhoneWork, PreferencesAreTrimmedStoredAndSentToPhones) {
  WorkDesk d;
  PhoneClient phone = d.phone();
  // The event stream is opened before the change is posted, so that the "settings" event cannot go
  // out before anyone listens.
  ASSERT_TRUE(phone.openEvents());
  // The text has two leading spaces and a trailing newline. The trimmed form must then show up in
  // four places: the answer, the desktop's live state, the event to phones and the saved settings.
  PhoneAnswer a = phone.post("/api/preferences", {{"userPreferences", "  Answer briefly.\n"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json(), Json({{"userPreferences", "Answer briefly."}}));
  EXPECT_EQ(d.p.ui->userInstructions, "Answer briefly.");
  EXPECT_TRUE(phone.waitEvent("settings", [](const Json& s) { return s["userPreferences"] == "Answer briefly."; }));
  EXPECT_EQ(d.p.saved()["userInstructions"], "Answer briefly.");

  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  // The limit counts the text and not the whole body: the first case is accepted although its
  // JSON, with key and quotes, is longer than 65536 bytes. Malformed JSON and a number in place of
  // text get the same message as a text that is too long.
  const Case cases[] = {
      {"exactly 64 KiB", Json({{"userPreferences", std::string(65536, 'x')}}).dump(), 200},
      {"one byte more", Json({{"userPreferences", std::string(65537, 'x')}}).dump(), 400},
      {"not JSON", "prefs", 400},
      {"not a text", R"({"userPreferences": 5})", 400},
  };
  for (const auto& c : cases) {
    PhoneAnswer r = phone.call(phone.request("POST", "/api/preferences", c.body));
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "Preferences must be at most 64 KiB") << c.what;
    }
  }
  // The accepted case ran first, so a size of still 65536 shows that none of the three refused
  // bodies after it changed the stored text.
  EXPECT_EQ(d.p.ui->userInstructions.size(), 65536u);

  // A body that does not carry the text (a misspelt key, a null) keeps what
  // is saved; an empty text clears it.
  for (const char* body : {R"({"preferences": "oops"})", R"({"userPreferences": null})", "{}"}) {
    PhoneAnswer r = phone.call(phone.request("POST", "/api/preferences", body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "Send userPreferences: the new text, or an empty text to clear them") << body;
  }
  EXPECT_EQ(d.p.ui->userInstructions.size(), 65536u);
  PhoneAnswer cleared = phone.post("/api/preferences", {{"userPreferences", ""}});
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(d.p.ui->userInstructions, "");
}

TEST(DesktopPhoneWork, TheInstructionsPageOnTheDesktopShowsWhatThePhoneSaved) {
  WorkDesk d;
  // Set directly before the page is opened, so the page has to pick up the current value when it
  // is built.
  d.p.ui->userInstructions = "Old text.";
  Program::tap(d.p.row("Settings"));
  Program::tap(d.p.row("Instructions"));
  // Searches for the visible editor anew on each call instead of keeping a pointer, because a page
  // that is rebuilt when the phone's text arrives would leave an old pointer dangling. It returns
  // null when no visible editor has this placeholder.
  auto entry = [&]() -> QPlainTextEdit* {
    for (auto* e : d.p.ui->window->findChildren<QPlainTextEdit*>()) {
      if (e->isVisible() && e->placeholderText().startsWith("Describe your preferences")) return e;
    }
    return nullptr;
  };
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->toPlainText(), "Old text.");
  ASSERT_EQ(d.phone().post("/api/preferences", {{"userPreferences", "From the phone."}}).status, 200);
  Settle();
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->toPlainText(), "From the phone.");
  // Typing on the desktop goes on from the phone's text.
  entry()->setFocus();
  // Without this move the typed words could land in front of the phone's text, as replacing the
  // text of a QPlainTextEdit puts the cursor back at the start.
  entry()->moveCursor(QTextCursor::End);
  QTest::keyClicks(entry(), " And the desktop.");
  EXPECT_EQ(d.p.ui->userInstructions, "From the phone. And the desktop.");
}

TEST(DesktopPhoneWork, ProjectFilesGoThroughTheProjectCheckAndTheSharedFileRoutes) {
  WorkDesk d;
  PhoneClient phone = d.phone();
  const std::string ws = Q(d.ws());

  // Uploads never replace a file: the second one gets a free name.
  PhoneAnswer first = Upload(phone, "/api/files/upload?workspace=" + ws + "&path=&name=notes.md", "one");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["path"], "notes.md");
  // This upload names no workspace, yet it must land beside the first file and collide with it,
  // which shows that a missing workspace means the desktop's current one.
  PhoneAnswer second = Upload(phone, "/api/files/upload?path=&name=notes.md", "two");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["path"], "notes (2).md");
  EXPECT_EQ(ReadFile(d.ws() + "/notes.md"), "one");
  EXPECT_EQ(ReadFile(d.ws() + "/notes (2).md"), "two");

  PhoneAnswer list = phone.get("/api/files?workspace=" + ws + "&path=");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"notes (2).md\""), std::string::npos);
  PhoneAnswer content = phone.get("/api/files/content?path=notes.md");
  ASSERT_EQ(content.status, 200) << content.body;
  EXPECT_EQ(content.json()["text"], "one");
  // The space and brackets in the generated name must survive the trip through the query, hence
  // the escaping. The download answers with the raw bytes, whereas the content route above wraps
  // the text in JSON.
  PhoneAnswer download = phone.get("/api/files/download?workspace=" + ws + "&path=" + Q("notes (2).md"));
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "two");

  // An attachment without a workspace goes to the desktop's workspace.
  PhoneAnswer attached = Upload(phone, "/api/attachments?name=photo.txt", "pixels");
  ASSERT_EQ(attached.status, 200) << attached.body;
  EXPECT_EQ(attached.json()["workspace"], d.ws());
  EXPECT_EQ(attached.json()["name"], "photo.txt");
  // An attachment's path is absolute, unlike the path of an upload, which is relative to the
  // project. That is why it can be passed to ReadFile as it is.
  const std::string stored = attached.json()["path"];
  // The added slash matters: without it, a sibling folder whose name merely starts with the
  // workspace's name would pass too.
  EXPECT_TRUE(stored.starts_with(d.ws() + "/")) << stored;
  EXPECT_EQ(ReadFile(stored), "pixels");

  struct Case {
    const char* what;
    std::string method, path;
    int status;
    std::string error;
  };
  // The temp folder really exists, so the refusals below come from it not being a project and not
  // from a missing folder.
  const std::string other = fs::temp_directory_path().string();
  // A name no other program leaves in the folder above the workspace.
  const std::string stray = "corvel-stray-" + std::to_string(::getpid());
  // A workspace has to match a listed project exactly, so one extra slash or upper case is enough
  // for a 403. A path that climbs out of an accepted project is a different failure and gives 400.
  // An empty `error` means that the message is not compared.
  const Case cases[] = {
      {"trailing separator", "GET", "/api/files?workspace=" + Q(d.ws() + "/"), 403, "Choose an existing project"},
      {"other letter case", "GET", "/api/files?workspace=" + Q(QString::fromStdString(d.ws()).toUpper().toStdString()),
       403, "Choose an existing project"},
      {"a folder outside the projects", "GET", "/api/files/content?workspace=" + Q(other) + "&path=" + stray, 403,
       "Choose an existing project"},
      {"an upload outside the projects", "POST", "/api/files/upload?workspace=" + Q(other) + "&name=" + stray, 403,
       "Choose an existing project"},
      {"an attachment outside the projects", "POST", "/api/attachments?workspace=" + Q(other) + "&name=" + stray, 403,
       "Choose an existing project"},
      {"a path out of the project", "GET", "/api/files/download?path=" + Q("../escape"), 400, ""},
      {"an upload out of the project", "POST", "/api/files/upload?path=" + Q("../") + "&name=" + stray, 400, ""},
  };
  for (const auto& c : cases) {
    // POST cases carry a real body, so an upload that was wrongly accepted would leave a file
    // behind for the check after the loop to find.
    PhoneAnswer a = c.method == "GET" ? phone.get(c.path) : Upload(phone, c.path, "data");
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << c.what;
    }
  }
  // The upload to "../" would have put its file directly in the folder above the workspace. A
  // status of 400 alone would not show that nothing was written there.
  EXPECT_FALSE(fs::exists(fs::path(d.ws()).parent_path() / stray));
}

TEST(DesktopPhoneWork, ProjectsAreListedAndAddedOnlyInsideAuthorizedProjects) {
  WorkDesk d;
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
  // The list is emptied and refilled straight in the desktop's state while the phone stays
  // connected, so each request has to consult the current list.
  d.p.ui->projects.clear();
  EXPECT_EQ(phone.get("/api/projects").status, 403) << "no project";
  d.p.ui->projects = {d.ws()};

  PhoneAnswer listed = phone.get("/api/projects");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The answer carries the resolved path, while `d.ws()` may go through a symbolic link, as temp
  // folders do on some systems. Comparing the two directly would fail there.
  EXPECT_EQ(listed.json()["path"], fs::canonical(d.ws()).string());

  PhoneAnswer added = phone.post("/api/projects", {{"path", "app"}, {"create", true}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string app = added.json()["workspace"];
  EXPECT_EQ(app, fs::canonical(d.ws()).string() + "/app");
  EXPECT_TRUE(fs::is_directory(app));
  // The new project goes to the end, and the first entry keeps its spelling as it was, not in its
  // resolved form. The order counts for the next request, which tries the projects in turn.
  EXPECT_EQ(d.p.ui->projects, (std::vector<std::string>{d.ws(), app}));
  EXPECT_EQ(added.json()["projects"], Json(d.p.ui->projects));
  EXPECT_TRUE(phone.waitEvent("projects", [&](const Json& e) { return e["projects"] == Json(d.p.ui->projects); }));
  EXPECT_EQ(d.p.saved()["projects"].size(), 2u);
  // The same again: the first project has it, the next one makes it.
  PhoneAnswer nested = phone.post("/api/projects", {{"path", "app"}, {"create", true}});
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_EQ(nested.json()["workspace"], app + "/app");
  // The new project is browsable and authorizes its files.
  EXPECT_EQ(phone.get("/api/projects?path=" + Q(app)).status, 200);
  EXPECT_EQ(phone.get("/api/files?workspace=" + Q(app)).status, 200);

  // Back to one project for the table below. The body that just succeeded twice is now refused:
  // "app" already exists in the workspace, and there is no second project left in which to create
  // it.
  d.p.ui->projects = {d.ws()};
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"list outside every project", "GET", "/api/projects?path=" + Q("/etc"), "", 403,
       "Choose a folder within a project authorized on the desktop"},
      {"an existing folder with create", "POST", "/api/projects", R"({"path":"app","create":true})", 403,
       "Choose a folder within a project authorized on the desktop"},
      {"a folder outside", "POST", "/api/projects", R"({"path":"/etc"})", 403,
       "Choose a folder within a project authorized on the desktop"},
      {"empty path", "POST", "/api/projects", R"({"path":""})", 400, "Choose a project folder"},
      {"no JSON", "POST", "/api/projects", "app", 400, "Choose a project folder"},
  };
  for (const auto& c : cases) {
    PhoneAnswer a = phone.call(phone.request(c.method, c.path, c.body));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
}

TEST(DesktopPhoneWork, APhoneReadsAndDrivesTheChatsSidePanel) {
  WorkDesk d;
  PhoneClient phone = d.phone();
  // The changes tab needs a repository to compare against. The quotes around the path keep the
  // shell from splitting it at spaces.
  ASSERT_EQ(std::system(("git -C '" + d.ws() + "' init -q").c_str()), 0);
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // diff is asked for. The file is never added to git, so the diff must cover untracked files as
  // well.
  std::ofstream(d.ws() + "/added.txt") << "new line\n";
  // The model's reply is queued before the message is sent, so that the chat can finish its turn.
  // Sending without a chat ID creates the chat whose ID the panel routes below need.
  d.p.fake.Enqueue(Reply::Stream({chunk::Text("Ready."), chunk::Finish()}));
  PhoneAnswer sent = phone.post("/api/send", {{"text", "start"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.json()["chat"];
  ASSERT_TRUE(d.p.idle());

  ToolPanel& panel = *d.p.ui->toolPanel;
  panel.openTerminal();
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 1u && panel.tabs[0]->terminal; }));
  std::shared_ptr<PanelTerminal> term = panel.tabs[0]->terminal;
  // These two are callable members that can be empty, and calling an empty std::function throws,
  // so they are checked first.
  ASSERT_TRUE(panel.openChanges && panel.openFiles);
  panel.openChanges();
  panel.openFiles();
  Settle();
  const std::string key = "terminal-" + term->id;

  PhoneAnswer tabs = phone.get("/api/chats/" + id + "/panel");
  ASSERT_EQ(tabs.status, 200) << tabs.body;
  // Three tabs were opened on the desktop, but the phone is told of two: the files tab is left out
  // of this list. Its own route still answers, with an empty object, as checked further down.
  EXPECT_EQ(tabs.json(), Json({{"tabs",
                                {{{"key", key}, {"kind", "terminal"}, {"title", "Terminal"}},
                                 {{"key", "changes"}, {"kind", "changes"}, {"title", "Changes"}}}}}));

  // The shell runs what the phone types.
  ASSERT_TRUE(WaitFor([&] { return !term->output().empty(); }));
  // The sum makes the check meaningful. A terminal echoes what is typed, so the output holds
  // "phone-$((40+2))" in any case; "phone-42" can appear only once the shell has worked out the
  // expression.
  PhoneAnswer typed = phone.post("/api/chats/" + id + "/panel/" + key + "/input",
                                 {{"action", "line"}, {"text", "echo phone-$((40+2))"}});
  ASSERT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(typed.json(), Json({{"ok", true}}));
  ASSERT_TRUE(WaitFor([&] { return term->output().find("phone-42") != std::string::npos; }));
  PhoneAnswer shown = phone.get("/api/chats/" + id + "/panel/" + key);
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(std::string(shown.json()["output"]).find("phone-42"), std::string::npos);
  EXPECT_EQ(shown.json()["exited"], false);
  EXPECT_EQ(shown.json()["cwd"], term->dir);
  // Polling by offset: the whole output from 0, then nothing new.
  Json polled = phone.get("/api/chats/" + id + "/panel/" + key + "?raw=1&offset=0").json();
  EXPECT_EQ(polled["session_id"], term->id);
  EXPECT_EQ(polled["available_from"], 0);
  const long long next = polled["next_offset"];
  EXPECT_EQ(next, polled["total"].get<long long>());
  EXPECT_NE(std::string(polled["output"]).find("phone-42"), std::string::npos);
  // Asking from the offset that the last answer gave must return no text and the same offset
  // again, so a phone can poll in a loop without getting output twice. This holds as long as the
  // shell prints nothing in between.
  Json later = phone.get("/api/chats/" + id + "/panel/" + key + "?offset=" + std::to_string(next)).json();
  EXPECT_EQ(later["output"], "");
  EXPECT_EQ(later["next_offset"], next);

  PhoneAnswer diff = phone.get("/api/chats/" + id + "/panel/changes");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_NE(std::string(diff.json()["diff"]).find("+new line"), std::string::npos) << diff.body;
  EXPECT_EQ(phone.get("/api/chats/" + id + "/panel/files").json(), Json::object());

  const std::string base = "/api/chats/" + id + "/panel";
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The sizes sit on the edges of the allowed range: 401 columns and 4 rows are each one step
  // outside, while 400 by 150 is accepted. For that accepted case the expected error is empty. The
  // case resizes the real terminal, which the steps after the loop go on using.
  const Case cases[] = {
      {"unknown chat", "GET", "/api/chats/nope/panel", "", 404, "This chat no longer exists"},
      {"closed tab", "GET", base + "/terminal-gone", "", 404, "This tab is closed"},
      {"terminal screen", "GET", base + "/" + key + "/screen", "", 404, "This browser tab is closed"},
      {"terminal stream", "GET", base + "/" + key + "/stream", "", 404, "This browser tab is closed"},
      {"too wide", "POST", base + "/" + key + "/input", R"({"action":"resize","width":401,"height":40})", 400,
       "Terminal size must be 20..400 columns and 5..150 rows"},
      {"too short", "POST", base + "/" + key + "/input", R"({"action":"resize","width":80,"height":4})", 400,
       "Terminal size must be 20..400 columns and 5..150 rows"},
      {"largest size", "POST", base + "/" + key + "/input", R"({"action":"resize","width":400,"height":150})", 200,
       ""},
      {"write is no action here", "POST", base + "/" + key + "/input", R"({"action":"write","text":"x"})", 400,
       "Unknown terminal action"},
      {"unknown key", "POST", base + "/" + key + "/input", R"({"action":"key","text":"Hyper+Q"})", 400,
       "Unsupported terminal key: Hyper+Q"},
      {"input to changes", "POST", base + "/changes/input", R"({"action":"text","text":"x"})", 400,
       "This tab takes no input"},
      {"input to a closed tab", "POST", base + "/terminal-gone/input", R"({"action":"text"})", 404,
       "This tab is closed"},
      {"input not JSON", "POST", base + "/" + key + "/input", "x", 400, "Invalid request"},
      {"edit: select", "POST", base, R"({"action":"select"})", 400, "Choose open or close"},
      {"edit: other kind", "POST", base, R"({"action":"open","kind":"files"})", 400, "Choose browser or terminal"},
      {"edit: unknown chat", "POST", "/api/chats/nope/panel", R"({"action":"open","kind":"terminal"})", 404,
       "Chat not found"},
      {"edit: not JSON", "POST", base, "x", 400, "Invalid request"},
  };
  for (const auto& c : cases) {
    PhoneAnswer a = phone.call(phone.request(c.method, c.path, c.body));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }

  // Keys reach the shell; after it exits, input is refused.
  EXPECT_EQ(phone.post(base + "/" + key + "/input", {{"action", "text"}, {"text", "exit"}}).status, 200);
  // The "text" action only puts characters on the prompt, so Enter has to follow as a key of its
  // own. The "line" action used earlier submits its text by itself.
  EXPECT_EQ(phone.post(base + "/" + key + "/input", {{"action", "key"}, {"text", "Enter"}}).status, 200);
  // The shell ends some time after Enter is sent, so the exit is polled for; input sent too early
  // would still be accepted.
  ASSERT_TRUE(WaitFor([&] { return phone.get(base + "/" + key).json()["exited"] == true; }));
  PhoneAnswer dead = phone.post(base + "/" + key + "/input", {{"action", "line"}, {"text", "echo"}});
  EXPECT_EQ(dead.status, 400);
  EXPECT_EQ(dead.error(), "This terminal has exited");
}

// A page with a field, a button that renames the page, and a counter that
// keeps the picture changing.
constexpr const char* kPhonePage = R"(<!doctype html><html><head><title>Phone page</title></head>
<body style="margin:0;background:#2040c0">
<input id="field" style="position:absolute;left:0;top:0;width:100%;height:30%">
<button id="go" style="position:absolute;left:0;top:50%;width:100%;height:30%"
  onclick="document.title='tapped'">Go</button>
<p id="n" style="position:absolute;top:85%">0</p>
<script>let n = 0; setInterval(() => document.getElementById('n').textContent = ++n, 40);</script>
</body></html>)";

// The records of a tab's stream: a kind byte ('S' state, 'F' frame) and a
// four-byte big-endian length before each payload.
struct StreamRecords {
  // Stays 0 when no response arrives at all, so the caller's check for 200 also catches a failed
  // connection.
  int status = 0;
  std::vector<std::pair<char, std::string>> records;
  // State records are not counted, so waiting for three frames cannot be satisfied by state
  // updates.
  std::size_t frames() const {
    return std::count_if(records.begin(), records.end(), [](const auto& r) { return r.first == 'F'; });
  }
};

// Reads the stream until `frames` pictures arrived (or the stream ends).
StreamRecords ReadStream(const PhoneClient& phone, const std::string& path, std::size_t frames) {
  // The read blocks, while the desktop under test lives in this process and needs its Qt event
  // loop to run. The request therefore goes to another thread. Capturing `phone` by reference
  // works because this function does not return before the thread has finished.
  auto result = std::async(std::launch::async, [&phone, path, frames] {
    StreamRecords out;
    std::string buffer;
    net::ClientRequest req = phone.request("GET", path);
    req.timeout = std::chrono::seconds(30);
    (void)net::Stream(
        req,
        [&](int status, const net::Headers&) {
          out.status = status;
          // With any other status the read is declined, so that an error body is not taken for
          // stream records.
          return status == 200;
        },
        [&](std::string_view chunk) {
          buffer.append(chunk);
          // Chunks from the network do not line up with records: one may hold several records or
          // end in the middle of one. What is left over stays in the buffer until the next chunk
          // completes it.
          while (buffer.size() >= 5) {
            // The cast through unsigned char is needed where char is signed: a byte of 0xC8 would
            // otherwise widen to 0xFFFFFFC8 and ruin the length.
            const auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(buffer[i])); };
            // For example, the bytes 'F' 00 00 01 2C give n = 256 + 44 = 300, so the whole record
            // takes 305 bytes of the buffer.
            const std::size_t n = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
            if (buffer.size() < 5 + n) break;
            out.records.emplace_back(buffer[0], buffer.substr(5, n));
            buffer.erase(0, 5 + n);
          }
          // Checked after all complete records of the chunk are taken, so the result can hold more
          // frames than asked for. Callers should test for at least that number.
          return out.frames() < frames;
        });
    return out;
  });
  // Keeps the desktop's events running on this thread until the reader is done. Waiting in get()
  // straight away would stall the desktop, and no frames would come.
  while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return result.get();
}

TEST(DesktopPhoneWork, APhoneWatchesAndDrivesAChatsBrowserTab) {
  WorkDesk d;
  PhoneClient phone = d.phone();
  Reply page = Reply::Status(200, kPhonePage);
  page.content_type = "text/html";
  d.p.fake.SetGetReply(page, "/page");
  const std::string url = d.p.fake.Origin() + "/page";
  d.p.fake.Enqueue(Reply::Stream({chunk::Text("Ready."), chunk::Finish()}));
  PhoneAnswer sent = phone.post("/api/send", {{"text", "start"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.json()["chat"];
  ASSERT_TRUE(d.p.idle());
  const std::string base = "/api/chats/" + id + "/panel";

  // The phone opens a terminal and the page in the chat's panel.
  PhoneAnswer term = phone.post(base, {{"action", "open"}, {"kind", "terminal"}});
  ASSERT_EQ(term.status, 200) << term.body;
  PhoneAnswer opened = phone.post(base, {{"action", "open"}, {"kind", "browser"}, {"url", url}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The "result" field is a string that itself contains JSON, so it is parsed a second time. A
  // missing ID becomes an empty string and fails the next check with the answer printed.
  const std::string tabID = Json::parse(std::string(opened.json()["result"])).value("id", "");
  ASSERT_FALSE(tabID.empty()) << opened.body;
  const std::string key = "browser-" + tabID;
  const std::string tab = base + "/" + key;
  ToolPanel& panel = *d.p.ui->toolPanel;
  // The tabs stand in the order they were opened: index 0 is the terminal and index 1 the browser
  // tab. Later steps rely on these positions.
  ASSERT_EQ(panel.tabs.size(), 2u);
  std::shared_ptr<PanelTerminal> shell = panel.tabs[0]->terminal;
  ASSERT_TRUE(shell);

  // This wait covers Chromium starting up as well as the page loading, so it is far longer than
  // the 15 seconds given to later steps.
  ASSERT_TRUE(WaitFor([&] { return phone.get(tab).json()["title"] == "Phone page"; }, std::chrono::seconds(120)))
      << phone.get(tab).body;
  EXPECT_EQ(phone.get(base).json(),
            Json({{"tabs",
                   {{{"key", "terminal-" + shell->id}, {"kind", "terminal"}, {"title", "Terminal"}},
                    {{"key", key}, {"kind", "browser"}, {"title", "Phone page"}, {"url", url}}}}}));
  Json state = phone.get(tab).json();
  EXPECT_EQ(state["id"], tabID);
  EXPECT_EQ(state["url"], url);

  // The desktop's panel first fits the page to its screen.
  auto* view = qobject_cast<BrowserView*>(panel.tabs[1]->content.data());
  ASSERT_NE(view, nullptr);
  // The automatic fit has to be over before the phone sets a fixed size, or a late fit could
  // overwrite it. The clamps repeat the viewport limits, so on a screen 5120 pixels wide the
  // expected width is 3840.
  ASSERT_TRUE(WaitFor([&] {
    const Json now = phone.get(tab).json();
    return now["adaptive"] == true && now["width"] == std::clamp(view->screen()->width(), 240, 3840) &&
           now["height"] == std::clamp(view->screen()->height(), 200, 2160);
  }, std::chrono::seconds(15))) << phone.get(tab).body;
  Settle();

  // A fixed viewport; the picture is a JPEG of that size showing the page.
  PhoneAnswer sized = phone.post(tab + "/input", {{"action", "resize"}, {"width", 400}, {"height", 300}});
  ASSERT_EQ(sized.status, 200) << sized.body;
  // Sent without a ratio, the tab keeps its own.
  EXPECT_EQ(phone.get(tab).json()["width"], 400);
  EXPECT_EQ(phone.get(tab).json()["adaptive"], false);
  // At a ratio of 1, one CSS pixel is one picture pixel, which is why the JPEG below must measure
  // exactly 400 by 300.
  EXPECT_EQ(phone.get(tab).json()["pixelRatio"], 1);
  PhoneAnswer shot = phone.get(tab + "/screen");
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(shot.headers.Get("Content-Type"), "image/jpeg");
  QImage picture;
  ASSERT_TRUE(picture.loadFromData(reinterpret_cast<const uchar*>(shot.body.data()), int(shot.body.size()), "JPEG"));
  EXPECT_EQ(picture.width(), 400);
  EXPECT_EQ(picture.height(), 300);
  // The point (395, 295) lies below the button, which ends at 240, so it shows the page's
  // background #2040c0: red 32, blue 192. The loose bounds leave room for JPEG colour loss.
  const QColor corner = picture.pixelColor(picture.width() - 5, picture.height() - 5);
  EXPECT_TRUE(corner.blue() > 150 && corner.red() < 90) << corner.name().toStdString();

  // The stream sends the tab's state and decodable frames.
  StreamRecords stream = ReadStream(phone, tab + "/stream", 3);
  ASSERT_EQ(stream.status, 200);
  ASSERT_GE(stream.frames(), 3u);
  bool stated = false;
  for (const auto& [kind, payload] : stream.records) {
    if (kind == 'S') {
      const Json st = Json::parse(payload);
      // One state record with the right address and size is enough; others may differ without
      // failing the test.
      stated = stated || (st["url"] == url && st["width"] == 400 && st["height"] == 300);
      continue;
    }
    QImage frame;
    EXPECT_TRUE(frame.loadFromData(reinterpret_cast<const uchar*>(payload.data()), int(payload.size())));
  }
  EXPECT_TRUE(stated) << "the stream tells the page's address and size";

  // A tap on the button, a tap into the field and text reach the page.
  auto eval = [&](const std::string& js) {
    // A refused script comes back as a string with status and body instead of a result. That never
    // equals an expected value, so WaitFor keeps trying, and the text explains the failure if it
    // gives up.
    PhoneAnswer a = phone.post(tab + "/input", {{"action", "evaluate"}, {"text", js}});
    return a.status == 200 ? a.json()["result"] : Json("status " + std::to_string(a.status) + ": " + a.body);
  };
  // Tap positions are fractions of the viewport. The button spans 50% to 80% of the height, so
  // 0.65 hits its middle: 195 of 300 pixels. The 0.1 used next is pixel 30, inside the field that
  // covers the top 90.
  EXPECT_EQ(phone.post(tab + "/input", {{"action", "tap"}, {"x", 0.5}, {"y", 0.65}}).status, 200);
  EXPECT_TRUE(WaitFor([&] { return eval("document.title") == Json("tapped"); }, std::chrono::seconds(15)))
      << eval("document.title");
  EXPECT_EQ(phone.post(tab + "/input", {{"action", "tap"}, {"x", 0.5}, {"y", 0.1}}).status, 200);
  EXPECT_EQ(phone.post(tab + "/input", {{"action", "text"}, {"text", "from phone"}}).status, 200);
  EXPECT_EQ(phone.post(tab + "/input", {{"action", "key"}, {"text", "Backspace"}}).status, 200);
  // The tap gave the field focus, so the text goes there, and Backspace then removes the last
  // letter: "from phone" becomes "from phon". This proves both the text and the key arrived, in
  // that order.
  EXPECT_TRUE(WaitFor([&] { return eval("document.getElementById('field').value") == Json("from phon"); },
                      std::chrono::seconds(15)))
      << eval("document.getElementById('field').value");
  // The result keeps its JSON type: the number 42, not the text "42".
  EXPECT_EQ(eval("6 * 7"), Json(42));
  EXPECT_EQ(phone.post(tab + "/input", {{"action", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"dy", 0.2}}).status, 200);

  // The log holds what the phone evaluated.
  PhoneAnswer logs = phone.post(tab + "/input", {{"action", "logs"}});
  ASSERT_EQ(logs.status, 200) << logs.body;
  EXPECT_NE(logs.body.find("\"6 * 7\""), std::string::npos) << logs.body;

  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Again the sizes are one step outside the limits: 239 wide and 2161 high. A missing tab gives
  // 404 on its own routes, but closing it through the panel's edit route gives 400. The picture
  // route uses one message for both a closed tab and an unknown chat.
  const Case cases[] = {
      {"closed browser tab", "GET", base + "/browser-gone", "", 404, "This tab is closed"},
      {"picture of a closed tab", "GET", base + "/browser-gone/screen", "", 404, "This browser tab is closed"},
      {"stream of a closed tab", "GET", base + "/browser-gone/stream", "", 404, "This browser tab is closed"},
      {"picture of an unknown chat", "GET", "/api/chats/nope/panel/" + key + "/screen", "", 404,
       "This browser tab is closed"},
      {"too narrow", "POST", tab + "/input", R"({"action":"resize","width":239,"height":300})", 400,
       "Viewport must be 240\u20133840 \u00D7 200\u20132160 CSS pixels"},
      {"too tall", "POST", tab + "/input", R"({"action":"resize","width":400,"height":2161})", 400,
       "Viewport must be 240\u20133840 \u00D7 200\u20132160 CSS pixels"},
      {"unknown key", "POST", tab + "/input", R"({"action":"key","text":"Hyper+Q"})", 400, "Unknown key"},
      {"unknown action", "POST", tab + "/input", R"({"action":"shake"})", 400, "Unknown browser action"},
      {"width not a number", "POST", tab + "/input", R"({"action":"resize","width":"wide"})", 400,
       "Invalid request"},
      {"input to a closed tab", "POST", base + "/browser-gone/input", R"({"action":"tap"})", 404,
       "This tab is closed"},
      {"open a non-web address", "POST", base, R"({"action":"open","kind":"browser","url":"ftp://example.com/f"})",
       400, "Use an http, https, file, data or about URL"},
      {"close an unknown tab", "POST", base, R"({"action":"close","key":"browser-gone"})", 400,
       "No browser tab with this ID in this chat"},
  };
  for (const auto& c : cases) {
    PhoneAnswer a = phone.call(phone.request(c.method, c.path, c.body));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
  // An exception in the page's script is the phone's error, not the desktop's: the answer is 400
  // and carries the script's message.
  PhoneAnswer thrown = phone.post(tab + "/input", {{"action", "evaluate"}, {"text", "throw new Error('boom')"}});
  EXPECT_EQ(thrown.status, 400);
  EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.body;

  // Closing the tab from the phone closes the page; its routes then refuse.
  auto shown = panel.tabs[1]->browser;
  // The tab's browser was fetched beforehand because the tab may no longer be in the panel after
  // this call, while its end still has to be observed.
  PhoneAnswer closed = phone.post(base, {{"action", "close"}, {"key", key}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(WaitFor([&] { return shown->Life().Done(); }));
  EXPECT_EQ(phone.get(tab).status, 404);
  EXPECT_EQ(phone.get(tab + "/screen").status, 404);
}

}  // namespace
}  // namespace corvel::ui
