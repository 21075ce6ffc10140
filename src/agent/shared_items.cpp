#include "agent/shared_items.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/devlog.h"

namespace corvel::agent {

SharedItems::List& SharedItems::own() {
  // Copies are made only by the list's owner: a count of one means no
  // other holder can appear before the change. The fence orders the change
  // after a released holder's last read.
  if (list_.use_count() > 1) {
    const auto start = std::chrono::steady_clock::now();
    list_ = std::make_shared<List>(*list_);
    platform::DevSlow("copying a shared item list", std::chrono::milliseconds(10), start);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *list_;
}

SharedItems::List& SharedItems::edit() {
  changedFrom_ = 0;
  return own();
}

ChatItem& SharedItems::edit(std::size_t index) {
  changedFrom_ = std::min(changedFrom_, index);
  return own()[index];
}

void SharedItems::push_back(ChatItem item) { own().push_back(std::move(item)); }

History EmptyHistory() { return std::make_shared<const std::vector<Message>>(); }

void AppendHistory(History& history, Message m) {
  auto next = std::make_shared<std::vector<Message>>();
  next->reserve((history ? history->size() : 0) + 1);
  if (history) *next = *history;
  next->push_back(std::move(m));
  history = std::move(next);
}

}  // namespace corvel::agent
