#pragma once
#include <string>

namespace rh::http {

// The current time as an HTTP date: "Tue, 15 Dec 2026 14:03:07 GMT".
std::string httpDate();
// The same form for a given instant (seconds since 1970, UTC).
std::string httpDate(long long unixSeconds);
// Parses the IMF-fixdate form; returns -1 for anything else.
long long parseHttpDate(std::string_view s);

}  // namespace rh::http
