/*
 * Keeps the newest bytes of a stream in a ring, where the byte at offset n sits at n modulo the
 * capacity. Append writes at total_ and moves first_ forward once older bytes are overwritten;
 * reads take a range between the two through copy, which rejoins a range that wraps. Read also
 * trims its range to UTF-8 boundaries, and a caller continues from the slice's `next`.
 */
#include "terminal/output_window.h"

#include <algorithm>

namespace corvel::terminal {
namespace {

bool Continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

OutputWindow::OutputWindow(std::size_t capacity) : buf_(capacity) {}

void OutputWindow::Append(std::string_view bytes) {
  const std::size_t cap = buf_.size();
  // Only the tail can survive, but the skipped bytes still count. With capacity 8 and total_ 12,
  // 23 bytes first raise total_ to 27, then the last 8 go in from position 3 and wrap.
  if (bytes.size() > cap) {
    total_ += static_cast<std::int64_t>(bytes.size() - cap);
    bytes = bytes.substr(bytes.size() - cap);
  }
  std::size_t pos = static_cast<std::size_t>(total_) % cap;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), cap - pos);
    std::copy_n(bytes.data(), n, buf_.data() + pos);
    bytes.remove_prefix(n);
    total_ += static_cast<std::int64_t>(n);
    pos = 0;
  }
  if (total_ - first_ > static_cast<std::int64_t>(cap)) {
    first_ = total_ - static_cast<std::int64_t>(cap);
    while (first_ < total_ && Continuation(at(first_))) ++first_;
  }
}

std::string OutputWindow::copy(std::int64_t from, std::int64_t to) const {
  std::string out;
  out.reserve(static_cast<std::size_t>(to - from));
  const std::size_t cap = buf_.size();
  while (from < to) {
    const std::size_t pos = static_cast<std::size_t>(from) % cap;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(to - from), cap - pos);
    out.append(buf_.data() + pos, n);
    from += static_cast<std::int64_t>(n);
  }
  return out;
}

std::string OutputWindow::Bytes() const { return copy(first_, total_); }

OutputWindow::Slice OutputWindow::Read(std::int64_t offset, std::int64_t limit) const {
  offset = std::min(offset, total_);
  std::int64_t start = std::max(offset, first_);
  while (start < total_ && Continuation(at(start))) ++start;
  // A negative limit counts as zero. A limit smaller than the first character gives an empty slice
  // whose `next` equals its start.
  std::int64_t end = std::min(start + std::max<std::int64_t>(limit, 0), total_);
  while (end < total_ && end > start && Continuation(at(end))) --end;
  if (start < end) {
    // Hold back a last character that the shell has only half written.
    std::int64_t last = end - 1;
    while (last > start && Continuation(at(last))) --last;
    const unsigned char lead = at(last);
    int need = 1;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    const std::int64_t have = end - last;
    if (need > 1 && have < need) {
      bool valid = true;
      if (have >= 2) {
        const unsigned char second = at(last + 1);
        unsigned char lo = 0x80, hi = 0xBF;
        // These leads narrow the second byte to rule out overlong forms, surrogates and values
        // above U+10FFFF. So F0 9F waits for more, while E0 80 passes through.
        if (lead == 0xE0) lo = 0xA0;
        else if (lead == 0xED) hi = 0x9F;
        else if (lead == 0xF0) lo = 0x90;
        else if (lead == 0xF4) hi = 0x8F;
        valid = second >= lo && second <= hi;
      }
      if (have >= 3) valid = valid && Continuation(at(last + 2));
      // An invalid sequence passes through as it is; a valid beginning
      // waits for the rest.
      if (valid) end = last;
    }
  }
  return Slice{copy(start, end), start, end};
}

}  // namespace corvel::terminal
