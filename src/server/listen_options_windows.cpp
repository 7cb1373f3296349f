#include <winsock2.h>

#include "server/listen_options.hpp"

namespace rh::http {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  // SO_REUSEADDR on Windows would let a second instance share the port;
  // exclusive use makes its listen fail instead.
  BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

}  // namespace rh::http
