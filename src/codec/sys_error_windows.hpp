#pragma once
// Windows only: the text of an error code from a library's own message table
// (WinHTTP's 12xxx codes live in winhttp.dll), cleaned as in sys_error.hpp.
#include <windows.h>

#include <string>

namespace rh {

// `module` null: the system's table only.
std::string moduleReason(HMODULE module, DWORD code);

}  // namespace rh
