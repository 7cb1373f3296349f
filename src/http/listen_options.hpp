#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace rh::http {

// Socket options a listener needs on this platform, set before bind: one
// listener per port, and a quick rebind after a restart.
void prepareListener(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace rh::http
