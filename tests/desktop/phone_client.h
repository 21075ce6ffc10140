// A phone on loopback: HTTPS pinned to the desktop's certificate with a
// paired device's bearer token, and the event stream read as it arrives.
// Requests run on a thread of their own while the test's thread runs the
// desktop's event loop (every phone request waits for the UI thread).
#pragma once

#include <QApplication>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/json.h"
#include "net/http_client.h"
#include "remoteapi/pairing.h"
#include "ui/phone/phone_server.h"

namespace corvel::ui::desktoptest {

struct PhoneAnswer {
  int status = 0;  // 0: no answer (network failure)
  std::string body;
  net::Headers headers;
  core::Json json() const {
    auto j = core::Parse(body);
    return j ? *j : core::Json();
  }
  std::string error() const {
    core::Json j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : std::string();
  }
};

// One server-sent event.
struct PhoneEvent {
  std::string kind;
  core::Json data;
};

class PhoneClient {
 public:
  PhoneClient(int port, std::string fingerprint, std::string token = {})
      : token(std::move(token)), port_(port), fingerprint_(std::move(fingerprint)) {}
  ~PhoneClient() { closeEvents(); }

  std::string token;

  net::ClientRequest request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    net::ClientRequest req;
    req.method = method;
    req.url = "https://127.0.0.1:" + std::to_string(port_) + path;
    req.pinned_sha256 = fingerprint_;
    req.use_environment_proxy = false;
    req.timeout = std::chrono::seconds(60);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    if (!body.empty()) {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    return req;
  }

  // Sends the request from another thread and runs the event loop until
  // the answer is in.
  PhoneAnswer call(const net::ClientRequest& req) const {
    auto result = std::async(std::launch::async, [req] { return net::Do(req); });
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    auto r = result.get();
    PhoneAnswer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.headers = r->headers;
    return a;
  }
  PhoneAnswer get(const std::string& path) const { return call(request("GET", path)); }
  PhoneAnswer post(const std::string& path, const core::OrderedJson& body) const {
    return call(request("POST", path, body.dump()));
  }

  // --- The event stream ----------------------------------------------------
  // Opens GET /api/events and waits until its opening comment arrived.
  bool openEvents() {
    closeEvents();
    {
      std::lock_guard lock(mu_);
      opened_ = false;
      ended_ = false;
      buffer_.clear();
    }
    stream_ = std::jthread([this](std::stop_token stop) {
      net::ClientRequest req = request("GET", "/api/events");
      req.timeout = std::chrono::milliseconds(0);
      req.stop = stop;
      auto r = net::Stream(
          req,
          [this](int status, const net::Headers&) {
            std::lock_guard lock(mu_);
            status_ = status;
            return true;
          },
          [this](std::string_view chunk) {
            std::lock_guard lock(mu_);
            buffer_.append(chunk);
            parse();
            return true;
          });
      std::lock_guard lock(mu_);
      ended_ = true;
    });
    return waitFor([&] { return opened_ || ended_; }) && opened_;
  }
  // The status the last event stream was answered with (0 before any).
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  void closeEvents() {
    if (stream_.joinable()) {
      stream_.request_stop();
      stream_.join();
    }
  }
  // Runs the event loop until `pred` holds over the events (under the lock).
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::vector<PhoneEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count(std::string_view kind) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
    pings_ = 0;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // The last event of a kind for which `match` holds, waiting for it.
  std::optional<PhoneEvent> waitEvent(std::string_view kind, std::function<bool(const core::Json&)> match = nullptr,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<PhoneEvent> found;
    waitFor(
        [&] {
          for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (it->kind == kind && (!match || match(it->data))) {
              found = *it;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  // Under mu_: takes the complete frames out of the buffer.
  void parse() {
    for (;;) {
      auto end = buffer_.find("\n\n");
      if (end == std::string::npos) return;
      std::string frame = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (frame.starts_with(':')) {
        if (frame == ": corvel") opened_ = true;
        if (frame == ": ping") ++pings_;
        continue;
      }
      PhoneEvent e;
      std::string data;
      std::size_t pos = 0;
      while (pos <= frame.size()) {
        auto nl = frame.find('\n', pos);
        std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with("event: ")) e.kind = line.substr(7);
        if (line.starts_with("data: ")) data += line.substr(6);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      auto j = core::Parse(data);
      e.data = j ? *j : core::Json();
      events_.push_back(std::move(e));
    }
  }

  int port_;
  std::string fingerprint_;
  mutable std::mutex mu_;
  std::string buffer_;
  std::vector<PhoneEvent> events_;
  int status_ = 0;
  int pings_ = 0;
  bool opened_ = false;
  bool ended_ = false;
  std::jthread stream_;
};

}  // namespace corvel::ui::desktoptest
