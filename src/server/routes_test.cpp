// The server's handlers over a plain-HTTP listener on 127.0.0.1, in
// process: what a client that stops reading, a revoked device and a forged
// image type can and cannot do, and a state answer that follows every
// change it shows; which pairing request the book of pending pairings
// takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/tool_images.h"
#include "core/json.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "remoteapi/pairing.h"
#include "server/pairing.h"
#include "server/server.h"
#include "server/test_support.h"

namespace corvel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Request uses this token unless told otherwise. Its device is added first, so "revoke 1" hits it,
// while the other token stays paired and can show what a revocation does to bystanders.
constexpr std::string_view kToken = "routes-test-device-token";
constexpr std::string_view kOtherToken = "routes-test-other-token";

// Gives each test its own folder, server and loopback listener. Tests reach the server in two
// ways: over HTTP through Request and Status, and directly through s_, where the chat list and the
// settings are touched under s_->mu.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/corvel-routes-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (fs::path(dir_) / "config").c_str(), 1);
    // The server is built on this cancellable context, and TearDown hands the same one to
    // EndServed.
    ctx_ = core::Context().WithCancel();
    auto made = newHeadlessServer(ctx_, dir_, dir_, "");
    ASSERT_TRUE(made) << made.error().Message();
    s_ = std::move(*made);
    s_->errLine = [](std::string_view) {};
    // The server holds only the hash of a token, while Request sends the plain text. Both devices
    // are added before the listener exists, so no request can find the list half filled.
    s_->devices.push_back({"first", remoteapi::TokenHash(kToken), std::chrono::system_clock::now()});
    s_->devices.push_back({"second", remoteapi::TokenHash(kOtherToken), std::chrono::system_clock::now()});
    http_ = ServeOnLoopback(*s_);
    ASSERT_TRUE(http_);
  }
  // The folder goes last because the server writes its state and images there; removing it earlier
  // would pull it from under a server still at work.
  void TearDown() override {
    EndServed(ctx_, http_, s_);
    fs::remove_all(dir_);
  }

  // Builds an authorized request that the caller may still change: the streams replace the
  // timeout, the posts set the method and body.
  net::ClientRequest Request(std::string path, std::string_view token = kToken) const {
    net::ClientRequest r;
    r.url = "http://" + http_->Address() + path;
    r.headers.Set("Authorization", "Bearer " + std::string(token));
    // A proxy set in the environment could otherwise take the loopback request away from the
    // listener under test.
    r.use_environment_proxy = false;
    // Bounds a request that the fault would hold forever; not a timing.
    r.timeout = 10s;
    return r;
  }
  // A request that fails or times out gives -1, which equals no HTTP status, so a hang shows up as
  // a plain mismatch in the caller's EXPECT_EQ.
  int Status(std::string path) const {
    auto got = net::Do(Request(std::move(path)));
    return got ? got->status : -1;
  }

  // Takes s_->mu itself, so the caller must not hold it. The chat is added without a broadcast or
  // a save, and the returned pointer is the same object the server lists, so later edits through
  // it are visible to the handlers.
  std::shared_ptr<serverChat> AddChat(std::string id) {
    auto c = std::make_shared<serverChat>();
    c->ID = std::move(id);
    c->Config.Workspace = dir_;
    std::lock_guard lock(s_->mu);
    s_->chats.push_back(c);
    return c;
  }

  // Members are destroyed in reverse order, so the listener goes before the server whose handlers
  // it calls.
  std::string dir_;
  core::Context ctx_;
  std::unique_ptr<headlessServer> s_;
  std::unique_ptr<net::Server> http_;
};

TEST_F(Routes, AClientThatStopsReadingAPageHoldsUpNoOtherRequest) {
  // A page far larger than what the socket buffers of both ends can hold.
  auto chat = AddChat("big");
  // 24 items of 512 KiB make a 12 MiB page.
  for (int i = 0; i < 24; ++i) {
    chat->Items.edit().push_back(
        agent::ChatItem{.ID = "i" + std::to_string(i), .Kind = "note", .Text = std::string(512 * 1024, 'x')});
  }

  // A raw socket, because net::Do would read the answer to its end, and this client has to stop
  // partway.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Set before connect, since the receive buffer shapes the window the connection starts with. The
  // smaller it is, the sooner the server's write blocks.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(http_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The limit is far above the 24 items, so the whole page is asked for at once.
  const std::string ask = "GET /api/chats/big?limit=100000 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          std::string(kToken) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  char head[100];
  // The first bytes prove that the handler has begun to answer; without this wait the checks below
  // might run before there is a blocked write.
  ASSERT_GT(::read(fd, head, sizeof head), 0);
  // The client reads no more; the handler's write is now stuck.
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(Status("/api/info"), 200);
  EXPECT_EQ(Status("/api/state"), 200);
  // Asks for the very chat whose page is stuck, so a handler that kept the chat or the server
  // locked while writing would fail here.
  EXPECT_EQ(Status("/api/chats/big?limit=1"), 200);
  ::close(fd);
}

TEST_F(Routes, ALongHolderOfTheLockParksNoConnectionOfOthers) {
  // Requests that need the lock wait for it while it is held at length
  // (as by a long save); they wait on workers, so the server's name and
  // an unknown path are still answered.
  std::unique_lock held(s_->mu);
  std::vector<std::future<int>> parked;
  // std::launch::async is needed: a deferred future would send its request only at get(), after
  // the lock is released, and nothing would be parked.
  for (int i = 0; i < 8; ++i) parked.push_back(std::async(std::launch::async, [&] { return Status("/api/state"); }));
  EXPECT_EQ(Status("/api/info"), 200);
  EXPECT_EQ(Status("/nowhere"), 404);
  // Released before the futures are read. With the lock still held, get() would wait until the
  // requests hit their ten-second limit and return -1.
  held.unlock();
  for (auto& p : parked) EXPECT_EQ(p.get(), 200);
}

TEST_F(Routes, RevokingADeviceEndsTheOpenEventStreams) {
  // The flags are atomic because the reader thread sets them while the test polls. The reader is
  // declared last, so it is stopped and joined before the flags it writes to are destroyed.
  struct Stream {
    std::atomic<bool> opened = false, ended = false;
    std::jthread reader;
  };
  auto open = [&](Stream& st, std::string_view token) {
    // The token is copied into the thread because the parameter is gone once open returns, while
    // the Stream itself belongs to the test and outlives the thread.
    st.reader = std::jthread([&, token](std::stop_token stop) {
      auto req = Request("/api/events", token);
      // Request's ten-second bound does not suit a stream that should stay open until the server
      // ends it.
      req.timeout = 0ms;
      // Ties the request to the thread's stop token, so a stream the server failed to end is still
      // cut off when the jthread is destroyed.
      req.stop = stop;
      (void)net::Stream(req, {}, [&](std::string_view) {
        // Set by the first data received, which is later than the connection being accepted: the
        // server is by then sending events to this client.
        st.opened = true;
        return true;
      });
      st.ended = true;
    });
    // Polls for at most 500 times 10 ms, or five seconds, and goes on as soon as the stream is
    // open.
    for (int i = 0; i < 500 && !st.opened; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(st.opened);
  };
  Stream revoked, other;
  open(revoked, kToken);
  open(other, kOtherToken);

  // Devices are counted from one here, so this removes "first", the owner of kToken, as the 401
  // below confirms.
  s_->consoleLine("revoke 1");
  for (int i = 0; i < 500 && !(revoked.ended && other.ended); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(revoked.ended);
  // Every stream ends; a device still paired comes back through the guard.
  EXPECT_TRUE(other.ended);
  auto again = net::Do(Request("/api/events", kToken));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  {
    std::lock_guard lock(s_->mu);
    EXPECT_TRUE(s_->subs.empty());
  }
}

TEST_F(Routes, AnEventStreamThatEndsLeavesTheListWhileTheServerIsBusy) {
  std::atomic<bool> opened = false;
  std::jthread reader([&](std::stop_token stop) {
    auto req = Request("/api/events");
    req.timeout = 0ms;
    req.stop = stop;
    (void)net::Stream(req, {}, [&](std::string_view) {
      opened = true;
      return true;
    });
  });
  for (int i = 0; i < 500 && !opened; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(opened);
  // Reads the list under subsMu alone, so it can be called further down while this same thread
  // holds s_->mu.
  auto listed = [&] {
    std::lock_guard lock(s_->subsMu);
    return s_->subs.size();
  };
  EXPECT_EQ(listed(), 1u);
  // The client leaves while the server's lock is held and nothing is
  // broadcast: its subscriber goes all the same.
  std::lock_guard busy(s_->mu);
  // Stopping and joining first makes sure that the client has really left before the wait for its
  // subscriber begins.
  reader.request_stop();
  reader.join();
  // Waits up to 4000 times 10 ms, or 40 seconds. The lock on s_->mu is held throughout, so a
  // removal that needed it could not finish in time.
  for (int i = 0; i < 4000 && listed() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(listed(), 0u);
}

TEST_F(Routes, ADeleteWhoseSaveFailsKeepsTheChatAndSavesItLater) {
  AddChat("kept");
  AddChat("doomed");
  // state.json cannot be replaced while a folder with something in it
  // stands in its place.
  const fs::path state = fs::path(dir_) / "state.json";
  // Creates state.json as a directory with a child. A rename cannot replace a directory that is
  // not empty, so the save fails whatever rights the test runs with.
  fs::create_directories(state / "blocker");
  auto asked = Request("/api/chats/doomed/delete");
  asked.method = "POST";
  auto got = net::Do(asked);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500) << got->body;
  {
    std::lock_guard lock(s_->mu);
    // The deletion must be undone in memory as well, or the server would go on without a chat
    // whose removal it reported as failed.
    EXPECT_NE(s_->chatLocked("doomed"), nullptr);
  }
  // Once the disk takes it, the state is saved without another change.
  fs::remove_all(state);
  // Looks for both ids in the raw text. A missing file reads as empty and counts as not saved yet.
  // Finding "doomed" shows that the restored chat was written, not the deletion tried again.
  auto saved = [&] {
    std::ifstream in(state);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("\"doomed\"") != std::string::npos && text.str().find("\"kept\"") != std::string::npos;
  };
  bool written = false;
  // Up to 600 tries of 50 ms, or 30 seconds. The assignment inside the condition keeps the last
  // result for the check after the loop.
  for (int i = 0; i < 600 && !(written = saved()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(written);
}

TEST_F(Routes, ItemImagesGoOutOnlyAsTheRasterTypeTheirBytesShow) {
  // The s suffix keeps the zero bytes inside the literal; read as a plain C string, it would end
  // at the first of them.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>)svg";
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  // Packs three bytes into 24 bits and cuts them into four 6-bit indexes, with = for each missing
  // byte. For example, the four bytes ff d8 ff e0 give "/9j/" for the first three and "4A==" for
  // the last.
  auto base64 = [](std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
      // Without the cast, a byte such as d8 could be sign-extended and its high bits would
      // overwrite the byte already placed above it.
      if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
  };
  struct Case {
    std::string claimed, bytes, type;
    bool download;
  };
  // The expected type follows the bytes, not the claim: WebP bytes called PNG go out as
  // image/webp. SVG can carry script, so it goes out as a plain download. The first claim has
  // header text after its type, which must not reach the answer.
  const std::vector<Case> cases = {
      {"image/png  Set-Cookie: pwned=1", png, "image/png", false},
      {"image/svg+xml", svg, "application/octet-stream", true},
      {"image/png", webp, "image/webp", false},
      {"image/png", "\xff\xd8\xff\xe0", "image/jpeg", false},
      {"image/gif", "GIF89a;", "image/gif", false},
  };
  auto chat = AddChat("pics");
  agent::ChatItem item{.ID = "u", .Kind = "user"};
  // All pictures go into one item in case order, so the image number in the path below is also the
  // index of the case.
  for (const auto& c : cases) item.Images.push_back(core::ImagePart{c.claimed, base64(c.bytes)});
  chat->Items.edit().push_back(item);

  for (std::size_t n = 0; n < cases.size(); ++n) {
    auto got = net::Do(Request("/api/chats/pics/items/0/images/" + std::to_string(n)));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->status, 200) << n;
    EXPECT_EQ(got->body, cases[n].bytes) << n;
    EXPECT_EQ(got->headers.Get("Content-Type"), cases[n].type) << n;
    // For pictures shown inline the header must be absent, which Get reports as an empty string.
    EXPECT_EQ(got->headers.Get("Content-Disposition"), cases[n].download ? "attachment" : "") << n;
    EXPECT_EQ(got->headers.Get("Content-Security-Policy"), "default-src 'none'") << n;
    EXPECT_EQ(got->headers.Get("X-Content-Type-Options"), "nosniff") << n;
    EXPECT_EQ(got->headers.Values("Set-Cookie").size(), 0u) << n;
  }

  // A type that does not claim an image is not served at all.
  chat->Items.edit().push_back(agent::ChatItem{.ID = "v", .Kind = "user"});
  // The bytes are a valid GIF signature each time, so only the claimed type can be the reason for
  // the refusal. Replacing the item's Images keeps the picture at the same path, item 1, image 0.
  for (std::string claimed : {"text/html", "", "application/pdf"}) {
    chat->Items.edit().back().Images = {core::ImagePart{claimed, base64("GIF89a;")}};
    auto got = net::Do(Request("/api/chats/pics/items/1/images/0"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404) << claimed;
    EXPECT_EQ(core::Parse(got->body)->value("error", ""), "Unreadable image") << claimed;
  }
}


TEST_F(Routes, APhotoSentWithAMessageIsKeptOnceInAFileBesideTheState) {
  // Four bytes for each pixel, 76800 in all.
  agent::Pixels pixels{160, 120, std::vector<std::uint8_t>(160 * 120 * 4)};
  std::uint32_t x = 7;
  for (auto& b : pixels.rgba) {
    // A fixed starting value gives the same noise on each run. Noise compresses poorly, which
    // keeps the encoded picture much longer than the 64 characters searched for in the state
    // below.
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after a short cycle.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  // Makes each pixel opaque by setting the fourth byte of its group.
  for (std::size_t i = 3; i < pixels.rgba.size(); i += 4) pixels.rgba[i] = 255;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server is asked to read it.
  std::ofstream(fs::path(dir_) / "photo.png", std::ios::binary) << *agent::encodePNG(pixels);
  AddChat("photos");

  auto req = Request("/api/send");
  req.method = "POST";
  req.headers.Set("Content-Type", "application/json");
  req.body = core::Json{{"chat", "photos"},
                        {"text", "look"},
                        {"attachments", core::Json::array({{{"name", "photo.png"},
                                                            {"path", dir_ + "/photo.png"},
                                                            {"workspace", dir_}}})}}
                 .dump();
  auto sent = net::Do(req);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;

  // On disk when answered: the picture once, in its file, and named by
  // the state, which does not hold its data.
  auto picture = [](const serverChat& c) {
    for (const auto& m : *c.History) {
      if (!m.Images.empty()) return m.Images[0];
    }
    return core::ImagePart{};
  };
  core::ImagePart kept;
  {
    // The send has started a run that may change the history on another thread, so the picture is
    // copied out under the lock and examined afterwards.
    std::lock_guard lock(s_->mu);
    kept = picture(*s_->chatLocked("photos"));
  }
  ASSERT_FALSE(kept.data.empty());
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(dir_) / "images")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The chat holds the picture as base64 and the file holds raw bytes. Data that does not decode
  // becomes an empty string and fails the comparison.
  EXPECT_EQ(agent::base64Decode(kept.data).value_or(""), bytes);
  std::ifstream stateFile(fs::path(dir_) / "state.json", std::ios::binary);
  const std::string state((std::istreambuf_iterator<char>(stateFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(state.find(files[0].filename().string()), std::string::npos);
  // The first 64 characters of the base64 text are enough to tell whether the data was written
  // into the state.
  EXPECT_EQ(state.find(kept.data.substr(0, 64)), std::string::npos);

  // A new start on the folder has the picture back in the chat.
  auto again = newHeadlessServer(core::Context(), dir_, dir_, "");
  ASSERT_TRUE(again) << again.error().Message();
  auto chat = (*again)->chatLocked("photos");
  ASSERT_TRUE(chat);
  // Compares the whole part, so the type has to survive the restart along with the data.
  EXPECT_EQ(picture(*chat), kept);
}

TEST_F(Routes, TheStateAnswerFollowsEveryChangeItShows) {
  auto chat = AddChat("one");
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns
  // one. A failed request or unreadable answer falls back to an empty Json.
  auto state = [&] {
    auto got = net::Do(Request("/api/state"));
    EXPECT_TRUE(got && got->status == 200);
    auto j = core::Parse(got ? got->body : "");
    return j ? *j : core::Json();
  };
  // Each change, made under the lock as the server makes it (and announced
  // as the server announces it: a change for the next flush, or the event
  // clients are sent), and where the next answer shows it.
  struct Change {
    std::string what;
    // Called with s_->mu held, so it may use the Locked methods but must not send a request to
    // this server.
    std::function<void(headlessServer&)> make;
    // Picks out the part of the answer that the change should alter, so an unrelated difference
    // elsewhere cannot make the check pass.
    std::function<core::Json(const core::Json&)> shown;
  };
  // Takes the chat's whole entry, so the message, rename and run cases need not name the field
  // that shows them.
  auto firstChat = [](const core::Json& j) { return j["chats"].empty() ? core::Json() : j["chats"][0]; };
  auto chats = [](headlessServer& s) { s.broadcastChatsLocked(); };
  auto settings = [](headlessServer& s) { s.broadcastLocked("settings", s.settingsLocked()); };
  // The order matters, as all changes act on one server: the run that ends is the one started just
  // before, and the deleted chat is the one added first.
  const std::vector<Change> changes = {
      {"a new chat",
       [&](headlessServer& s) {
         s.chats.push_back(std::make_shared<serverChat>(serverChat{.ID = "two"}));
         chats(s);
       },
       [](const core::Json& j) { return j["chats"].size(); }},
      {"a message",
       [&](headlessServer& s) {
         chat->Items.push_back({.ID = "m", .Kind = "user", .Text = "hi"});
         // The index of the item just added; the run cases pass -1 because they change no item.
         s.changedLocked(chat, 0);
       },
       firstChat},
      {"a rename",
       [&](headlessServer& s) {
         chat->Title = "renamed";
         chats(s);
       },
       firstChat},
      {"a run starting",
       [&](headlessServer& s) {
         chat->run = std::make_shared<serverRun>();
         s.changedLocked(chat, -1);
       },
       firstChat},
      {"a run ending",
       [&](headlessServer& s) {
         chat->run.reset();
         chats(s);
       },
       firstChat},
      {"a deleted chat",
       [&](headlessServer& s) {
         std::erase_if(s.chats, [](auto& c) { return c->ID == "two"; });
         (void)s.snapshotLocked();  // a deletion is saved before it is announced
       },
       [](const core::Json& j) { return j["chats"].size(); }},
      {"the preferences",
       [&](headlessServer& s) {
         s.instructions = "be brief";
         settings(s);
       },
       [](const core::Json& j) { return j["settings"]["userPreferences"]; }},
      {"the approval mode",
       [&](headlessServer& s) {
         s.approvalMode = "auto";
         settings(s);
       },
       [](const core::Json& j) { return j["settings"]["approvalMode"]; }},
      {"the effort",
       [&](headlessServer& s) {
         s.cfg.Effort = "high";
         settings(s);
       },
       [](const core::Json& j) { return j["settings"]["effort"]; }},
      {"the models loading",
       [&](headlessServer& s) {
         // Flipped instead of set, so the value differs whatever the server started with.
         s.loading = !s.loading;
         settings(s);
       },
       [](const core::Json& j) { return j["settings"]["loading"]; }},
      {"a model offered",
       [&](headlessServer& s) {
         s.choices["Fast"] = modelChoice{.ID = "fast", .Name = "Fast"};
         settings(s);
       },
       [](const core::Json& j) { return j["settings"]["models"]; }},
      {"a project",
       [](headlessServer& s) {
         s.projects.push_back("/tmp/elsewhere");
         s.broadcastLocked("projects", core::OrderedJson{{"projects", s.projects}});
       },
       [](const core::Json& j) { return j["projects"]; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // Asking just before the change matters: if the server keeps its answer for reuse, it now
    // holds an old one that the change has to replace.
    const core::Json before = state();
    {
      std::lock_guard lock(s_->mu);
      // The lock covers only the change. It must be free again before state(), whose handler waits
      // for it.
      c.make(*s_);
    }
    const core::Json after = state();
    EXPECT_NE(c.shown(after), c.shown(before));
    // Unchanged, the answer stays the same.
    EXPECT_EQ(state(), after);
  }
}

// ---- room in the book of pending pairings ----

// `n` pending pairings from `client`.
void Hold(std::map<std::string, serverPair>& pairs, const std::string& client, std::size_t n) {
  // Keys come from the map's current size, so repeated calls for different clients do not collide
  // as long as nothing is erased: after three entries p0 to p2, the next is p3.
  for (std::size_t i = 0; i < n; ++i) {
    serverPair p;
    p.Device = "device";
    p.Address = client;
    pairs.emplace("p" + std::to_string(pairs.size()), std::move(p));
  }
}

TEST(PairingRoom, EachClientHasItsShareAndNoneTakesAnothers) {
  // One instant serves all openings and checks, so their ages are exact and do not depend on how
  // fast the test runs.
  const auto now = std::chrono::steady_clock::now();
  std::map<std::string, serverPair> crowd;  // eight clients at their share
  PairingOpens crowdOpened;
  for (int i = 1; i <= 8; ++i) {
    const std::string client = "10.0.0." + std::to_string(i);
    Hold(crowd, client, headlessServer::kMaxPairsPerAddress);
    for (std::size_t k = 0; k < headlessServer::kMaxPairsPerAddress; ++k) NotePairing(crowdOpened, client, now);
  }
  std::map<std::string, serverPair> full;  // the whole book taken
  // Adds one pairing for each new client name, so no client has more than one and only the total
  // can be the reason for a refusal.
  for (std::size_t i = 0; full.size() < headlessServer::kMaxPendingPairs; ++i) Hold(full, "c" + std::to_string(i), 1);
  // A /24 that opened its share lately, every pairing refused since (so
  // none is pending), and a /16 whose /24s opened its share together.
  PairingOpens network, wide, earlier;
  for (std::size_t k = 0; k < headlessServer::kMaxPairsPerBlock; ++k) {
    // The two sets differ only in age, 100 and 130 seconds. The cases expect the first to count
    // still and the second to have lapsed, so the limit must lie between them.
    NotePairing(network, "10.0.1." + std::to_string(k), now - std::chrono::seconds(100));
    NotePairing(earlier, "10.0.1." + std::to_string(k), now - std::chrono::seconds(130));
  }
  for (std::size_t k = 0; k < headlessServer::kMaxPairsPerWideBlock; ++k) {
    NotePairing(wide, "10.2." + std::to_string(k) + ".1", now);
  }
  struct Case {
    const char* name;
    const std::map<std::string, serverPair>& pairs;
    // Held by value, unlike the pairs, so cases built from the same openings each work on their
    // own copy.
    PairingOpens opened;
    std::string client;
    bool admit;
  };
  const std::map<std::string, serverPair> none;
  Case cases[] = {
      {"an empty book", none, {}, "10.0.0.9", true},
      {"a client at its share", crowd, crowdOpened, "10.0.0.1", false},
      {"a ninth client beside eight at their share", crowd, crowdOpened, "10.0.0.9", true},
      {"a full book", full, {}, "10.0.0.9", false},
      {"a new address of a /24 that opened its share", none, network, "10.0.1.200", false},
      {"the IPv4-mapped form of such an address", none, network, "::ffff:10.0.1.200", false},
      {"an address of the next /24", none, network, "10.0.2.1", true},
      {"a /24 whose openings are older than a pairing's life", none, earlier, "10.0.1.200", true},
      {"a new /24 of a /16 that opened its share", none, wide, "10.2.200.1", false},
      {"an address of another /16", none, wide, "10.3.0.1", true},
  };
  for (auto& c : cases) EXPECT_EQ(RoomForPairing(c.pairs, c.opened, c.client, now), c.admit) << c.name;
}

TEST(PairingRoom, AddressBlocks) {
  using Blocks = std::array<std::string, 2>;
  EXPECT_EQ(AddressBlocks("192.168.1.20"), (Blocks{"192.168.1/24", "192.168/16"}));
  // The mapped form must give the same blocks as the plain IPv4 address, or one client could draw
  // on two separate shares.
  EXPECT_EQ(AddressBlocks("::ffff:192.168.1.20"), (Blocks{"192.168.1/24", "192.168/16"}));
  // Brackets are dropped and each group is padded to four digits, so 2001:db8:1:2 becomes
  // 20010db800010002 for the /64, and the first three groups make the /48.
  EXPECT_EQ(AddressBlocks("[2001:db8:1:2:3::1]"), (Blocks{"20010db800010002/64", "20010db80001/48"}));
  // These two differ only after the first 64 bits, so they share both blocks.
  EXPECT_EQ(AddressBlocks("2001:db8:1:2:4::1"), AddressBlocks("[2001:db8:1:2:3::1]"));
  // Text that is not an address stands as its own block at both levels, and the = keeps it apart
  // from the blocks of real addresses.
  EXPECT_EQ(AddressBlocks("somewhere"), (Blocks{"=somewhere", "=somewhere"}));
}

}  // namespace
}  // namespace corvel::server
