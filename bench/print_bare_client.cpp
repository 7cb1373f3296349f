// The reference for small tickets: C threads, each in a loop opening a
// connection to the sink, writing 1 KiB and closing, for D seconds.
//   print_bare_client PORT C D
// Prints "deliveries <n> failures <f> p99_ms <p>": only connections that
// were opened, took the whole ticket and closed count as deliveries.
#include <boost/asio.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int conns = std::atoi(argv[2]);
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  const std::string ticket(1024, 'x');
  std::vector<std::vector<double>> lat(conns);
  std::vector<long> failures(conns);
  std::vector<std::thread> threads;
  const auto end = Clock::now() + duration;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      net::io_context ioc;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) net::write(s, net::buffer(ticket), ec);
        boost::system::error_code closed;
        s.close(closed);
        if (ec || closed) {
          ++failures[t];
          continue;
        }
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  long failed = 0;
  for (int t = 0; t < conns; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    failed += failures[t];
  }
  std::sort(all.begin(), all.end());
  const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
  std::printf("deliveries %zu failures %ld p99_ms %.3f\n", all.size(), failed, p99);
}
