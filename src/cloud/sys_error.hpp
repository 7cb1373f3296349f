#pragma once
#include <string>

#include "codec/error.hpp"

namespace rh::cloud {

// "<op> <path>: <reason>" from the last system error of this thread, the
// reason in the platform's words (first letter lowered).
std::string sysError(const std::string& op, const std::string& path);

}  // namespace rh::cloud
