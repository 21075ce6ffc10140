// A computer-use screenshot of a 1280 x 800 screen: capture with the
// pointer drawn in and PNG encoding, as the helper answers "screenshot".
// Reported as a ratio to XShmGetImage of the same screen alone, measured in
// the same run against one Xvfb that the benchmark starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "computeruse/x11_desktop.h"
#include "kit/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status

namespace {

using namespace corvel;
constexpr int kWidth = 1280, kHeight = 800;

// Xvfb on a free display with a window of gradients, flat panels and
// text-like noise, so that the PNG encoder sees a screen-like picture.
struct Screen {
  std::unique_ptr<testkit::Xvfb> xvfb;
  std::string name;
  Display* dpy = nullptr;

  Screen() {
    xvfb = std::make_unique<testkit::Xvfb>("1280x800x24");
    name = xvfb->display();
    if (xvfb->ok()) dpy = XOpenDisplay(name.c_str());
    if (dpy == nullptr) std::abort();
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    std::vector<char> px(static_cast<std::size_t>(kWidth) * kHeight * 4);
    unsigned seed = 1;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        unsigned char* d = reinterpret_cast<unsigned char*>(&px[(static_cast<std::size_t>(y) * kWidth + x) * 4]);
        seed = seed * 1103515245 + 12345;
        bool text = (y / 18) % 3 == 1 && x > 300 && (seed >> 16) % 5 == 0;
        if (x < 300) {
          d[0] = 40, d[1] = 36, d[2] = 32;  // a flat sidebar
        } else if (text) {
          d[0] = d[1] = d[2] = 230;
        } else {
          d[0] = static_cast<unsigned char>(x * 255 / kWidth), d[1] = static_cast<unsigned char>(y * 255 / kHeight);
          d[2] = 90;
        }
        d[3] = 0;
      }
    }
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, px.data(), kWidth, kHeight, 32, 0);
    XPutImage(dpy, w, DefaultGC(dpy, 0), img, 0, 0, 0, 0, kWidth, kHeight);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(dpy, False);
  }
  ~Screen() { XCloseDisplay(dpy); }
};

void BM_ScreenshotPNG(benchmark::State& state) {
  Screen screen;
  auto desktop = computeruse::OpenX11Desktop(screen.name);
  if (!desktop) std::abort();
  // The floor: XShmGetImage into a segment made once.
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(screen.dpy, DefaultVisual(screen.dpy, 0), 24, ZPixmap, nullptr, &shm, kWidth, kHeight);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(screen.dpy, &shm);
  XSync(screen.dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  const computeruse::Rect all{0, 0, kWidth, kHeight};
  for (int i = 0; i < 3; ++i) {  // warm up both
    XShmGetImage(screen.dpy, DefaultRootWindow(screen.dpy), img, 0, 0, AllPlanes);
    benchmark::DoNotOptimize((*desktop)->CapturePNG(all));
  }
  double floorSeconds = 0, seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    XShmGetImage(screen.dpy, DefaultRootWindow(screen.dpy), img, 0, 0, AllPlanes);
    auto t1 = std::chrono::steady_clock::now();
    auto png = (*desktop)->CapturePNG(all);
    auto t2 = std::chrono::steady_clock::now();
    if (!png) std::abort();
    bytes = png->size();
    floorSeconds += std::chrono::duration<double>(t1 - t0).count();
    seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorSeconds / n * 1e3;
  state.counters["png_ms"] = seconds / n * 1e3;
  state.counters["png_KiB"] = static_cast<double>(bytes) / 1024;
  state.counters["ratio_to_floor"] = seconds / floorSeconds;
  XShmDetach(screen.dpy, &shm);
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
}
BENCHMARK(BM_ScreenshotPNG)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
