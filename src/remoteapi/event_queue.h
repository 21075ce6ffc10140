// The buffer behind one open event stream of the remote API, shared by both
// servers: a broadcast encodes an event once and offers the same bytes to
// every subscriber without waiting; a subscriber whose buffer is full is
// dropped by its server, and its client reconnects and reloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace corvel::remoteapi {

// One server-sent event: its kind and its JSON text, shared by every
// subscriber of one broadcast.
struct StreamEvent {
  std::string kind;
  std::shared_ptr<const std::string> data;
};

class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 256;
  enum class Wait { Event, Closed, Timeout, Stopped };

  // False when the buffer is full or closed.
  bool Offer(const StreamEvent& ev);
  // Ends the stream: a closed queue hands out nothing more.
  void Close();
  // Wakes a waiting Next, which then answers Stopped.
  void Stop();
  // The next event; Closed after Close, Stopped after Stop, Timeout when
  // `until` passed first.
  Wait Next(StreamEvent& out, std::chrono::steady_clock::time_point until);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamEvent> events_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace corvel::remoteapi
