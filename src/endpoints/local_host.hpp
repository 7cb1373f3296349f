#pragma once
// The names and addresses by which this machine can be reached: a request
// whose Host is one of them was sent to the agent itself, not to a name that
// merely resolves here.
#include <string>
#include <vector>

namespace rh::endpoints {

// Host names (lower case) and interface addresses (IPv6 without brackets or
// zone). Loopback names are not included.
std::vector<std::string> machineNames();

}  // namespace rh::endpoints
