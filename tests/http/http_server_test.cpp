#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <future>

#include "http/answer.hpp"
#include "http/http_server.hpp"
#include "http/router.hpp"
#include "support/test_support.hpp"

namespace rh::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Answers "/slow" from the work pool only when released; everything else at
// once with what it was sent.
struct Gate {
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::atomic<int> entered{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

std::shared_ptr<Router> gateRoutes(Gate& gate) {
  auto r = std::make_shared<Router>();
  r->add({"/slow", HeaderSet::none, anyMethod(), true, [&gate](Request&, Response& res) {
            ++gate.entered;
            std::unique_lock lock(gate.mu);
            gate.cv.wait(lock, [&] { return gate.released; });
            answerText(res, "slow done");
          }});
  r->add({"/", HeaderSet::none, anyMethod(), false,
          [](Request& req, Response& res) { answerText(res, "echo:" + req.body()); }});
  return r;
}

// Everything the server sends until it closes the connection; nothing when
// it is still open after `timeout`.
std::optional<std::string> readToClose(tcp::socket& sock, std::chrono::milliseconds timeout = 5s) {
  auto& ioc = static_cast<net::io_context&>(sock.get_executor().context());
  std::string all;
  bool closed = false;
  char buf[65536];
  std::function<void()> next = [&] {
    sock.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      all.append(buf, n);
      if (ec) {
        closed = true;
        return;
      }
      next();
    });
  };
  next();
  ioc.restart();
  ioc.run_for(timeout);
  if (closed) return all;
  sock.cancel();
  ioc.restart();
  ioc.run();
  return std::nullopt;
}

std::string withoutDate(std::string raw) {
  const auto at = raw.find("Date: ");
  if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at) + 2 - at);
  return raw;
}

class HttpServerTest : public ::testing::Test {
 protected:
  Gate gate;
  std::shared_ptr<Router> handler = gateRoutes(gate);
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  test::ServerRunner run(handler);
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), run.port()});
  net::write(sock, net::buffer(std::string(
                       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
                       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo")));
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  while (!ec) all.append(buf, sock.read_some(net::buffer(buf), ec));
  // Both answers arrive on the one connection, in order, and then it closes.
  EXPECT_NE(all.find("echo:one"), std::string::npos);
  EXPECT_NE(all.find("echo:two"), std::string::npos);
  EXPECT_LT(all.find("echo:one"), all.find("echo:two"));
  EXPECT_EQ(ec, net::error::eof);
}

TEST_F(HttpServerTest, Http10IsAnsweredAndClosed) {
  test::ServerRunner run(handler);
  auto reply = test::rawRequest(run.port(), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(reply.body, "echo:");
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(reply.has("date"));
}

TEST_F(HttpServerTest, HeadAnnouncesTheLengthWithoutABody) {
  test::ServerRunner run(handler);
  auto reply = test::rawRequest(run.port(), "HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), "5");
  EXPECT_EQ(reply.raw.substr(reply.raw.find("\r\n\r\n") + 4), "");
}

TEST_F(HttpServerTest, OversizedBodyIsRefusedBeforeItIsRead) {
  ServerOptions options;
  options.bodyLimit = 1024;
  test::ServerRunner run(handler, options);
  // Only the header is sent: the answer must not wait for the announced body.
  auto reply = test::rawRequest(run.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n");
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "Request body too large\n");

  // A chunked body that grows past the limit is refused too; one at the limit is taken.
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'a') + "\r\n";
  EXPECT_EQ(test::rawRequest(run.port(), chunked + "0\r\n\r\n").status, 413);
  EXPECT_EQ(test::request(run.port(), "POST", "/", std::string(1024, 'b')).status, 200);
}

TEST_F(HttpServerTest, ABlockedHandlerDoesNotStallOtherRequests) {
  test::ServerRunner run(handler);
  auto slow = std::async(std::launch::async, [&] { return test::request(run.port(), "GET", "/slow"); });
  ASSERT_TRUE(test::waitFor([&] { return gate.entered == 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(test::request(run.port(), "GET", "/fast").body, "echo:");
  gate.release();
  EXPECT_EQ(slow.get().body, "slow done");
}

TEST_F(HttpServerTest, ShutdownLetsARequestInFlightFinishAndClosesIdleConnections) {
  auto server = std::make_shared<HttpServer>(handler, ServerOptions{"127.0.0.1", 0, 1 << 20, 2});
  auto serving = std::async(std::launch::async, [&] { return server->listenAndServe(); });
  const auto port = server->waitListening(5s);
  ASSERT_TRUE(port);

  // An idle keep-alive connection...
  net::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect({net::ip::make_address("127.0.0.1"), *port});
  const std::string first = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  net::write(idle, net::buffer(first));
  char buf[512];
  ASSERT_GT(idle.read_some(net::buffer(buf)), 0u);

  // ...and a request in flight.
  auto slow = std::async(std::launch::async, [&] { return test::request(*port, "GET", "/slow"); });
  ASSERT_TRUE(test::waitFor([&] { return gate.entered == 1; }));

  auto stopping = std::async(std::launch::async, [&] { return server->shutdown(5s); });
  // The idle connection is closed by the server.
  boost::system::error_code ec;
  idle.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, net::error::eof);
  // New connections are refused once the listener is closed.
  EXPECT_TRUE(test::waitFor([&] {
    tcp::socket s(ioc);
    boost::system::error_code cec;
    s.connect({net::ip::make_address("127.0.0.1"), *port}, cec);
    return cec == net::error::connection_refused;
  }));
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow

  gate.release();
  auto reply = slow.get();
  EXPECT_EQ(reply.body, "slow done");
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(stopping.get());
  EXPECT_EQ(serving.get(), std::nullopt);
}

TEST_F(HttpServerTest, ShutdownReturnsAtTheDeadlineWhileAHandlerHangs) {
  auto server = std::make_shared<HttpServer>(handler, ServerOptions{"127.0.0.1", 0, 1 << 20, 2});
  auto serving = std::async(std::launch::async, [&] { return server->listenAndServe(); });
  const auto port = server->waitListening(5s);
  ASSERT_TRUE(port);
  auto slow = std::async(std::launch::async, [&] { return test::request(*port, "GET", "/slow"); });
  ASSERT_TRUE(test::waitFor([&] { return gate.entered == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The request goes on to its end after the stop has returned.
  gate.release();
  EXPECT_EQ(slow.get().body, "slow done");
  EXPECT_EQ(serving.get(), std::nullopt);
}

TEST_F(HttpServerTest, AFailedListenReturnsAtOnce) {
  test::ServerRunner taken(handler);
  HttpServer second(handler, ServerOptions{"127.0.0.1", taken.port(), 1 << 20, 1});
  const auto err = second.listenAndServe();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find(std::to_string(taken.port())), std::string::npos) << *err;
  EXPECT_FALSE(second.waitListening(0ms));
  EXPECT_TRUE(second.shutdown(1s));
}

// Framings the parser refuses get 400 (431 for a head over the limit) in the
// plain-text form, and then the connection closes.
TEST_F(HttpServerTest, MalformedRequestsAreAnsweredThenClosed) {
  test::ServerRunner run(handler);
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n";
  const std::string tooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
      "Request Header Fields Too Large\n";
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"GET /\r\n\r\n", badRequest},  // HTTP/0.9
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", badRequest},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", badRequest},
      {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n\r\nabc", badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", badRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", badRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(70 * 1024, 'c') + "\r\n\r\n", tooLarge},
  };
  // clang-format on
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), run.port()});
    net::write(sock, net::buffer(request));
    const auto got = readToClose(sock);
    ASSERT_TRUE(got) << "the connection stayed open";
    EXPECT_EQ(withoutDate(*got), answer);
  }
  // A large cookie jar under the head limit is no trouble.
  const auto big = test::rawRequest(run.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " +
                                                    std::string(60 * 1024, 'c') + "\r\n\r\n");
  EXPECT_EQ(big.status, 200);
}

// A head must arrive in time, an idle kept-alive connection is closed, and a
// body is cut only when it stops flowing, never for its total time.
TEST_F(HttpServerTest, TimeLimitsCloseStalledConnections) {
  ServerOptions options;
  options.headTimeout = 200ms;
  options.idleTimeout = 1500ms;
  options.stallTimeout = 300ms;
  test::ServerRunner run(handler, options);
  const tcp::endpoint at{net::ip::make_address("127.0.0.1"), run.port()};
  net::io_context ioc;

  tcp::socket halfHead(ioc);
  halfHead.connect(at);
  net::write(halfHead, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  EXPECT_EQ(readToClose(halfHead), "");

  tcp::socket stalledBody(ioc);
  stalledBody.connect(at);
  net::write(stalledBody, net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")));
  EXPECT_EQ(readToClose(stalledBody), "");

  // A slow body that keeps coming is taken, though it takes longer than the
  // stall limit as a whole.
  tcp::socket slowBody(ioc);
  slowBody.connect(at);
  net::write(slowBody,
             net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 6\r\n\r\n")));
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(100ms);  // the client's pace
    net::write(slowBody, net::buffer(&c, 1));
  }
  const auto slow = readToClose(slowBody);
  ASSERT_TRUE(slow);
  EXPECT_NE(slow->find("\r\n\r\necho:abcdef"), std::string::npos) << *slow;

  // Kept alive: the wait for the next request is held to the idle limit, not
  // the head limit; then the server closes.
  tcp::socket kept(ioc);
  kept.connect(at);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    net::write(kept, net::buffer(get));
    const std::size_t n = kept.read_some(net::buffer(buf));
    EXPECT_EQ(std::string(buf, n).substr(0, 15), "HTTP/1.1 200 OK");
    if (i == 0) std::this_thread::sleep_for(500ms);  // past the head limit, within the idle limit
  }
  EXPECT_EQ(readToClose(kept), "");
}

// Bodies share one budget: a body that does not fit waits briefly, then is
// refused before it is read; the budget comes back when a request ends.
TEST_F(HttpServerTest, BodiesInFlightShareOneBudget) {
  ServerOptions options;
  options.bodyBudget = 1000;
  options.bodyBudgetWait = 200ms;
  test::ServerRunner run(handler, options);
  net::io_context ioc;
  tcp::socket holder(ioc);
  holder.connect({net::ip::make_address("127.0.0.1"), run.port()});
  // The 100-continue tells that the holder's share has been taken.
  net::write(holder,
             net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 800\r\n\r\n")));
  char buf[256];
  const std::size_t n = holder.read_some(net::buffer(buf));
  ASSERT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");

  const auto refused = test::request(run.port(), "POST", "/", std::string(500, 'b'));
  EXPECT_EQ(withoutDate(refused.raw),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
            "Server busy, try again later\n");
  EXPECT_EQ(test::request(run.port(), "POST", "/", std::string(200, 'c')).status, 200);  // fits beside it

  net::write(holder, net::buffer(std::string(800, 'a')));
  const auto held = readToClose(holder);
  ASSERT_TRUE(held);
  EXPECT_NE(held->find("echo:aaa"), std::string::npos);
  EXPECT_EQ(test::request(run.port(), "POST", "/", std::string(500, 'b')).status, 200);
}

// Beyond the connection cap, new connections are closed at once; the ones
// being served go on, and a freed place is taken again.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreShed) {
  ServerOptions options;
  options.maxConnections = 2;
  test::ServerRunner run(handler, options);
  const tcp::endpoint at{net::ip::make_address("127.0.0.1"), run.port()};
  net::io_context ioc;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[4096];
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<tcp::socket>(ioc));
    held.back()->connect(at);
    net::write(*held.back(), net::buffer(get));
    ASSERT_GT(held.back()->read_some(net::buffer(buf)), 0u);
  }
  tcp::socket shed(ioc);
  shed.connect(at);
  EXPECT_EQ(readToClose(shed), "");

  held.front()->close();
  EXPECT_TRUE(test::waitFor([&] {
    tcp::socket again(ioc);
    again.connect(at);
    boost::system::error_code ec;
    net::write(again, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), ec);
    const auto got = readToClose(again);
    return got && got->rfind("HTTP/1.1 200 OK", 0) == 0;
  }));
  net::write(*held.back(), net::buffer(get));
  EXPECT_GT(held.back()->read_some(net::buffer(buf)), 0u);
}

}  // namespace
}  // namespace rh::http
