#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace rh {

// The value of a text made of ASCII digits only (no sign, no space), or
// nothing when it is empty, holds anything else, or is above `max`. Leading
// zeros are allowed; any number of them.
inline std::optional<std::uint64_t> parseDigits(std::string_view s, std::uint64_t max = UINT64_MAX) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace rh
