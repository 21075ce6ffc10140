// Records the events of an engine run for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/records.h"

namespace corvel::testkit {

class EventLog {
 public:
  // An emitter that appends to this log; safe from several threads.
  agent::Emitter Emitter() {
    return [this](std::string_view kind, const agent::EventValue& value) {
      std::lock_guard lock(mu_);
      events_.push_back(agent::Event{std::string(kind), value});
    };
  }

  std::vector<agent::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // The kinds in order.
  std::vector<std::string> Kinds() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.kind);
    return out;
  }

  // The text values of the events of one kind ("delta", "notice", …).
  std::vector<std::string> Texts(std::string_view kind) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.kind == kind) {
        if (const auto* s = std::get_if<std::string>(&e.value)) out.push_back(*s);
      }
    }
    return out;
  }

  std::vector<agent::Activity> Activities() const {
    std::lock_guard lock(mu_);
    std::vector<agent::Activity> out;
    for (const auto& e : events_) {
      if (const auto* a = std::get_if<agent::Activity>(&e.value); a && e.kind == "activity") out.push_back(*a);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<agent::Event> events_;
};

}  // namespace corvel::testkit
