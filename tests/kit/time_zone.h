// A test that sets the process's time zone; the zone is reset after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvel::testkit {

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace corvel::testkit
