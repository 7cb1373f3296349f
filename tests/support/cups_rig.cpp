/*
 * Drives a private CUPS scheduler through a shell script and reads its job list with libcups, on
 * non-Windows builds only, and implements CaptureSink, a TCP listener that records what each
 * connection sends. Rig commands pass through script(), which hands the script the rig's folder.
 * The sink binds in its constructor and runs an accept loop on its own io_context thread; each
 * connection gets a Session that reads until the peer closes, fails or is cut, then appends its
 * Connection to a list under a mutex and wakes waiters.
 */
#include "support/cups_rig.hpp"

#ifndef _WIN32
#include <cups/cups.h>
#endif

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace rh::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The scheduler is driven from here on Linux only; the Windows build prints
// through it under Wine, with the rig started from a shell
// (tests/support/cups_wine_test.sh).
#ifndef _WIN32
namespace {

// Wraps in single quotes for sh, turning each quote into '\'', so O'Brien becomes 'O'\''Brien'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::filesystem::path scriptPath() { return std::filesystem::path(RH_TEST_SUPPORT_DIR) / "cups_rig.sh"; }

}  // namespace

CupsRig& CupsRig::shared() {
  // Built on the first call and destroyed at process exit.
  static CupsRig rig;
  return rig;
}

CupsRig::CupsRig() {
  script("start");
  setenv("CUPS_SERVER", socketPath().c_str(), 1);
}

CupsRig::~CupsRig() {
  // Errors are swallowed because an exception leaving a destructor would end the program.
  try {
    script("stop");
  } catch (...) {
  }
}

void CupsRig::script(const std::string& command, const std::string& args) const {
  // Only the script path and folder are quoted here; callers quote their own arguments.
  const std::string cmd =
      quoted(scriptPath().string()) + " " + command + " " + quoted(dir_.path().string()) + " " + args;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cups rig failed: " + cmd);
}

void CupsRig::addQueue(const std::string& name, std::uint16_t port) {
  script("add", quoted(name) + " " + std::to_string(port));
}
void CupsRig::reject(const std::string& name) { script("reject", quoted(name)); }
void CupsRig::disable(const std::string& name) {
  const std::string cmd = "cupsdisable -h " + quoted(socketPath()) + " " + quoted(name);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cupsdisable failed");
}
void CupsRig::stopScheduler() { script("stop"); }
void CupsRig::startScheduler() { script("start"); }

std::vector<CupsRig::Job> CupsRig::jobs(const std::string& queue) const {
  std::vector<Job> out;
  // Connects to the scheduler's Unix socket path; a failed connect gives an empty list.
  http_t* http = httpConnect2(socketPath().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) return out;
  cups_job_t* list = nullptr;
  const int n = cupsGetJobs2(http, &list, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  for (int i = 0; i < n; ++i) out.push_back({list[i].id, list[i].title ? list[i].title : "", list[i].state});
  cupsFreeJobs(n, list);
  httpClose(http);
  // Sorting by id puts the oldest job first.
  std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  return out;
}

#endif

struct CaptureSink::Impl {
  explicit Impl(SinkOptions o) : options(std::move(o)), acceptor(ioc) {}

  SinkOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor;
  mutable std::mutex mu;  // guards done
  mutable std::condition_variable changed;
  std::vector<Connection> done;

  void finish(Connection c) {
    {
      std::lock_guard lock(mu);
      done.push_back(std::move(c));
    }
    changed.notify_all();
  }

  struct Session : std::enable_shared_from_this<Session> {
    // A Session is owned by the shared_ptrs its pending handlers capture, so it lives until its
    // last read or wait completes.
    Session(Impl* o, tcp::socket s) : owner(o), socket(std::move(s)), timer(owner->ioc) {}
    Impl* owner;  // outlives its sessions: they die with its io_context
    tcp::socket socket;
    net::steady_timer timer;
    Connection record;
    std::size_t sinceStatus = 0;
    char buf[65536];

    void read() {
      auto self = shared_from_this();
      socket.async_read_some(net::buffer(buf),
                             [self](const boost::system::error_code& ec, std::size_t n) { self->take(ec, n); });
    }
    void take(const boost::system::error_code& ec, std::size_t n) {
      const auto& o = owner->options;
      record.bytes.append(buf, n);
      if (ec) {
        // Only end of file counts as a clean end; any other error keeps its message.
        record.endedCleanly = ec == net::error::eof;
        if (!record.endedCleanly) record.error = ec.message();
        return owner->finish(std::move(record));
      }
      // With the default SIZE_MAX this never fires.
      if (record.bytes.size() >= o.closeAfter) {
        record.error = "cut";
        // Unread bytes remain: the close resets the connection.
        boost::system::error_code ignored;
        socket.close(ignored);
        return owner->finish(std::move(record));
      }
      if (o.statusEvery) {
        sinceStatus += n;
        // Carries the remainder: with statusEvery 1000, a read of 2500 bytes sends two status
        // bytes and leaves 500 toward the next.
        while (sinceStatus >= o.statusEvery) {
          sinceStatus -= o.statusEvery;
          boost::system::error_code ignored;
          const char status = 0x12;
          // Sent synchronously on the io thread; a failed send is ignored.
          socket.send(net::buffer(&status, 1), 0, ignored);
        }
      }
      if (o.readPause.count() > 0) {
        auto self = shared_from_this();
        timer.expires_after(o.readPause);
        timer.async_wait([self](const boost::system::error_code&) { self->read(); });
      } else {
        read();
      }
    }
  };

  void accept() {
    // An error, as when the context stops, ends the loop; otherwise it re-arms for the next
    // connection.
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(this, std::move(s))->read();
      accept();
    });
  }
};

CaptureSink::CaptureSink(SinkOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // Port 0 lets the system pick; port_ reads back the one it chose.
  const tcp::endpoint ep(net::ip::make_address(impl_->options.host), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  // The thread holds its own copy of impl_, so Impl lives as long as the thread body.
  thread_ = std::thread([impl = impl_] { impl->ioc.run(); });
}

CaptureSink::~CaptureSink() {
  // Stopping the context makes run() return, so the join can finish with connections still open.
  impl_->ioc.stop();
  thread_.join();
}

std::vector<CaptureSink::Connection> CaptureSink::finished() const {
  std::lock_guard lock(impl_->mu);
  // A copy taken under the lock, so callers read it while sessions keep finishing.
  return impl_->done;
}

bool CaptureSink::waitFinished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // False when fewer than n connections have ended by the timeout.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->done.size() >= n; });
}

}  // namespace rh::test
