// Opens N keep-alive connections to relayharbor-cloud, each with a poll that
// waits ("wait=W"), spread over the given printer codes, and polls again on
// each answer, for D seconds. Prints what it saw.
//   held_polls_client PORT BASE_PATH CODES_FILE N WAIT_S DURATION_S
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Every Poller adds to one Stats object. All handlers run on the single thread that calls run_for,
// so the counters need no locking.
struct Stats {
  // connected counts successful connects and answers counts complete responses. withJobs is the
  // number of answers without the text "count":0. errors counts failed steps, after which that
  // poller does nothing more.
  std::size_t connected = 0, answers = 0, withJobs = 0, errors = 0;
};

// A cycle of connect, send, readHead, readBody, then send again. Each pending handler holds a
// shared_ptr to the Poller, which keeps it alive. After fail() nothing more is queued, so the last
// reference goes away.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(net::io_context& ioc, tcp::endpoint at, std::string request, Stats& stats)
      : sock_(ioc), at_(at), request_(std::move(request)), stats_(stats) {}

  void start() {
    // shared_from_this needs the Poller to be owned by a shared_ptr already, which main ensures by
    // calling make_shared before start().
    sock_.async_connect(at_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->fail();
      ++self->stats_.connected;
      self->send();
    });
  }

 private:
  void send() {
    // The same stored request is written again for every poll.
    net::async_write(sock_, net::buffer(request_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->fail();
                       self->readHead();
                     });
  }
  void readHead() {
    // read_until can read past the blank line into the body. n is the length of the header, the
    // "\r\n\r\n" included, and anything after it stays in in_.
    net::async_read_until(sock_, net::dynamic_buffer(in_), "\r\n\r\n",
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            if (ec) return self->fail();
                            // The header is used only if it lies inside the header part (at < n),
                            // and the match is exact, case included. Without it the body is taken
                            // as empty. "Content-Length: 42\r\n" gives 42, because stoul stops at
                            // the "\r".
                            const auto at = self->in_.find("Content-Length: ");
                            self->headEnd_ = n;
                            self->want_ = at < n ? std::stoul(self->in_.substr(at + 16)) : 0;
                            self->readBody();
                          });
  }
  void readBody() {
    // The answer is complete once in_ holds the header plus want_ bytes. Until then, each read
    // adds at least one byte and the check runs again.
    if (in_.size() >= headEnd_ + want_) {
      ++stats_.answers;
      // This is only a text test, so any answer without "count":0, an error answer included,
      // counts as one with jobs.
      if (in_.find("\"count\":0") == std::string::npos) ++stats_.withJobs;
      // Only this answer is removed. Any bytes already read beyond it stay at the front of in_ for
      // the next header.
      in_.erase(0, headEnd_ + want_);
      return send();
    }
    net::async_read(sock_, net::dynamic_buffer(in_), net::transfer_at_least(1),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (ec) return self->fail();
                      self->readBody();
                    });
  }
  // No close and no retry: the poller simply stops.
  void fail() { ++stats_.errors; }

  tcp::socket sock_;
  tcp::endpoint at_;
  std::string request_;
  Stats& stats_;
  std::string in_;
  std::size_t headEnd_ = 0, want_ = 0;
};

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: held_polls_client PORT BASE_PATH CODES_FILE N WAIT_S DURATION_S\n", stderr);
    return 2;
  }
  // The arguments are read in the order given in the usage line. An argument that is not a number
  // makes stoi throw.
  const tcp::endpoint at{net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))};
  std::vector<std::string> codes;
  std::ifstream file(argv[3]);
  // One printer code per line, with empty lines skipped.
  for (std::string line; std::getline(file, line);)
    if (!line.empty()) codes.push_back(line);
  // With no codes there is nothing to spread the connections over.
  if (codes.empty()) return 2;
  const std::size_t n = std::stoul(argv[4]);
  // A concurrency hint of 1, matching the one thread that runs it.
  net::io_context ioc(1);
  Stats stats;
  for (std::size_t i = 0; i < n; ++i) {
    // A raw HTTP/1.1 request with no Connection header, so the connection stays open between
    // answers. Connection i polls codes[i mod count]: 5 connections over 2 codes use codes 0, 1,
    // 0, 1, 0.
    const std::string request = std::string("GET ") + argv[2] + "/poll.php?printer_code=" + codes[i % codes.size()] +
                                "&wait=" + argv[5] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::make_shared<Poller>(ioc, at, request, stats)->start();
  }
  // run_for returns when the time is up even with reads pending. The counts are printed as they
  // stand, and polls still held are not counted.
  ioc.run_for(std::chrono::seconds(std::stoi(argv[6])));
  std::printf("connections %zu, answers %zu (with jobs %zu), errors %zu\n", stats.connected, stats.answers,
              stats.withJobs, stats.errors);
  return 0;
}
