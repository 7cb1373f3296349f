#pragma once
#include <cstddef>

namespace rh::cloud {

// Fills `buf` from the system's cryptographically secure random source.
// Never fails in a way the caller sees (the process ends first).
void secureRandom(void* buf, std::size_t len);

}  // namespace rh::cloud
