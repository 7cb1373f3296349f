#include <windows.h>

#include <cstdint>

#include "codec/timestamp.hpp"

namespace rh {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;    // FILETIME counts 100 ns
constexpr std::int64_t kUnixFrom1601 = 11'644'473'600;  // seconds from 1601 to 1970

std::int64_t ticksOf(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart);
}

}  // namespace

// The offset comes from Windows' own time-zone setting, the one the clock
// in the taskbar shows. The C runtime would read TZ first, and take UTC for
// a value it cannot parse.
std::int32_t localOffsetSeconds(std::int64_t unixSeconds) {
  const std::int64_t since1601 = unixSeconds + kUnixFrom1601;
  if (since1601 < 0 || since1601 > INT64_MAX / kTicksPerSecond) return 0;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(since1601 * kTicksPerSecond);
  const FILETIME utcFile{u.LowPart, u.HighPart};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&utcFile, &utc)) return 0;
  // The zone's rules for that year, which may differ from this year's.
  TIME_ZONE_INFORMATION zone{};
  const bool haveYear = GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) != 0;
  if (!SystemTimeToTzSpecificLocalTime(haveYear ? &zone : nullptr, &utc, &local)) return 0;
  FILETIME localFile;
  if (!SystemTimeToFileTime(&local, &localFile)) return 0;
  return static_cast<std::int32_t>((ticksOf(localFile) - ticksOf(utcFile)) / kTicksPerSecond);
}

}  // namespace rh
