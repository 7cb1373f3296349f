/*
 * Formats and parses HTTP dates as whole seconds since 1970 in UTC, with -1 meaning "no date".
 * Formatting goes through the std::chrono civil calendar. Parsing tries the fixed-date form, the
 * two-digit-year form and the asctime form in turn, each recognised by fixed positions and
 * lengths, then hands the parts to toUnix, which checks the ranges and converts them.
 */
#include "http/http_date.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codec/digits.hpp"

namespace rh::http {
namespace {

using namespace std::chrono;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string httpDate(long long unixSeconds) {
  // Division truncates toward zero, so a negative instant is moved back a day: -1 becomes days -1
  // and secs 86399, 31 Dec 1969 23:59:59.
  long long days = unixSeconds / 86400, secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const sys_days sd{std::chrono::days{days}};
  const year_month_day ymd{sd};
  const weekday wd{sd};
  char buf[40];
  // c_encoding numbers Sunday 0, which matches the order of kDays.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::string httpDate() {
  // Formatted once a second per thread.
  thread_local long long cachedSecond = -1;
  thread_local std::string cached;
  // The cache is thread_local, so it needs no lock; a date at most one second stale is the same
  // string.
  const long long now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  if (now != cachedSecond) {
    cached = httpDate(now);
    cachedSecond = now;
  }
  return cached;
}

namespace {

bool digits(std::string_view s, int& out) {
  const auto v = parseDigits(s, 99999);
  if (v) out = static_cast<int>(*v);
  return v.has_value();
}

long long toUnix(int y, std::string_view monthName, int d, std::string_view clock) {
  unsigned mon = 0;
  // Month names match case-sensitively; an unknown one leaves mon at 0, which is refused after the
  // clock is checked.
  for (unsigned i = 0; i < 12; ++i)
    if (monthName == kMonths[i]) mon = i + 1;
  int h, mi, sec;
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !digits(clock.substr(0, 2), h) ||
      !digits(clock.substr(3, 2), mi) || !digits(clock.substr(6, 2), sec)) {
    return -1;
  }
  const year_month_day ymd{year{y}, month{mon}, day{static_cast<unsigned>(d)}};
  // A second of 60 is accepted and simply adds up, so Dec 31 23:59:60 gives the same value as Jan
  // 1 00:00:00.
  if (mon == 0 || !ymd.ok() || h > 23 || mi > 59 || sec > 60) return -1;
  const long long t = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + sec;
  // An instant before 1970 would pass for a parse error, or for a time.
  return t < 0 ? -1 : t;
}

}  // namespace

long long parseHttpDate(std::string_view s) {
  int d, y;
  // "Sun, 06 Nov 1994 08:49:37 GMT", the form every sender should use
  if (s.size() == 29 && s.substr(3, 2) == ", " && s.substr(25) == " GMT" && s[7] == ' ' && s[11] == ' ' &&
      s[16] == ' ' && digits(s.substr(5, 2), d) && digits(s.substr(12, 4), y)) {
    return toUnix(y, s.substr(8, 3), d, s.substr(17, 8));
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years as in RFC 9110
  if (const auto comma = s.find(", "); comma != std::string_view::npos && s.size() == comma + 24 &&
                                       s.substr(comma + 20) == " GMT" && s[comma + 4] == '-' && s[comma + 8] == '-' &&
                                       s[comma + 11] == ' ' && digits(s.substr(comma + 2, 2), d) &&
                                       digits(s.substr(comma + 9, 2), y)) {
    // The pivot is fixed: "94" becomes 1994 and "05" becomes 2005.
    return toUnix(y < 70 ? 2000 + y : 1900 + y, s.substr(comma + 5, 3), d, s.substr(comma + 12, 8));
  }
  // "Sun Nov  6 08:49:37 1994", C's asctime
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' &&
      digits(s.substr(8, 2).substr(s[8] == ' ' ? 1 : 0), d) && digits(s.substr(20, 4), y)) {
    return toUnix(y, s.substr(4, 3), d, s.substr(11, 8));
  }
  return -1;
}

}  // namespace rh::http
