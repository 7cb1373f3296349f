#pragma once
#include <string_view>

namespace rh {

// True when the whole text is four dot-separated groups of one to three ASCII
// digits, optionally followed by ":" and one or more digits. Octet and port
// ranges are not checked: 999.1.1.1 and 10.0.0.5:70000 count.
bool isIPAddress(std::string_view s);

}  // namespace rh
