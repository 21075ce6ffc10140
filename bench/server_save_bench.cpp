// How long a save of a large state.json holds up other requests.
//
// The server holds 20 chats of 500 messages (about 10 MB of state) and
// runs its handlers in this process on a plain-HTTP listener on 127.0.0.1.
// While one chat changes and the state is saved over and over (as during a
// streaming run), a client on a connection opened before the clock starts
// asks for GET /api/state back to back. The figures are the slowest and the
// median answer during the saves, as ratios to the median answer of the
// same client without saves (the floor, measured in the same run) and to
// the slowest answer without saves (the machine's noise). The longest
// time a save holds the lock is reported beside them.
//
// A short send beside one 60 MiB chat: the median and slowest answers of
// POST /api/send to a small chat while the large one sits in the state,
// as ratios to the median answer of the same sends on the same kind of
// server without it (the quiet case, in the same run).
//
// A short send into that 60 MiB chat itself: the answers of three sends
// (each saved before its answer) and the server's resident growth over
// them (peak and after), beside the quiet sends and the floor of writing
// the chat's text once (write and fdatasync of 60 MiB in the data folder,
// what a save that rewrites the chat costs at least).
//
// Sends beside 3,000 chats: the median and 99th-percentile answers of
// POST /api/send from 8 senders at once, each into a chat of its own, over
// the same from one sender alone on the same server, and over the floor of
// one flushed write of a journal record's size (in the same run).
//
// 200 chats deleted one after the other among 3,000: the time of all of
// them over as many flushed writes of a journal record's size.
//
// A 60 MiB chat imported through POST /api/sync/import as a project copy
// brings it: the answer's time and the server's resident growth (peak and
// after) beside the floors of the same run, the same archive's bytes
// uploaded through POST /api/files/upload and a plain JSON parse of the
// chat's text; and the slowest GET /api/state answered during the import
// over the slowest without it (what the import holds the server's lock
// for).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "projectsync/archive.h"
#include "remoteapi/pairing.h"
#include "server/server.h"
#include "served_server.h"
#include "server_chats.h"

namespace {

using namespace corvel;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-device-token";
constexpr int kChats = 20;
constexpr int kMessages = 500;

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/corvel-save-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (std::filesystem::path(dir) / "config").c_str(), 1);
    ctx = core::Context().WithCancel();
    server = std::move(*server::newHeadlessServer(ctx, dir, dir, ""));
    bench::FillChats(*server, dir, kToken, kChats, kMessages);
    // routes() takes the server's lock itself.
    http = std::make_unique<net::Server>(server->routes(), net::ServerOptions{});
    if (!http->Start("127.0.0.1:0")) std::abort();
  }

  ~Setup() {
    ctx.Cancel();
    http->Shutdown(std::chrono::seconds(2));
    server->close();
    std::filesystem::remove_all(dir);
  }

  net::ClientRequest State() const {
    net::ClientRequest r;
    r.url = "http://" + http->Address() + "/api/state";
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    r.use_environment_proxy = false;
    return r;
  }

  // Answer times of back-to-back requests while `busy` runs beside them.
  std::vector<double> Latencies(int requests, const std::function<void(std::stop_token)>& busy) const {
    std::vector<double> ms;
    std::jthread beside;
    if (busy) beside = std::jthread(busy);
    for (int i = 0; i < requests; ++i) {
      auto t0 = Clock::now();
      (void)net::Do(State());
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
  }

  std::string dir;
  core::Context ctx;
  std::unique_ptr<server::headlessServer> server;
  std::unique_ptr<net::Server> http;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_RequestsDuringSavesOf10MB(benchmark::State& state) {
  Setup setup;
  // Warm up: connections, allocator, the first full save.
  (void)setup.Latencies(50, nullptr);
  (void)setup.server->save();

  double floor = 0, idleSlowest = 0, during = 0, slowest = 0, held = 0;
  for (auto _ : state) {
    auto idle = setup.Latencies(200, nullptr);
    floor = Median(idle);
    idleSlowest = Max(idle);
    auto saving = setup.Latencies(200, [&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        server::stateSnapshot snap;
        {
          std::lock_guard lock(setup.server->mu);
          auto t0 = Clock::now();
          auto& items = setup.server->chats.front()->Items;
          items.edit(items.size() - 1).Text += "x";
          setup.server->chats.front()->touch();
          snap = setup.server->snapshotLocked();
          held = std::max(held, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        (void)setup.server->writeSnapshot(std::move(snap));
      }
    });
    during = Median(saving);
    slowest = Max(saving);
  }
  state.counters["floor_ms"] = floor;
  state.counters["slowest_ms"] = slowest;
  state.counters["slowest/floor"] = slowest / floor;
  // The machine's own noise: the slowest answer without saves.
  state.counters["slowest/idle_slowest"] = slowest / idleSlowest;
  state.counters["median/floor"] = during / floor;
  // How long a save itself holds the lock (the snapshot).
  state.counters["snapshot_lock_ms"] = held;
}
BENCHMARK(BM_RequestsDuringSavesOf10MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 120 messages of 256 KiB, in the history and as items: 60 MiB.
std::pair<std::vector<agent::Message>, std::vector<agent::ChatItem>> BigTranscript() {
  std::vector<agent::Message> history;
  std::vector<agent::ChatItem> items;
  for (int m = 0; m < 120; ++m) {
    std::string text(256 * 1024, static_cast<char>('a' + m % 26));
    items.push_back(agent::ChatItem{.ID = std::to_string(m), .Kind = m % 2 ? "assistant" : "user", .Text = text});
    history.push_back(agent::Message{.Role = m % 2 ? "assistant" : "user", .Content = std::move(text)});
  }
  return {std::move(history), std::move(items)};
}

// Puts a chat of BigTranscript, with the server's model, into the server.
void AddBigChat(bench::ServedServer& s, const std::string& id) {
  auto chat = std::make_shared<server::serverChat>();
  chat->ID = id;
  chat->Title = "big";
  auto [history, items] = BigTranscript();
  chat->Items = std::move(items);
  chat->History = std::make_shared<const std::vector<agent::Message>>(std::move(history));
  std::lock_guard lock(s.server->mu);
  chat->Config = s.server->cfg;
  chat->Config.Workspace = s.dir;
  s.server->chats.push_back(std::move(chat));
}

// Answers of `count` short sends into one small chat, after a warm-up.
std::vector<double> ShortSends(bench::ServedServer& s, int count) {
  auto [first, chat] = s.Send({{"text", "warm up"}});
  for (int i = 0; i < 3; ++i) (void)s.Send({{"chat", chat}, {"text", "warm up"}});
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) ms.push_back(s.Send({{"chat", chat}, {"text", "short"}}).first);
  return ms;
}

void BM_ShortSendBesideA60MiBChat(benchmark::State& state) {
  double quiet = 0, median = 0, slowest = 0;
  for (auto _ : state) {
    {
      bench::ServedServer plain;
      quiet = Median(ShortSends(plain, 40));
    }
    bench::ServedServer big;
    AddBigChat(big, "bigchat000000001");
    (void)big.server->save();
    auto ms = ShortSends(big, 40);
    median = Median(ms);
    slowest = Max(ms);
  }
  state.counters["quiet_send_ms"] = quiet;
  state.counters["beside_60MiB_median_ms"] = median;
  state.counters["beside_60MiB_slowest_ms"] = slowest;
  state.counters["median/quiet"] = median / quiet;
  state.counters["slowest/quiet"] = slowest / quiet;
}
BENCHMARK(BM_ShortSendBesideA60MiBChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Milliseconds to write `bytes` bytes to a new file in `dir` and flush them.
double WriteFloor(const std::string& dir, std::size_t bytes) {
  const std::string text(bytes, 'w');
  const std::string path = dir + "/floor.bin";
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::fdatasync(fd);
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::unlink(path.c_str());
  return ms;
}

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Answers of `count` sends from each of `senders` threads, each into a
// chat of its own, after a warm-up.
std::vector<double> ConcurrentSends(bench::ServedServer& s, int senders, int count) {
  std::vector<std::vector<double>> each(static_cast<std::size_t>(senders));
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&, t] {
        auto [first, chat] = s.Send({{"text", "warm up"}});
        if (first < 0) failed = true;
        (void)s.Send({{"chat", chat}, {"text", "warm up"}});
        for (int i = 0; i < count && !failed; ++i) {
          const double ms = s.Send({{"chat", chat}, {"text", "short"}}).first;
          if (ms < 0) failed = true;
          each[static_cast<std::size_t>(t)].push_back(ms);
        }
      });
    }
  }
  if (failed) return {};
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

constexpr int kMany = 3000;

// The id of the n-th chat of AddSmallChats.
std::string SmallChatID(int n) { return fmt::format("chat{:012d}", n); }

// Puts `count` chats of four messages of 500 characters into the server,
// with the server's model, and saves them.
void AddSmallChats(bench::ServedServer& s, int count) {
  {
    std::lock_guard lock(s.server->mu);
    for (int c = 0; c < count; ++c) {
      auto chat = std::make_shared<server::serverChat>();
      chat->ID = SmallChatID(c);
      chat->Title = "chat " + std::to_string(c);
      chat->Config = s.server->cfg;
      chat->Config.Workspace = s.dir;
      std::vector<agent::Message> history;
      for (int m = 0; m < 4; ++m) {
        std::string text(500, static_cast<char>('a' + m));
        history.push_back(agent::Message{.Role = m % 2 ? "assistant" : "user", .Content = text});
        chat->Items.push_back(agent::ChatItem{.ID = std::to_string(m), .Kind = m % 2 ? "assistant" : "user",
                                              .Text = std::move(text)});
      }
      chat->History = std::make_shared<const std::vector<agent::Message>>(std::move(history));
      s.server->chats.push_back(std::move(chat));
    }
  }
  (void)s.server->save();
}

// Milliseconds of each of `count` writes of `bytes` bytes flushed to disk
// in `dir`: what a change that is saved before its answer costs at least.
std::vector<double> DurableWrites(const std::string& dir, std::size_t bytes, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) ms.push_back(WriteFloor(dir, bytes));
  return ms;
}

// The bytes a journal record of a change among `chats` chats holds at
// least: the order of their identifiers.
std::size_t OrderBytes(int chats) { return static_cast<std::size_t>(chats) * (SmallChatID(0).size() + 4); }

void BM_EightSendersBeside3000Chats(benchmark::State& state) {
  double alone = 0, aloneMedian = 0, eight = 0, eightMedian = 0, floor = 0;
  for (auto _ : state) {
    bench::ServedServer s;
    AddSmallChats(s, kMany);
    (void)DurableWrites(s.dir, OrderBytes(kMany), 5);  // warm up
    floor = Median(DurableWrites(s.dir, OrderBytes(kMany), 40));
    const auto one = ConcurrentSends(s, 1, 40);
    const auto many = ConcurrentSends(s, 8, 20);
    if (one.empty() || many.empty()) return state.SkipWithError("a send failed");
    alone = P99(one);
    aloneMedian = Median(one);
    eight = P99(many);
    eightMedian = Median(many);
  }
  state.counters["one_sender_p50_ms"] = aloneMedian;
  state.counters["one_sender_p99_ms"] = alone;
  state.counters["eight_senders_p50_ms"] = eightMedian;
  state.counters["eight_senders_p99_ms"] = eight;
  state.counters["eight/one"] = eight / alone;
  // A send is saved before its answer: the floor is one flushed write of
  // the record's size.
  state.counters["durable_write_floor_ms"] = floor;
  state.counters["eight_p99/floor"] = eight / floor;
}
BENCHMARK(BM_EightSendersBeside3000Chats)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 chats deleted one after the other by one client, among 3,000: the
// time of all of them beside the floor of as many flushed writes of a
// journal record's size (each deletion is saved before its answer).
void BM_200DeletesAmong3000Chats(benchmark::State& state) {
  constexpr int kDeletes = 200;
  double took = 0, floor = 0;
  for (auto _ : state) {
    bench::ServedServer s;
    AddSmallChats(s, kMany);
    auto remove = [&](int n) {
      net::ClientRequest r;
      r.method = "POST";
      r.url = "http://" + s.http->Address() + "/api/chats/" + SmallChatID(n) + "/delete";
      r.headers.Set("Authorization", "Bearer " + std::string(bench::ServedServer::kToken));
      r.use_environment_proxy = false;
      auto got = net::Do(r);
      return got && got->status == 200;
    };
    // Warm up: the route, a save that appends.
    for (int n = 0; n < 3; ++n) {
      if (!remove(kMany - 1 - n)) return state.SkipWithError("a deletion failed");
    }
    (void)DurableWrites(s.dir, OrderBytes(kMany), 5);
    const auto writes = DurableWrites(s.dir, OrderBytes(kMany), kDeletes);
    floor = std::accumulate(writes.begin(), writes.end(), 0.0);
    const auto t0 = Clock::now();
    for (int n = 0; n < kDeletes; ++n) {
      if (!remove(n)) return state.SkipWithError("a deletion failed");
    }
    took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  state.counters["deletes_ms"] = took;
  state.counters["flushed_writes_floor_ms"] = floor;
  state.counters["deletes/floor"] = took / floor;
}
BENCHMARK(BM_200DeletesAmong3000Chats)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// This process's resident memory now and at its peak since the last reset.
struct Resident {
  double now = 0, peak = 0;
};
Resident ResidentMiB() {
  std::ifstream in("/proc/self/status");
  Resident r;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) r.now = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) r.peak = std::stod(line.substr(6)) / 1024;
  }
  return r;
}
// Starts the peak over from the memory resident now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A project copy archive that brings one chat.
std::string ChatArchive(const std::string& folder, projectsync::Chat chat) {
  projectsync::Plan plan;
  plan.Chats = {chat.ID};
  projectsync::StringWriter out;
  if (!projectsync::Export(out, folder, "bench", {std::move(chat)}, plan)) std::abort();
  return std::move(out.text);
}

struct Timed {
  double ms = -1;
  Resident before, after;
};

// POSTs `body` to `path` as the paired device and measures it.
Timed Post(bench::ServedServer& s, const std::string& path, const std::string& body, std::string_view type) {
  net::ClientRequest r;
  r.method = "POST";
  r.url = "http://" + s.http->Address() + path;
  r.headers.Set("Authorization", "Bearer " + std::string(bench::ServedServer::kToken));
  r.headers.Set("Content-Type", std::string(type));
  r.body = body;
  r.use_environment_proxy = false;
  r.timeout = std::chrono::minutes(5);
  Timed t;
  ResetPeak();
  t.before = ResidentMiB();
  const auto t0 = Clock::now();
  auto sent = net::Do(r);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  t.after = ResidentMiB();
  if (sent && sent->status == 200) t.ms = ms;
  return t;
}

// The slowest GET /api/state of a client asking back to back while `busy`
// runs on this thread.
template <class Busy>
double SlowestStateBeside(bench::ServedServer& s, Busy&& busy) {
  std::atomic<bool> done{false};
  double slowest = 0;
  std::jthread asking([&] {
    net::ClientRequest r;
    r.url = "http://" + s.http->Address() + "/api/state";
    r.headers.Set("Authorization", "Bearer " + std::string(bench::ServedServer::kToken));
    r.use_environment_proxy = false;
    while (!done) {
      const auto t0 = Clock::now();
      (void)net::Do(r);
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  });
  busy();
  done = true;
  asking.join();
  return slowest;
}

void BM_ShortSendIntoA60MiBChat(benchmark::State& state) {
  constexpr int kSends = 3;
  double quiet = 0, median = 0, slowest = 0, floor = 0;
  Resident before, after;
  for (auto _ : state) {
    {
      bench::ServedServer plain;
      quiet = Median(ShortSends(plain, 20));
    }
    bench::ServedServer big;
    const std::string id = "bigchat000000001";
    AddBigChat(big, id);
    (void)big.server->save();
    floor = WriteFloor(big.dir, 60u * 1024 * 1024);
    // Warm up: the route, the run, a save that appends.
    for (int i = 0; i < 2; ++i) {
      if (big.Send({{"chat", id}, {"text", "warm up"}}).first < 0) return state.SkipWithError("a send failed");
    }
    ResetPeak();
    before = ResidentMiB();
    std::vector<double> ms;
    for (int i = 0; i < kSends; ++i) {
      const double took = big.Send({{"chat", id}, {"text", "short"}}).first;
      if (took < 0) return state.SkipWithError("a send failed");
      ms.push_back(took);
    }
    after = ResidentMiB();
    median = Median(ms);
    slowest = Max(ms);
  }
  state.counters["quiet_send_ms"] = quiet;
  state.counters["into_60MiB_median_ms"] = median;
  state.counters["into_60MiB_slowest_ms"] = slowest;
  state.counters["slowest/quiet"] = slowest / quiet;
  state.counters["rewrite_floor_ms"] = floor;
  state.counters["slowest/rewrite_floor"] = slowest / floor;
  state.counters["resident_growth_MiB"] = after.now - before.now;
  state.counters["peak_growth_MiB"] = after.peak - before.now;
}
BENCHMARK(BM_ShortSendIntoA60MiBChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportA60MiBChat(benchmark::State& state) {
  bench::ServedServer setup;
  projectsync::Chat chat;
  chat.ID = "importedchat0001";
  chat.Title = "imported";
  chat.Config.Workspace = "/elsewhere/project";
  std::tie(chat.History, chat.Items) = BigTranscript();
  core::OrderedJson chatJSON;
  to_json(chatJSON, chat.Portable());
  const std::string chatText = core::Marshal(chatJSON);
  chatJSON = nullptr;
  const std::string archive = ChatArchive(setup.dir, std::move(chat));
  chat = projectsync::Chat{};

  // Warm up: the project, the routes, the archive reader, a save.
  projectsync::Chat small;
  small.ID = "smallchat0000001";
  small.Title = "small";
  const std::string warm = ChatArchive(setup.dir, small);
  const std::string importPath = "/api/sync/import?project=imported";
  const std::string uploadPath = "/api/files/upload?workspace=" + setup.dir + "&path=&name=archive.tar";
  for (int i = 0; i < 2; ++i) {
    if (Post(setup, importPath, warm, "application/x-tar").ms < 0) return state.SkipWithError("the warm-up import failed");
    if (Post(setup, uploadPath, warm, "application/octet-stream").ms < 0) {
      return state.SkipWithError("the warm-up upload failed");
    }
  }
  const double idleState = SlowestStateBeside(setup, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });

  Timed upload, import;
  double parseMs = 0, parsePeak = 0, duringImport = 0;
  for (auto _ : state) {
    upload = Post(setup, uploadPath, archive, "application/octet-stream");
    {
      ResetPeak();
      const Resident before = ResidentMiB();
      const auto t0 = Clock::now();
      auto parsed = core::Parse(chatText);
      parseMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      parsePeak = ResidentMiB().peak - before.now;
      benchmark::DoNotOptimize(parsed);
    }
    duringImport = SlowestStateBeside(setup, [&] { import = Post(setup, importPath, archive, "application/x-tar"); });
  }
  if (upload.ms < 0 || import.ms < 0) return state.SkipWithError("the upload or the import failed");
  const double mib = static_cast<double>(archive.size()) / (1024 * 1024);
  state.counters["archive_MiB"] = mib;
  state.counters["import_ms"] = import.ms;
  state.counters["import/upload"] = import.ms / upload.ms;
  state.counters["import/json_parse"] = import.ms / parseMs;
  state.counters["import_peak_growth_MiB"] = import.after.peak - import.before.now;
  state.counters["import_peak/archive"] = (import.after.peak - import.before.now) / mib;
  state.counters["import_peak/upload_peak"] =
      (import.after.peak - import.before.now) / std::max(1.0, upload.after.peak - upload.before.now);
  state.counters["import_peak/json_parse_peak"] = (import.after.peak - import.before.now) / std::max(1.0, parsePeak);
  state.counters["import_kept_MiB"] = import.after.now - import.before.now;
  state.counters["state_slowest_during_import_ms"] = duringImport;
  state.counters["state_slowest_during/idle"] = duringImport / idleState;
}
BENCHMARK(BM_ImportA60MiBChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
