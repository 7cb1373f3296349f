/*
 * Linux error texts come from strerror for an errno value and pass through quotedReason.
 */
#include <cerrno>
#include <cstring>

#include "codec/sys_error.hpp"

namespace rh {

std::string systemReason(unsigned long code) { return quotedReason(std::strerror(static_cast<int>(code))); }

std::string lastSystemReason() { return systemReason(static_cast<unsigned long>(errno)); }

}  // namespace rh
