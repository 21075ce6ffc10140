// Whole-program tests of project files, attachments, hooks and item images
// on corvel-server, with curl as the client over HTTPS.
#include <cstdlib>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tool_images.h"
#include "core/json.h"
#include "kit/eventually.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"
#include "kit/temp_dir.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A paired corvel-server whose one connection is the fake model server.
class FilesServer {
 public:
  // Takes env by value so that the key variable can be appended to what a test passes in. The key
  // reaches the server only through that variable, whose name is given with -api-key-env.
  explicit FilesServer(std::vector<std::string> env = {}) {
    // The model list is set before the server starts, so that it offers the id that -model names
    // whenever the server asks.
    fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
    env.push_back("CORVEL_TEST_KEY=sk-test");
    s.Start({"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m", "-api-key-env",
             "CORVEL_TEST_KEY"},
            env);
    s.WaitReady();
    // Pairing goes through the running server, so it comes after WaitReady(). Auth() gives no
    // usable header until this is set.
    token = PairDevice(s, "Files phone");
  }

  Answer Get(const std::string& path) { return s.Curl("GET", path, "", {Auth()}); }
  Answer Post(const std::string& path, const Json& body) { return s.Curl("POST", path, body.dump(), {Auth()}); }
  // POSTs the bytes of a file as the body, with further curl arguments.
  Answer PostFile(const std::string& path, const std::string& file, const std::string& more = "") {
    // "-D -" writes the headers to the same stream as the body, to be split again below. `more`
    // goes in unquoted because it may hold several arguments, so its caller quotes them. It also
    // stands after --max-time 120: curl takes the last value given, so a test can shorten the
    // limit.
    std::string cmd = "curl -sS -k --max-time 120 -D - -X POST -H " + Quoted(Auth()) + " " + more +
                      " --data-binary @" + Quoted(file) + " " + Quoted("https://" + s.address + path);
    std::string out = Shell(cmd + " 2>&1");
    // An interim "100 Continue" answer comes before the real one.
    while (out.starts_with("HTTP/1.1 100") && out.find("\r\n\r\n") != std::string::npos) {
      // The + 4 steps over the blank line "\r\n\r\n" that ends the interim answer. The loop
      // condition makes sure that line exists, as npos + 4 would wrap to 3 and cut into the text.
      out = out.substr(out.find("\r\n\r\n") + 4);
    }
    Answer a;
    auto split = out.find("\r\n\r\n");
    // Keeps the line end of the last header, so that each header line ends in "\r\n", the mark
    // Header() cuts values at. Without a blank line there was no complete answer: the headers stay
    // empty and curl's own message becomes the body.
    a.headers = out.substr(0, split == std::string::npos ? 0 : split + 2);
    a.body = split == std::string::npos ? out : out.substr(split + 4);
    // %*s skips the protocol version, so "HTTP/1.1 200" gives 200. With empty headers nothing
    // matches and the status keeps its initial value.
    std::sscanf(a.headers.c_str(), "HTTP/%*s %d", &a.status);
    return a;
  }
  // The query is used as it stands, so callers percent-encode it. Each call overwrites the same
  // scratch file, which rules out two uploads at a time through this method.
  Answer Upload(const std::string& query, const std::string& bytes) {
    const std::string file = scratch / "body";
    scratch.Write("body", bytes);
    return PostFile("/api/files/upload?" + query, file);
  }
  std::string Auth() const { return "Authorization: Bearer " + token; }

  // Members are destroyed in reverse order: the server process goes before the fake model server
  // it is connected to.
  FakeModelServer fake;
  ServerProcess s;
  TempDir scratch;
  std::string token;
};

// Keeps the order of the answer, so that comparing with ElementsAre also checks how the server
// sorts. Folders get a slash: an entry "A" with dir true becomes "A/".
std::vector<std::string> Names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>() + (e["dir"] == true ? "/" : ""));
  return out;
}

// Looks at the folder itself and not below it, so callers pass the folder the upload was aimed at.
// A folder that does not exist makes the iterator throw.
std::vector<std::string> UploadLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".corvel-upload-")) out.push_back(e.path().filename());
  }
  return out;
}

// Finds the header whatever its case, but cuts the value from the original text, so the value's
// own case survives. Lowering changes no length, which is why a position in the copy fits the
// original. A missing header gives "", the same as an empty one.
std::string Header(const Answer& a, std::string_view name) {
  std::string lower = a.headers;
  // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line end ties the name to the start of a line: "Type" is not found inside
  // "Content-Type".
  std::string key = "\r\n" + std::string(name) + ": ";
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  return a.headers.substr(start, a.headers.find("\r\n", start) - start);
}

TEST(ServerFiles, ListPreviewDownloadAndUpload) {
  FilesServer fs_;
  const fs::path ws = fs_.s.workspace;
  fs::create_directories(ws / "A");
  fs::create_directories(ws / "b");
  fs::create_directories(ws / ".git");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // server is asked for it.
  std::ofstream(ws / "a.txt") << "hello\n";
  std::ofstream(ws / "B.txt") << "B";
  std::ofstream(ws / ".gitignore") << "build/\n";
  fs::create_symlink("/etc", ws / "etc-link");

  // %2F is "/", which stands for the root of the project and comes back as an empty path.
  Answer list = fs_.Get("/api/files?path=%2F");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["path"], "");
  // Folders come first, then files, each sorted without regard to case: in byte order "B.txt"
  // would precede "a.txt". The .git folder and the link to /etc are left out, while .gitignore
  // stays.
  EXPECT_THAT(Names(list.Json()), ElementsAre("A/", "b/", ".gitignore", "a.txt", "B.txt"));

  Answer preview = fs_.Get("/api/files/content?path=a.txt");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Json()["text"], "hello\n");
  EXPECT_EQ(preview.Json()["size"], 6);

  Answer down = fs_.Get("/api/files/download?path=a.txt");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, "hello\n");
  EXPECT_EQ(Header(down, "Content-Disposition"), "attachment; filename=a.txt");
  EXPECT_EQ(Header(down, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Header(down, "Content-Length"), "6");
  // A folder inside the project is refused with a message of its own, unlike the paths outside it
  // in the next test.
  Answer folder = fs_.Get("/api/files/download?path=A");
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.Json()["error"], "Choose a regular file");

  Answer first = fs_.Upload("path=A&name=notes.md", "one");
  // The second upload of a name must not replace the first. It gets a number before the extension,
  // "notes (2).md", and the answer carries the name really used.
  Answer second = fs_.Upload("path=A&name=notes.md", "two");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json()["path"], "A/notes.md");
  EXPECT_EQ(second.Json()["path"], "A/notes (2).md");
  EXPECT_EQ(ReadFile(ws / "A/notes (2).md"), "two");
  // The name decodes to " ../x.txt ". Blanks are trimmed and only the last component counts, so
  // the file lands in A and not one level up.
  Answer climbing = fs_.Upload("path=A&name=%20..%2Fx.txt%20", "x");
  EXPECT_EQ(climbing.Json()["path"], "A/x.txt") << climbing.body;
  EXPECT_THAT(UploadLeftovers(ws / "A"), ElementsAre());

  // A name that is not UTF-8 is saved under the repaired name the answer
  // gives, so that the answer's path downloads.
  Answer raw = fs_.Upload("path=A&name=caf%E9.txt", "latin-1");
  ASSERT_EQ(raw.status, 200) << raw.body;
  // The single byte E9 is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8, as the
  // next request spells it.
  EXPECT_EQ(raw.Json()["path"], "A/caf\uFFFD.txt");
  Answer back = fs_.Get("/api/files/download?path=A%2Fcaf%EF%BF%BD.txt");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, "latin-1");

  // Files still being written, or left by a process that was killed while
  // writing them, are not listed.
  std::ofstream(ws / "A" / ".corvel-upload-1234") << "half";
  std::ofstream(ws / "A" / ".corvel-sync-ab12cd") << "half";
  Answer inA = fs_.Get("/api/files?path=A");
  ASSERT_EQ(inA.status, 200) << inA.body;
  // "notes (2).md" sorts before "notes.md" because a space (0x20) is less than a dot (0x2E).
  // Neither of the two hidden names written above appears.
  EXPECT_THAT(Names(inA.Json()), ElementsAre("caf\uFFFD.txt", "notes (2).md", "notes.md", "x.txt"));
}

TEST(ServerFiles, PathsLeavingTheProjectAreRefused) {
  FilesServer fs_;
  const fs::path ws = fs_.s.workspace;
  TempDir outside;
  outside.Write("secret.txt", "secret");
  std::ofstream(ws / "a.txt") << "a";
  fs::create_symlink(outside.path(), ws / "out");
  // The link dangles: planted.txt does not exist, so a write that followed trap.txt would create
  // it outside the project. The end of the test checks that it did not.
  fs::create_symlink(outside / "planted.txt", ws / "trap.txt");

  struct Case {
    std::string method, target;
    int status;
    // Empty when only the status is checked.
    std::string error;
  };
  // Listing and content answer 404 to a path outside, download and upload 400, and a foreign
  // workspace gets 403. One download path holds a NUL after "a.txt", which must not make the
  // server stop reading there and serve that file.
  const Case cases[] = {
      {"GET", "/api/files?path=..", 404, "The path is outside the workspace"},
      {"GET", "/api/files?path=%2F%2Fetc", 404, "The path is outside the project"},
      {"GET", "/api/files?path=out", 404, "The path is outside the workspace"},
      {"GET", "/api/files/content?path=out%2Fsecret.txt", 404, "The path is outside the workspace"},
      {"GET", "/api/files/content?path=..%2F..%2F..%2Fetc%2Fpasswd", 404, "The path is outside the workspace"},
      {"GET", "/api/files/download?path=out%2Fsecret.txt", 400, "The path is outside the workspace"},
      {"GET", "/api/files/download?path=%2F%2Fetc%2Fpasswd", 400, "The path is outside the project"},
      {"GET", "/api/files/download?path=a.txt%00%2F..%2F..%2Fsecret", 400, "The path is outside the project"},
      {"POST", "/api/files/upload?path=..&name=x.txt", 400, "The path is outside the workspace"},
      {"POST", "/api/files/upload?path=out&name=x.txt", 400, "The path is outside the workspace"},
      {"POST", "/api/files/upload?name=trap.txt", 400, "The path is outside the workspace"},
      {"POST", "/api/files/upload?name=..", 400, "Invalid file name"},
      {"POST", "/api/files/upload?path=a.txt&name=x.txt", 400, "Choose a folder of the project"},
      {"GET", "/api/files?workspace=%2Fetc", 403, ""},
  };
  for (const auto& c : cases) {
    // Upload() adds the route itself, so only the query after "?" is passed on. Every POST row
    // therefore has to be an upload target.
    Answer a = c.method == "GET" ? fs_.Get(c.target) : fs_.Upload(c.target.substr(c.target.find('?') + 1), "x");
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Json()["error"], c.error) << c.target;
    }
  }
  // Besides the status codes, the outside folder is looked at directly: planted.txt could only
  // come through the file link, x.txt through the folder link.
  EXPECT_EQ(fs::directory_iterator(outside.path())->path().filename(), "secret.txt");
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  EXPECT_THAT(UploadLeftovers(ws), ElementsAre());
}

// An upload whose client goes away mid-body leaves neither the file nor
// its temporary copy; one declared over 512 MiB is refused before a byte
// is read.
TEST(ServerFiles, ACutUploadLeavesNoFile) {
  FilesServer fs_;
  const fs::path ws = fs_.s.workspace;
  // The client has 4096 bytes but declares 1000000, so the server keeps waiting for the rest until
  // curl gives up after 3 seconds.
  const std::string part = fs_.scratch.Write("part", std::string(4096, 'p'));
  // PostFile() blocks until curl ends, so it runs in a thread while this one watches the folder
  // for the temporary file.
  std::thread client([&] {
    fs_.PostFile("/api/files/upload?name=cut.bin", part, "--max-time 3 -H 'Content-Length: 1000000'");
  });
  bool started = false;
  // Up to 100 looks 20 ms apart, about 2 seconds, which fits within the 3 seconds the client stays
  // connected. Without seeing the temporary file, its absence later would prove nothing.
  for (int i = 0; i < 100 && !started; ++i) {
    started = !UploadLeftovers(ws).empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joined before anything is checked: a std::thread destroyed while joinable ends the whole
  // program.
  client.join();
  EXPECT_TRUE(started) << "the upload never began";
  // The server may notice the lost client a little later, so the clean-up gets about 5 seconds.
  for (int i = 0; i < 250 && !UploadLeftovers(ws).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(UploadLeftovers(ws), ElementsAre());
  EXPECT_FALSE(fs::exists(ws / "cut.bin"));

  // 600000000 is above 512 MiB, which is 536870912 bytes. The client never has that many to send,
  // so this answer cannot depend on the whole body arriving.
  Answer over = fs_.PostFile("/api/files/upload?name=big.bin", part, "-H 'Content-Length: 600000000'");
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(over.Json()["error"], "The file did not arrive whole");
  EXPECT_FALSE(fs::exists(ws / "big.bin"));
}

// The peak resident memory of a process, in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmHWM:   12345 kB". std::stol skips the blanks and stops at the unit,
    // giving 12345. The value is a high-water mark that does not fall when memory is freed, so a
    // short peak between two readings still shows.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // Reached when the process is gone or the line is missing. The caller's check that the first
  // reading is above 0 catches it.
  return -1;
}

TEST(ServerFiles, AStartRemovesThePartialFilesAKilledServerLeft) {
  ServerProcess s;
  s.Start();
  s.WaitReady();
  // What a killed server's uploads, project copies and attachment copies
  // leave; files of other names stay.
  const std::vector<std::string> partial = {"sub/.corvel-upload-4711", "proj/deep/.corvel-sync-Ab12Cd",
                                            "tmp/.corvel-attach-0123456789ab"};
  // Near misses: a file beside a partial one, a name that shares only the ".corvel-" start, and a
  // finished file in the folder of an attachment copy.
  const std::vector<std::string> kept = {"sub/notes.txt", ".corvel-notes", "tmp/0123456789ab-photo.png"};
  for (const auto& name : partial) {
    const fs::path p = s.workspace / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "half";
  }
  // Relies on the loop above having created sub and tmp, as a stream does not create folders.
  for (const auto& name : kept) std::ofstream(s.workspace / name) << "whole";
  // Written just now by the server itself, whose id its names hold: they go
  // once it is gone, however young, whatever else runs.
  const std::string killed = std::to_string(s.Pid());
  const std::vector<std::string> named = {"proj/.corvel-sync-" + killed + "-Ab12Cd",
                                          "sub/.corvel-upload-" + killed + "-4711"};
  for (const auto& name : named) std::ofstream(s.workspace / name) << "half";
  // SIGKILL cannot be caught, so the server has no chance to tidy up and the next start has to.
  s.Stop(SIGKILL);
  // Changed two hours ago. A file younger than an hour also stays while
  // any other corvel program that started before it still runs, and the
  // programs of tests running beside this one may be such; those cases are
  // the sweep's own tests.
  for (const auto& name : partial) {
    fs::last_write_time(s.workspace / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }

  s.ForgetOutput();
  s.Start();
  s.WaitReady();
  for (const auto& name : partial) {
    // The files may go after the server reports ready, so their removal is waited for.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(s.workspace / name); })) << name;
  }
  for (const auto& name : named) {
    EXPECT_TRUE(Eventually([&] { return !fs::exists(s.workspace / name); })) << name;
  }
  // Looked at last, once the sweep has been seen to remove files from the same folders.
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(s.workspace / name)) << name;
}

// A 192 MiB upload passes through the server without being held in memory:
// holding it would raise the peak by three times the bound below.
// The sanitizer's quarantine keeps freed blocks resident for a while; it is
// kept small here so that the peak shows what the server holds.
TEST(ServerFiles, ALargeUploadStreamsToDisk) {
  // After the run's own options (where reports go), which it keeps.
  const char* options = std::getenv("ASAN_OPTIONS");
  // Sanitizer options are joined by colons and a later one overrides an earlier one, so the test's
  // own go last. With ASAN_OPTIONS "a=1" the result starts with "a=1:", and with none there is no
  // stray colon.
  const std::string kept = options && *options ? std::string(options) + ":" : std::string();
  FilesServer fs_({"ASAN_OPTIONS=" + kept + "quarantine_size_mb=1:detect_leaks=0"});
  constexpr std::uintmax_t kSize = 192ull * 1024 * 1024;
  const std::string big = fs_.scratch.Write("big.bin", "");
  // Growing an empty file gives 192 MiB of zeros without the test building them in memory.
  fs::resize_file(big, kSize);
  const long before = PeakKiB(fs_.s.pid());
  Answer a = fs_.PostFile("/api/files/upload?name=big.bin", big);
  const long after = PeakKiB(fs_.s.pid());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(fs::file_size(fs_.s.workspace / "big.bin"), kSize);
  fs::remove(fs_.s.workspace / "big.bin");
  // Without a valid first reading, the difference below would mean nothing.
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

TEST(ServerFiles, HooksReadAndSaveWithTheirChecks) {
  FilesServer fs_;
  Answer empty = fs_.Get("/api/hooks");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Json()["count"], 0);
  // With no hooks saved, the content is still a template with empty lists, while the count is 0.
  EXPECT_THAT(empty.Json()["content"].get<std::string>(), HasSubstr("\"PreToolUse\": []"));
  const std::string path = empty.Json()["path"];
  EXPECT_TRUE(path.ends_with("/corvel/hooks.json")) << path;

  const std::string hooks =
      R"({"hooks":{"PreToolUse":[{"matcher":"shell","hooks":[{"type":"command","command":"true"}]}]}})";
  // The field is spelled "Content" here and "content" below: both are accepted.
  Answer saved = fs_.Post("/api/hooks", {{"Content", hooks}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.Json(), (Json{{"ok", true}, {"count", 1}}));
  // The text comes back exactly as it was sent, not parsed and written anew.
  EXPECT_EQ(fs_.Get("/api/hooks").Json()["content"], hooks);

  Answer bad = fs_.Post("/api/hooks", {{"content", "{"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.Json()["error"].get<std::string>(), ::testing::StartsWith("Not valid hooks JSON: "));
  Answer unknown = fs_.Post("/api/hooks", {{"content", R"({"hooks":{"Later":[]}})"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_THAT(unknown.Json()["error"].get<std::string>(), HasSubstr("Unknown event \"Later\""));
  // A content that is no string is refused as a request, before it is looked at as hooks JSON.
  EXPECT_EQ(fs_.Post("/api/hooks", {{"content", 5}}).Json()["error"], "Invalid request");
  // None of the three refused saves has touched the file.
  EXPECT_EQ(ReadFile(path), hooks);
}

// An attached PNG becomes an image of the user's message and its item; the
// item's images are served by position.
TEST(ServerFiles, AttachedImagesReachTheModelAndTheItem) {
  FilesServer fs_;
  fs_.fake.Enqueue(Reply::Text("nice picture"));
  // 3 by 2 pixels of 4 bytes each make the 24 bytes.
  corvel::agent::Pixels pixels{3, 2, std::vector<std::uint8_t>(24, 90)};
  const std::string png = *corvel::agent::encodePNG(pixels);
  Answer att = fs_.PostFile("/api/attachments?name=dir%2Fpic.png", fs_.scratch.Write("pic.png", png));
  ASSERT_EQ(att.status, 200) << att.body;
  EXPECT_EQ(att.Json()["name"], "pic.png");

  // The message carries two images: the uploaded PNG takes position 0, the inline one, whose type
  // is no image type, position 1. The requests at the end of the test rely on this order.
  Answer sent = fs_.Post("/api/send", {{"text", "see"},
                                       {"attachments", Json::array({att.Json()})},
                                       {"images", Json::array({{{"mime", "application/pdf"}, {"data", "JVBERg=="}}})}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json()["chat"];
  auto req = fs_.fake.LastRequest();
  // The answer to the send may come before the model is asked, so this waits up to 400 times 50
  // ms, or 20 seconds.
  for (int i = 0; i < 400 && !req; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    req = fs_.fake.LastRequest();
  }
  ASSERT_TRUE(req) << "the model was never asked";
  // The whole encoded file is searched for, so a picture this small must reach the model
  // unchanged.
  EXPECT_THAT(req->json.dump(), HasSubstr("data:image/png;base64," + corvel::agent::base64Encode(png)));

  const std::string items = "/api/chats/" + id + "/items/";
  Answer image = fs_.Get(items + "0/images/0");
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.body, png);
  EXPECT_EQ(Header(image, "Content-Type"), "image/png");
  EXPECT_EQ(Header(image, "Cache-Control"), "private, max-age=86400");
  struct Case {
    std::string path, error;
  };
  // Position 1 exists but cannot be served as an image. The others do not exist: past the end,
  // negative, an unknown item, and an item that is no number.
  for (const Case& c : {Case{"0/images/1", "Unreadable image"}, Case{"0/images/2", "No such image"},
                        Case{"0/images/-1", "No such image"}, Case{"99/images/0", "No such image"},
                        Case{"x/images/0", "No such image"}}) {
    Answer a = fs_.Get(items + c.path);
    EXPECT_EQ(a.status, 404) << c.path;
    EXPECT_EQ(a.Json()["error"], c.error) << c.path;
  }
}

// A photo of the size a phone sends: 1900 by 1300 pixels of noise, a
// PNG of about 7.4 MB.
std::string Photo() {
  corvel::agent::Pixels p{1900, 1300, std::vector<std::uint8_t>(1900 * 1300 * 4)};
  // A fixed start value gives the same picture in every run. The top byte is used because the low
  // bits of such a generator repeat after few steps.
  std::uint32_t x = 12345;
  for (auto& b : p.rgba) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  // Runs after the noise, which filled the alpha bytes too. It makes the picture opaque and leaves
  // 1900 * 1300 * 3 = 7410000 bytes of noise that hardly compress.
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  return *corvel::agent::encodePNG(p);
}

TEST(ServerFiles, PhotosAreKeptAtTheSizeAModelReads) {
  FilesServer fs_;
  fs_.fake.Enqueue(Reply::Text("two photos"));
  const std::string png = Photo();
  // Guards the premise of the size comparisons at the end, which would say little about a small
  // file.
  ASSERT_GT(png.size(), 7'000'000u);
  const std::string file = fs_.scratch.Write("photo.png", png);
  Answer one = fs_.PostFile("/api/attachments?name=one.png", file);
  Answer two = fs_.PostFile("/api/attachments?name=two.png", file);
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_EQ(two.status, 200) << two.body;
  // Shrinking two photos takes a while on a loaded machine.
  const Json body = {{"text", "see"}, {"attachments", Json::array({one.Json(), two.Json()})}};
  // Calls Curl() directly, as Post() has no way to pass a longer time limit.
  Answer sent = fs_.s.Curl("POST", "/api/send", body.dump(), {fs_.Auth()}, std::chrono::seconds(90));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json()["chat"];
  const std::string items = "/api/chats/" + id + "/items/0/images/";
  for (const char* n : {"0", "1"}) {
    Answer image = fs_.Get(items + n);
    ASSERT_EQ(image.status, 200) << n;
    EXPECT_EQ(Header(image, "Content-Type"), "image/jpeg") << n;
    auto size = corvel::agent::imageSize(image.body);
    ASSERT_TRUE(size) << n;
    // The longer side is brought to 1568 and the other follows in proportion: 1300 * 1568 / 1900 =
    // 1072.8, cut to 1072.
    EXPECT_EQ(size->width, 1568) << n;
    EXPECT_EQ(size->height, 1072) << n;
  }
  // Neither the saved state nor the model's request carries the full photos.
  auto req = fs_.fake.LastRequest();
  for (int i = 0; i < 400 && !req; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    req = fs_.fake.LastRequest();
  }
  ASSERT_TRUE(req) << "the model was never asked";
  // The request holds both photos in base64, which adds a third to each, and must still be smaller
  // than one original.
  EXPECT_LT(req->json.dump().size(), png.size());
  EXPECT_LT(fs::file_size(fs_.s.data / "state.json"), png.size());
}

}  // namespace
