// The last 256 KiB of a terminal's output, addressed by absolute offsets:
// byte n of the output has offset n. A ring: appending copies only the new
// bytes. Not locked: its owner guards it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::terminal {

class OutputWindow {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;

  explicit OutputWindow(std::size_t capacity = kCapacity);

  // Appends output. When the window overflows, its first offset moves to
  // the start of a character (past UTF-8 continuation bytes).
  void Append(std::string_view bytes);

  struct Slice {
    std::string bytes;
    std::int64_t start = 0;  // offset of the first byte of `bytes`
    std::int64_t next = 0;   // offset after the last byte
  };
  // At most `limit` bytes from `offset` (clamped into the window), never
  // starting or ending inside a character, and holding back a last
  // character that is not complete yet.
  Slice Read(std::int64_t offset, std::int64_t limit) const;

  std::int64_t First() const { return first_; }
  std::int64_t Total() const { return total_; }
  // The whole window.
  std::string Bytes() const;

 private:
  unsigned char at(std::int64_t offset) const {
    return static_cast<unsigned char>(buf_[static_cast<std::size_t>(offset) % buf_.size()]);
  }
  std::string copy(std::int64_t from, std::int64_t to) const;

  std::vector<char> buf_;
  std::int64_t first_ = 0;
  std::int64_t total_ = 0;
};

}  // namespace corvel::terminal
