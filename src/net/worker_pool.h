// Worker threads for the HTTP server's handlers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::net::detail {

// Idle workers above kKeepWorkers end after this long.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr std::size_t kKeepWorkers = 4;
// Idle workers kept waiting at most; one that finds this many waiting
// already ends at once.
constexpr std::size_t kSpareWorkers = 8;

// Worker threads for handlers: an idle thread takes the next job, a new one
// starts when none is idle, up to the cap. Threads idle for long end (a few
// stay), and a burst of jobs leaves at most kSpareWorkers idle ones behind;
// every thread is joined, by Run or by Join.
class WorkerPool {
 public:
  ~WorkerPool() { Join(); }

  void SetMax(std::size_t max) { max_ = std::max<std::size_t>(max, 1); }

  // False when the cap is reached or no thread can be made.
  bool Run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ReapLocked();
    // A thread that is not running a job takes the next one, also one that
    // has just finished its job and is not waiting yet.
    if (busy_ + jobs_.size() < threads_.size()) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
    if (threads_.size() >= max_) return false;
    jobs_.push_back(std::move(job));
    try {
      auto it = threads_.emplace(threads_.end());
      try {
        *it = std::thread([this, it] { Loop(it); });
      } catch (...) {
        threads_.erase(it);
        throw;
      }
    } catch (...) {  // std::system_error (EAGAIN) or std::bad_alloc
      jobs_.pop_back();
      return false;
    }
    return true;
  }

  // Lets queued jobs finish, then joins every thread; Run fails afterwards.
  void Join() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      ReapLocked();
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_.size() - exited_.size();
  }

 private:
  using Slot = std::list<std::thread>::iterator;

  void Loop(Slot self) {
    std::unique_lock lock(mu_);
    while (true) {
      if (jobs_.empty()) {
        if (stopping_) break;
        if (idle_ >= kSpareWorkers && threads_.size() - exited_.size() > kKeepWorkers) break;
        ++idle_;
        bool woke = cv_.wait_for(lock, kWorkerIdle, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woke && threads_.size() - exited_.size() > kKeepWorkers) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs catch their own failures; nothing may end the thread early.
      }
      job = nullptr;
      lock.lock();
      --busy_;
    }
    if (!stopping_) exited_.push_back(self);
  }

  void ReapLocked() {
    for (auto it : exited_) {
      it->join();
      threads_.erase(it);
    }
    exited_.clear();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<Slot> exited_;  // ended threads not yet joined
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;  // threads running a job
  std::size_t max_ = 1;
  bool stopping_ = false;
};

}  // namespace corvel::net::detail
