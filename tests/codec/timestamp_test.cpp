/*
 * Checks the timestamp codec. A default value and Unix second zero format differently. Formatting
 * drops trailing zeros from the fraction and writes the stored offset. Parsing keeps the written
 * offset, so the text round-trips. Malformed text is rejected, and the clock value carries the
 * local offset.
 */
#include <gtest/gtest.h>

#include "codec/timestamp.hpp"

namespace rh {
namespace {

TEST(Timestamp, ZeroIsYearOne) {
  Timestamp zero;
  EXPECT_TRUE(zero.isZero());
  // The default value formats as year one, while {0, 0, 0} below formats as 1970, so the default
  // does not hold Unix second zero.
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
}

// Each local time is the UTC instant moved by the offset. 14:03:07Z plus 3600 s reads
// 15:03:07+01:00, and 19800 s reads 19:33:07+05:30. Trailing fraction zeros go, so 500000000 ns
// prints as .5 and 120 ns as .00000012.
TEST(Timestamp, FormatsFractionAndOffset) {
  struct Case {
    std::int64_t secs;
    std::int32_t nanos, offset;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      {1765807387, 0, 0, "2025-12-15T14:03:07Z"},
      {1765807387, 500000000, 3600, "2025-12-15T15:03:07.5+01:00"},
      {1765807387, 123456789, -(5 * 3600 + 30 * 60), "2025-12-15T08:33:07.123456789-05:30"},
      {1765807387, 120, 19800, "2025-12-15T19:33:07.00000012+05:30"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339({c.secs, c.nanos, c.offset}), c.want);
}

TEST(Timestamp, ParsesAndKeepsTheOffset) {
  for (const char* text : {"2026-01-30T10:00:00Z", "2026-01-30T10:00:00.25+02:00",
                           "2026-01-30T10:00:00.000000001-07:00", "0001-01-01T00:00:00Z"}) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(formatRFC3339(*t), text);
  }
  auto a = parseRFC3339("2026-01-30T12:00:00+02:00"), b = parseRFC3339("2026-01-30T10:00:00Z");
  // 12:00+02:00 and 10:00Z name one instant, so sameInstant compares instants and ignores the
  // differing offsets.
  EXPECT_TRUE(a->sameInstant(*b));
  // Each entry is rejected: no zone, month 13, February 30, a dot with no digits, trailing text,
  // hour 25, and ten fraction digits, one more than nanoseconds hold.
  for (const char* bad :
       {"", "2026-01-30", "2026-01-30T10:00:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-01-30T10:00:00.Z", "2026-01-30T10:00:00Zjunk", "2026-01-30T25:00:00Z", "2026-01-30T10:00:00.1234567891Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(Timestamp, NowCarriesTheLocalOffset) {
  const auto t = nowLocal();
  // The offset is compared with the one looked up for the same Unix second the value carries.
  EXPECT_EQ(t.offsetSeconds, localOffsetSeconds(t.unixSeconds));
  EXPECT_FALSE(t.isZero());
}

}  // namespace
}  // namespace rh
