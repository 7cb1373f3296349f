/*
 * Runs the agent's route table on a live loopback server and checks answers over real sockets. The
 * areas covered are CORS headers per route, the plain-text error form, absolute-form targets,
 * status and pause, the catch-all banner, the embedded dashboard, path cleaning, and static files
 * with conditional and range requests. AgentRoutesTest shares one AppState, a temporary folder
 * holding files and the cloud config, and a ServerRunner over makeAgentRoutes. ServerSlotTest
 * instead drives an HttpServerSlot through startServer, ToggleServer and stopHTTPServer. It reads
 * the slot's server under serverMux, because a resume replaces it in the background.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>

#include "endpoints/agent_routes.hpp"
#include "http/http_date.hpp"
#include "endpoints/server_control.hpp"
#include "support/test_support.hpp"
#include "web/dashboard_page.hpp"

namespace rh {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order, so the folder, store and context all exist before the
// runner starts serving; moving run above them would serve routes built on unconstructed members.
class AgentRoutesTest : public ::testing::Test {
 protected:
  AppState state;
  test::TempDir files;
  cloud::CloudConfigStore store{files / "relayharbor.config.json"};
  // The folder's path is also the root static files are served from, which the StaticFiles test
  // relies on when it writes files there and fetches them by name.
  AgentContext ctx{state, files.path().string(), &store};
  test::ServerRunner run{makeAgentRoutes(ctx)};

  test::HttpReply get(const std::string& target) { return test::request(run.port(), "GET", target); }
};

TEST_F(AgentRoutesTest, EveryRouteSendsItsHeaderSetWithEveryAnswer) {
  struct Case {
    const char* method;
    const char* path;
    const char* origin;   // Access-Control-Allow-Origin, "" = absent
    const char* methods;  // Access-Control-Allow-Methods
    const char* headers;  // Access-Control-Allow-Headers
    const char* maxAge;   // Access-Control-Max-Age
  };
  // setC, setCHeaders and Max-Age 3600 come only from the catch-all ("/", unknown paths, HEAD).
  // Named API routes send just the wildcard origin. /api/printers sends its own narrower set, and
  // /dashboard and a missing /icon.ico send none of them.
  const char* setC = "GET, POST, OPTIONS";
  const char* setCHeaders = "Content-Type, Accept, Authorization";
  // clang-format off
  const Case cases[] = {
      {"GET", "/dashboard", "", "", "", ""},
      {"OPTIONS", "/api/printers", "*", "GET, OPTIONS", "Content-Type", ""},
      {"GET", "/api/cloud/pending-jobs", "*", "", "", ""},
      {"GET", "/api/cloud/retry-job", "*", "", "", ""},
      {"PUT", "/api/cloud/delete-job", "*", "", "", ""},
      {"DELETE", "/api/status", "*", "", "", ""},
      {"POST", "/api/sync-printers", "*", "", "", ""},
      {"PUT", "/api/cloud/config", "*", "", "", ""},
      {"OPTIONS", "/api/cloud/register", "*", "", "", ""},
      {"OPTIONS", "/api/print", "*", "", "", ""},
      {"GET", "/api/auth/login", "*", "", "", ""},
      {"GET", "/api/auth/signup", "*", "", "", ""},
      {"GET", "/api/auth/logout", "*", "", "", ""},
      {"GET", "/api/auth/status", "*", "", "", ""},
      {"GET", "/api/reset-session", "*", "", "", ""},
      {"GET", "/icon.ico", "", "", "", ""},
      {"GET", "/", "*", setC, setCHeaders, "3600"},
      {"OPTIONS", "/anything", "*", setC, setCHeaders, "3600"},
      {"HEAD", "/", "*", setC, setCHeaders, "3600"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = test::request(run.port(), c.method, c.path);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " -> " + std::to_string(r.status));
    EXPECT_EQ(r.header("access-control-allow-origin"), c.origin);
    EXPECT_EQ(r.header("access-control-allow-methods"), c.methods);
    EXPECT_EQ(r.header("access-control-allow-headers"), c.headers);
    EXPECT_EQ(r.header("access-control-max-age"), c.maxAge);
    // Whatever form the answer takes, there must never be two Content-Type headers.
    EXPECT_EQ(r.headers.count("content-type") > 1, false);
  }
}

// The plain-text error form replaces a JSON route's type and keeps its other
// headers, also on answers the transport makes itself.
TEST_F(AgentRoutesTest, ErrorAnswersTakeThePlainTextFormAndKeepTheRouteHeaders) {
  // OPTIONS is not one of /api/print's methods. The 405 takes the plain-text type and nosniff,
  // keeps the route's origin header, and gets no method list from the catch-all.
  const auto wrongMethod = test::request(run.port(), "OPTIONS", "/api/print");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "Method not allowed\n");
  EXPECT_EQ(wrongMethod.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(wrongMethod.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(wrongMethod.header("access-control-allow-origin"), "*");
  EXPECT_FALSE(wrongMethod.has("access-control-allow-methods"));

  // Methods a route leaves to its empty 200 keep the route's headers.
  const auto config = test::request(run.port(), "PUT", "/api/cloud/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body, "");
  EXPECT_EQ(config.header("content-type"), "application/json");

  // The declared length exceeds what the server accepts, so the transport answers 413 itself
  // before any route runs. Because the target is "/", the catch-all's headers still come with it.
  // The body is never sent, and the 3 s bound keeps the read from waiting on it.
  const auto tooLarge =
      test::rawRequest(run.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n", false, 3s);
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(tooLarge.header("access-control-allow-origin"), "*");
  EXPECT_EQ(tooLarge.header("access-control-max-age"), "3600");
}

// Targets as proxies send them, and the server-wide "OPTIONS *".
TEST_F(AgentRoutesTest, AbsoluteFormTargetsAndOptionsStar) {
  // The absolute-form target is reduced to its path, so it reaches /api/status rather than the
  // catch-all.
  const auto status = test::rawRequest(
      run.port(), "GET http://127.0.0.1:8000/api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"last_print":"0001-01-01T00:00:00Z","paused":false})"
                         "\n");
  // "OPTIONS *" names no path and gets an empty 200, like a preflight.
  const auto star = test::rawRequest(run.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(star.status, 200);
  EXPECT_EQ(star.body, "");
}

TEST_F(AgentRoutesTest, StatusAndPause) {
  auto r = get("/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // A fresh AppState has recorded no print, so last_print is the zero timestamp, year one.
  EXPECT_EQ(r.body, "{\"last_print\":\"0001-01-01T00:00:00Z\",\"paused\":false}\n");

  // Only POST toggles; the answer is an empty 200 with no headers of its own.
  auto p = test::request(run.port(), "GET", "/api/pause");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "");
  EXPECT_FALSE(state.paused());
  p = test::request(run.port(), "POST", "/api/pause");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "");
  EXPECT_FALSE(p.has("content-type"));
  EXPECT_FALSE(p.has("access-control-allow-origin"));
  EXPECT_TRUE(state.paused());

  // The print keeps its offset: 14:03:07.25Z with 19800 s reads 19:33:07.25+05:30. OPTIONS on
  // /api/status returns the same body GET does.
  state.recordPrint(Timestamp{1765807387, 250000000, 19800});
  r = test::request(run.port(), "OPTIONS", "/api/status");
  EXPECT_EQ(r.body, "{\"last_print\":\"2025-12-15T19:33:07.25+05:30\",\"paused\":true}\n");

  // A second POST flips the flag back.
  test::request(run.port(), "POST", "/api/pause");
  EXPECT_FALSE(state.paused());
}

TEST_F(AgentRoutesTest, BannerAndPreflightOnTheCatchAll) {
  // The trailing-slash forms of named routes and /favicon.ico do not match any route, so they
  // reach the banner. /icon.ico, by contrast, is looked up as a file.
  for (const char* path : {"/", "/favicon.ico", "/dashboard/", "/api/print/"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "relayHARBOR is running") << path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << path;
  }
  auto o = test::request(run.port(), "OPTIONS", "/");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "");
}

TEST_F(AgentRoutesTest, DashboardIsTheEmbeddedPage) {
  // DELETE still gets the page, so the dashboard route does not filter by method.
  auto r = test::request(run.port(), "DELETE", "/dashboard");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html");
  EXPECT_EQ(r.body, web::dashboardPage());
  // The page body starts with a newline before its doctype.
  EXPECT_EQ(r.body.rfind("\n<!DOCTYPE html>", 0), 0u);
  EXPECT_FALSE(r.has("cache-control"));
}

TEST_F(AgentRoutesTest, UncleanPathsRedirect) {
  // The doubled slash and the dot segment are dropped, and the client is redirected to the clean
  // path instead of being served.
  auto r = get("//api/./status");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/api/status");
}

TEST_F(AgentRoutesTest, StaticFiles) {
  // No file has been written yet, so this is the plain-text 404.
  auto missing = get("/icon.ico");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");

  // Eight signature bytes plus 100 filler bytes make 108, the total that Content-Range and
  // Content-Length report below.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x01');
  std::ofstream(files / "logo_.png", std::ios::binary) << png;
  // A known date, so that it can be written in each form a client may use.
  std::filesystem::last_write_time(files / "logo_.png", std::chrono::file_clock::from_sys(
                                                            std::chrono::sys_seconds(std::chrono::seconds(784111777))));
  auto r = get("/logo_.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.body, png);
  const std::string modified = r.header("last-modified");
  ASSERT_EQ(modified, "Sun, 06 Nov 1994 08:49:37 GMT");

  // Sending back the exact Last-Modified gives 304 with an empty body.
  auto notModified = test::request(run.port(), "GET", "/logo_.png", "", {{"If-Modified-Since", modified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  // A date 10 seconds earlier is older than the file, so the whole file comes back with 200.
  auto older = test::request(run.port(), "GET", "/logo_.png", "",
                             {{"If-Modified-Since", http::httpDate(http::parseHttpDate(modified) - 10)}});
  EXPECT_EQ(older.status, 200);

  // Conditions: the file's own date in the other two forms a date may take,
  // a version older than the file, and a range of that older version.
  const std::string olderDate = "Sun, 06 Nov 1994 08:49:27 GMT";
  // The RFC 850 and asctime spellings of the file's own second also give 304. If-Unmodified-Since
  // fails with 412 and no body for the earlier date, and passes with the full file for the file's
  // own date.
  struct CondCase {
    const char* name;
    std::string value;
    int status;
    std::size_t bodySize;
  };
  // clang-format off
  const CondCase conditions[] = {
      {"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT", 304, 0},
      {"If-Modified-Since", "Sun Nov  6 08:49:37 1994", 304, 0},
      {"If-Unmodified-Since", olderDate, 412, 0},
      {"If-Unmodified-Since", modified, 200, png.size()},
  };
  // clang-format on
  for (const auto& c : conditions) {
    auto rc = test::request(run.port(), "GET", "/logo_.png", "", {{c.name, c.value}});
    EXPECT_EQ(rc.status, c.status) << c.name << ": " << c.value;
    EXPECT_EQ(rc.body.size(), c.bodySize) << c.name << ": " << c.value;
  }
  // An If-Range date other than the file's makes the server ignore Range and send all 108 bytes
  // with 200. The matching date lets the range through as 206.
  auto stale = test::request(run.port(), "GET", "/logo_.png", "", {{"Range", "bytes=0-7"}, {"If-Range", olderDate}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, png);
  auto current = test::request(run.port(), "GET", "/logo_.png", "", {{"Range", "bytes=0-7"}, {"If-Range", modified}});
  EXPECT_EQ(current.status, 206);

  struct RangeCase {
    const char* range;
    int status;
    std::string body;
    const char* contentRange;
  };
  // clang-format off
  const RangeCase ranges[] = {
      {"bytes=0-7", 206, png.substr(0, 8), "bytes 0-7/108"},
      {"bytes=100-", 206, png.substr(100), "bytes 100-107/108"},
      {"bytes=-3", 206, png.substr(105), "bytes 105-107/108"},
      {"bytes=100-999", 206, png.substr(100), "bytes 100-107/108"},
      {"bytes=200-300", 416, "invalid range: failed to overlap\n", "bytes */108"},
  };
  // clang-format on
  for (const auto& c : ranges) {
    auto rr = test::request(run.port(), "GET", "/logo_.png", "", {{"Range", c.range}});
    EXPECT_EQ(rr.status, c.status) << c.range;
    EXPECT_EQ(rr.body, c.body) << c.range;
    EXPECT_EQ(rr.header("content-range"), c.contentRange) << c.range;
  }

  // HEAD reports the full length but sends no body.
  auto head = test::request(run.port(), "HEAD", "/logo_.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "108");
  EXPECT_EQ(head.body, "");

  // The type comes from the first bytes when the name says nothing useful.
  std::ofstream(files / "calderine-logo.png", std::ios::binary) << "plain words";
  EXPECT_EQ(get("/calderine-logo.png").header("content-type"), "image/png");
  std::ofstream(files / "icon.ico", std::ios::binary) << std::string("\0\0\1\0\1\0", 6);
  EXPECT_EQ(get("/icon.ico").header("content-type"), "image/x-icon");
}

// The product's server slot: start, pause, resume and the failed-listen rule.
class ServerSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot.options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; port() then reads the one actually bound.
    slot.options.port = 0;
  }
  // Polls until the slot holds a server, reading it under serverMux since a resume sets it in the
  // background. It then waits up to 5 s for that server to listen. It returns 0 when either wait
  // fails, which the callers' ASSERT_NE catches.
  std::uint16_t port() {
    std::shared_ptr<http::HttpServer> server;
    test::waitFor([&] {
      std::lock_guard lock(slot.serverMux);
      server = slot.httpServer;
      return server != nullptr;
    });
    auto p = server ? server->waitListening(5s) : std::nullopt;
    return p.value_or(0);
  }
  // True only when the connect fails with connection_refused, meaning nothing listens there. A
  // successful connect or any other error gives false.
  static bool refused(std::uint16_t port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return ec == boost::asio::error::connection_refused;
  }
  // Stops whatever a test left running, so no listener outlives its fixture.
  void TearDown() override { stopHTTPServer(slot); }

  AppState state;
  AgentContext ctx{state, ""};
  HttpServerSlot slot;
};

TEST_F(ServerSlotTest, TrayToggleClosesThePortAndAResumeAnswersAgain) {
  startServer(slot, makeAgentRoutes(ctx));
  const auto first = port();
  ASSERT_NE(first, 0);
  EXPECT_EQ(test::request(first, "GET", "/api/status").status, 200);

  ToggleServer(slot, state);  // pause: returns once the server is down
  EXPECT_TRUE(state.paused());
  // A tray pause takes the listener down, so the old port now refuses connections.
  EXPECT_FALSE(slot.serverRunning);
  EXPECT_TRUE(refused(first));

  // The old pointer is kept so the test can tell when the background resume has swapped in a new
  // server.
  auto old = slot.httpServer;
  ToggleServer(slot, state);  // resume: a new server object in the background
  EXPECT_FALSE(state.paused());
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(slot.serverMux);
    return slot.httpServer != old;
  }));
  const auto second = port();
  ASSERT_NE(second, 0);
  EXPECT_EQ(test::request(second, "GET", "/api/status").body,
            "{\"last_print\":\"0001-01-01T00:00:00Z\",\"paused\":false}\n");
  EXPECT_EQ(test::request(second, "GET", "/").body, "relayHARBOR is running");
}

TEST_F(ServerSlotTest, ApiPauseLeavesTheServerUpAndATrayToggleThenStartsNothing) {
  startServer(slot, makeAgentRoutes(ctx));
  const auto p = port();
  // A pause through the API only sets the flag; the listener stays up and keeps answering.
  test::request(p, "POST", "/api/pause");
  EXPECT_TRUE(state.paused());
  auto server = slot.httpServer;
  ToggleServer(slot, state);  // flag back to running; the start finds the server running
  EXPECT_FALSE(state.paused());
  EXPECT_EQ(test::request(p, "GET", "/").status, 200);
  // The slot still holds the same server object, so the toggle created nothing new.
  EXPECT_EQ(slot.httpServer, server);
}

TEST_F(ServerSlotTest, AFailedListenStaysStartedUntilAStop) {
  test::ServerRunner taken(makeAgentRoutes(ctx));
  // A second server already holds this port, so the slot's listen is bound to fail.
  slot.options.port = taken.port();
  slot.routes = makeAgentRoutes(ctx);
  startHTTPServer(slot);  // returns at once: the port is taken
  // After the failed listen, serverRunning stays true, and a second start keeps the same failed
  // server. Only stopHTTPServer clears the flag.
  EXPECT_TRUE(slot.serverRunning);
  auto failed = slot.httpServer;
  startHTTPServer(slot);  // does nothing while "started"
  EXPECT_EQ(slot.httpServer, failed);
  stopHTTPServer(slot);  // returns at once
  EXPECT_FALSE(slot.serverRunning);
}

}  // namespace
}  // namespace rh

namespace rh {
namespace {

// On one fixed port, as in the product: a stop that returns while the
// resumed server is still binding would leave the port open after a pause,
// and make the next resume fail to listen.
TEST_F(ServerSlotTest, AResumeFollowedAtOnceByAPauseLeavesNothingRunning) {
  {
    // The probe binds port 0 to obtain a free number, then closes at the end of the block so the
    // slot can bind that number itself.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    slot.options.port = probe.local_endpoint().port();
  }
  const std::uint16_t fixed = slot.options.port;
  startServer(slot, makeAgentRoutes(ctx));
  // With a fixed port configured, port() must report exactly that port.
  ASSERT_EQ(port(), fixed);
  // Twenty rounds give a stop that races the binding many chances to show up. Each round ends
  // running again on the same port.
  for (int i = 0; i < 20; ++i) {
    ToggleServer(slot, state);  // pause
    ToggleServer(slot, state);  // resume
    ToggleServer(slot, state);  // pause again, right away
    ASSERT_TRUE(state.paused());
    {
      // serverRunning is read under serverMux because the resume it follows runs in the
      // background.
      std::lock_guard lock(slot.serverMux);
      ASSERT_FALSE(slot.serverRunning) << "round " << i;
    }
    // After the immediate second pause, nothing may still listen on the fixed port.
    ASSERT_TRUE(refused(fixed)) << "round " << i;
    ToggleServer(slot, state);  // back to running for the next round
    // The resume must bind the fixed port again, which fails if an earlier server still holds it.
    ASSERT_EQ(port(), fixed) << "round " << i;
  }
}

}  // namespace
}  // namespace rh
