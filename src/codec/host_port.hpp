#pragma once
// "host:port" texts: printer addresses, listen addresses, URL authorities.
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh {

struct HostPort {
  std::string host;  // IPv6 literals without their brackets
  std::string port;  // the text after the colon, possibly empty
  bool hasPort = false;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". Without brackets the
// port follows the last colon. Fails on an unclosed bracket or anything but
// ":port" after the closing one.
Result<HostPort> splitHostPort(std::string_view text);

// "host:port", bracketing a host that holds a colon (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace rh
