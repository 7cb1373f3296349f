#pragma once
// The session token at rest. A protected value is "rhp1:" followed by the
// base64 of the platform's sealed blob; the prefix tells it apart from a
// plain token left by an older file.
//  - Windows: the Data Protection API in machine scope, so the tray program
//    and the service (another account) both read it back and a copy of the
//    file on another machine cannot.
//  - Linux: libsodium secretbox (XSalsa20-Poly1305) under a key bound to the
//    machine: keyed BLAKE2b of /etc/machine-id, or where no machine ID exists
//    a random key in a root-only file.
// Either way the protection holds against a copy of the file taken elsewhere
// (a backup, a glance), not against another account on the same machine.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh::cloud::secret {

inline constexpr std::string_view kProtectedPrefix = "rhp1:";

// "" stays "". Fails when no machine key can be had.
Result<std::string> protect(std::string_view plain);

// "" gives "", a value without the prefix is a plain token taken as it is,
// a protected value gives its plain text, or nothing when it cannot be
// opened here (sealed on another machine, or damaged).
std::optional<std::string> unprotect(std::string_view stored);

// Platform sealing of raw bytes.
Result<std::string> seal(std::string_view plain);
std::optional<std::string> open(std::string_view blob);

// Where the Linux machine key comes from; tests point it elsewhere. Windows
// keeps its key itself and ignores this.
struct MachineKeySource {
  std::filesystem::path machineIdFile = "/etc/machine-id";
  std::filesystem::path keyFile = "/var/lib/relayharbor/secret.key";
};
void setMachineKeySource(MachineKeySource source);

}  // namespace rh::cloud::secret
