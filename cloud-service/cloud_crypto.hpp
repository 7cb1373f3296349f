#pragma once
// Secrets of the cloud service: password hashes, session tokens, printer
// codes and public identifiers, all from libsodium's random source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rh::cloudsvc::crypto {

// Must succeed once before anything below is used.
bool init();

// Argon2id with libsodium's interactive limits, in its self-describing text form.
std::optional<std::string> hashPassword(std::string_view password);
bool verifyPassword(const std::string& hash, std::string_view password);

// 256 random bits as 64 hex digits; only its hash is stored.
std::string newSessionToken();
// BLAKE2b-256 of a token, as raw bytes.
std::string tokenHash(std::string_view token);

// Uniform in [1, 2^53 - 1]: exact as a JavaScript number, and not countable.
std::int64_t randomId();

// Sixteen symbols of a 32-letter alphabet without look-alikes (80 bits),
// grouped by four: "ABCD-EFGH-JKLM-NPQR".
std::string newPrinterCode();

}  // namespace rh::cloudsvc::crypto
