/*
 * Seals and opens raw bytes with the Data Protection API in machine scope, giving the same fixed
 * program entropy on both calls so a blob opens only with it. Windows keeps the key itself, so
 * setting a machine key source does nothing here.
 */
#include <windows.h>
#include <dpapi.h>

#include "cloud/secret_box.hpp"
#include "codec/sys_error.hpp"

namespace rh::cloud::secret {
namespace {

// Extra entropy binds the blob to this program, beyond the machine.
constexpr char kEntropy[] = "relayHARBOR token v1";

DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

void setMachineKeySource(MachineKeySource) {}

Result<std::string> seal(std::string_view plain) {
  DATA_BLOB in = blobOf(plain), entropy = blobOf(std::string_view(kEntropy, sizeof kEntropy - 1)), out{};
  if (!CryptProtectData(&in, L"relayHARBOR session token", &entropy, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(sysError("CryptProtectData", "(machine scope)"));
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The API allocates the output buffer, and the caller must release it with LocalFree once the
  // bytes are copied.
  LocalFree(out.pbData);
  return blob;
}

std::optional<std::string> open(std::string_view blob) {
  DATA_BLOB in = blobOf(blob), entropy = blobOf(std::string_view(kEntropy, sizeof kEntropy - 1)), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The plain token is wiped before the buffer is freed, so it does not stay behind in released
  // memory.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace rh::cloud::secret
