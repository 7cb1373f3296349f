/*
 * Thin helpers over libsodium. Passwords are stored as Argon2id strings that hold their own salt
 * and limits. Session tokens come from 32 random bytes, and only their unkeyed BLAKE2b hash is
 * stored, so the same token always looks up the same row. Identifiers and printer codes are drawn
 * from randombytes, and init() has to succeed before any of them is used.
 */
#include "cloud_crypto.hpp"

#include <sodium.h>

namespace rh::cloudsvc::crypto {

bool init() { return sodium_init() >= 0; }

std::optional<std::string> hashPassword(std::string_view password) {
  // The buffer size STRBYTES fits the NUL-terminated text form that crypto_pwhash_str writes.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return std::nullopt;  // out of memory
  return std::string(out);
}

bool verifyPassword(const std::string& hash, std::string_view password) {
  // The salt and limits are read from the hash string itself, so a hash made with other limits
  // still verifies.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string newSessionToken() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  // hex has room for 64 digits and a NUL. Only the 64 digits are copied.
  return std::string(hex, sizeof raw * 2);
}

std::string tokenHash(std::string_view token) {
  unsigned char out[32];
  // With no key, the hash depends only on the token, so a stored hash can be found again from the
  // token a client presents.
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::int64_t randomId() {
  for (;;) {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    // Keeps the low 53 bits. A zero is drawn again, which happens with odds of 1 in 2^53, so the
    // result lies in 1 to 2^53 - 1.
    v &= (std::uint64_t{1} << 53) - 1;
    if (v != 0) return static_cast<std::int64_t>(v);
  }
}

std::string newPrinterCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no I, O, 0, 1
  static_assert(sizeof kAlphabet - 1 == 32);
  std::string code;
  // Sixteen symbols with a dash before symbols 4, 8 and 12, giving 19 characters.
  // randombytes_uniform(32) picks each symbol without bias.
  for (int i = 0; i < 16; ++i) {
    if (i && i % 4 == 0) code += '-';
    code += kAlphabet[randombytes_uniform(32)];
  }
  return code;
}

}  // namespace rh::cloudsvc::crypto
