/*
 * Fills the buffer from the system-preferred generator, one chunk per call because each call takes
 * a ULONG length, and aborts on any failure.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "cloud/secure_random.hpp"

namespace rh::cloud {

void secureRandom(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ULONG n = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
    p += n;
    len -= n;
  }
}

}  // namespace rh::cloud
