// Bounded capture of a process's output, and cutting a text to a token
// budget.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel::agent {

// The token budget of a command's output that the shell and background
// task tools return: max_output_tokens defaults to 10,000 and is held to
// 1,000..50,000.
constexpr long long defaultOutputTokens = 10'000, minOutputTokens = 1'000, maxOutputTokens = 50'000;

// Keeps the first 512 KiB and the most recent 512 KiB to 1 MiB of whatever
// is written to it, so a command's capture costs about 1.5 MiB whatever it
// prints. No lock: one writer at a time (a process's two streams share one
// buffer through its single I/O thread).
class outputBuffer {
 public:
  static constexpr std::size_t headLimit = 512 * 1024;
  static constexpr std::size_t tailKeep = 512 * 1024;
  static constexpr std::size_t tailLimit = 1024 * 1024;

  // Takes all of `data`; always reports its full length.
  std::size_t Write(std::string_view data);
  // Head and the last 512 KiB of the tail; when bytes were dropped between
  // them, a marker counting them stands there and invalid UTF-8 (characters
  // cut by the drop) is removed from the whole text.
  std::string String() const;

  long long Total() const { return total_; }

 private:
  std::string head_;
  std::string tail_;
  long long total_ = 0;
};

// The text unchanged when it fits 4 bytes a token of `budget`; otherwise its
// first and last 2 × budget bytes (characters cut at the edges dropped)
// around a note saying how many bytes were omitted.
std::string headAndTail(std::string_view text, long long budget);

// The text without the bytes that do not form valid UTF-8.
std::string dropInvalidUTF8(std::string_view text);

}  // namespace corvel::agent
