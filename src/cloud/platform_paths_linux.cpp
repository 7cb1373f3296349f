/*
 * Reads the /proc/self/exe symlink; an error or an empty target gives nothing.
 */
#include <system_error>

#include "cloud/platform_paths.hpp"

namespace rh::cloud {

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace rh::cloud
