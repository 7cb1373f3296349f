// The cloud HTTP client against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/http_client.hpp"
#include "http/router.hpp"
#include "support/test_support.hpp"

using namespace rh::cloud;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Answers "/start*" with a redirect to "/end", and "/end" with the method
// and body it got; anything else with 404.
std::shared_ptr<rh::http::Router> redirectRoutes() {
  auto r = std::make_shared<rh::http::Router>();
  r->add({"/", rh::http::HeaderSet::none, rh::http::anyMethod(), false,
          [](rh::http::Request& req, rh::http::Response& res) {
            const std::string target(req.target());
            // rfind at position 0 is a prefix test, and the digits after "/start" become the
            // status, so "/start307" answers 307 with Location "/end"; std::stoi throws when no
            // digits follow.
            if (target.rfind("/start", 0) == 0) {
              res.result(std::stoi(target.substr(6)));
              res.set("Location", "/end");
            } else if (target == "/end") {
              res.result(200);
              // The reply echoes the method, a space and the body, so a redirect that turned a
              // POST into a body-less GET yields "GET ".
              res.body() = std::string(req.method_string()) + " " + req.body();
            } else {
              res.result(404);
              res.body() = "no such page";
            }
            // Fills in the length header from the body, so the client can read the response to its
            // end over a connection that stays open.
            res.prepare_payload();
          }});
  return r;
}

// A TCP server on 127.0.0.1 that counts connections and answers every
// request head it reads with `reply`, or never answers when `reply` is empty.
// Asynchronous on one thread, so stopping it needs no blocked call to wake.
class RawServer {
 public:
  // Binding port 0 lets the OS pick a free port, which is read back for the tests to dial.
  explicit RawServer(std::string reply)
      : reply_(std::move(reply)), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts, so io_.run() has pending work and does
    // not return at once.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawServer() {
    // stop() makes run() return even while an accept and reads are still pending, so join() cannot
    // hang on an idle connection.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Incremented on the io thread and read by the test thread, hence atomic.
  std::atomic<int> accepted{0};

 private:
  // Each pending read holds a shared_ptr to its Conn, which keeps the socket and buffers alive
  // between asynchronous calls; the Conn is freed once a read fails and no handler re-arms.
  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::string buf;
    char chunk[4096];
  };

  void accept() {
    // Each accepted socket gets its own read chain before accept is re-armed; an error, such as
    // the acceptor closing, ends the chain.
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted;
      read(std::make_shared<Conn>(std::move(s)));
      accept();
    });
  }

  void read(std::shared_ptr<Conn> c) {
    c->sock.async_read_some(net::buffer(c->chunk), [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      c->buf.append(c->chunk, n);
      // Each complete head (up to "\r\n\r\n") is cut from the buffer and answered once, so
      // keep-alive requests get one reply each. With an empty reply_ nothing is cut or written,
      // which makes the silent peer. Request bodies are not parsed, so the replying server suits
      // body-less requests only.
      for (auto end = c->buf.find("\r\n\r\n"); !reply_.empty() && end != std::string::npos;
           end = c->buf.find("\r\n\r\n")) {
        c->buf.erase(0, end + 4);
        boost::system::error_code wec;
        // The write error is ignored; a closed peer shows up as an error on the next read, which
        // ends the chain.
        net::write(c->sock, net::buffer(reply_), wec);
      }
      // Re-arming keeps the connection open for reuse until the peer closes it.
      read(c);
    });
  }

  std::string reply_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string url(std::uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpClient, FollowsRedirectsAndReturnsAnyStatusAsAResponse) {
  rh::test::ServerRunner server(redirectRoutes());
  const struct {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/start302", 200, "GET "},  // a POST redirected by 302 goes on as a GET
      {"/start301", 200, "GET "},
      {"/start307", 200, "POST {\"a\":1}"},  // 307 keeps method and body
      {"/missing", 404, "no such page"},
  };
  for (const auto& tc : cases) {
    // Every case POSTs the same body, so the expected bodies show whether the redirect kept or
    // dropped the method and the body.
    auto res = cloudClient().post(url(server.port(), tc.path), "application/json", "{\"a\":1}");
    ASSERT_TRUE(res.ok()) << tc.path << ": " << res.error();
    EXPECT_EQ(res->status, tc.status) << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.path;
  }
}

TEST(HttpClient, TransportFailuresNameWhatFailed) {
  std::uint16_t closedPort;
  {
    net::io_context io;
    // The acceptor is destroyed at the end of this block, leaving a port that was just free with
    // nothing listening on it.
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  const std::string refused = url(closedPort, "/poll.php");
  // status() yields the request's error, which is empty on success.
  const rh::Error err = cloudClient().post(refused, "application/json", "{}").status();
  ASSERT_TRUE(err.has_value());
  // WinHTTP does not tell a refusal from other failures to connect.
  const std::string dial = "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": ";
  EXPECT_TRUE(*err == dial + "connection refused" || *err == dial + "cannot connect") << *err;

  const struct {
    std::string method, url, error;
  } cases[] = {
      {"GET", "", "Get \"\": unsupported protocol scheme \"\""},
      {"GET", "/poll.php", "Get \"/poll.php\": unsupported protocol scheme \"\""},
      {"GET", "ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"DELETE", "http://127.0.0.1:99999/x", "Delete \"http://127.0.0.1:99999/x\": invalid port \":99999\" after host"},
      {"GET", "http:///x", "Get \"http:///x\": no Host in request URL"},
  };
  for (const auto& tc : cases) {
    HttpRequest req;
    req.method = tc.method;
    req.url = tc.url;
    EXPECT_EQ(cloudClient().send(req).status(), std::optional<std::string>(tc.error));
  }
}

TEST(HttpClient, ReusesOneConnectionAcrossRequestsAndThreads) {
  // The Content-Length lets the client finish reading each reply without the server closing, so
  // the connection can be reused.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next starts, so the three requests run in turn on different
    // threads; one accepted connection shows they shared it.
    std::thread([&] {
      auto res = cloudClient().get(url(server.port(), "/x"));
      ASSERT_TRUE(res.ok()) << res.error();
      EXPECT_EQ(res->body, "ok");
    }).join();
  }
  EXPECT_EQ(server.accepted.load(), 1);
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  rh::test::ServerRunner server(redirectRoutes());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 8 threads times 10 POSTs through the 307 redirect make 80; every echoed body must match its
  // own thread's body, which shows no cross-talk between concurrent requests.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto res = cloudClient().post(url(server.port(), "/start307"), "text/plain", body);
        if (res && res->body == "POST " + body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

// The one slow test: the cloud client's own 10-second limit against a peer
// that accepts and never answers.
// A peer that answers its head at once and then sends the body a byte at a
// time: the limit covers the whole request, the body included.
class TricklingServer {
 public:
  TricklingServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The thread serves exactly one client; it reads the request head a byte at a time, leaving
    // the client's body unread.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && net::read(s, net::buffer(&c, 1), ec) == 1) head += c;
      net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")), ec);
      // 100 bytes at 400 ms each would take 40 s, far past the 10-second limit. The loop also ends
      // on a write error once the client gives up, or on stop_, checked between bytes.
      for (int i = 0; i < 100 && !ec && !stop_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        net::write(s, net::buffer("x", 1), ec);
      }
    });
  }
  ~TricklingServer() {
    // stop_ is set before the wake-up connect, so if that connection is the one accepted, the loop
    // exits without sleeping.
    stop_ = true;
    // Wakes an accept still waiting when no client came.
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Both cases at once, so the suite waits out the limit only once.
TEST(HttpClient, GivesUpAfterTenSecondsOnAPeerThatNeverAnswersOrTricklesTheBody) {
  RawServer silent("");
  TricklingServer trickling;
  auto timed = [](const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    const rh::Error err = cloudClient().post(target, "application/json", "{}").status();
    return std::pair{err, std::chrono::steady_clock::now() - start};
  };
  const std::string silentTarget = url(silent.port(), "/poll.php");
  const std::string trickleTarget = url(trickling.port(), "/poll.php");
  // The trickling request runs on another thread while the silent one runs here, so the two
  // timeouts overlap.
  auto trickled = std::async(std::launch::async, timed, trickleTarget);
  const auto [silentErr, silentTook] = timed(silentTarget);
  const auto [trickleErr, trickleTook] = trickled.get();
  EXPECT_EQ(silentErr, std::optional<std::string>("Post \"" + silentTarget + "\": timed out after 10s"));
  EXPECT_EQ(trickleErr, std::optional<std::string>("Post \"" + trickleTarget + "\": timed out after 10s"));
  for (const auto took : {silentTook, trickleTook}) {
    // At least 9.9 s shows the limit was waited out, and under 20 s shows the two waits ran in
    // parallel.
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

}  // namespace
