#pragma once
// How much of what was written to a TCP socket the peer has acknowledged, so
// a sender can wait for the tail before it closes and say how much was taken.
#include <cstdint>
#include <optional>

namespace rh {

// `socket` is the native handle. The count runs from an unspecified start
// (the handshake may be in it): take differences between two readings.
// Nothing when the system cannot tell.
std::optional<std::uint64_t> acknowledgedBytes(std::uintptr_t socket);

}  // namespace rh
