// The records of the App's API: the one-slot mailbox through which a
// waiting request receives its answer, and the answers the App hands out.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/accounts.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// A one-slot mailbox: one side offers a value without waiting, the other
// waits for it (or for its context to end).
template <class T>
class Mailbox {
 public:
  // Stores the value unless one is already waiting; false when dropped.
  bool Offer(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }

  // The value, or nullopt when the context ended first.
  std::optional<T> Receive(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    std::stop_token stop = ctx.StopToken();
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

// Enters a mailbox in a table of pending requests under the table's mutex
// and removes it again on every way out of the waiting scope.
template <class Table>
class PendingEntry {
 public:
  PendingEntry(std::mutex& mu, Table& table, std::string id, typename Table::mapped_type box)
      : mu_(mu), table_(table), id_(std::move(id)) {
    std::lock_guard lock(mu_);
    table_[id_] = std::move(box);
  }
  ~PendingEntry() {
    std::lock_guard lock(mu_);
    table_.erase(id_);
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  std::mutex& mu_;
  Table& table_;
  std::string id_;
};

// A started ChatGPT sign-in: the address the user opens, and the one-slot
// queue that receives its result (success, or the error that ended it).
struct OpenAISignIn {
  std::string url;
  std::shared_ptr<Mailbox<core::Status>> result;
};

// The answer of ConnectionLimits: the limits as far as they got, and the
// error that stopped them, if any.
struct LimitsAnswer {
  AccountLimits limits;
  std::optional<core::Error> err;
};

// A user's answers to a question request (question id to answer text);
// absent when the user closed the questions.
using AnswerTable = std::optional<TextMap>;

}  // namespace corvel::agent
