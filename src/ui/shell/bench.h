// The developer benchmark: with the developer log on and CORVEL_BENCH set,
// it prepares a scenario ("scroll", "browser", "idle" or any other name),
// collects the durations of every repaint for 10 s through the repaint
// hook, reports percentiles to the log, standard output and bench.txt in
// the cache folder, and quits the program.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"

namespace corvel::ui {

class DesktopRecord;

// The repaint durations collected during a run.
struct BenchFrames {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sizes, paint, present;
};

// "p50 %v p90 %v p99 %v max %v" of a list (each rounded to 10 µs), "-"
// for an empty one; the list itself is not reordered.
std::string Percentiles(const std::vector<std::chrono::nanoseconds>& list);

// The "browser" scenario's page: an orange block moved on every animation
// frame above a paragraph of text, as a data address.
std::string BenchPage();

// The four report lines; call with the frames no longer collected.
std::string BenchReport(const std::string& scenario, BenchFrames& frames, std::chrono::nanoseconds elapsed,
                        std::chrono::nanoseconds cpu);

// One run on a thread of its own, joined when the object goes (the
// desktop deletes it at shutdown, before anything it reaches).
class Bench : public QObject {
  Q_OBJECT
 public:
  // `quit` ends the program once the scenario is measured.
  Bench(DesktopRecord& ui, std::string scenario, std::function<void()> quit);
  ~Bench() override;

 private:
  void run(std::stop_token stop);
  void prepare();
  // "browser": the test page's address typed into the last tab's address
  // entry and submitted.
  void submitBenchPage();
  void measure(std::chrono::steady_clock::time_point start);

  DesktopRecord& ui_;
  std::string scenario_;
  std::function<void()> quit_;
  core::Context ctx_;
  BenchFrames frames_;
  std::jthread thread_;
};

// Starts the benchmark when CORVEL_BENCH is set and the developer log is
// on; null otherwise.
Bench* StartBenchIfAsked(DesktopRecord& ui, std::function<void()> quit);

}  // namespace corvel::ui
