/*
 * Formats Unix seconds as the fixed-width date text used in HTTP headers, and parses that exact
 * form back. Both directions go through std::chrono civil-calendar types, so day counts map to
 * dates without hand-written leap-year rules. The overload with no argument caches the text of the
 * current second for each thread.
 */
#include "server/http_date.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace rh::http {
namespace {

using namespace std::chrono;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string httpDate(long long unixSeconds) {
  // Division truncates toward zero, so a negative input leaves a negative remainder; stepping back
  // one day brings the time of day into 0..86399. For example, -1 gives days 0 and secs -1, then
  // days -1 and secs 86399, which is Wed, 31 Dec 1969 23:59:59 GMT.
  long long days = unixSeconds / 86400, secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const sys_days sd{std::chrono::days{days}};
  const year_month_day ymd{sd};
  const weekday wd{sd};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::string httpDate() {
  // Formatted once a second per thread.
  thread_local long long cachedSecond = -1;
  thread_local std::string cached;
  const long long now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // Each thread has its own copy, so no lock is needed, and the string is rebuilt only when the
  // second changes.
  if (now != cachedSecond) {
    cached = httpDate(now);
    cachedSecond = now;
  }
  return cached;
}

long long parseHttpDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return -1;
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int d, y, h, mi, sec;
  if (!num(5, 2, d) || !num(12, 4, y) || !num(17, 2, h) || !num(20, 2, mi) || !num(23, 2, sec)) return -1;
  unsigned mon = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) mon = i + 1;
  const year_month_day ymd{year{y}, month{mon}, day{static_cast<unsigned>(d)}};
  if (mon == 0 || !ymd.ok() || h > 23 || mi > 59 || sec > 60) return -1;
  return sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + sec;
}

}  // namespace rh::http
