#include "printing/network_print.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "codec/digits.hpp"
#include "codec/host_port.hpp"
#include "codec/sys_error.hpp"
#include "printing/send_queue.hpp"

namespace rh {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kDrainPollMax = 50ms;

std::string reason(const error_code& ec) { return quotedReason(ec.message()); }

// Four decimal numbers up to 255 without leading zeros. Anything else made
// of digits and dots is no address: some system parsers would take "010" as
// octal 8, and a resolver may read such text in other ways still.
bool plainDottedQuad(std::string_view host) {
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A port written in digits, as a number (any value past 65535 stands for
// "too large"); nothing for a port with other characters, a service name.
std::optional<unsigned long> decimalPort(const std::string& port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return parseDigits(port, 65535).value_or(65536);
}

// The caller's side of one job: it blocks here until the I/O thread is done.
struct Completion {
  std::mutex mu;  // guards done and result; cv signals done
  std::condition_variable cv;
  bool done = false;
  Error result;

  void set(Error e) {
    std::lock_guard lock(mu);
    result = std::move(e);
    done = true;
    cv.notify_all();
  }
  Error wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return std::move(result);
  }
};

std::string span(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

class Job;

}  // namespace

struct NetworkPrinter::Impl {
  explicit Impl(Limits l) : limits(l) {}

  // Marks the printer as stopping and, on the I/O thread, ends the jobs in
  // flight and lets run() return once their handlers have run.
  void beginStop();

  Limits limits;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::mutex mu;  // guards stopping; held while a job is posted, so none is posted after the stop's
  bool stopping = false;
  std::unordered_set<Job*> jobs;  // jobs in flight; used on the I/O thread only
};

namespace {

// One job, created, run and destroyed on the I/O thread.
class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(NetworkPrinter::Impl& printer, std::string address, std::string_view data, std::shared_ptr<Completion> done)
      : printer_(printer),
        address_(std::move(address)),
        data_(data),
        done_(std::move(done)),
        resolver_(printer.ioc),
        socket_(printer.ioc),
        timer_(printer.ioc) {}
  ~Job() { printer_.jobs.erase(this); }

  void start() {
    bool stopping;
    {
      std::lock_guard lock(printer_.mu);
      stopping = printer_.stopping;
    }
    if (stopping) return finish("print to " + address_ + ": network printing stopped");
    printer_.jobs.insert(this);
    dial();
  }

  void abort() { finish("print to " + address_ + ": network printing stopped"); }

 private:
  void dial() {
    auto split = splitHostPort(address_);
    if (!split) return finish("dial tcp " + address_ + ": address " + address_ + ": " + split.error());
    const std::string host = split->host, port = split->port;
    // The system's resolver would wrap a port over 65535 and read octets
    // with leading zeros as octal: both print to a printer nobody named.
    const auto number = decimalPort(port);
    if (number && *number > 65535) return finish("dial tcp " + address_ + ": address " + port + ": invalid port");
    const bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (dotted && !plainDottedQuad(host)) return finish("dial tcp " + address_ + ": lookup " + host + ": no such host");

    timer_.expires_after(printer_.limits.dial);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->finished_ && !self->connected_) self->finish("dial tcp " + self->address_ + ": i/o timeout");
    });
    // A numeric address needs no lookup.
    error_code numeric;
    const auto ip = net::ip::make_address(host, numeric);
    if (!numeric && number) {
      connect(std::array{tcp::endpoint(ip, static_cast<unsigned short>(*number))});
      return;
    }
    resolver_.async_resolve(
        host, port, [self = shared_from_this()](const error_code& ec, const tcp::resolver::results_type& found) {
          if (self->finished_) return;
          if (ec) return self->finish("dial tcp " + self->address_ + ": lookup: " + reason(ec));
          self->connect(found);
        });
  }

  template <typename Endpoints>
  void connect(const Endpoints& endpoints) {
    net::async_connect(socket_, endpoints, [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
      if (self->finished_) return;
      if (ec) return self->finish("dial tcp " + self->address_ + ": connect: " + reason(ec));
      self->connected_ = true;
      self->timer_.cancel();
      self->send();
    });
  }

  void send() {
    base_ = acknowledgedBytes(static_cast<std::uintptr_t>(socket_.native_handle()));
    readMore();
    net::async_write(socket_, net::buffer(data_.data(), data_.size()),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (self->finished_) return;
                       self->sample();
                       if (ec)
                         return self->finish("write tcp " + self->address_ + ": " + reason(ec) + "; " + self->took());
                       // The end of the job is sent, so that the printer answers
                       // it: its close says it read everything, a reset that it
                       // threw some away.
                       self->written_ = true;
                       error_code ignored;
                       self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                       self->lastProgress_ = std::chrono::steady_clock::now();
                       self->check();
                     });
  }

  // Whatever the printer sends back is taken and dropped the whole time, so
  // its status bytes never sit unread (an unread byte turns our close into a
  // reset that can drop the job's tail).
  void readMore() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (self->finished_) return;
      if (!ec) return self->readMore();
      self->peerEnded_ = true;
      self->peerReset_ = ec != net::error::eof;
      self->check();
    });
  }

  // Reads the acknowledged count; a rise is progress.
  void sample() {
    if (!base_) return;
    const auto now = acknowledgedBytes(static_cast<std::uintptr_t>(socket_.native_handle()));
    if (!now || *now < *base_) return;  // after a reset the last reading stands
    const std::uint64_t acked = std::min<std::uint64_t>(*now - *base_, data_.size());
    if (!acked_ || acked > *acked_) {
      acked_ = acked;
      lastProgress_ = std::chrono::steady_clock::now();
    }
  }

  std::string took() const {
    if (!acked_) return "how much the printer took is unknown";
    return "the printer acknowledged " + std::to_string(*acked_) + " of " + std::to_string(data_.size()) + " bytes";
  }

  // After the write: decides once the printer has answered, or nothing has
  // moved for the stall limit; until then polls the acknowledged count.
  void check() {
    if (finished_ || !written_) return;
    sample();
    const bool known = acked_.has_value();
    const bool allTaken = known && *acked_ == data_.size();
    if (peerEnded_) {
      if (peerReset_) return finish("close tcp " + address_ + ": connection reset by peer; " + took());
      if (known && !allTaken) return finish("close tcp " + address_ + ": connection closed by peer; " + took());
      return finish(std::nullopt);
    }
    const auto now = std::chrono::steady_clock::now();
    auto left = lastProgress_ + printer_.limits.drainStall - now;
    if (allTaken) {
      // The printer holds its side open after taking everything: a short
      // wait for a reset, not the whole stall limit, before an ordinary close.
      if (!allTakenAt_) allTakenAt_ = now;
      left = std::min(left, *allTakenAt_ + printer_.limits.settle - now);
    }
    if (left <= decltype(left)::zero()) {
      if (known && !allTaken) {
        return finish("close tcp " + address_ + ": the printer took no data for " + span(printer_.limits.drainStall) +
                      "; " + took());
      }
      // Everything acknowledged (or no way to tell) and the printer keeps
      // its side open: an ordinary close.
      return finish(std::nullopt);
    }
    // While the tail is in flight the count is polled; after that only the
    // printer's answer or the stall limit ends the wait.
    if (known && !allTaken) {
      timer_.expires_after(std::min<std::chrono::steady_clock::duration>(pollEvery_, left));
      pollEvery_ = std::min<std::chrono::milliseconds>(pollEvery_ * 2, kDrainPollMax);
    } else {
      timer_.expires_after(left);
    }
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->check();
    });
  }

  void finish(Error result) {
    if (finished_) return;
    finished_ = true;
    printer_.jobs.erase(this);
    error_code ignored;
    resolver_.cancel();
    timer_.cancel();
    // Cancelling first ends a pending overlapped write at once on Windows.
    socket_.cancel(ignored);
    socket_.close(ignored);
    done_->set(std::move(result));
  }

  NetworkPrinter::Impl& printer_;  // outlives its jobs: the I/O thread holds it
  std::string address_;
  std::string_view data_;  // the caller's, valid until done_ is set
  std::shared_ptr<Completion> done_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::array<char, 4096> scratch_;
  bool finished_ = false;
  bool connected_ = false;
  bool written_ = false;
  bool peerEnded_ = false;  // the printer closed or reset its side
  bool peerReset_ = false;
  std::optional<std::uint64_t> base_;   // acknowledged count before the job
  std::optional<std::uint64_t> acked_;  // the job's bytes acknowledged so far
  std::chrono::steady_clock::time_point lastProgress_;
  std::optional<std::chrono::steady_clock::time_point> allTakenAt_;
  std::chrono::milliseconds pollEvery_{1};
};

}  // namespace

void NetworkPrinter::Impl::beginStop() {
  std::lock_guard lock(mu);
  if (stopping) return;
  stopping = true;
  net::post(ioc, [this] {
    const std::vector<Job*> inFlight(jobs.begin(), jobs.end());
    for (Job* job : inFlight) job->abort();
    work.reset();
  });
}

NetworkPrinter::NetworkPrinter(Limits limits) : impl_(std::make_shared<Impl>(limits)) {
  tasks_.spawn([impl = impl_](std::stop_token token) {
    std::stop_callback onStop(token, [&impl] { impl->beginStop(); });
    // A handler that throws ends only its own round.
    while (true) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
}

// The task group, destroyed after this body, then waits for the I/O thread.
NetworkPrinter::~NetworkPrinter() { impl_->beginStop(); }

bool NetworkPrinter::stop(std::chrono::milliseconds deadline) {
  impl_->beginStop();
  return tasks_.stop(deadline);
}

Error NetworkPrinter::print(std::string address, std::string_view rawData) {
  if (address.find(':') == std::string::npos) address += ":9100";
  auto done = std::make_shared<Completion>();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return "print to " + address + ": network printing stopped";
    net::post(impl_->ioc, [impl = impl_, address, rawData, done] {
      std::make_shared<Job>(*impl, address, rawData, done)->start();
    });
  }
  return done->wait();
}

Error printNetwork(std::string address, std::string_view rawData) {
  static NetworkPrinter printer;
  return printer.print(std::move(address), rawData);
}

}  // namespace rh
