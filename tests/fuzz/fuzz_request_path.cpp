// Request targets: the origin form is part of the target, the decoded path
// cleans to a fixed point that cannot climb above the root.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/answer.hpp"
#include "http/router.hpp"

namespace {

void checkClean(std::string_view path) {
  const std::string clean = rh::http::cleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(rh::http::cleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean.find("/../") == std::string::npos && clean.find("/./") == std::string::npos);
  FUZZ_CHECK(clean != "/.." && !clean.ends_with("/..") && !clean.ends_with("/."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  checkClean(target);

  const std::string_view origin = rh::http::originForm(target);
  if (!origin.empty()) {
    FUZZ_CHECK(origin.data() >= target.data() && origin.data() + origin.size() == target.data() + target.size());
  }

  rh::http::Request req;
  req.target(target);
  if (const auto path = rh::http::requestPath(req)) checkClean(*path);
  (void)rh::http::queryValue(req, "printer");
  return 0;
}
