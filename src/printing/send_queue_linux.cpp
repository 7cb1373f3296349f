#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "printing/send_queue.hpp"

namespace rh {

std::optional<std::uint64_t> acknowledgedBytes(std::uintptr_t socket) {
  // The count survives a reset, unlike the send queue, which a reset empties.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace rh
