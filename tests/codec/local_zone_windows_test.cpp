#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "codec/timestamp.hpp"

namespace rh {
namespace {

// /api/status once showed UTC under a TZ the C runtime could not read,
// while Windows' own zone was +05:30: the offset is Windows', whatever TZ says.
TEST(LocalZoneWindows, TheOffsetIsWindowsOwnWhateverTZSays) {
  const std::int64_t now = std::time(nullptr);
  TIME_ZONE_INFORMATION tz{};
  const DWORD id = GetTimeZoneInformation(&tz);
  ASSERT_NE(id, TIME_ZONE_ID_INVALID);
  const LONG bias = tz.Bias + (id == TIME_ZONE_ID_DAYLIGHT   ? tz.DaylightBias
                               : id == TIME_ZONE_ID_STANDARD ? tz.StandardBias
                                                             : 0);
  EXPECT_EQ(localOffsetSeconds(now), -bias * 60);

  // One the runtime reads as eleven hours west, and one it cannot read.
  for (const char* value : {"XYZ+11", "not a zone"}) {
    ASSERT_EQ(_putenv_s("TZ", value), 0);
    _tzset();
    EXPECT_EQ(localOffsetSeconds(now), -bias * 60) << value;
  }
  _putenv_s("TZ", "");
  _tzset();
}

}  // namespace
}  // namespace rh
