/*
 * Draws from libsodium, which is initialised first because randombytes_buf depends on it.
 */
#include <sodium.h>

#include "cloud/secure_random.hpp"
#include "cloud/sodium_init.hpp"

namespace rh::cloud {

void secureRandom(void* buf, std::size_t len) {
  ensureSodium();
  randombytes_buf(buf, len);
}

}  // namespace rh::cloud
