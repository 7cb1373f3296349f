// A raw TCP printer for benchmarks: accepts on 127.0.0.1:PORT, reads each
// connection to its end and drops the bytes. With --log it prints one line
// per finished connection ("<bytes>"); on SIGTERM/SIGINT it prints
// "connections <n> bytes <total>".
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace net = boost::asio;
using tcp = net::ip::tcp;

static std::uint64_t connections = 0, total = 0;
static bool logEach = false;

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::uint64_t bytes = 0;
  char buf[1 << 16];
  void read() {
    socket.async_read_some(net::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->bytes += n;
      if (!ec) return self->read();
      ++connections;
      total += self->bytes;
      if (logEach) {
        std::printf("%llu\n", static_cast<unsigned long long>(self->bytes));
        std::fflush(stdout);
      }
    });
  }
};

static void accept(tcp::acceptor& a) {
  a.async_accept([&a](boost::system::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->read();
    accept(a);
  });
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  logEach = argc > 2 && std::string(argv[2]) == "--log";
  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  accept(acceptor);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    std::printf("connections %llu bytes %llu\n", static_cast<unsigned long long>(connections),
                static_cast<unsigned long long>(total));
    std::fflush(stdout);
    ioc.stop();
  });
  ioc.run();
}
