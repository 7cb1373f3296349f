#pragma once
// Letter case of protocol text (schemes, host names, header values): ASCII
// only, whatever the C locale says.
#include <string>
#include <string_view>

namespace rh {

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace rh
