#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <future>

#include "http/answer.hpp"
#include "http/http_server.hpp"
#include "support/test_support.hpp"

namespace rh::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Answers "/slow" only when released; everything else at once.
class GateHandler : public Handler {
 public:
  Response handle(Request& req) override {
    Response res{bhttp::status::ok, req.version()};
    if (req.target() == "/slow") {
      ++entered;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      answerText(res, "slow done");
    } else {
      answerText(res, "echo:" + req.body());
    }
    return res;
  }
  bool mayBlock(const Request& req) const override { return req.target() == "/slow"; }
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

class HttpServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<GateHandler> handler = std::make_shared<GateHandler>();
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
  ASSERT_TRUE(test::waitFor([&] { return handler->entered == 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(test::request(run.port(), "GET", "/fast").body, "echo:");
  handler->release();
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
  ASSERT_TRUE(test::waitFor([&] { return handler->entered == 1; }));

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

  handler->release();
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
  ASSERT_TRUE(test::waitFor([&] { return handler->entered == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The request goes on to its end after the stop has returned.
  handler->release();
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

}  // namespace
}  // namespace rh::http
