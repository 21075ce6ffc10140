#include "server/tasks.h"

#include <system_error>

namespace corvel::server {

taskGroup::~taskGroup() {
  std::map<std::uint64_t, std::thread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (auto& [id, t] : all) t.join();
}

std::vector<std::thread> taskGroup::takeFinishedLocked() {
  std::vector<std::thread> done;
  for (std::uint64_t id : finished_) {
    if (auto it = threads_.find(id); it != threads_.end()) {
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
  return done;
}

bool taskGroup::Start(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done = takeFinishedLocked();
    const std::uint64_t id = ++next_;
    try {
      // The thread reports its end under mu_, which is held until it is in
      // the map.
      threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what the task captured goes before it reports its end
        std::lock_guard lock(mu_);
        finished_.push_back(id);
        cv_.notify_all();
      }));
    } catch (const std::system_error&) {
      for (auto& t : done) t.join();
      return false;
    }
  }
  // These threads have reported their end: all that is left is their return.
  for (auto& t : done) t.join();
  return true;
}

bool taskGroup::Wait(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> done;
  bool empty;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return finished_.size() >= threads_.size(); });
    done = takeFinishedLocked();
    empty = threads_.empty();
  }
  for (auto& t : done) t.join();
  return empty;
}

std::size_t taskGroup::Size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace corvel::server
