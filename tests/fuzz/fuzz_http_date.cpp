// The HTTP date parser: whatever it accepts is an instant it writes back the
// same way.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const long long t = rh::http::parseHttpDate(text);
  FUZZ_CHECK(t >= -1);
  if (t >= 0) {
    const std::string written = rh::http::httpDate(t);
    FUZZ_CHECK(rh::http::parseHttpDate(written) == t);
  }
  return 0;
}
