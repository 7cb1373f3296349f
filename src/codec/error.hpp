#pragma once
#include <optional>
#include <string>

namespace rh {

// An operation's outcome: no value on success, else a short text for the user.
using Error = std::optional<std::string>;

}  // namespace rh
