/*
 * Turns a UTF-8 script into Base64 over UTF-16LE in two passes, code points to bytes and bytes to
 * text, and fills in a Command that runs a script with bash.
 */
#include "platform/powershell.h"

#include <vector>

namespace corvel::platform {
namespace {

// Decodes the UTF-8 sequence at s[i]; invalid bytes give U+FFFD and a
// length of one.
char32_t decodeRune(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // 0x80 to 0xC1 and anything above 0xF4 cannot begin a valid sequence and get length 0.
  std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E2
      // 41 42 gives U+FFFD, "A", "B".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. Two-byte forms need no check, as
  // a lead of 0xC2 already gives at least 0x80.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::string base64(const std::vector<unsigned char>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over and padded to four characters: 41 00 becomes "QQA=".
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string EncodePowerShell(std::string_view script) {
  std::vector<unsigned char> bytes;
  bytes.reserve(script.size() * 2);
  auto unit = [&](char32_t u) {
    bytes.push_back(static_cast<unsigned char>(u & 0xFF));
    bytes.push_back(static_cast<unsigned char>((u >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < script.size();) {
    char32_t cp = decodeRune(script, i);
    // Code points past 0xFFFF take a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and
    // DE00, written as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return base64(bytes);
}

std::string ShellProgram() { return "/bin/bash"; }

std::string ShellName() { return "bash"; }

void ShellCommand(Command& cmd, std::string_view script) {
  cmd.path = ShellProgram();
  cmd.args = {ShellName(), "-c", std::string(script)};
}

}  // namespace corvel::platform
