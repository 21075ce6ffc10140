/*
 * Turns text and durations into printable or transport forms, and measures, checks and trims
 * UTF-8. The UTF-8 work rests on DecodeRune, which takes one code point from the front of a view
 * and reports its size; callers move on by that many bytes and go round again. Non-empty input
 * gives a size of at least 1, so those loops end, and a size of 1 on a byte of 0x80 or above means
 * an invalid byte. The only state kept between calls is the tail that a LineSplitter holds.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace corvel::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Code points that strconv-style quoting escapes although they are valid:
// controls, format characters, separators other than the ASCII space,
// surrogates, private use and noncharacters. Sorted, inclusive ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 27> kNotPrintable{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE00FF}, {0xF0000, 0x10FFFF}, {0x110000, 0xFFFFFFFF},
}};

// Finds the last range starting at or before r, then asks whether r lies past its end. U+00E9
// lands on the range U+00AD to U+00AD and is past it, so it prints; U+00AD itself does not. The
// table must stay sorted for the search to work.
bool IsPrint(char32_t r) {
  if (r < 0x7F) return r >= 0x20;
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t v, const auto& range) { return v < range.first; });
  if (it == kNotPrintable.begin()) return true;
  --it;
  return r > it->second;
}

// Writes a fixed width, highest digit first, so leading zeros stay: 0x1B gives 1b with 2 digits
// and 001b with 4.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kReplacement, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c0 = s[0];
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kReplacement, 1};
  // 0x80 to 0xBF can only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and
  // 0xF5 upwards would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return bad;
  // The allowed range of the second byte rules out overlong forms,
  // surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t size = 2;
  if (c0 >= 0xE0) size = 3;
  if (c0 >= 0xF0) size = 4;
  // After 0xE0 a second byte below 0xA0 would spell a code point under U+0800, which fits in two
  // bytes; after 0xED one above 0x9F would reach U+D800.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  // The length is tested before the byte is read, here and below. A failure gives up only the
  // first byte, so a cut-short E2 82 is reported as two invalid bytes over two calls.
  if (n < 2 || s[1] < lo || s[1] > hi) return bad;
  if (size == 2) return {char32_t(c0 & 0x1F) << 6 | (s[1] & 0x3F), 2};
  if (n < 3 || !IsContinuation(s[2])) return bad;
  if (size == 3) {
    return {char32_t(c0 & 0x0F) << 12 | char32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F), 3};
  }
  if (n < 4 || !IsContinuation(s[3])) return bad;
  return {char32_t(c0 & 0x07) << 18 | char32_t(s[1] & 0x3F) << 12 | char32_t(s[2] & 0x3F) << 6 |
              (s[3] & 0x3F),
          4};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto [r, size] = DecodeRune(text);
    // The size tells a stray byte from a real U+FFFD in the text, which takes three bytes and is
    // copied as it stands.
    if (size == 1 && r == kReplacement) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (IsPrint(r)) {
      out.append(text.substr(0, size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(size);
  }
  out.push_back('"');
  return out;
}

std::string Seconds(std::chrono::nanoseconds d) {
  // Cut towards zero, so -1500ms gives -1s and -500ms gives 0s without a sign.
  auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string sign;
  if (total < 0) {
    sign = "-";
    total = -total;
  }
  const auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

std::string DurationText(std::chrono::nanoseconds d) {
  // Built back to front, like the digits it writes.
  std::string rev;
  const bool negative = d.count() < 0;
  // Unsigned, so the most negative duration still has a magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  // Two's complement negation: the lowest 64-bit count becomes 2^63, which the signed type could
  // not hold.
  if (negative) u = ~u + 1;

  // The digit loop runs at least once, so a zero unit still prints, as in 1h0m0s.
  auto put_int = [&](std::uint64_t v) {
    do {
      rev.push_back(char('0' + v % 10));
      v /= 10;
    } while (v > 0);
  };
  // Writes the lowest `prec` digits of v as a fraction without trailing
  // zeros (nothing at all when they are all zero) and returns the rest.
  auto put_frac = [&](std::uint64_t v, int prec) {
    // Turns true at the first non-zero digit from the right; zeros met after that lie inside the
    // fraction and must stay, as in 5.001s.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = v % 10;
      print = print || digit != 0;
      if (print) rev.push_back(char('0' + digit));
      v /= 10;
    }
    if (print) rev.push_back('.');
    return v;
  };

  constexpr std::uint64_t kMicro = 1000, kMilli = 1000'000, kSecond = 1000'000'000;
  rev.push_back('s');
  if (u == 0) return "0s";
  if (u < kSecond) {
    int prec;
    if (u < kMicro) {
      prec = 0;
      rev.push_back('n');
    } else if (u < kMilli) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    put_int(put_frac(u, prec));
  } else {
    // For 1.5s this skips eight zeros, writes 5 and the point, and returns 1; put_int adds that,
    // and the buffer s5.1 is reversed at the end.
    u = put_frac(u, 9);
    put_int(u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      put_int(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        put_int(u);
      }
    }
  }
  if (negative) rev.push_back('-');
  return {rev.rbegin(), rev.rend()};
}

std::string FormEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Goes by byte, not by code point, so é becomes %C3%A9. Unsigned, because a negative char would
  // shift to an index outside kHex.
  for (unsigned char c : value) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (kept) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of 0x80 and above fall outside the range, so multi-byte characters pass through whole.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t CountRunes(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    text.remove_prefix(c < 0x80 ? 1 : DecodeRune(text).size);
    ++n;
  }
  return n;
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      out.push_back(char(c));
      text.remove_prefix(1);
      continue;
    }
    auto [r, size] = DecodeRune(text);
    if (size == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      // Copied rather than cast, since the address may not be aligned for a 64-bit read. The mask
      // picks the top bit of the eight bytes, so byte order does not matter.
      std::memcpy(&w, text.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = DecodeRune(text.substr(i));
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // Spaces are taken from both ends only: a long text costs its margins.
  std::size_t start = 0;
  while (start < text.size()) {
    const DecodedRune d = DecodeRune(text.substr(start));
    if (!IsSpace(d.rune)) break;  // an invalid byte decodes as U+FFFD: not space
    start += d.size;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The last code point begins at most three continuation bytes back; a
    // lead byte always begins one, so this is where a decoding from the
    // front would find it too. Anything but a whole space code point ends
    // the trim.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    // With the bytes E3 80 left at the end, k stops at E3 but the decoder reports size 1, not 2,
    // so both stay.
    const DecodedRune d = DecodeRune(text.substr(k, end - k));
    if (d.size != end - k || !IsSpace(d.rune)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string LineSplitter::TakeRest() {
  std::string rest = std::move(pending_);
  // A moved-from string has no promised value; clearing it makes a second call return an empty
  // one.
  pending_.clear();
  // Feed leaves a final "\r" in place because a "\n" may still follow it; here the line is taken
  // as ended.
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  return rest;
}

}  // namespace corvel::core
