/*
 * Checks FormatTime and ParseTime against one fixed instant. The first test formats it under
 * several zones, compares the text and parses that text back; the second parses other spellings of
 * the instant, then texts that must fail.
 */
#include "core/timefmt.h"
#include "kit/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvel::core {
namespace {

using namespace std::chrono;
using Time = system_clock::time_point;

using TimeTest = testkit::TimeZoneTest;

TEST_F(TimeTest, FormatsRfc3339WithLocalOffset) {
  const Time t = Time(seconds(1700000000));  // 2023-11-14T22:13:20Z
  struct Case {
    const char* zone;
    Time time;
    std::string want;
  };
  for (const Case& c : {
           Case{"UTC0", t, "2023-11-14T22:13:20Z"},
           Case{"UTC0", t + milliseconds(500), "2023-11-14T22:13:20.5Z"},
           Case{"UTC0", t + nanoseconds(123456789), "2023-11-14T22:13:20.123456789Z"},
           Case{"XYZ-2", t, "2023-11-15T00:13:20+02:00"},
           Case{"XYZ+5:30", t, "2023-11-14T16:43:20-05:30"},
       }) {
    // POSIX zone strings count hours west of UTC, so "XYZ-2" is two hours ahead: 22:13:20Z becomes
    // 00:13:20+02:00 on the next day.
    SetZone(c.zone);
    EXPECT_EQ(FormatTime(c.time), c.want) << c.zone;
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.time) << c.want;
  }
}

TEST_F(TimeTest, ParsesOffsetsAndRefusesOtherTexts) {
  const Time t = Time(seconds(1700000000));
  for (const char* text : {"2023-11-14T22:13:20Z", "2023-11-14t22:13:20z", "2023-11-15T01:13:20+03:00",
                           "2023-11-14T22:13:20.000Z"}) {
    auto r = ParseTime(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    EXPECT_EQ(*r, t) << text;
  }
  // Among these, April has no 31st, a decimal point needs digits after it, and "+0300" lacks the
  // colon.
  for (const char* text : {"", "yesterday", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                           "2023-04-31T00:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0300",
                           "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseTime(text)) << text;
  }
}

}  // namespace
}  // namespace corvel::core
