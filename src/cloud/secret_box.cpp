#include "cloud/secret_box.hpp"

#include "codec/base64.hpp"

namespace rh::cloud::secret {

Error protect(std::string_view plain, std::string& out) {
  out.clear();
  if (plain.empty()) return std::nullopt;
  std::string blob;
  if (auto err = seal(plain, blob)) return "cannot protect the session token: " + *err;
  out = std::string(kProtectedPrefix) + base64::encode(blob);
  return std::nullopt;
}

std::optional<std::string> unprotect(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) return std::string(stored);
  auto blob = base64::decodeStrict(stored.substr(kProtectedPrefix.size()));
  if (!blob) return std::nullopt;
  return open(*blob);
}

}  // namespace rh::cloud::secret
