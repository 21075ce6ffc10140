// What a chat of photos costs corvel-server: six messages, each with two
// 8 MB PNG photos attached through POST /api/send as a phone sends them,
// each answered by the test kit's fake model on loopback before the next.
// Two kinds of photo, both noise (the worst case for any image coding):
// 2000 by 1380 opaque pixels, which the server scales down to the size a
// model reads; and 1568 by 1300 pixels of noise in every channel,
// transparency too, already at that size, which it only encodes again.
// The server runs its handlers in this process on a plain-HTTP listener on
// 127.0.0.1. Every figure is a ratio to the quiet case, the same server
// just before the chat, measured in the same run: resident memory after
// the chat over before it (and the growth in MiB beside it, and the peak's
// growth while the chat's turns ran, `peak_growth_MiB`), the slowest
// and the median photo send's answer over a short text send's answer, and
// state.json's size over the photos' stored size (the bytes of the
// pictures as the chat keeps them).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/tool_images.h"
#include "served_server.h"

namespace {

using namespace corvel;
namespace fs = std::filesystem;

constexpr int kMessages = 6;

std::size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The peak resident memory since the last ResetPeak.
double PeakBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A PNG of `width` by `height` pixels of noise, opaque or not.
std::string Photo(int width, int height, bool opaque) {
  agent::Pixels p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::uint32_t x = 1;
  for (auto& b : p.rgba) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  if (opaque) {
    for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  }
  return *agent::encodePNG(p);
}

// The bytes of the regular files under `dir` whose names satisfy `take`.
template <class Take>
double FolderBytes(const fs::path& dir, Take&& take) {
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && take(e.path())) total += static_cast<double>(e.file_size());
  }
  return total;
}

void SixMessagesWithTwo(benchmark::State& state, const std::string& png) {
  bench::ServedServer setup;
  for (const char* name : {"a.png", "b.png"}) std::ofstream(fs::path(setup.dir) / name) << png;
  const core::Json files = core::Json::array({{{"name", "a.png"}, {"path", setup.dir + "/a.png"}, {"workspace", setup.dir}},
                                              {{"name", "b.png"}, {"path", setup.dir + "/b.png"}, {"workspace", setup.dir}}});
  // Warm up: connections, the image libraries, the allocator, a first save.
  for (int i = 0; i < 3; ++i) (void)setup.Send({{"text", "warm up"}});
  (void)setup.server->save();

  double quietResident = 0, quietSend = 0, resident = 0, peak = 0, slowest = 0, median = 0, stateBytes = 0,
         photoBytes = 0;
  for (auto _ : state) {
    quietResident = static_cast<double>(ResidentBytes());
    std::vector<double> quiet;
    for (int i = 0; i < 5; ++i) quiet.push_back(setup.Send({{"text", "short"}}).first);
    std::sort(quiet.begin(), quiet.end());
    quietSend = quiet[quiet.size() / 2];
    std::string chat;
    std::vector<double> photoSends;
    ResetPeak();
    for (int m = 0; m < kMessages; ++m) {
      core::Json body = {{"text", "look"}, {"attachments", files}};
      if (!chat.empty()) body["chat"] = chat;
      auto [ms, id] = setup.Send(body);
      if (ms < 0) {
        state.SkipWithError("a photo send failed");
        return;
      }
      chat = id;
      photoSends.push_back(ms);
    }
    peak = PeakBytes();
    std::sort(photoSends.begin(), photoSends.end());
    slowest = photoSends.back();
    median = photoSends[photoSends.size() / 2];
    (void)setup.server->save();
    resident = static_cast<double>(ResidentBytes());
    const fs::path data = setup.data;
    stateBytes = FolderBytes(data, [](const fs::path& p) { return p.filename() == "state.json"; });
    // The pictures as the chat keeps them: the image files beside the
    // state, or (kept inline) the decoded bytes of the chat's images.
    photoBytes = FolderBytes(data / "images", [](const fs::path&) { return true; });
    if (photoBytes == 0) {
      std::lock_guard lock(setup.server->mu);
      for (const auto& message : *setup.server->chatLocked(chat)->History) {
        for (const auto& image : message.Images) photoBytes += static_cast<double>(image.data.size()) * 3 / 4;
      }
    }
  }
  state.counters["photo_MB"] = static_cast<double>(png.size()) / 1e6;
  state.counters["stored_photos_MB"] = photoBytes / 1e6;
  state.counters["resident/quiet"] = resident / quietResident;
  state.counters["resident_growth_MiB"] = (resident - quietResident) / (1024.0 * 1024.0);
  state.counters["peak_growth_MiB"] = (peak - quietResident) / (1024.0 * 1024.0);
  state.counters["slowest_send/quiet_send"] = slowest / quietSend;
  state.counters["slowest_send_ms"] = slowest;
  state.counters["median_send/quiet_send"] = median / quietSend;
  state.counters["state_json/stored_photos"] = stateBytes / photoBytes;
}
void BM_SixMessagesWithTwoPhotos(benchmark::State& state) { SixMessagesWithTwo(state, Photo(2000, 1380, true)); }
BENCHMARK(BM_SixMessagesWithTwoPhotos)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Photos at the size a model reads: not scaled.
void BM_SixMessagesWithTwoUnscaledPhotos(benchmark::State& state) {
  SixMessagesWithTwo(state, Photo(agent::kToolImageSide, 1300, false));
}
BENCHMARK(BM_SixMessagesWithTwoUnscaledPhotos)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
