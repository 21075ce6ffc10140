// The developer log: one plain-text line per event, written to standard
// error and to dev.log in the user's cache folder, plus the watchdog that
// dumps every thread's stack when the interface thread stalls.
//
// The log is off until StartDevLog; while it is off every logging call
// returns at once without formatting anything. Arguments are still
// evaluated: callers that build costly texts test DevLogOn() first. Messages are fmt format
// strings ("{}"); for a quoted text pass core::Quote(text), for a duration
// core::DurationText(d) (RoundDuration first where a line asks for it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fmt/core.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/text.h"

namespace corvel::platform {

// The Unix time in nanoseconds of the interface thread's latest turn,
// stored by the desktop's frame hook; 0 until the first frame.
extern std::atomic<int64_t> InterfaceTurn;

// The log of the process: where lines go, under one lock.
class DevLog {
 public:
  // Opens the log for cacheDir (the user's cache folder; empty when there is
  // none): creates <cacheDir>/corvel (0700), moves an earlier dev.log to
  // dev.log.1 and creates dev.log afresh (0600). Any failure narrows the
  // destination to errFd alone. errFd is not owned.
  static std::unique_ptr<DevLog> Open(const std::string& cacheDir, int errFd);

  DevLog(int errFd, int fileFd, std::string path);
  DevLog(const DevLog&) = delete;
  DevLog& operator=(const DevLog&) = delete;
  ~DevLog();

  // Writes one formatted line: "HH:MM:SS.mmm <category padded to 6> message".
  void Write(std::string_view category, std::string_view message);
  // The log file's path; empty when only standard error is written.
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  int err_fd_;
  int file_fd_;
  std::string path_;
};

// The one log; nullptr while logging is off.
DevLog* CurrentDevLog();
inline bool DevLogOn() { return CurrentDevLog() != nullptr; }

// Turns the log on (once; later calls do nothing): opens it in the user's
// cache folder, writes the start lines and starts the watchdog.
void StartDevLog();

// The line as Write puts it, for a local time of day in milliseconds.
std::string FormatDevLine(int64_t unixMillis, std::string_view category, std::string_view message);

template <class... Args>
void Devf(std::string_view category, fmt::format_string<Args...> format, Args&&... args) {
  DevLog* log = CurrentDevLog();
  if (log == nullptr) return;
  log->Write(category, fmt::format(format, std::forward<Args>(args)...));
}

// Go's Duration.Round: to the nearest multiple of unit, halves away from 0.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// "slow: <name> took <elapsed>" in category "perf" when more than threshold
// has passed since start (elapsed rounded to 0.1 ms).
void DevSlow(std::string_view name, std::chrono::nanoseconds threshold, std::chrono::steady_clock::time_point start);

// White space runs collapsed to one blank, ends trimmed; longer than n
// characters: the first n and "…".
std::string DevText(std::string_view text, std::size_t n);

// Writes "<title>:\n<stacks of all threads>" in category "perf".
void devStacks(std::string_view title);

// A readable dump of every thread of the process (name, state and, where
// the thread answers, its backtrace), at most 4 MiB.
std::string ThreadStacks();

// The stall detector behind the watchdog. Check is called with the latest
// turn and the current time (Unix nanoseconds); a stall over 1.5 s is
// reported once with a stack dump, and its end with "the interface thread
// turns again".
class InterfaceWatch {
 public:
  static constexpr std::chrono::milliseconds kPeriod{250};
  static constexpr std::chrono::milliseconds kThreshold{1500};
  void Check(int64_t turnNanos, int64_t nowNanos);

 private:
  bool reported_ = false;
};

// The watchdog task: InterfaceWatch::Check on InterfaceTurn every 250 ms,
// for the rest of the process.
void watchInterface();

namespace detail {
// Replaces the current log (tests only); returns the previous one.
DevLog* SetDevLogForTest(DevLog* log);
}  // namespace detail

}  // namespace corvel::platform
