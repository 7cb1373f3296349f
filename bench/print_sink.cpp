// A raw TCP printer for benchmarks: accepts on 127.0.0.1:PORT, reads each
// connection to its end and drops the bytes.
//   print_sink PORT [--expect N] [--log]
// A delivery is a connection that ended after exactly N bytes (any number of
// bytes without --expect). With --log it prints one line per ended
// connection: "<bytes> <ns>", <ns> the wall-clock time of its last byte. On
// SIGUSR1, and once more on SIGTERM/SIGINT before it ends, it prints
// "deliveries <n> bytes <total> last_ns <ns>", <ns> the time of the last
// byte of the last delivery.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::uint64_t deliveries = 0, total = 0, lastNs = 0;
long long expect = -1;
bool logEach = false;

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::uint64_t bytes = 0;
  std::uint64_t lastByteNs = 0;
  char buf[1 << 16];
  void read() {
    socket.async_read_some(net::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (n) {
        self->bytes += n;
        self->lastByteNs = nowNs();
      }
      if (!ec) return self->read();
      total += self->bytes;
      // A reset is no delivery: the sender gave up on the connection.
      const bool whole = ec == net::error::eof && (expect < 0 || self->bytes == static_cast<std::uint64_t>(expect));
      if (whole) {
        ++deliveries;
        if (self->lastByteNs > lastNs) lastNs = self->lastByteNs;
      }
      if (logEach) {
        std::printf("%llu %llu\n", static_cast<unsigned long long>(self->bytes),
                    static_cast<unsigned long long>(self->lastByteNs));
        std::fflush(stdout);
      }
    });
  }
};

void accept(tcp::acceptor& a) {
  a.async_accept([&a](boost::system::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->read();
    accept(a);
  });
}

void report() {
  std::printf("deliveries %llu bytes %llu last_ns %llu\n", static_cast<unsigned long long>(deliveries),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(lastNs));
  std::fflush(stdout);
}

void onReport(net::signal_set& s) {
  s.async_wait([&s](boost::system::error_code ec, int) {
    if (ec) return;
    report();
    onReport(s);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log") logEach = true;
    if (arg == "--expect" && i + 1 < argc) expect = std::atoll(argv[++i]);
  }
  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  accept(acceptor);
  net::signal_set reports(ioc, SIGUSR1);
  onReport(reports);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    report();
    ioc.stop();
  });
  ioc.run();
}
