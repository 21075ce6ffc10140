#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace corvel::core {
namespace {

using Clock = Context::Clock;

class CancelNode;

// One thread for every deadline of the process: it ends each context whose
// deadline passes, whether or not anybody is looking at it. Entries hold the
// node weakly, so a context that is dropped early simply disappears.
// Set once the timer is destroyed at exit: nodes owned by static objects may
// outlive it, and their deadlines no longer matter then.
std::atomic<bool> timerGone{false};

class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // Ends the thread and joins it.
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      timerGone.store(true);
    }
    thread_ = {};
  }

  void Add(CancelNode& node, Clock::time_point when, std::weak_ptr<CancelNode> weak);
  void Remove(CancelNode& node);

 private:
  DeadlineTimer() = default;
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<CancelNode>> queue_;
  std::uint64_t next_id_ = 1;
  std::jthread thread_;  // started with the first deadline
};

// The cancellation state that a context and its value children share.
class CancelNode {
 public:
  // `own_timer`: the deadline is this node's own, not inherited from the
  // parent, so the timer has to end it.
  CancelNode(std::shared_ptr<CancelNode> parent, std::optional<Clock::time_point> deadline,
             bool own_timer)
      : parent_(std::move(parent)), deadline_(deadline), own_timer_(own_timer && deadline) {}

  ~CancelNode() {
    // Stop listening to the parent first: this waits for a callback that is
    // running on another thread, so nothing below is used after its end.
    link_.reset();
    if (own_timer_) DeadlineTimer::Get().Remove(*this);
  }

  CancelNode(const CancelNode&) = delete;
  CancelNode& operator=(const CancelNode&) = delete;

  // Called once, right after construction, with the owning pointer.
  void Start(const std::shared_ptr<CancelNode>& self) {
    if (parent_) link_.emplace(parent_->source_.get_token(), ParentLink{this});
    if (!own_timer_) return;
    if (Clock::now() >= *deadline_) {
      End(DeadlineExceededError());
    } else if (!Done()) {
      DeadlineTimer::Get().Add(*this, *deadline_, self);
    }
  }

  // Records the reason, wakes the waiters and requests the stop token, which
  // in turn ends the children. Only the first call has an effect.
  void End(Error why) {
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = std::move(why);
    }
    cv_.notify_all();
    if (own_timer_) DeadlineTimer::Get().Remove(*this);
    source_.request_stop();
  }

  bool Done() const {
    std::lock_guard lock(mu_);
    return err_.has_value();
  }

  std::optional<Error> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }
  std::stop_token Token() const { return source_.get_token(); }

  bool WaitFor(Clock::duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return err_.has_value(); });
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return err_.has_value(); });
  }

  // Guarded by the DeadlineTimer's mutex.
  std::uint64_t timer_id = 0;

 private:
  struct ParentLink {
    CancelNode* self;
    void operator()() const noexcept {
      // The parent records its reason before it requests its stop token.
      auto why = self->parent_->Err();
      self->End(why ? std::move(*why) : CanceledError());
    }
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::stop_source source_;
  const std::shared_ptr<CancelNode> parent_;
  const std::optional<Clock::time_point> deadline_;
  const bool own_timer_;
  std::optional<std::stop_callback<ParentLink>> link_;
};

void DeadlineTimer::Add(CancelNode& node, Clock::time_point when, std::weak_ptr<CancelNode> weak) {
  if (timerGone.load()) return;
  std::lock_guard lock(mu_);
  node.timer_id = next_id_++;
  queue_.emplace(std::make_pair(when, node.timer_id), std::move(weak));
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  cv_.notify_one();
}

void DeadlineTimer::Remove(CancelNode& node) {
  if (timerGone.load()) return;
  std::lock_guard lock(mu_);
  if (node.timer_id == 0) return;
  queue_.erase(std::make_pair(*node.Deadline(), node.timer_id));
  node.timer_id = 0;
}

void DeadlineTimer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be erased while we wait.
    const Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, stop, when, [&] { return queue_.empty() || queue_.begin()->first.first < when; });
      continue;
    }
    std::shared_ptr<CancelNode> node = first->second.lock();
    queue_.erase(first);
    lock.unlock();
    // Ending runs stop callbacks, and dropping `node` may destroy it, which
    // takes our mutex: neither may happen while we hold it.
    if (node) node->End(DeadlineExceededError());
    node.reset();
    lock.lock();
  }
}

}  // namespace

struct Context::State {
  std::shared_ptr<CancelNode> node;     // null: never ends
  std::shared_ptr<const State> parent;  // where value look-ups continue
  const void* key = nullptr;
  std::shared_ptr<void> value;
};

Context::Context() = default;

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::child(std::optional<Clock::time_point> deadline, bool own_timer) const {
  auto node = std::make_shared<CancelNode>(state_ ? state_->node : nullptr, deadline, own_timer);
  node->Start(node);
  auto state = std::make_shared<State>();
  state->node = std::move(node);
  state->parent = state_;
  return Context(std::move(state));
}

Context Context::WithCancel() const {
  return child(state_ && state_->node ? state_->node->Deadline() : std::nullopt, false);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  const auto* parent_node = state_ ? state_->node.get() : nullptr;
  if (parent_node && parent_node->Deadline() && *parent_node->Deadline() <= deadline) {
    // The parent ends first; its end reaches this context anyway.
    return child(parent_node->Deadline(), false);
  }
  return child(deadline, true);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::withValue(const void* key, std::shared_ptr<void> value) const {
  auto state = std::make_shared<State>();
  state->node = state_ ? state_->node : nullptr;
  state->parent = state_;
  state->key = key;
  state->value = std::move(value);
  return Context(std::move(state));
}

const void* Context::findValue(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

void Context::Cancel() const {
  if (state_ && state_->node) state_->node->End(CanceledError());
}

bool Context::Done() const { return state_ && state_->node && state_->node->Done(); }

std::optional<Error> Context::Err() const {
  if (!state_ || !state_->node) return std::nullopt;
  return state_->node->Err();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_ || !state_->node) return std::nullopt;
  return state_->node->Deadline();
}

std::stop_token Context::StopToken() const {
  if (!state_ || !state_->node) return {};
  return state_->node->Token();
}

bool Context::Sleep(Clock::duration d) const {
  if (!state_ || !state_->node) {
    if (d > Clock::duration::zero()) std::this_thread::sleep_for(d);
    return true;
  }
  return !state_->node->WaitFor(d);
}

void Context::Wait() const {
  if (!state_ || !state_->node) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  state_->node->Wait();
}

}  // namespace corvel::core
