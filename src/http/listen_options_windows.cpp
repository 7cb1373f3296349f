#include "http/listen_options.hpp"

namespace rh::http {

void prepareListener(boost::asio::ip::tcp::acceptor&) {
  // Nothing: SO_REUSEADDR on Windows would let a second listener share the
  // port, and SO_EXCLUSIVEADDRUSE would refuse a resumed server's bind while
  // connections of the paused one sit in TIME_WAIT. The default does neither.
}

}  // namespace rh::http
