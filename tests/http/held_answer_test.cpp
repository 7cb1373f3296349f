// Answers that a handler holds and gives later, from another thread or a timer.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "http/answer.hpp"
#include "http/http_server.hpp"
#include "http/router.hpp"
#include "support/test_support.hpp"

namespace rh::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// "/later" holds its answer and hands the handle to the test; "/timer"
// answers from its own timer after 300 ms; "/idle" holds and sets a timer
// that only reports the end of the wait; "/echo" answers at once.
struct Holds {
  std::mutex mu;
  std::vector<std::shared_ptr<HeldAnswer>> held;
  std::atomic<int> ended{0};
  std::atomic<int> endedWaiting{0};
  std::shared_future<void> gate;

  std::size_t count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  std::shared_ptr<HeldAnswer> at(std::size_t i) {
    std::lock_guard lock(mu);
    return held.at(i);
  }
};

Response textAnswer(const std::string& text) {
  Response res{bhttp::status::ok, 11};
  answerText(res, text);
  return res;
}

std::shared_ptr<Router> holdingRoutes(Holds& holds, bool mayBlock) {
  auto r = std::make_shared<Router>();
  RouteSpec later{"/later", HeaderSet::none, anyMethod(), mayBlock, nullptr};
  later.holding = [&holds](Request&, Response& res, Holder* holder) {
    if (!holder) return answerText(res, "cannot hold");
    std::lock_guard lock(holds.mu);
    holds.held.push_back(holder->hold());
  };
  r->add(std::move(later));
  RouteSpec timer{"/timer", HeaderSet::none, anyMethod(), mayBlock, nullptr};
  timer.holding = [](Request&, Response&, Holder* holder) {
    auto held = holder->hold();
    held->after(300ms, [held] { held->complete(textAnswer("timed")); });
  };
  r->add(std::move(timer));
  RouteSpec idle{"/idle", HeaderSet::none, anyMethod(), mayBlock, nullptr};
  idle.holding = [&holds](Request&, Response&, Holder* holder) {
    auto held = holder->hold();
    held->after(1h, [&holds, held] {
      if (held->waiting()) {
        ++holds.endedWaiting;
        held->complete(textAnswer("ended early"));
      }
      ++holds.ended;
    });
  };
  r->add(std::move(idle));
  // Like "/idle", but its handler returns only once the gate opens; it sets
  // its wait before the gate, or after it ("/gated-late").
  for (const bool late : {false, true}) {
    RouteSpec gated{late ? "/gated-late" : "/gated", HeaderSet::none, anyMethod(), mayBlock, nullptr};
    gated.holding = [&holds, late](Request&, Response&, Holder* holder) {
      auto held = holder->hold();
      // Long enough to tell a stop that ends the wait from one that waits it out.
      auto wait = [held] { held->after(4s, [held] { held->complete(textAnswer("ended early")); }); };
      if (!late) wait();
      {
        std::lock_guard lock(holds.mu);
        holds.held.push_back(held);
      }
      holds.gate.wait();
      if (late) wait();
    };
    r->add(std::move(gated));
  }
  r->add({"/echo", HeaderSet::none, anyMethod(), true, [](Request&, Response& res) { answerText(res, "echo"); }});
  return r;
}

std::string readAnswer(tcp::socket& sock) {
  std::string all;
  char buf[4096];
  while (all.find("\r\n\r\n") == std::string::npos || all.size() < all.find("\r\n\r\n") + 4 + 5) {
    boost::system::error_code ec;
    const auto n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
  }
  const auto at = all.find("Date: ");
  if (at != std::string::npos) all.erase(at, all.find("\r\n", at) + 2 - at);
  return all;
}

class HeldAnswerTest : public ::testing::TestWithParam<bool> {
 protected:
  Holds holds;
  std::shared_ptr<Router> routes = holdingRoutes(holds, GetParam());
};

TEST_P(HeldAnswerTest, AnswerCompletedFromAnotherThreadThenTheConnectionGoesOn) {
  ServerOptions options;
  options.idleTimeout = options.headTimeout = options.stallTimeout = 100ms;
  test::ServerRunner run(routes, options);
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), run.port()});
  net::write(sock, net::buffer(std::string("GET /later HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(test::waitFor([&] { return holds.count() == 1; }));
  auto held = holds.at(0);
  EXPECT_TRUE(held->waiting());
  std::thread([&] { EXPECT_TRUE(held->complete(textAnswer("later"))); }).join();
  EXPECT_FALSE(held->complete(textAnswer("twice")));
  EXPECT_EQ(readAnswer(sock),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nlater");
  EXPECT_FALSE(held->waiting());

  // The idle and head limits (100 ms) do not cut a hold of 300 ms short,
  // and the connection serves the next request afterwards.
  net::write(sock, net::buffer(std::string("GET /timer HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(readAnswer(sock),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\ntimed");
}

TEST_P(HeldAnswerTest, AThousandHeldAnswersTakeNoPoolThreads) {
  ServerOptions options;
  options.workThreads = 2;
  options.ioThreads = 2;
  test::ServerRunner run(routes, options);
  constexpr std::size_t kHeld = 1000;
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  const std::string get = "GET /later HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t i = 0; i < kHeld; ++i) {
    clients.push_back(std::make_unique<tcp::socket>(ioc));
    clients.back()->connect({net::ip::make_address("127.0.0.1"), run.port()});
    net::write(*clients.back(), net::buffer(get));
  }
  ASSERT_TRUE(test::waitFor([&] { return holds.count() == kHeld; }, 20s));
  // The two pool threads are free for other work meanwhile.
  EXPECT_EQ(test::request(run.port(), "GET", "/echo").body, "echo");
  std::thread([&] {
    for (std::size_t i = 0; i < kHeld; ++i) holds.at(i)->complete(textAnswer("n" + std::to_string(i % 10) + "..."));
  }).join();
  // Every client gets an answer; which handle answers which client is the
  // order of arrival, so only the set of bodies is checked.
  std::size_t answered = 0;
  for (auto& c : clients) {
    const auto got = readAnswer(*c);
    answered += got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.find("\r\n\r\nn") != std::string::npos;
  }
  EXPECT_EQ(answered, kHeld);
}

TEST_P(HeldAnswerTest, AClientThatLeavesEndsTheWaitAndTheHandleGoesInert) {
  test::ServerRunner run(routes);
  net::io_context ioc;
  {
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), run.port()});
    net::write(sock, net::buffer(std::string("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n")));
    net::write(sock, net::buffer(std::string("GET /later HTTP/1.1\r\nHost: x\r\n\r\n")));
    tcp::socket other(ioc);
    other.connect({net::ip::make_address("127.0.0.1"), run.port()});
    net::write(other, net::buffer(std::string("GET /later HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(test::waitFor([&] { return holds.count() == 1; }));
  }
  // The /idle hold ended without anybody waiting for it.
  ASSERT_TRUE(test::waitFor([&] { return holds.ended == 1; }));
  EXPECT_EQ(holds.endedWaiting, 0);
  auto held = holds.at(0);
  ASSERT_TRUE(test::waitFor([&] { return !held->waiting(); }));
  EXPECT_FALSE(held->complete(textAnswer("too late")));
  EXPECT_EQ(test::request(run.port(), "GET", "/echo").body, "echo");
}

TEST_P(HeldAnswerTest, ShutdownEndsWaitsAndAbandonsAnswersNobodyGives) {
  auto server = std::make_shared<HttpServer>(routes, ServerOptions{"127.0.0.1", 0, 1 << 20, 2});
  auto serving = std::async(std::launch::async, [&] { return server->listenAndServe(); });
  const auto port = server->waitListening(5s);
  ASSERT_TRUE(port);
  net::io_context ioc;
  tcp::socket waiting(ioc), abandoned(ioc);
  waiting.connect({net::ip::make_address("127.0.0.1"), *port});
  net::write(waiting, net::buffer(std::string("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n")));
  abandoned.connect({net::ip::make_address("127.0.0.1"), *port});
  net::write(abandoned, net::buffer(std::string("GET /later HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(test::waitFor([&] { return holds.count() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(serving.get(), std::nullopt);
  // The wait with a timer was ended early and answered; the other was closed.
  EXPECT_EQ(holds.endedWaiting, 1);
  EXPECT_EQ(readAnswer(waiting),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\nended early");
  EXPECT_EQ(readAnswer(abandoned), "");
  EXPECT_FALSE(holds.at(0)->complete(textAnswer("after the stop")));
}

// The stop arrives while the handler that holds is still running, before or
// after it sets its wait. When the wait is set after the stop, its end
// answers at once, before the connection has taken up the hold.
TEST_P(HeldAnswerTest, AStopDuringTheHandlerStillEndsItsWait) {
  for (const std::string path : {"/gated", "/gated-late"}) {
    SCOPED_TRACE(path);
    Holds local;
    std::promise<void> open;
    local.gate = open.get_future().share();
    ServerOptions options;
    options.ioThreads = 2;
    test::ServerRunner run(holdingRoutes(local, GetParam()), options);
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), run.port()});
    net::write(sock, net::buffer("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::waitFor([&] { return local.count() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] { return run.server().shutdown(5s); });
    // On the pool the handler is blocked while the stop is handed out; on the
    // connection's own thread the stop queues behind it.
    std::this_thread::sleep_for(300ms);
    open.set_value();
    EXPECT_TRUE(stopped.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(readAnswer(sock),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
              "Connection: close\r\n\r\nended early");
  }
}

TEST(HeldAnswerWithoutSocket, AHandlerIsOfferedNoHolderAndAnswersAtOnce) {
  Holds holds;
  auto routes = holdingRoutes(holds, true);
  Request req{bhttp::verb::get, "/later", 11};
  EXPECT_EQ(routes->handle(req).body(), "cannot hold");
}

INSTANTIATE_TEST_SUITE_P(OnIoThreadAndOnPool, HeldAnswerTest, ::testing::Bool());

}  // namespace
}  // namespace rh::http
