// Text forms that the system's quoted formats use: %q, %v, durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvel::core {

// %q: the text in double quotes, with \" \\ \n \t \r and other control or
// invalid bytes escaped as Go's strconv.Quote does (printable Unicode kept).
std::string Quote(std::string_view text);

// Whole seconds with h, m and s, leading zero units left out:
// 45s, 1m5s, 2h0m7s, 0s. Fractions are dropped.
std::string Seconds(std::chrono::nanoseconds d);

// Go's Duration.String: largest fitting unit among h, m, s, ms, µs, ns,
// no trailing zeros (1.5s, 250.3ms, 2m3.5s, 0s).
std::string DurationText(std::chrono::nanoseconds d);

// A value escaped as in a form: ASCII letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" in upper-case hex.
std::string FormEscape(std::string_view value);

// Lower-case, ASCII only.
std::string ToLowerAscii(std::string_view text);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The code point at the front of `text` and the bytes it takes. A byte
// that does not begin a valid UTF-8 sequence (overlong forms, surrogates and
// cut-short sequences included) gives U+FFFD with size 1; empty text gives
// U+FFFD with size 0.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view text);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values past
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Number of Unicode code points (invalid bytes count one each).
std::size_t CountRunes(std::string_view text);
// Valid UTF-8 with every invalid byte replaced by U+FFFD (one per byte,
// the way CountRunes counts them).
std::string ValidUTF8(std::string_view text);
// Whether `text` is valid UTF-8 (ValidUTF8 would return it unchanged),
// without making a copy.
bool IsValidUTF8(std::string_view text);

// Unicode white space (ASCII blanks and controls \t \n \v \f \r, U+0085,
// U+00A0 and the space separators).
bool IsSpace(char32_t r);
// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

// Cuts a byte stream into lines as it arrives: a line ends at "\n" and a
// "\r" before it is dropped; an unfinished tail waits for the next bytes.
// Lines are at most `maxLine` bytes.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}
  // Hands each finished line to `each`, which returns false to stop. False
  // when `each` stopped or a line runs past the limit (`overLimit`); what
  // was held is dropped then.
  template <class Each>
  bool Feed(std::string_view data, Each&& each) {
    pending_.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view text(pending_.data() + start, nl - start);
      if (text.size() > maxLine_) return drop(true);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (!each(text)) return drop(false);
    }
    pending_.erase(0, start);
    return pending_.size() > maxLine_ ? drop(true) : true;
  }
  bool overLimit() const { return overLimit_; }
  // The unfinished last line (without a trailing "\r"), taken.
  std::string TakeRest();

 private:
  bool drop(bool overLimit) {
    pending_.clear();
    overLimit_ = overLimit;
    return false;
  }
  std::size_t maxLine_;
  std::string pending_;
  bool overLimit_ = false;
};

}  // namespace corvel::core
