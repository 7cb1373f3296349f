#pragma once
#include <filesystem>
#include <optional>

namespace rh::cloud {

// Full path of the running executable, or nothing when it cannot be had.
std::optional<std::filesystem::path> executablePath();

}  // namespace rh::cloud
