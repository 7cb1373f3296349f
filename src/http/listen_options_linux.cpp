#include "http/listen_options.hpp"

namespace rh::http {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  // Lets a resumed server rebind while old connections sit in TIME_WAIT;
  // Linux still refuses a second listener on the port.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

}  // namespace rh::http
