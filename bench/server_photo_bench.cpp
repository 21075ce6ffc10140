// What photos cost a chat on the server: six messages with two 8 MB PNG
// photos each (noise, 2000 by 1380 pixels: the worst case for any image
// coding), attached as the send route attaches them, kept in the chat's
// history and items as a run keeps them, then saved. Reported: the growth
// of resident memory and the size of state.json, each as a ratio to the
// photos' own bytes; beside them the same chat holding the photos whole
// (as base64 of the files, measured in the same run), the peer.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/tool_images.h"
#include "remoteapi/attachments.h"
#include "server/server.h"

namespace {

using namespace corvel;

constexpr int kMessages = 6;

std::size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string Photo(std::uint32_t seed) {
  agent::Pixels p{2000, 1380, std::vector<std::uint8_t>(2000 * 1380 * 4)};
  std::uint32_t x = seed;
  for (auto& b : p.rgba) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  return *agent::encodePNG(p);
}

struct Figures {
  double resident = 0, state = 0;
};

// Builds the chat's messages with `attach`, keeps them as the server does
// and saves; the growth of resident memory and the state file's size.
template <class Attach>
Figures ChatWithPhotos(const std::string& dir, Attach&& attach) {
  ::malloc_trim(0);
  const std::size_t before = ResidentBytes();
  auto ctx = core::Context().WithCancel();
  auto server = std::move(*server::newHeadlessServer(ctx, dir, dir, ""));
  auto chat = std::make_shared<server::serverChat>();
  chat->ID = "photos";
  chat->Title = "photos";
  chat->Config.Workspace = dir;
  {
    std::lock_guard lock(server->mu);
    server->chats.push_back(chat);
  }
  for (int m = 0; m < kMessages; ++m) {
    agent::Message message = attach();
    {
      std::lock_guard lock(server->mu);
      chat->Items.push_back(agent::ChatItem{.ID = std::to_string(m), .Kind = "user", .Text = message.Content,
                                            .Images = message.Images});
      chat->appendHistory(std::move(message));
    }
    (void)server->save();
  }
  ::malloc_trim(0);
  Figures f;
  f.resident = static_cast<double>(ResidentBytes()) - static_cast<double>(before);
  f.state = static_cast<double>(std::filesystem::file_size(std::filesystem::path(dir) / "state.json"));
  ctx.Cancel();
  server->close();
  return f;
}

void BM_SixMessagesWithTwoPhotos(benchmark::State& state) {
  char tmpl[] = "/tmp/corvel-photo-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("XDG_CONFIG_HOME", (std::filesystem::path(dir) / "config").c_str(), 1);
  const std::string png = Photo(1);
  for (const char* name : {"a.png", "b.png"}) std::ofstream(std::filesystem::path(dir) / name) << png;
  const std::vector<agent::FileAttachment> files = {{.Name = "a.png", .Path = dir + "/a.png", .Workspace = dir},
                                                    {.Name = "b.png", .Path = dir + "/b.png", .Workspace = dir}};
  const double photos = static_cast<double>(kMessages) * 2 * static_cast<double>(png.size());
  // Warm up: the image libraries, the allocator's arenas.
  benchmark::DoNotOptimize(remoteapi::AttachedMessage(dir, "look", files));

  Figures sent, whole;
  for (auto _ : state) {
    sent = ChatWithPhotos(dir, [&] { return *remoteapi::AttachedMessage(dir, "look", files); });
    whole = ChatWithPhotos(dir, [&] {
      agent::Message m;
      m.Role = "user";
      m.Content = "look";
      for (int i = 0; i < 2; ++i) m.Images.push_back(core::ImagePart{"image/png", agent::base64Encode(png)});
      return m;
    });
  }
  state.counters["photo_MB"] = static_cast<double>(png.size()) / 1e6;
  state.counters["resident_growth/photos"] = sent.resident / photos;
  state.counters["state_json/photos"] = sent.state / photos;
  state.counters["whole_resident_growth/photos"] = whole.resident / photos;
  state.counters["whole_state_json/photos"] = whole.state / photos;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SixMessagesWithTwoPhotos)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
