/*
 * Returns the local zone's UTC offset in seconds at a Unix time via localtime_r, or 0 on failure.
 */
#include <ctime>

#include "codec/timestamp.hpp"

namespace rh {

std::int32_t localOffsetSeconds(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace rh
