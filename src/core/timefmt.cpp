/*
 * Converts between system clock times and RFC 3339 text. FormatTime splits the time into whole
 * seconds and a fraction, and writes the seconds in the local zone with its offset. ParseTime goes
 * the other way: it checks the fixed columns, then the fraction, then the zone, and only then
 * computes the time. Text it refuses comes back quoted in the failure.
 */
#include "core/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "core/text.h"

namespace corvel::core {
namespace {

using Time = std::chrono::system_clock::time_point;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatTime(Time t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division cuts towards zero, but the fraction must count forward: -1ns becomes second -1 with
  // 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    // 250000000 becomes 25; a non-zero digit exists because frac is not 0.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long minutes = std::labs(offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Result<Time> ParseTime(std::string_view text) {
  auto bad = [&] { return Failure(fmt::format("{} is not an RFC 3339 time.", Quote(text))); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // 20 is the shortest form, 19 columns and Z; tested first, it makes the indexed reads after it
  // valid.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' ||
      !Digits(text, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are accepted but dropped.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return bad();
    // .5 has one digit, so eight steps scale it to 500000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    offset = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 60L + om) * 60L * (text[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC and rolls impossible dates over, so 31 April comes back as day
  // 1.
  const std::time_t secs = timegm(&tm);
  if (tm.tm_mday != day) return bad();  // 31 April and the like
  using namespace std::chrono;
  // An offset of +02:00 is 7200 seconds ahead of UTC, so it is taken off.
  return Time(duration_cast<Time::duration>(seconds(secs - offset) + nanoseconds(nanos)));
}

}  // namespace corvel::core
