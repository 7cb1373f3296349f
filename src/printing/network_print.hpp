#pragma once
// Raw TCP printing (the "port 9100" protocol): the job's bytes on the wire,
// unchanged, nothing awaited back.
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh {

// `address` is "host" or "host:port"; ":9100" is appended when it holds no
// colon. Resolution and connect share one 5-second limit. The whole job goes
// out in one write, and the connection is closed only once the printer has
// acknowledged every byte (bounded), taking whatever it sends back meanwhile.
// Failures name the operation, the address and the reason, e.g.
// "dial tcp 127.0.0.1:9: connect: connection refused".
Error printNetwork(std::string address, std::string_view rawData);

}  // namespace rh
