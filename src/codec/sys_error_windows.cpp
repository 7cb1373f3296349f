/*
 * Windows error texts come from FormatMessageW, which allocates the buffer itself. A module's own
 * table is searched when a module is given, and the system's table is searched as well.
 */
#include "codec/sys_error_windows.hpp"

#include "codec/sys_error.hpp"
#include "codec/utf16_windows.hpp"

namespace rh {

std::string moduleReason(HMODULE module, DWORD code) {
  wchar_t* msg = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  // When no text is found, the code is written alone, as "error 123".
  std::string text = n ? toUtf8(std::wstring(msg, n)) : "error " + std::to_string(code);
  if (msg) LocalFree(msg);
  // quotedReason drops the trailing line break that system texts end with.
  return quotedReason(text);
}

std::string systemReason(unsigned long code) { return moduleReason(nullptr, static_cast<DWORD>(code)); }

std::string lastSystemReason() { return systemReason(GetLastError()); }

}  // namespace rh
