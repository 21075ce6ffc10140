// The buffer behind one open event stream of the remote API, shared by both
// servers: a broadcast encodes an event once and offers the same bytes to
// every subscriber without waiting; a subscriber whose buffer is full is
// dropped by its server, and its client reconnects and reloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace corvel::remoteapi {

// One server-sent event: its kind and its bytes as they go on the wire
// ("event: <kind>\ndata: <JSON>\n\n", with the chunk around them), framed
// once by the broadcast and shared by every subscriber of it.
struct StreamEvent {
  std::string kind;
  net::SharedPiece data;
};

// The event of `kind` carrying the JSON text `json`, framed for the wire.
StreamEvent FramedEvent(std::string_view kind, std::string_view json);

// Offers never wait: a full buffer refuses the event and the server drops
// the subscriber. A buffer is full at 256 events or at 16 MiB of event
// data, whichever comes first, so a client that stops reading during a long
// streamed answer holds at most that much; one event larger than that still
// passes an empty buffer.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
  enum class Wait { Event, Closed, Timeout, Stopped };

  // False when the buffer is full or closed.
  bool Offer(const StreamEvent& ev);
  // Offers the events in order as one change: the stream is woken once,
  // after the last, and its next write holds them all. False (and the
  // subscriber is to be dropped) when one of them does not fit.
  bool Offer(std::span<const StreamEvent> events);
  // Ends the stream: a closed queue hands out nothing more.
  void Close();
  // Wakes a waiting Next, which then answers Stopped.
  void Stop();
  // The next event; Closed after Close, Stopped after Stop, Timeout when
  // `until` passed first.
  Wait Next(StreamEvent& out, std::chrono::steady_clock::time_point until);
  // The next event without waiting: Timeout when none is buffered.
  Wait TryNext(StreamEvent& out);
  // Called (outside the queue's lock) after every Offer, Close and Stop,
  // for a stream that waits without a thread; null removes it.
  void OnChange(std::function<void()> wake);
  std::size_t Size() const;
  // Whether the queue was closed (dropped, or its stream ended).
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamEvent> events_;
  std::size_t bytes_ = 0;  // the data of the events in events_
  bool closed_ = false;
  bool stopped_ = false;
  std::shared_ptr<const std::function<void()>> wake_;
};

// Offers the event to every subscriber; one whose buffer is full is closed
// and dropped from `subs` (its client reconnects and reloads).
void OfferAll(std::set<std::shared_ptr<EventQueue>>& subs, const StreamEvent& ev);
void OfferAll(std::set<std::shared_ptr<EventQueue>>& subs, std::span<const StreamEvent> events);

}  // namespace corvel::remoteapi
