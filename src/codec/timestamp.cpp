/*
 * Converts between Timestamp values and RFC 3339 text, and reads the current local time. A
 * Timestamp holds UTC seconds and nanoseconds plus the offset it was written in. formatRFC3339
 * adds that offset to print local wall time, and parseRFC3339 subtracts the parsed offset to get
 * back to UTC. Both map days to calendar dates through std::chrono.
 */
#include "codec/timestamp.hpp"

#include <chrono>
#include <cstdio>

#include "codec/digits.hpp"

namespace rh {
namespace {

using namespace std::chrono;

// The n digits at `pos`, when all are there.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Fails instead of reading past the end; parseRFC3339 relies on this because it reads the year
  // before it checks the length.
  if (pos > s.size() || s.size() - pos < n) return false;
  const auto v = parseDigits(s.substr(pos, n));
  if (!v) return false;
  out = static_cast<int>(*v);
  return true;
}

}  // namespace

Timestamp nowLocal() {
  const auto now = system_clock::now().time_since_epoch();
  Timestamp t;
  t.unixSeconds = duration_cast<seconds>(now).count();
  // duration_cast truncates toward zero, so before 1970 the remainder is negative: -1.5 s gives -1
  // s and -500000000 ns, which the step below turns into -2 s and 500000000 ns.
  t.nanos = static_cast<std::int32_t>(duration_cast<nanoseconds>(now).count() - t.unixSeconds * 1'000'000'000LL);
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    t.unixSeconds -= 1;
  }
  t.offsetSeconds = localOffsetSeconds(t.unixSeconds);
  return t;
}

std::string formatRFC3339(const Timestamp& t) {
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  // Floored division: a local value of -1 gives days -1 and secs 86399, printed as
  // 1969-12-31T23:59:59.
  std::int64_t days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    // nanos is not zero, so a nonzero digit always stops the trim: 500000000 gives ".500000000",
    // trimmed to ".5".
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Only hours and minutes are written: an offset of -5400 s prints "-01:30", and any leftover
    // seconds are dropped.
    const int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::optional<Timestamp> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is refused, and ymd.ok() refuses dates such as February 30.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth fraction digit fails the whole parse; it is not rounded or dropped.
      if (pos - start >= 9) return std::nullopt;
      // Each digit is worth a tenth of the one before: ".25" gives 2*100000000 + 5*10000000 =
      // 250000000 ns.
      nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    // A dot with no digit after it is refused.
    if (pos == start) return std::nullopt;
  }

  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    // A zone is required, so text that ends after the seconds or the fraction is refused.
    return std::nullopt;
  }
  // Anything after the zone, even a trailing space, fails.
  if (pos != s.size()) return std::nullopt;

  Timestamp t;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The wall time is local to the offset, so the offset is subtracted: 14:03:07+01:00 becomes
  // 13:03:07 UTC, and the offset is kept for formatting.
  t.unixSeconds = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace rh
