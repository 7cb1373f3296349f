/*
 * Asks Windows for the executable's file name, starting from MAX_PATH and doubling the buffer
 * whenever the name fills it, for up to eight tries.
 */
#include <windows.h>

#include <vector>

#include "cloud/platform_paths.hpp"

namespace rh::cloud {

std::optional<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int i = 0; i < 8; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
  return std::nullopt;
}

}  // namespace rh::cloud
