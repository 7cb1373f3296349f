#pragma once
// Wall-clock instants that keep the UTC offset they were made or parsed with,
// written as RFC 3339. The zero value (0001-01-01T00:00:00Z) means "never".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rh {

struct Timestamp {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;          // 0..999'999'999
  std::int32_t offsetSeconds = 0;  // east of UTC

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Instants compare without regard to their offsets.
  friend bool operator<(const Timestamp& a, const Timestamp& b) {
    return a.unixSeconds != b.unixSeconds ? a.unixSeconds < b.unixSeconds : a.nanos < b.nanos;
  }
  bool sameInstant(const Timestamp& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
};

// The current time in the machine's local zone.
Timestamp nowLocal();

// Offset of the local zone at the given instant (platform).
std::int32_t localOffsetSeconds(std::int64_t unixSeconds);

// "2026-12-15T14:03:07.5+01:00": fraction trimmed of trailing zeros and left
// out when zero; "Z" for a zero offset.
std::string formatRFC3339(const Timestamp& t);

// Accepts RFC 3339 date-times with an optional fraction of up to nine digits.
std::optional<Timestamp> parseRFC3339(std::string_view s);

}  // namespace rh
