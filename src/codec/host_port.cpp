/*
 * Splits and joins host:port texts. Splitting strips the brackets from an IPv6 host and records
 * whether a port separator was present, and joining adds brackets again.
 */
#include "codec/host_port.hpp"

namespace rh {

Result<HostPort> splitHostPort(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    hp.host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return hp;
    if (rest.front() != ':') return fail("unexpected text after ']' in address");
    hp.port = rest.substr(1);
    hp.hasPort = true;
    return hp;
  }
  // The last colon is taken as the separator, so an unbracketed "fe80::1" splits into host "fe80:"
  // and port "1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = text;
    return hp;
  }
  hp.host = text.substr(0, colon);
  hp.port = text.substr(colon + 1);
  hp.hasPort = true;
  return hp;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // For example, host "::1" and port "80" give "[::1]:80".
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace rh
