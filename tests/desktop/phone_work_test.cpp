// A paired phone works in the desktop's projects: its preferences text,
// the project list, attachments and project files, and the side panel of
// a chat (tabs, a real terminal, the changes diff).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/phone_client.h"
#include "desktop/program.h"
#include "remoteapi/discovery.h"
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

struct Paired {
  Paired() {
    EXPECT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
    token = p.pairPhone("Pixel");
  }
  PhoneClient phone() const { return PhoneClient(p.phone()->port(), p.phone()->fingerprint(), token); }
  std::string ws() const { return p.ws.path(); }
  Program p;
  std::string token;
};

std::string Q(std::string_view v) { return remoteapi::FormEscape(v); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

PhoneAnswer Upload(const PhoneClient& phone, const std::string& path, const std::string& body) {
  net::ClientRequest req = phone.request("POST", path);
  req.body = body;
  req.headers.Set("Content-Type", "application/octet-stream");
  return phone.call(req);
}

TEST(DesktopPhoneWork, PreferencesAreTrimmedStoredAndSentToPhones) {
  Paired d;
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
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
  EXPECT_EQ(d.p.ui->userInstructions.size(), 65536u);
}

TEST(DesktopPhoneWork, ProjectFilesGoThroughTheProjectCheckAndTheSharedFileRoutes) {
  Paired d;
  PhoneClient phone = d.phone();
  const std::string ws = Q(d.ws());

  // Uploads never replace a file: the second one gets a free name.
  PhoneAnswer first = Upload(phone, "/api/files/upload?workspace=" + ws + "&path=&name=notes.md", "one");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["path"], "notes.md");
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
  PhoneAnswer download = phone.get("/api/files/download?workspace=" + ws + "&path=" + Q("notes (2).md"));
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "two");

  // An attachment without a workspace goes to the desktop's workspace.
  PhoneAnswer attached = Upload(phone, "/api/attachments?name=photo.txt", "pixels");
  ASSERT_EQ(attached.status, 200) << attached.body;
  EXPECT_EQ(attached.json()["workspace"], d.ws());
  EXPECT_EQ(attached.json()["name"], "photo.txt");
  const std::string stored = attached.json()["path"];
  EXPECT_TRUE(stored.starts_with(d.ws() + "/")) << stored;
  EXPECT_EQ(ReadFile(stored), "pixels");

  struct Case {
    const char* what;
    std::string method, path;
    int status;
    std::string error;
  };
  const std::string other = fs::temp_directory_path().string();
  const Case cases[] = {
      {"trailing separator", "GET", "/api/files?workspace=" + Q(d.ws() + "/"), 403, "Choose an existing project"},
      {"other letter case", "GET", "/api/files?workspace=" + Q(QString::fromStdString(d.ws()).toUpper().toStdString()),
       403, "Choose an existing project"},
      {"a folder outside the projects", "GET", "/api/files/content?workspace=" + Q(other) + "&path=x", 403,
       "Choose an existing project"},
      {"an upload outside the projects", "POST", "/api/files/upload?workspace=" + Q(other) + "&name=x", 403,
       "Choose an existing project"},
      {"an attachment outside the projects", "POST", "/api/attachments?workspace=" + Q(other) + "&name=x", 403,
       "Choose an existing project"},
      {"a path out of the project", "GET", "/api/files/download?path=" + Q("../escape"), 400, ""},
      {"an upload out of the project", "POST", "/api/files/upload?path=" + Q("../") + "&name=x", 400, ""},
  };
  for (const auto& c : cases) {
    PhoneAnswer a = c.method == "GET" ? phone.get(c.path) : Upload(phone, c.path, "data");
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(d.ws()).parent_path() / "x"));
}

TEST(DesktopPhoneWork, ProjectsAreListedAndAddedOnlyInsideAuthorizedProjects) {
  Paired d;
  PhoneClient phone = d.phone();
  ASSERT_TRUE(phone.openEvents());
  d.p.ui->projects.clear();
  EXPECT_EQ(phone.get("/api/projects").status, 403) << "no project";
  d.p.ui->projects = {d.ws()};

  PhoneAnswer listed = phone.get("/api/projects");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json()["path"], fs::canonical(d.ws()).string());

  PhoneAnswer added = phone.post("/api/projects", {{"path", "app"}, {"create", true}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string app = added.json()["workspace"];
  EXPECT_EQ(app, fs::canonical(d.ws()).string() + "/app");
  EXPECT_TRUE(fs::is_directory(app));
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
  Paired d;
  PhoneClient phone = d.phone();
  ASSERT_EQ(std::system(("git -C '" + d.ws() + "' init -q").c_str()), 0);
  std::ofstream(d.ws() + "/added.txt") << "new line\n";
  d.p.fake.Enqueue(Reply::Stream({chunk::Text("Ready."), chunk::Finish()}));
  PhoneAnswer sent = phone.post("/api/send", {{"text", "start"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.json()["chat"];
  ASSERT_TRUE(d.p.idle());

  ToolPanel& panel = *d.p.ui->toolPanel;
  panel.openTerminal();
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 1u && panel.tabs[0]->terminal; }));
  std::shared_ptr<PanelTerminal> term = panel.tabs[0]->terminal;
  ASSERT_TRUE(panel.openChanges && panel.openFiles);
  panel.openChanges();
  panel.openFiles();
  Settle();
  const std::string key = "terminal-" + term->id;

  PhoneAnswer tabs = phone.get("/api/chats/" + id + "/panel");
  ASSERT_EQ(tabs.status, 200) << tabs.body;
  EXPECT_EQ(tabs.json(), Json({{"tabs",
                                {{{"key", key}, {"kind", "terminal"}, {"title", "Terminal"}},
                                 {{"key", "changes"}, {"kind", "changes"}, {"title", "Changes"}}}}}));

  // The shell runs what the phone types.
  ASSERT_TRUE(WaitFor([&] { return !term->output().empty(); }));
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
  EXPECT_EQ(phone.post(base + "/" + key + "/input", {{"action", "key"}, {"text", "Enter"}}).status, 200);
  ASSERT_TRUE(WaitFor([&] { return phone.get(base + "/" + key).json()["exited"] == true; }));
  PhoneAnswer dead = phone.post(base + "/" + key + "/input", {{"action", "line"}, {"text", "echo"}});
  EXPECT_EQ(dead.status, 400);
  EXPECT_EQ(dead.error(), "This terminal has exited");
}

}  // namespace
}  // namespace corvel::ui
