// Project copy through the desktop's phone server: another machine's
// corvel-server (a real process) plans and then copies a project from the
// desktop and one to it, with the desktop's sync routes and a paired token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "desktop/program.h"
#include "kit/scoped_env.h"
#include "kit/server_process.h"
#include "kit/temp_dir.h"

namespace corvel::ui {
namespace {

namespace fs = std::filesystem;
using core::Json;
using desktoptest::Program;
using testkit::Answer;
using testkit::Reply;
using testkit::ServerProcess;

// corvel-server in local phone mode: its phone app's routes (the copy
// route among them) take `secret`.
struct PhoneModeServer {
  PhoneModeServer() {
    s.StartLocal(secret);
    s.WaitReady();
  }
  // A request of the phone app, while the desktop's event loop runs (the
  // desktop's sync routes wait for its UI thread).
  Answer app(const std::string& method, const std::string& path, const std::string& body = "") {
    auto answer = std::async(std::launch::async, [&] {
      return s.Curl(method, path, body, {"Authorization: Bearer " + secret}, std::chrono::seconds(120));
    });
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return answer.get();
  }
  const std::string secret = std::string(48, 'c');
  ServerProcess s;
};

TEST(DesktopPhoneSync, ACorvelServerCopiesAProjectFromAndToTheDesktop) {
  testkit::TempDir home;
  testkit::ScopedEnv homeEnv("HOME", home.path().c_str());
  Program p;
  p.fake.Enqueue(Reply::Text("answered on the desktop"));
  p.send("asked on the desktop");
  ASSERT_TRUE(p.idle());
  std::ofstream(p.ws.path() + "/notes.txt") << "written on the desktop\n";
  const std::string token = p.pairPhone("Server");
  PhoneServer* desk = p.phone();
  ASSERT_NE(desk, nullptr);

  PhoneModeServer server;
  const Json peer = {{"url", "https://127.0.0.1:" + std::to_string(desk->port())},
                     {"token", token},
                     {"fingerprint", desk->fingerprint()}};
  auto copy = [&](const std::string& direction, const std::string& here, const std::string& there, bool plan) {
    return server.app("POST", "/api/local/sync",
                      Json{{"peer", peer}, {"direction", direction}, {"local", here}, {"remote", there}, {"plan", plan}}
                          .dump());
  };

  // From the desktop: planned first (nothing written), then copied with its
  // chat.
  const fs::path fetched = fs::canonical(server.s.workspace.parent_path()) / "fetched";
  Answer planned = copy("pull", "fetched", p.ws.path(), true);
  ASSERT_EQ(planned.status, 200) << planned.body;
  EXPECT_FALSE(planned.Json()["report"]["done"].get<bool>());
  EXPECT_NE(planned.Json()["summary"].get<std::string>(), "");
  EXPECT_FALSE(fs::exists(fetched / "notes.txt"));
  Answer pulled = copy("pull", "fetched", p.ws.path(), false);
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_TRUE(pulled.Json()["report"]["done"].get<bool>());
  EXPECT_EQ(testkit::ReadFile(fetched / "notes.txt"), "written on the desktop\n");
  const Json state = server.app("GET", "/api/state").Json();
  EXPECT_NE(state.dump().find("asked on the desktop"), std::string::npos) << state.dump();

  // To the desktop: a project the desktop does not have yet is made under
  // the home folder and listed, with the files and the chat.
  std::ofstream(fetched / "added.txt") << "written on the server\n";
  const fs::path arrived = fs::path(home.path()) / "corvel-projects" / "returned";
  Answer dry = copy("push", "fetched", "returned", true);
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_FALSE(fs::exists(arrived / "added.txt"));
  Answer pushed = copy("push", "fetched", "returned", false);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(testkit::ReadFile(arrived / "added.txt"), "written on the server\n");
  EXPECT_EQ(testkit::ReadFile(arrived / "notes.txt"), "written on the desktop\n");
  EXPECT_NE(std::find(p.ui->projects.begin(), p.ui->projects.end(), arrived.string()), p.ui->projects.end());
  int copies = 0;
  for (const SavedChat& c : p.ui->chats) copies += c.Config.Workspace == arrived.string();
  EXPECT_EQ(copies, 1) << "the chat arrives in the new project";

  // A token of no paired phone copies nothing.
  Json stranger = peer;
  stranger["token"] = "not-a-paired-token";
  Answer refused = server.app(
      "POST", "/api/local/sync",
      Json{{"peer", stranger}, {"direction", "pull"}, {"local", "x"}, {"remote", p.ws.path()}, {"plan", true}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.Json()["error"].get<std::string>().find("not paired"), std::string::npos) << refused.body;
}

}  // namespace
}  // namespace corvel::ui
