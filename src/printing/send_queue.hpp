#pragma once
// How much of what was written to a TCP socket the peer has not yet
// acknowledged, so a sender can wait before it closes.
#include <cstdint>
#include <optional>

namespace rh {

// `socket` is the native handle; `written` the bytes written to it so far.
// Nothing when the system cannot tell.
std::optional<std::uint64_t> unacknowledgedBytes(std::uintptr_t socket, std::uint64_t written);

}  // namespace rh
