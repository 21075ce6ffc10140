#include "core/core.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/text.h"

namespace corvel::core {

std::string Identifier() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Identifiers guard approvals and sessions; guessable ones would be
    // worse than stopping.
    std::fputs("corvel: the system's random source failed; cannot continue\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string TruncateText(std::string_view text, std::size_t n) {
  const std::size_t total = CountRunes(text);
  if (total <= n) return std::string(text);
  const std::size_t head = 2 * n / 3;
  const std::size_t tail = n / 3;

  // Byte offsets of the end of the head and the start of the tail.
  std::size_t head_end = 0, tail_start = 0, count = 0, pos = 0;
  while (pos < text.size()) {
    if (count == head) head_end = pos;
    if (count == total - tail) tail_start = pos;
    pos += DecodeRune(text.substr(pos)).size;
    ++count;
  }
  if (tail == 0) tail_start = text.size();

  std::string out = ValidUTF8(text.substr(0, head_end));
  out += " …[";
  out += std::to_string(total - head - tail);
  out += " chars skipped]… ";
  out += ValidUTF8(text.substr(tail_start));
  return out;
}

void to_json(OrderedJson& j, const ImagePart& p) {
  j = OrderedJson{{"mime", p.mime}, {"data", p.data}};
}

void to_json(Json& j, const ImagePart& p) { j = Json{{"mime", p.mime}, {"data", p.data}}; }

void from_json(const Json& j, ImagePart& p) {
  // A member of the wrong type leaves its field empty: decoding never throws.
  p = ImagePart{};
  (void)ReadField(j, "mime", p.mime);
  (void)ReadField(j, "data", p.data);
}

}  // namespace corvel::core
