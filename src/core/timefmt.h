// RFC 3339 date-times in the local zone, as the stored records and the
// remote API write them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::core {

// Up to nine fractional digits (trailing zeros dropped, none when whole) and
// the local zone offset ("Z" when it is zero).
std::string FormatTime(std::chrono::system_clock::time_point t);
// Any RFC 3339 date-time ("T" or "t", "Z" or an offset, optional fraction).
// The error names the text.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

}  // namespace corvel::core
