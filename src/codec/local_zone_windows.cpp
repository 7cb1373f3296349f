#include <ctime>

#include "codec/timestamp.hpp"

namespace rh {

std::int32_t localOffsetSeconds(std::int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  // Reading the local broken-down time back as UTC gives the offset, DST included.
  return static_cast<std::int32_t>(_mkgmtime64(&tm) - t);
}

}  // namespace rh
