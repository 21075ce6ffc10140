// The owner of the server's run threads. Every thread it starts is joined
// by it: a finished thread when the next one starts or when Wait runs, the
// rest by the destructor, which waits for them however long they take. So
// nothing a run touches is freed while the run is still going.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::server {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup();

  // Runs fn on a new thread; false when no thread could be made.
  bool Start(std::function<void()> fn);
  // Waits until every thread has finished, at most until `deadline`, and
  // joins the finished ones. True when none is left running.
  bool Wait(std::chrono::steady_clock::time_point deadline);
  // Threads started and not yet joined.
  std::size_t Size() const;

 private:
  // Takes the threads that have finished out of the map (mu_ held).
  std::vector<std::thread> takeFinishedLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_ = 0;
};

}  // namespace corvel::server
