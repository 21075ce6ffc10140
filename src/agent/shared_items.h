// A chat's history and transcript as lists that copies share: a save's
// snapshot or an export takes them without copying a message or an item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "agent/records.h"

namespace corvel::agent {

// A chat's items, shared copy-on-write: a copy (a save's record, an
// export) shares the list, and a change clones it only while a copy still
// holds it. The owner's list is changed and copied by one owner at a time
// (the server under its lock, the desktop on its UI thread); copies may be
// read anywhere. The list notes the lowest item changed other than by
// appending, so that a save can encode only the items from there on.
class SharedItems {
 public:
  using List = std::vector<ChatItem>;
  SharedItems() = default;
  SharedItems(List items) : list_(std::make_shared<List>(std::move(items))) {}
  SharedItems(const SharedItems&) = default;
  SharedItems(SharedItems&&) = default;
  // A list put in place of another counts as changed from its start.
  SharedItems& operator=(const SharedItems& other) {
    list_ = other.list_;
    changedFrom_ = 0;
    return *this;
  }
  SharedItems& operator=(SharedItems&& other) noexcept {
    list_ = std::move(other.list_);
    changedFrom_ = 0;
    return *this;
  }

  const List& operator*() const { return *list_; }
  const List* operator->() const { return list_.get(); }
  std::size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  const ChatItem& operator[](std::size_t i) const { return (*list_)[i]; }
  const ChatItem& front() const { return list_->front(); }
  const ChatItem& back() const { return list_->back(); }
  List::const_iterator begin() const { return list_->begin(); }
  List::const_iterator end() const { return list_->end(); }
  // Whether both hold the same list (a copy not yet changed).
  bool sharesWith(const SharedItems& other) const { return list_ == other.list_; }

  // The list to change, whole (a copy of its own first while another holds
  // it): every item counts as changed.
  List& edit();
  // Item `index`, to change; the items before it count as unchanged.
  ChatItem& edit(std::size_t index);
  void push_back(ChatItem item);
  // The lowest index changed other than by appending since the last call
  // (SIZE_MAX for none).
  std::size_t takeChangedFrom() { return std::exchange(changedFrom_, SIZE_MAX); }

 private:
  List& own();

  std::shared_ptr<List> list_ = std::make_shared<List>();
  std::size_t changedFrom_ = 0;
};

// A history that holds no message.
History EmptyHistory();
// The history with `m` appended: a new shared list, so that whoever holds
// the old one keeps it as it was. Null counts as empty.
void AppendHistory(History& history, Message m);

}  // namespace corvel::agent
