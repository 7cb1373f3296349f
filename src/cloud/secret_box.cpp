/*
 * Stores the session token as the prefix plus the base64 of the platform's sealed blob, passing
 * empty and unprefixed values through unchanged so older plain tokens still load.
 */
#include "cloud/secret_box.hpp"

#include "codec/base64.hpp"

namespace rh::cloud::secret {

Result<std::string> protect(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto blob = seal(plain);
  if (!blob) return fail("cannot protect the session token: " + blob.error());
  return std::string(kProtectedPrefix) + base64::encode(*blob);
}

std::optional<std::string> unprotect(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) return std::string(stored);
  auto blob = base64::decodeStrict(stored.substr(kProtectedPrefix.size()));
  // Broken base64 is treated like a damaged blob: nothing comes back, not the stored text.
  if (!blob) return std::nullopt;
  return open(*blob);
}

}  // namespace rh::cloud::secret
