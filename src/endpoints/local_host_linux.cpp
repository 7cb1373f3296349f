/*
 * Collects the machine's host name, lower-cased, and the text form of every IPv4 and IPv6
 * interface address, so that a request's Host can be matched against them; if either source fails,
 * the other still contributes.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "codec/ascii.hpp"
#include "endpoints/local_host.hpp"

namespace rh::endpoints {

std::vector<std::string> machineNames() {
  std::vector<std::string> out;
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
  // stays terminated even when it is cut short.
  char host[256] = {};
  // No resolver lookup: this runs before the body is read and must not block.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') out.push_back(asciiLower(host));
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      out.push_back(text);
    }
    freeifaddrs(list);
  }
  return out;
}

}  // namespace rh::endpoints
