// The cancellation context: cancel, deadline and typed values by key.
//
// A Context is a cheap handle to shared state. Children see their parent's
// cancellation; cancelling a child leaves the parent alone. A "task" watches
// its context through Done(), Err(), Sleep() or the std::stop_token that the
// net layer takes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace corvel::core {

// A key for a context value of type T. Declare one per value, at namespace
// scope: `inline const core::ContextKey<TodoState*> kTodoKey;`. Keys compare
// by address, so two keys of the same type never collide.
template <class T>
struct ContextKey {
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline, no values.
  Context();

  // A child that is cancelled by Cancel() on it, or when this one ends.
  Context WithCancel() const;
  // A child that also ends at the deadline with DeadlineExceeded.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that carries `value` under `key`. It shares this context's end:
  // Done, Err, StopToken and Cancel act on this context itself.
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return withValue(&key, std::make_shared<T>(std::move(value)));
  }

  // Ends this context and its children with Canceled. No effect on the
  // background context, or once the context has ended.
  void Cancel() const;

  bool Done() const;
  // The reason the context ended (Canceled or DeadlineExceeded), or nullopt.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context ends; hand it to the net layer. Its stop
  // callbacks run on the thread that ends the context (for deadlines, the
  // one timer thread of the process), so they must be short. The background
  // context gives a token that is never requested.
  std::stop_token StopToken() const;
  // Waits for `d` or until the context ends; false when it ended first.
  bool Sleep(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // The value under `key` in this context or its ancestors, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  // A child whose own end comes at `deadline` (by a timer of its own when
  // `own_timer`) or with this context's.
  Context child(std::optional<Clock::time_point> deadline, bool own_timer) const;
  Context withValue(const void* key, std::shared_ptr<void> value) const;
  const void* findValue(const void* key) const;

  std::shared_ptr<State> state_;
};

}  // namespace corvel::core
