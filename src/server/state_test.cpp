/*
 * Checks that the server's state survives on disk, using real files in a temporary folder. A test
 * puts files in the data folder or changes a live server, saves, and then compares the files' text
 * or loads a second server from the same folder, which can know of the changes only through what
 * was written. Snapshots are taken with srv.mu held, while save and writeSnapshot are called with
 * it released. The later tests drive the same server through its console lines and compare the
 * answers.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "remoteapi/pairing.h"

#include "agent/context_cache.h"
#include "agent/tool_images.h"
#include "platform/protect.h"
#include "server/mobile_bridge.h"
#include "server/server.h"
#include "server/sync.h"

namespace corvel::server {
namespace {

namespace fs = std::filesystem;

// A data folder, a workspace and a private configuration folder for the
// protection key.
class StateFixture : public testing::Test {
 protected:
  // Builds a new tree for the running test. The environment variable holds for the whole process,
  // so it must be set before the first Load and is pointed at the new folder again for the next
  // test.
  void SetUp() override {
    // mkdtemp writes the folder's final name over the X characters, so the template must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/corvel-state-XXXXXX";
    base = ::mkdtemp(tmpl);
    data = base / "data";
    work = base / "work";
    fs::create_directories(data);
    fs::create_directories(work);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a link inside the tree
  // that points back at its own root, as one test makes, does no harm here.
  void TearDown() override { fs::remove_all(base); }

  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, which
  // flushes and closes it, so a Load on the next line sees the full text.
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A file that cannot be opened reads as empty text. A check that some text is absent would then
  // pass by itself, so the tests pair it with one for text that must be present.
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Starts a separate server over the same two folders. Servers loaded earlier in the test may
  // still be alive, and their unsaved changes are not seen by the new one.
  core::Result<std::unique_ptr<headlessServer>> Load(const std::string& configPath = "") {
    return newHeadlessServer(core::Context(), work.string(), data.string(), configPath);
  }

  fs::path base, data, work;
};

TEST_F(StateFixture, FreshFolderGivesDefaults) {
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  auto& srv = **s;
  EXPECT_TRUE(srv.chats.empty());
  EXPECT_TRUE(srv.devices.empty());
  EXPECT_EQ(srv.approvalMode, "approval");
  EXPECT_EQ(srv.cfg.Provider, "compatible");
  // No value here means that no connection list exists at all, which is kept apart from a list
  // that exists and is empty.
  EXPECT_FALSE(srv.connections.has_value());
  EXPECT_EQ(srv.projects, std::vector<std::string>{work.string()});
}

TEST_F(StateFixture, SettingsAreReadTheWayTheFileSaysThem) {
  // A model without a connection list gains one connection; the saved
  // workspace loses to the command line; a plain key is read unchanged.
  Write(data / "config.json", R"({"projects":["/elsewhere"],"config":{"provider":"compatible","model":"m",
    "workspace":"/old"},"keys":{"abc":"plain-key"},"approvalMode":"","userInstructions":"be brief"})");
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  auto& srv = **s;
  EXPECT_EQ(srv.cfg.Workspace, work.string());
  // The workspace given at the start goes in front of the saved projects, and those keep their
  // place after it.
  EXPECT_EQ(srv.projects, (std::vector<std::string>{work.string(), "/elsewhere"}));
  // The file holds an empty approval mode, which must load as the default and not as a mode
  // without a name.
  EXPECT_EQ(srv.approvalMode, "approval");
  EXPECT_EQ(srv.instructions, "be brief");
  EXPECT_EQ(srv.keys.at("abc"), "plain-key");
  ASSERT_TRUE(srv.connections);
  ASSERT_EQ(srv.connections->size(), 1u);
  const auto& c = srv.connections->front();
  EXPECT_EQ(c.Name, "OpenAI-compatible API");
  EXPECT_TRUE(c.Enabled);
  EXPECT_TRUE(c.AllModels);
  EXPECT_EQ(c.ID.size(), 48u);
  EXPECT_EQ(srv.cfg.ConnectionID, c.ID);

  // An empty list stays empty; null keys give an empty map.
  Write(data / "config.json", R"({"config":{"model":"m"},"connections":[],"keys":null})");
  // The server loaded above is still alive, but the settings file was replaced whole, so nothing
  // of the former key or connection may show up in this one.
  auto t = Load();
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->connections);
  EXPECT_TRUE((*t)->connections->empty());
  EXPECT_TRUE((*t)->keys.empty());
}

TEST_F(StateFixture, SavedFilesRoundTripWithKeysProtected) {
  // The members are spelled "Chats" and "DEVICES", unlike the lower-case names a save writes, so
  // this also requires the load to match names whatever their case.
  Write(data / "state.json", R"({"Chats":[{"id":"0123456789abcdef","title":"t","config":{"provider":"vllm",
    "model":"m","workspace":""},"items":[{"kind":"user","text":"hi"}],"browsers":[{"url":"http://x"}]},
    {"id":"fedcba9876543210","title":"u","config":{"workspace":"/other"}}],
    "DEVICES":[{"name":"phone","tokenHash":"ab","added":"2026-01-02T03:04:05Z"}]})");
  Write(data / "config.json", R"({"keys":{"c1":"secret"}})");
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  auto& srv = **s;
  ASSERT_EQ(srv.chats.size(), 2u);
  // The first chat was saved with an empty workspace and takes the server's own. The second names
  // a folder that is not among the projects, and that folder is added at the end of their list.
  EXPECT_EQ(srv.chats[0]->Config.Workspace, work.string());
  EXPECT_EQ(srv.projects.back(), "/other");
  EXPECT_TRUE(srv.chats[1]->Todo.is_array());
  ASSERT_EQ(srv.devices.size(), 1u);
  EXPECT_EQ(srv.chatLocked("fedcba9876543210"), srv.chats[1]);
  EXPECT_EQ(srv.chatLocked("nope"), nullptr);

  ASSERT_TRUE(srv.save());
  {
    std::lock_guard lock(srv.mu);
    ASSERT_TRUE(srv.saveSettingsLocked());
  }
  const std::string settings = Read(data / "config.json");
  EXPECT_EQ(settings.find("secret"), std::string::npos) << settings;
  EXPECT_NE(settings.find("corvel-protected:"), std::string::npos);
  EXPECT_NE(settings.back(), '\n');

  auto again = Load();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->keys.at("c1"), "secret");
  ASSERT_EQ((*again)->chats.size(), 2u);
  EXPECT_EQ(*(*again)->chats[0]->Items, *srv.chats[0]->Items);
  EXPECT_EQ((*again)->chats[0]->Browsers, srv.chats[0]->Browsers);
  EXPECT_EQ((*again)->devices, srv.devices);
  // The file must equal, byte for byte, what the second server would encode from its memory. That
  // shows that loading neither dropped nor reordered anything the encoder writes.
  EXPECT_EQ(Read(data / "state.json"), [&] {
    std::lock_guard lock((*again)->mu);
    return core::MarshalIndent((*again)->stateJSONLocked());
  }());
}

TEST_F(StateFixture, PromptCacheRecordIsLoadedAndSavedWithTheChat) {
  Write(data / "state.json", R"({"chats":[{"id":"0123456789abcdef","title":"t","config":{"provider":"vllm",
    "model":"m","workspace":""},"contextCache":{"identity":"abc","lastCall":"2026-01-02T03:04:05Z"}}]})");
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  auto& srv = **s;
  std::string identity;
  stateSnapshot snap;
  {
    std::lock_guard lock(srv.mu);
    // The run's configuration carries the cache record the chat was loaded with, first seen here
    // with identity "abc". Recording a call then changes the live record, and RecordOf prefers
    // that one to the loaded JSON, so the snapshot must hold the identity computed from cfg.
    agent::Config cfg = srv.runConfigLocked(srv.chats[0]);
    ASSERT_TRUE(cfg.Cache);
    EXPECT_EQ(cfg.Cache->snapshot().identity, "abc");
    cfg.Cache->record(std::chrono::system_clock::now(), cfg);
    identity = agent::cacheIdentity(cfg);
    snap = srv.snapshotLocked();
  }
  ASSERT_TRUE(srv.writeSnapshot(std::move(snap)));
  auto again = Load();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->chats[0]->Cache["identity"], identity);
}

TEST_F(StateFixture, ThePhoneToolsNeedTheBridgeThePhoneAndARunThatMayActUnasked) {
  Write(data / "state.json", R"({"chats":[{"id":"0123456789abcdef","title":"t","config":{"provider":"openai",
    "model":"m","workspace":""}}]})");
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  auto& srv = **s;
  std::lock_guard lock(srv.mu);
  // Without a bridge nothing is filtered here.
  EXPECT_FALSE(srv.runConfigLocked(srv.chats[0]).ToolAllowed);

  srv.bridge = std::make_shared<const mobileBridge>("corvel-test-bridge", std::string(64, 't'));
  struct Case {
    std::string mode;
    bool phone;
    bool phoneTools;
  };
  // With the provider "openai", the phone tools are open in the modes "yolo" and "auto" while the
  // phone is there. Asking for approval or a missing phone closes them, and the other tools are
  // judged the same in all four cases.
  for (const Case& c : std::vector<Case>{{"yolo", true, true},
                                         {"auto", true, true},
                                         {"approval", true, false},
                                         {"yolo", false, false}}) {
    SCOPED_TRACE(c.mode + (c.phone ? " with the phone" : " without the phone"));
    srv.approvalMode = c.mode;
    srv.phoneAvailable = c.phone;
    auto signal = std::make_shared<agent::CapabilitySignal>();
    agent::Config cfg = srv.runConfigLocked(srv.chats[0], signal);
    ASSERT_TRUE(cfg.ToolAllowed);
    EXPECT_EQ(cfg.CapabilitiesChanged, signal);
    EXPECT_EQ(cfg.ToolAllowed("phone_use"), c.phoneTools);
    EXPECT_EQ(cfg.ToolAllowed("adb_shell"), c.phoneTools);
    EXPECT_FALSE(cfg.ToolAllowed("request_permissions"));
    EXPECT_TRUE(cfg.ToolAllowed("browser_navigate"));
    EXPECT_TRUE(cfg.ToolAllowed("shell"));
    // The filter asks again each time: the phone's answer reaches a
    // configuration made before it.
    srv.phoneAvailable = !c.phone;
    // The expectation is worked out for the flipped value. In the first case the phone was there
    // and now is not, so the answer turns to false; in the last it was missing and now is there,
    // so "yolo" gives true. Under "approval" it stays false both ways.
    EXPECT_EQ(cfg.ToolAllowed("phone_use"), !c.phone && c.mode != "approval");
  }
  // "auto" on a provider without its own review asks, so the phone waits.
  srv.approvalMode = "auto";
  srv.phoneAvailable = true;
  // Only the chat's provider differs from the "auto" case in the table above, so the changed
  // answer comes from the provider alone.
  srv.chats[0]->Config.Provider = "compatible";
  EXPECT_FALSE(srv.runConfigLocked(srv.chats[0]).ToolAllowed("phone_use"));
}

TEST_F(StateFixture, AWorkspaceMustBeARegisteredFolderInsideTheProjects) {
  fs::create_directories(work / "app");
  fs::create_directories(work / "gone");
  // The link lies inside the workspace by its path but leads to the workspace's parent. A check
  // that compared path texts without resolving links would accept it.
  fs::create_directory_symlink(base, work / "up");
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  auto& srv = **s;
  std::lock_guard lock(srv.mu);
  // All four folders are registered, so a refusal of one of them comes from a later check than the
  // one for registration. "gone" is deleted after that, to leave a registered project without a
  // folder.
  for (const fs::path& p : {work / "app", work / "gone", fs::path("/etc"), work / "up"}) srv.projects.push_back(p);
  fs::remove(work / "gone");
  struct Case {
    std::string workspace;
    std::string error;  // empty: accepted
  };
  // "other" is the one path that was not registered and gets the message about choosing a project.
  // "/etc" and "up" are registered but lead outside, and "gone" fails with the system's own error,
  // of which just the end is compared.
  const std::vector<Case> cases = {
      {"", ""},
      {(work / "app").string(), ""},
      {(work / "other").string(), "Choose a registered project"},
      {"/etc", "The path is outside the workspace"},
      {(work / "up").string(), "The path is outside the workspace"},
      {(work / "gone").string(), "such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = srv.workspaceLocked(c.workspace);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.workspace << ": " << got.error().Message();
      // An empty workspace stands for the server's root, and an accepted path comes back as it was
      // given.
      EXPECT_EQ(*got, c.workspace.empty() ? srv.root : c.workspace);
    } else {
      ASSERT_FALSE(got) << c.workspace;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.workspace << ": " << got.error().Message();
    }
  }
}

TEST_F(StateFixture, ACopyMakesAMissingProjectFromTheLastNameOfItsPath) {
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  projectsync::Local engine = SyncEngine(**s);
  // Slashes at the end do not count as an empty last name: "somewhere/else//" gives "else",
  // created directly in the workspace without a "somewhere" above it.
  for (const char* name : {"app/", "somewhere/else//"}) {
    auto made = engine.Resolve(name, true);
    ASSERT_TRUE(made) << name << ": " << made.error().Message();
    EXPECT_TRUE(fs::is_directory(*made)) << name;
    // The workspace is made canonical before the comparison, as the temporary folder may itself be
    // reached through a link.
    EXPECT_EQ(fs::path(*made).parent_path(), fs::canonical(work)) << name;
  }
  // What counts is the last name: "x/.." is refused because it ends in "..", and "/" because
  // nothing is left once the slashes are gone. No folder may be made for any of these.
  for (const char* name : {".git", "..", "/", "x/.."}) {
    auto refused = engine.Resolve(name, true);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().Message(), "Invalid project name") << name;
  }
}

TEST_F(StateFixture, UnreadableFilesAreErrors) {
  // A named settings file that is missing is an error, not defaults.
  EXPECT_FALSE(Load((base / "missing.json").string()));
  // A failed load gives no server, so nothing is left running that could save an empty state over
  // the unreadable file. The second text is valid JSON with an object where the list of chats
  // belongs, and must fail as well.
  Write(data / "state.json", "{not json");
  EXPECT_FALSE(Load());
  Write(data / "state.json", R"({"chats":{"id":1}})");
  EXPECT_FALSE(Load());
}

TEST_F(StateFixture, BurstOfChangesSavesOnceAfterTheLast) {
  auto s = Load();
  ASSERT_TRUE(s);
  auto& srv = **s;
  // The lock is taken anew in each round, as ten separate changes would take it. The check after
  // the loop relies on the ten rounds ending well before the save's delay does.
  for (int i = 0; i < 10; ++i) {
    std::lock_guard lock(srv.mu);
    srv.scheduleSaveLocked();
  }
  EXPECT_FALSE(fs::exists(data / "state.json"));
  // Waits at most 100 times 50 ms, about 5 seconds, and goes on as soon as the file appears.
  for (int i = 0; i < 100 && !fs::exists(data / "state.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(data / "state.json"));
  // The ten requests shared one timer. A timer still pending here would mean that a second save
  // was queued for the same burst.
  EXPECT_FALSE(srv.saveTimer.Pending());
}

TEST_F(StateFixture, SavedTextMatchesTheEncodingOfTheWholeRecord) {
  auto s = Load();
  ASSERT_TRUE(s);
  auto& srv = **s;
  // Encodes the state in one go from the live objects. A save puts its text together from the
  // pieces kept for each chat, so the two must agree down to indentation, commas and escapes.
  auto whole = [&] {
    std::lock_guard lock(srv.mu);
    return core::MarshalIndent(srv.stateJSONLocked());
  };
  // Nothing at all: empty lists.
  ASSERT_TRUE(srv.save());
  EXPECT_EQ(Read(data / "state.json"), whole());

  for (int n = 0; n < 3; ++n) {
    auto c = std::make_shared<serverChat>();
    c->ID = "chat" + std::to_string(n);
    // Angle brackets, the ampersand, quotes, a letter outside ASCII and the line separator U+2028
    // are characters that JSON encoders treat differently, so both paths must escape them alike.
    c->Title = "<b>&\"t\" \u00e9\u2028 " + std::to_string(n);
    c->Config.Workspace = work.string();
    c->Config.Model = "m";
    c->appendHistory(agent::Message{.Role = "user", .Content = "line one\nline two\ttab"});
    // The picture's data is 4 characters long, far below the 4096 from which ExternaliseImages
    // moves data to a file, so it stays inline in the text.
    c->Items.edit().push_back(agent::ChatItem{.ID = "i1", .Kind = "user", .Text = "hi", .Images = {{"image/png", "AAAA"}}});
    c->Items.edit().push_back(agent::ChatItem{.ID = "i2", .Kind = "tool", .Tool = "shell", .Args = "{\"a\":[1,{}]}"});
    // EncodeChat leaves out the version, the versions and the browsers when they are empty.
    // Filling them in the middle chat alone covers records with and without these members, and the
    // nested empty list and object cover how empty values are laid out.
    if (n == 1) {
      c->Version = "v1";
      c->Versions = core::OrderedJson::parse(R"([{"id":"v1","nested":{"list":[],"obj":{}}}])");
      c->Browsers = core::OrderedJson::parse(R"([{"url":"http://127.0.0.1/"}])");
    }
    std::lock_guard lock(srv.mu);
    srv.chats.push_back(c);
  }
  srv.devices.push_back({"phone \"A\"", "ab", std::chrono::system_clock::now()});
  srv.devices.push_back({"desk", "cd", std::chrono::system_clock::now()});
  ASSERT_TRUE(srv.save());
  EXPECT_EQ(Read(data / "state.json"), whole());

  // One chat changes; the others' encoded texts are reused.
  {
    std::lock_guard lock(srv.mu);
    srv.addLocked(*srv.chats[1], agent::ChatItem{.Kind = "assistant", .Text = "more"});
  }
  ASSERT_TRUE(srv.save());
  // The new item is expected in the state file itself, so a state this small is written whole
  // again and not left to the journal.
  EXPECT_EQ(Read(data / "state.json"), whole());
  EXPECT_NE(Read(data / "state.json").find("\"more\""), std::string::npos);

  auto again = Load();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->chats.size(), 3u);
  EXPECT_EQ(*(*again)->chats[0]->History, *srv.chats[0]->History);
}

TEST_F(StateFixture, ALargeStateKeepsItsFileAndJournalsTheChangedChats) {
  // A chat large enough that rewriting the whole state for each change
  // would cost; a small one that changes.
  auto chat = [&](std::string id, std::size_t bytes) {
    auto c = std::make_shared<serverChat>();
    c->ID = std::move(id);
    c->Title = c->ID;
    c->Config.Workspace = work.string();
    c->Items.edit().push_back(agent::ChatItem{.ID = "i0", .Kind = "user", .Text = std::string(bytes, 'x')});
    return c;
  };
  auto first = Load();
  ASSERT_TRUE(first);
  auto& srv = **first;
  {
    std::lock_guard lock(srv.mu);
    srv.chats = {chat("small", 10), chat("big", 2 * 1024 * 1024)};
  }
  ASSERT_TRUE(srv.save());  // the first save writes the state file whole
  const std::string stateText = Read(data / "state.json");
  ASSERT_GT(stateText.size(), 2u * 1024 * 1024);

  auto reloaded = [&] {
    auto again = Load();
    EXPECT_TRUE(again) << again.error().Message();
    // Texts are cut to 8 characters, so the 2 MiB item shows as eight x's while "answer" stays
    // whole. The map sorts by ID, which is why the order of the chats is gathered separately.
    std::map<std::string, std::vector<std::string>> texts;
    for (const auto& c : (*again)->chats) {
      for (const auto& it : c->Items) texts[c->ID].push_back(it.Text.substr(0, 8));
    }
    std::vector<std::string> order;
    for (const auto& c : (*again)->chats) order.push_back(c->ID);
    return std::make_tuple(order, texts, (*again)->devices.size());
  };

  // Changes append to the journal; the state file stays as it was.
  {
    std::lock_guard lock(srv.mu);
    srv.addLocked(*srv.chats[0], agent::ChatItem{.Kind = "assistant", .Text = "answer"});
    // Inserting at the front moves "small" to place 1 and "big" to place 2. The order now differs
    // from the one on disk, so appendJournal has to find the former texts by ID and not by place.
    srv.chats.insert(srv.chats.begin(), chat("new", 5));
    srv.devices.push_back({"phone", "ab", std::chrono::system_clock::now()});
  }
  ASSERT_TRUE(srv.save());
  EXPECT_EQ(Read(data / "state.json"), stateText);
  // The big chat alone takes 2 MiB, so a journal below 4096 bytes cannot contain it; the record
  // merely names it in "order".
  EXPECT_LT(fs::file_size(data / "state.journal"), 4096u);
  auto [order, texts, devices] = reloaded();
  EXPECT_EQ(order, (std::vector<std::string>{"new", "small", "big"}));
  EXPECT_EQ(texts["small"], (std::vector<std::string>{"xxxxxxxx", "answer"}));
  EXPECT_EQ(devices, 1u);

  // A record cut short (the server killed while writing it, before its
  // answer) is dropped, and the next save writes over it.
  std::ofstream(data / "state.journal", std::ios::app) << "900\n{\"order\": [";
  // The tail claims 900 bytes but has 11 after its length line, so ReplayJournal stops there and
  // keeps what the whole record before it gave.
  std::tie(order, texts, devices) = reloaded();
  EXPECT_EQ(order, (std::vector<std::string>{"new", "small", "big"}));
  {
    std::lock_guard lock(srv.mu);
    srv.chats.erase(srv.chats.begin() + 1);  // "small" is deleted
  }
  // appendJournal first cuts the file back to the last whole record. The deletion needs no entry
  // of its own: "small" is missing from the new "order", and the replay keeps the chats named
  // there. The devices did not change, so they come from the earlier record.
  ASSERT_TRUE(srv.save());
  std::tie(order, texts, devices) = reloaded();
  EXPECT_EQ(order, (std::vector<std::string>{"new", "big"}));
  EXPECT_EQ(devices, 1u);

  // Once the journal is as large as the state (here the big item changes
  // each time, so each record holds it again), the state file is written
  // whole again and the old journal no longer counts.
  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard lock(srv.mu);
      srv.chats[1]->Items.edit(0).Text += "!";
      srv.addLocked(*srv.chats[1], agent::ChatItem{.Kind = "assistant", .Text = "more " + std::to_string(i)});
    }
    ASSERT_TRUE(srv.save());
  }
  EXPECT_NE(Read(data / "state.json"), stateText);
  std::tie(order, texts, devices) = reloaded();
  // The journal's header holds the hash of the state file it extends. Records for the former file
  // no longer match after the rewrite, so they are not applied a second time.
  EXPECT_EQ(order, (std::vector<std::string>{"new", "big"}));
  EXPECT_EQ(texts["big"], (std::vector<std::string>{"xxxxxxxx", "more 0", "more 1", "more 2"}));
}

TEST_F(StateFixture, WhenTheWholeStateCannotBeWrittenTheJournalTakesTheChanges) {
  auto first = Load();
  ASSERT_TRUE(first);
  auto& srv = **first;
  // The test keeps its own pointer to the chat it hands to the server, so later edits through it
  // change the server's chat and need the lock.
  auto big = std::make_shared<serverChat>();
  big->ID = "big";
  big->Config.Workspace = work.string();
  big->Items.edit().push_back(agent::ChatItem{.ID = "i0", .Kind = "user", .Text = std::string(2 << 20, 'x')});
  {
    std::lock_guard lock(srv.mu);
    srv.chats = {big};
  }
  ASSERT_TRUE(srv.save());
  // Records that hold the big item again until the journal is larger than
  // the state: the next save would write the state whole.
  for (int i = 0; i < 4 && srv.onDisk.journalBytes <= srv.onDisk.stateBytes; ++i) {
    {
      std::lock_guard lock(srv.mu);
      big->Items.edit(0).Text += "!";
      big->touch();
    }
    ASSERT_TRUE(srv.save());
  }
  ASSERT_GT(srv.onDisk.journalBytes, srv.onDisk.stateBytes);

  // The state file cannot be replaced now (its place is taken while the
  // save runs); the change goes to the journal.
  fs::rename(data / "state.json", base / "state.json");
  // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
  // removed as an empty one.
  fs::create_directories(data / "state.json" / "blocker");
  {
    std::lock_guard lock(srv.mu);
    srv.addLocked(*big, agent::ChatItem{.Kind = "assistant", .Text = "kept"});
  }
  auto saved = srv.save();
  // The result is checked after the former state file is back in place. The journal counts only
  // beside the file whose hash it names, so the load below needs those same bytes.
  fs::remove_all(data / "state.json");
  fs::rename(base / "state.json", data / "state.json");
  ASSERT_TRUE(saved) << saved.error().Message();
  auto again = Load();
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ((*again)->chats.size(), 1u);
  ASSERT_EQ((*again)->chats[0]->Items.size(), 2u);
  EXPECT_EQ((*again)->chats[0]->Items[1].Text, "kept");
}

TEST_F(StateFixture, AGrowingChatJournalsOnlyItsNewPartsAndACutRecordLeavesItLoadable) {
  auto first = Load();
  ASSERT_TRUE(first);
  auto& srv = **first;
  auto c = std::make_shared<serverChat>();
  c->ID = "big";
  c->Config.Workspace = work.string();
  const std::string big(2 * 1024 * 1024, 'x');
  for (int i = 0; i < 40; ++i) {
    c->appendHistory(agent::Message{.Role = i % 2 ? "assistant" : "user", .Content = "message " + std::to_string(i)});
    // The 2 MiB text sits in item 0, in front of the items changed later. A record that repeats
    // the front of the list is then large enough to break the size limit below.
    c->Items.push_back(agent::ChatItem{.ID = "i" + std::to_string(i), .Kind = "user",
                                       .Text = i == 0 ? big : "item " + std::to_string(i)});
  }
  {
    std::lock_guard lock(srv.mu);
    srv.chats = {c};
  }
  ASSERT_TRUE(srv.save());  // the state file, whole
  const std::string stateText = Read(data / "state.json");

  auto reloaded = [&] {
    auto again = Load();
    EXPECT_TRUE(again) << again.error().Message();
    return again ? std::move(*again) : nullptr;
  };
  // ASSERT_EQ returns from the function it stands in without a value, so this helper has to return
  // void. The one above returns a server and uses EXPECT_TRUE with a null pointer instead.
  auto sameAsLive = [&](const headlessServer& loaded) {
    std::lock_guard lock(srv.mu);
    ASSERT_EQ(loaded.chats.size(), 1u);
    EXPECT_EQ(*loaded.chats[0]->History, *c->History);
    EXPECT_EQ(*loaded.chats[0]->Items, *c->Items);
  };

  // New items, a changed one among the earlier, a message appended and
  // the history replaced by an equal one with another message: the
  // journal gets those, not the chat again.
  {
    std::lock_guard lock(srv.mu);
    srv.addLocked(*c, agent::ChatItem{.Kind = "assistant", .Text = "new answer"});
    // The list on disk has items 0 to 39. With item 30 changed and one appended, the unchanged
    // front is 30 items long, so the record needs items 30 to 40. Of the history, the 40 messages
    // on disk are unchanged and two are new.
    c->Items.edit(30).Text = "item 30, changed";
    c->appendHistory(agent::Message{.Role = "user", .Content = "appended"});
    // The history becomes another vector with equal contents at its front, so the saved part has
    // to be recognised although the object holding it was replaced.
    auto replaced = std::make_shared<std::vector<agent::Message>>(*c->History);
    replaced->push_back(agent::Message{.Role = "assistant", .Content = "from the run"});
    c->History = std::move(replaced);
    srv.changedLocked(c, -1);
  }
  ASSERT_TRUE(srv.save());
  EXPECT_EQ(Read(data / "state.json"), stateText);
  const auto afterFirst = fs::file_size(data / "state.journal");
  EXPECT_LT(afterFirst, 16u * 1024);
  sameAsLive(*reloaded());

  // A record cut half way (the server killed while writing it) leaves the
  // chat as the record before it left it.
  const auto history = *c->History;
  // These are copies, taken before the next edits, since the chat itself moves on while the cut
  // journal must lead back to this state.
  const auto items = *c->Items;
  {
    std::lock_guard lock(srv.mu);
    srv.addLocked(*c, agent::ChatItem{.Kind = "note", .Text = "never whole on disk"});
    // Changing item 0 leaves no common front, so this record replaces the whole list of items.
    // Applying half of it would lose items the earlier record had.
    c->Items.edit(0).Text = "the first item, changed";
  }
  ASSERT_TRUE(srv.save());
  const auto afterSecond = fs::file_size(data / "state.journal");
  ASSERT_GT(afterSecond, afterFirst);
  // Keeps the first record whole and half of the bytes of the second, whose stated length is then
  // more than what follows it.
  fs::resize_file(data / "state.journal", afterFirst + (afterSecond - afterFirst) / 2);
  auto cut = reloaded();
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->chats.size(), 1u);
  EXPECT_EQ(*cut->chats[0]->History, history);
  EXPECT_EQ(*cut->chats[0]->Items, items);
}

TEST_F(StateFixture, SnapshotsWrittenInEitherOrderLeaveTheNextSaveWhole) {
  // Two saves' snapshots with changes between them, written in either
  // order; the save after them holds every change.
  for (const bool newerFirst : {false, true}) {
    // The second round must start without the state and journal of the first, or its first save
    // would build on them.
    fs::remove_all(data);
    fs::create_directories(data);
    auto s = Load();
    ASSERT_TRUE(s);
    auto& srv = **s;
    auto c = std::make_shared<serverChat>();
    c->ID = "chat";
    c->Config.Workspace = work.string();
    stateSnapshot older, newer;
    {
      std::lock_guard lock(srv.mu);
      srv.chats = {c};
      for (int i = 0; i < 4; ++i) srv.addLocked(*c, agent::ChatItem{.Kind = "user", .Text = "item " + std::to_string(i)});
    }
    ASSERT_TRUE(srv.save());
    {
      std::lock_guard lock(srv.mu);
      srv.addLocked(*c, agent::ChatItem{.Kind = "assistant", .Text = "a"});
      older = srv.snapshotLocked();
      c->Items.edit(1).Text = "item 1, changed";
      srv.addLocked(*c, agent::ChatItem{.Kind = "assistant", .Text = "b"});
      newer = srv.snapshotLocked();
      // This change is in neither snapshot. The last save has to find it by comparing with what
      // the two writes really left on disk, whichever came first.
      c->Items.edit(2).Text = "item 2, changed";
      c->touch();
    }
    // After the swap the names are reversed: "older" holds the newer snapshot and is written
    // first.
    if (newerFirst) std::swap(older, newer);
    ASSERT_TRUE(srv.writeSnapshot(std::move(older)));
    ASSERT_TRUE(srv.writeSnapshot(std::move(newer)));
    ASSERT_TRUE(srv.save());
    auto again = Load();
    ASSERT_TRUE(again) << again.error().Message();
    ASSERT_EQ((*again)->chats.size(), 1u);
    EXPECT_EQ(*(*again)->chats[0]->Items, *c->Items) << "newer first: " << newerFirst;
  }
}

TEST_F(StateFixture, PicturesAreKeptInFilesBesideTheStateAndInlineOnesStillLoad) {
  // A state file of an older server: a photo held inline twice (in the
  // history and in the item), and a small icon.
  std::string bytes(3 * 4096, '\0');
  // The 12288 bytes take 16384 base64 characters, above the 4096 at which a picture gets a file.
  // The pattern runs through all byte values, zero included, so a file handled as text would not
  // compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  const std::string photo = agent::base64Encode(bytes);
  const core::Json image = {{"mime", "image/jpeg"}, {"data", photo}};
  const core::Json icon = {{"mime", "image/png"}, {"data", "AAAA"}};
  const core::Json old = {
      {"chats", core::Json::array({{{"id", "photos"},
                                    {"title", "photos"},
                                    {"history", core::Json::array({{{"role", "user"}, {"content", "look"},
                                                                    {"images", core::Json::array({image, icon})}}})},
                                    {"items", core::Json::array({{{"id", "i1"}, {"kind", "user"}, {"text", "look"},
                                                                  {"images", core::Json::array({image})}}})}}})},
      {"devices", core::Json::array()}};
  Write(data / "state.json", old.dump(2));
  // What an earlier start left in the folder: a picture no chat names and
  // a write cut short.
  fs::create_directories(data / "images");
  // This name has the form of a real picture file, 64 hex digits and an extension. It is removed
  // because no chat names it, and the partial file for the same reason.
  Write(data / "images" / (std::string(64, 'a') + ".png"), "stale");
  Write(data / "images" / ".partial-Ab12Cd", "cut");

  auto images = [](const headlessServer& srv) {
    std::vector<core::ImagePart> all;
    for (const auto& c : srv.chats) {
      for (const auto& m : *c->History) all.insert(all.end(), m.Images.begin(), m.Images.end());
      for (const auto& it : c->Items) all.insert(all.end(), it.Images.begin(), it.Images.end());
    }
    return all;
  };
  // The history is gathered before the items, so the photo comes first, then the icon, then the
  // photo again.
  const std::vector<core::ImagePart> want = {{"image/jpeg", photo}, {"image/png", "AAAA"}, {"image/jpeg", photo}};
  auto first = Load();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(images(**first), want);
  // One file for the photo, however often the chat holds it, with the
  // photo's own bytes; the icon stays inline and the leftovers are gone.
  std::vector<fs::path> files;
  // Nothing has been saved yet, so the load itself moved the photo out. The file's name is the
  // SHA-256 hash of the bytes, which is why both copies end in one file.
  for (const auto& e : fs::directory_iterator(data / "images")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Read(files[0]), bytes);
  EXPECT_EQ(files[0].extension(), ".jpg");

  ASSERT_TRUE((*first)->save());
  const std::string saved = Read(data / "state.json");
  EXPECT_EQ(saved.find(photo), std::string::npos);
  EXPECT_NE(saved.find(files[0].filename().string()), std::string::npos);
  EXPECT_NE(saved.find("\"AAAA\""), std::string::npos);
  auto again = Load();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(images(**again), want);

  // A picture whose file is gone leaves its chat loadable without it.
  fs::remove(files[0]);
  auto without = Load();
  ASSERT_TRUE(without) << without.error().Message();
  // The photo is gone from the history and from the item, as both named the same file. The message
  // and the item themselves remain.
  EXPECT_EQ(images(**without), (std::vector<core::ImagePart>{{"image/png", "AAAA"}}));
  EXPECT_EQ((*without)->chats[0]->Items[0].Text, "look");
}

TEST_F(StateFixture, AnOlderSnapshotNeverOverwritesANewerSave) {
  auto s = Load();
  ASSERT_TRUE(s);
  auto& srv = **s;
  stateSnapshot older, newer;
  {
    std::lock_guard lock(srv.mu);
    srv.devices.push_back({"old", "ab", {}});
    older = srv.snapshotLocked();
    srv.devices.push_back({"new", "cd", {}});
    newer = srv.snapshotLocked();
  }
  ASSERT_TRUE(srv.writeSnapshot(std::move(newer)));
  // Writing the outdated snapshot reports success although it must leave the newer text alone: its
  // changes are already on disk as part of the newer one.
  ASSERT_TRUE(srv.writeSnapshot(std::move(older)));
  EXPECT_NE(Read(data / "state.json").find("\"new\""), std::string::npos);
}

TEST_F(StateFixture, ASnapshotKeepsTheItemsAsTheyWereWhenTaken) {
  auto s = Load();
  ASSERT_TRUE(s);
  auto& srv = **s;
  stateSnapshot snap;
  {
    std::lock_guard lock(srv.mu);
    auto c = std::make_shared<serverChat>();
    c->ID = "0123456789abcdef";
    c->Config.Workspace = work.string();
    srv.chats.push_back(c);
    srv.addLocked(*c, agent::ChatItem{.Kind = "assistant", .Text = "streamed so far"});
    snap = srv.snapshotLocked();
    // A run streams into the item and adds another after the snapshot.
    c->Items.edit()[0].Text += " and later";
    srv.addLocked(*c, agent::ChatItem{.Kind = "note", .Text = "a later note"});
  }
  ASSERT_EQ(snap.chats.size(), 1u);
  ASSERT_TRUE(snap.chats[0].record);
  ASSERT_EQ(snap.chats[0].record->Items.size(), 1u);
  EXPECT_EQ(snap.chats[0].record->Items[0].Text, "streamed so far");
  ASSERT_TRUE(srv.writeSnapshot(std::move(snap)));
  const std::string saved = Read(data / "state.json");
  EXPECT_NE(saved.find("\"streamed so far\""), std::string::npos);
  EXPECT_EQ(saved.find("and later"), std::string::npos);
  EXPECT_EQ(saved.find("a later note"), std::string::npos);

  // The chat keeps its changes, and the next save writes them.
  EXPECT_EQ(srv.chats[0]->Items.size(), 2u);
  EXPECT_EQ(srv.chats[0]->Items[0].Text, "streamed so far and later");
  ASSERT_TRUE(srv.save());
  EXPECT_NE(Read(data / "state.json").find("a later note"), std::string::npos);
}

TEST_F(StateFixture, ChangesThatNeverPauseAreStillSaved) {
  // A run that streams for minutes re-arms the save every few milliseconds;
  // the save is bounded by the first unsaved change, not the last.
  auto s = Load();
  ASSERT_TRUE(s);
  auto& srv = **s;
  bool saved = false;
  for (int i = 0; i < 100 && !saved; ++i) {
    {
      // The lock is released before the sleep, so that the timer's save can take it. The requests
      // come 100 ms apart for at most 100 rounds, about 10 seconds, and a delay counted from the
      // latest request would keep being pushed back.
      std::lock_guard lock(srv.mu);
      srv.scheduleSaveLocked();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    saved = fs::exists(data / "state.json");
  }
  EXPECT_TRUE(saved);
}

// Console lines, answered on the server's standard-error writer.
class ConsoleFixture : public StateFixture {
 protected:
  void SetUp() override {
    // The folders must exist before Load, so the base fixture's part runs first. The answers are
    // caught in a string by replacing the server's error writer.
    StateFixture::SetUp();
    auto s = Load();
    ASSERT_TRUE(s);
    srv = std::move(*s);
    srv->errLine = [this](std::string_view t) { out += t; };
  }
  std::string Say(std::string_view line) {
    // Clearing first leaves the answer to this one line. The text is read as soon as consoleLine
    // returns, so the answer has to be written before that.
    out.clear();
    srv->consoleLine(line);
    return out;
  }
  std::unique_ptr<headlessServer> srv;
  std::string out;
};

TEST_F(ConsoleFixture, CommandsAndTheirAnswers) {
  EXPECT_EQ(Say("devices"), "No paired devices\n");
  for (const char* name : {"one", "two", "three"}) {
    srv->devices.push_back({name, "hash", std::chrono::system_clock::now()});
  }
  struct Case {
    std::string line, answer;
  };
  // The lines run in order on one server, and the last is the one that changes it. Commands are
  // matched by exact case, so "Pair" is unknown. Device numbers start at 1, so with three devices
  // both 0 and 4 are refused.
  const std::vector<Case> cases = {
      {"pair onlyone", "Usage: pair <pairing ID> <six-digit code>\n"},
      {"Pair a b", "Commands: pair <id> <code>, devices, revoke <number>\n"},
      {"pair nosuch 123456", "Pairing expired or unknown\n"},
      {"revoke", "Usage: revoke <device number from devices>\n"},
      {"revoke 0", "Unknown device\n"},
      {"revoke 4", "Unknown device\n"},
      {"revoke two", "Unknown device\n"},
      {"   ", ""},
      {"revoke 2", "Device revoked\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Say(c.line), c.answer) << c.line;
  // Words after "devices" are ignored. With "two" revoked, "three" moves up to number 2, so a
  // number is good only until the list changes.
  const std::string listed = Say("devices extra words");
  EXPECT_TRUE(listed.starts_with("1  \"one\"  ")) << listed;
  EXPECT_NE(listed.find("\n2  \"three\"  "), std::string::npos) << listed;
  // The test never calls save, so the file shows that revoking writes the state before it answers.
  EXPECT_TRUE(fs::exists(data / "state.json"));
}

TEST_F(ConsoleFixture, ApprovalCountsWrongCodesWithTheConfirmRoute) {
  srv->pairs["p1"] = serverPair{"Phone \"A\"", remoteapi::TokenHash("000042"),
                                std::chrono::steady_clock::now() + std::chrono::seconds(120), false, 0, ""};
  // The four answers before the limit look alike. The ended pairing stays known afterwards, so the
  // right code gets its own message and not the one for an unknown pairing.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Say("pair p1 000041"), "Incorrect code\n");
  // The fifth wrong code ends the pairing, and says so; the right code
  // no longer approves it.
  EXPECT_EQ(Say("pair p1 000041"),
            "Incorrect code. That was the fifth wrong code: this pairing has ended, and the device must ask again\n");
  EXPECT_EQ(Say("pair p1 000042"), "Pairing ended after five wrong codes: the device must ask again\n");

  // Same name and code under another ID: wrong codes are counted for each pairing, so the end of
  // "p1" does not block this one. The code begins with zeros and is compared as text, and the
  // quotes in the name come back escaped.
  srv->pairs["p2"] = serverPair{"Phone \"A\"", remoteapi::TokenHash("000042"),
                                std::chrono::steady_clock::now() + std::chrono::seconds(120), false, 0, ""};
  EXPECT_EQ(Say("pair p2 000042"), "Approved \"Phone \\\"A\\\"\". Finish connecting on that device.\n");
  EXPECT_TRUE(srv->pairs["p2"].Approved);
}

}  // namespace
}  // namespace corvel::server
