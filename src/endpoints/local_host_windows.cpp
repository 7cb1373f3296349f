/*
 * Gathers the computer's DNS host name, fully qualified name and NetBIOS name, each lower-cased,
 * then the text form of every IPv4 and IPv6 unicast address of every adapter, so that a request's
 * Host can be matched against them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "codec/ascii.hpp"
#include "endpoints/local_host.hpp"

namespace rh::endpoints {

namespace {

// A name that cannot be read or comes back empty is left out; size goes in as the buffer's length
// and comes back as the copied length, which the string takes.
void addComputerName(std::vector<std::string>& out, COMPUTER_NAME_FORMAT format) {
  char name[256] = {};
  DWORD size = sizeof name;
  if (GetComputerNameExA(format, name, &size) && size > 0) out.push_back(asciiLower(std::string(name, size)));
}

}  // namespace

std::vector<std::string> machineNames() {
  std::vector<std::string> out;
  addComputerName(out, ComputerNameDnsHostname);
  addComputerName(out, ComputerNameDnsFullyQualified);
  addComputerName(out, ComputerNameNetBIOS);

  // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, so each retry resizes to
  // that; after three overflows, or any other failure, only the names are returned.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      out.push_back(text);
    }
  }
  return out;
}

}  // namespace rh::endpoints
