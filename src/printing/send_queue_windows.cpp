// SIO_TCP_INFO (Windows 10 1703 and later) reports the bytes sent and those
// still in flight; older systems and Wine do not answer it.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#include <winsock2.h>
#include <mstcpip.h>

#include "printing/send_queue.hpp"

namespace rh {

std::optional<std::uint64_t> acknowledgedBytes(std::uintptr_t socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;
  }
  // BytesOut counts retransmissions as well; what is still in flight is not
  // acknowledged yet.
  const std::uint64_t sent = info.BytesOut >= info.BytesRetrans ? info.BytesOut - info.BytesRetrans : 0;
  return sent >= info.BytesInFlight ? sent - info.BytesInFlight : 0;
}

}  // namespace rh
