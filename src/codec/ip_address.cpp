/*
 * Checks by one forward scan whether text is a dotted four-group address with an optional numeric
 * port, returning false at the first character that breaks that shape.
 */
#include "codec/ip_address.hpp"

namespace rh {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isIPAddress(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i == n || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < n && i - start < 3 && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i == n) return true;
  if (s[i] != ':') return false;
  ++i;
  if (i == n) return false;
  for (; i < n; ++i) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

}  // namespace rh
