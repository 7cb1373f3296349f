#pragma once
#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace rh::cloud {

// libsodium must be initialised once before use; without a working random
// source nothing secret can be made, so that ends the process.
inline void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace rh::cloud
