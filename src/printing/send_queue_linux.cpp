#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "printing/send_queue.hpp"

namespace rh {

std::optional<std::uint64_t> unacknowledgedBytes(std::uintptr_t socket, std::uint64_t) {
  // SIOCOUTQ counts bytes not yet sent plus bytes sent but not acknowledged.
  int pending = 0;
  if (ioctl(static_cast<int>(socket), SIOCOUTQ, &pending) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(pending < 0 ? 0 : pending);
}

}  // namespace rh
