/*
 * Carries events from broadcasters to one stream, which takes them with Next if it blocks or
 * TryNext if OnChange wakes it. One mutex guards all state, and wake callbacks run after it is
 * released, so a callback may call back into the queue.
 */
#include "remoteapi/event_queue.h"

namespace corvel::remoteapi {

bool EventQueue::Offer(const StreamEvent& ev) { return Offer(std::span<const StreamEvent>(&ev, 1)); }

// A refusal midway keeps the events already appended and wakes nobody; OfferAll then closes the
// queue, which discards them.
bool EventQueue::Offer(std::span<const StreamEvent> events) {
  if (events.empty()) return true;
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (const auto& ev : events) {
      if (events_.size() >= kCapacity) return false;
      const std::size_t size = ev.data ? ev.data->Body().size() : 0;
      // With 10 MiB buffered, 6 MiB more still fits and 7 MiB is refused.
      if (!events_.empty() && bytes_ + size > kMaxBytes) return false;
      bytes_ += size;
      events_.push_back(ev);
    }
    // The copied pointer keeps the callback alive if OnChange replaces it before the call below.
    wake = wake_;
  }
  cv_.notify_one();
  if (wake) (*wake)();
  return true;
}

void EventQueue::Close() {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
    bytes_ = 0;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) (*wake)();
}

void EventQueue::Stop() {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    // Buffered events stay, but both readers test stopped_ first and no longer hand them out.
    stopped_ = true;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) (*wake)();
}

void EventQueue::OnChange(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
}

EventQueue::Wait EventQueue::Next(StreamEvent& out, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so events already buffered return at once, even past
  // `until`.
  bool woke = cv_.wait_until(lock, until, [&] { return stopped_ || closed_ || !events_.empty(); });
  if (stopped_) return Wait::Stopped;
  if (closed_) return Wait::Closed;
  if (!woke) return Wait::Timeout;
  out = std::move(events_.front());
  events_.pop_front();
  // Subtracts what Offer added; the data is now in `out`.
  bytes_ -= out.data ? out.data->Body().size() : 0;
  return Wait::Event;
}

EventQueue::Wait EventQueue::TryNext(StreamEvent& out) {
  std::lock_guard lock(mu_);
  if (stopped_) return Wait::Stopped;
  if (closed_) return Wait::Closed;
  if (events_.empty()) return Wait::Timeout;
  out = std::move(events_.front());
  events_.pop_front();
  bytes_ -= out.data ? out.data->Body().size() : 0;
  return Wait::Event;
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

StreamEvent FramedEvent(std::string_view kind, std::string_view json) {
  constexpr std::size_t room = net::SharedBytes::kRoom;
  std::string framed;
  // The fixed text takes 16 bytes, so 20 avoids a second allocation. `json` must hold no raw
  // newline, which would end the data line.
  framed.reserve(room + kind.size() + json.size() + 20);
  framed.assign(room, '\0');
  framed.append("event: ").append(kind).append("\ndata: ").append(json).append("\n\n");
  return StreamEvent{std::string(kind), std::make_shared<const net::SharedBytes>(std::move(framed), room)};
}

void OfferAll(std::set<std::shared_ptr<EventQueue>>& subs, const StreamEvent& ev) {
  OfferAll(subs, std::span<const StreamEvent>(&ev, 1));
}

void OfferAll(std::set<std::shared_ptr<EventQueue>>& subs, std::span<const StreamEvent> events) {
  for (auto it = subs.begin(); it != subs.end();) {
    if ((*it)->Offer(events)) {
      ++it;
      continue;
    }
    (*it)->Close();
    // Other holders of the pointer still see Closed.
    it = subs.erase(it);
  }
}

}  // namespace corvel::remoteapi
