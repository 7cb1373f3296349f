/*
 * Test fixture for the virtual printer. Each test gets a temporary folder holding a configuration
 * store, a ScriptedCloud served over HTTP on loopback through a ServerRunner, and a log capture.
 * SetUp sets the stored proxy to a freshly found port with printer code PC-1, points the cloud URL
 * at the runner's /base path, and builds the HTTP client and spool options. make() or listen()
 * then builds the VirtualPrinter from the store, client and options. Tests push raw bytes at the
 * printer with sendJob, then check what the cloud recorded through requests() or count() and what
 * was logged through lines(), sawLine() or waitLine().
 */
#pragma once
// A virtual printer over its own configuration file and spool, a scriptable
// cloud on 127.0.0.1 that records every request, and the lines it logs.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_proxy.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"

namespace rh::cloud::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// One received request as the cloud saw it; handle() fills the four fields in this order.
struct Recorded {
  std::string method, target, contentType, body;
};

struct Answer {
  int status = 200;
  // Sent whenever the script is left as is: a 200 with a JSON body reporting a queued job.
  std::string body = "{\"job_id\":1,\"message\":\"Job queued\",\"success\":true}\n";
};

// Answers each request with what `script` says for it (by its index);
// every request is recorded first.
class ScriptedCloud {
 public:
  // Called with each request and its zero-based arrival index; the default gives Answer{} to every
  // request. Assigning it directly skips the lock, so once requests may arrive it should be
  // changed through setScript.
  std::function<Answer(const Recorded&, std::size_t)> script = [](const Recorded&, std::size_t) { return Answer{}; };

  http::Response handle(http::Request& req) {
    Recorded r{std::string(req.method_string()), std::string(req.target()),
               std::string(req[http::bhttp::field::content_type]), req.body()};
    std::size_t index;
    std::function<Answer(const Recorded&, std::size_t)> s;
    {
      std::lock_guard lock(mu_);
      // The index is taken before the push, so the first request gets 0, the second 1, and so on.
      index = requests_.size();
      requests_.push_back(r);
      // The script is copied under the lock and called outside it. A script that calls count() or
      // requests() therefore does not deadlock on mu_, and setScript can replace the script in the
      // meantime.
      s = script;
    }
    const Answer a = s(r, index);
    http::Response res;
    res.version(11);
    res.result(a.status);
    res.set(http::bhttp::field::content_type, "application/json");
    res.body() = a.body;
    // HTTP/1.1 with a JSON content type; prepare_payload sets the length header from the body.
    res.prepare_payload();
    return res;
  }
  void setScript(std::function<Answer(const Recorded&, std::size_t)> s) {
    std::lock_guard lock(mu_);
    script = std::move(s);
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  std::mutex mu_;  // guards requests_ and script
  std::vector<Recorded> requests_;
};

// A port that was free a moment ago.
inline std::uint16_t freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::any(), 0));
  // Binding to port 0 lets the system choose the port. The acceptor closes on return, so another
  // process may take the port before the printer binds it.
  return a.local_endpoint().port();
}

// Connects to 127.0.0.1:port; false when nothing listens.
inline bool connectTo(tcp::socket& s, std::uint16_t port) {
  boost::system::error_code ec;
  // The error-code overload keeps a refused connection from throwing.
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Sends `bytes` and closes.
inline void sendJob(std::uint16_t port, const std::string& bytes) {
  net::io_context ioc;
  tcp::socket s(ioc);
  // ASSERT_TRUE returns from this void function on failure, so nothing is written.
  ASSERT_TRUE(connectTo(s, port));
  net::write(s, net::buffer(bytes));
  // Half-closing marks the end of the job while the socket can still read.
  s.shutdown(tcp::socket::shutdown_send);
  // Wait for the printer's close so the capture is complete on its side.
  char c;
  boost::system::error_code ec;
  // Blocks until the printer closes its side or sends a byte; end of file comes back as an error,
  // which is ignored.
  s.read_some(net::buffer(&c, 1), ec);
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest()
      : capture_([this](std::string_view line) {
          std::lock_guard lock(linesMu_);
          lines_.emplace_back(line);
        }) {}

  void SetUp() override {
    cloud = std::make_shared<ScriptedCloud>();
    runner = std::make_unique<rh::test::ServerRunner>(
        rh::test::catchAll([c = cloud](http::Request& req) { return c->handle(req); }));
    store = std::make_unique<CloudConfigStore>(dir / "relayharbor.config.json");
    store->load();
    port = freePort();
    setProxy(true, port, "PC-1");
    (void)store->update([&](CloudConfig& c) { c.CloudURL = cloudURL(); });
    client = makeHttpClient(std::chrono::seconds(10));
    options.spoolDir = spoolDirFor(store->path());
    options.spool.firstPause = 20ms;
    options.spool.maxPause = 100ms;
  }

  void TearDown() override {
    // The printer is given references to store and client, and it is stopped before the cloud
    // server whose URL it was given.
    printer.reset();
    runner.reset();
  }

  std::string cloudURL() const { return "http://127.0.0.1:" + std::to_string(runner->port()) + "/base"; }

  void setProxy(bool enabled, std::int64_t listenPort, const std::string& code) {
    (void)store->update([&](CloudConfig& c) {
      c.Proxy.Enabled = enabled;
      c.Proxy.ListenPort = listenPort;
      c.Proxy.PrinterCode = code;
    });
  }

  VirtualPrinter& make() {
    printer = std::make_unique<VirtualPrinter>(*store, *client, options);
    return *printer;
  }

  // Starts listening and waits for it.
  VirtualPrinter& listen() {
    // Reuses a printer already built with make(), else makes one.
    auto& p = printer ? *printer : make();
    p.start();
    // A failed wait is recorded as a test failure, but the printer is still returned.
    EXPECT_TRUE(rh::test::waitFor([&] { return p.listening(); }));
    return p;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(linesMu_);
    return lines_;
  }
  std::size_t countLines(const std::string& prefix) {
    std::size_t n = 0;
    // rfind at position 0 matches only at the start, so this counts the lines that begin with
    // prefix; each bool adds 0 or 1.
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool sawLine(const std::string& line) {
    // An exact match, unlike countLines.
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool waitLine(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    // Polls sawLine until it holds or the timeout passes; returns false on timeout.
    return rh::test::waitFor([&] { return sawLine(line); }, timeout);
  }

  rh::test::TempDir dir;
  std::shared_ptr<ScriptedCloud> cloud;
  std::unique_ptr<rh::test::ServerRunner> runner;
  std::unique_ptr<CloudConfigStore> store;
  std::unique_ptr<HttpClient> client;
  ProxyOptions options;
  std::uint16_t port = 0;
  // Declared after store and client, so it is destroyed before the objects it refers to.
  std::unique_ptr<VirtualPrinter> printer;

 private:
  std::mutex linesMu_;  // guards lines_
  std::vector<std::string> lines_;
  log::Capture capture_;
};

}  // namespace rh::cloud::test
