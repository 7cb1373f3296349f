/*
 * Tests the path router. cleanPath folds repeated slashes, resolves "." and "..", and keeps a
 * trailing slash. The fixture registers five routes, with "/" as the catch-all. The tests check
 * exact-path dispatch, per-method fixed answers with their headers and mayBlock, 301 redirects
 * that keep the query, 400 on bad escapes, and that a second add of a path throws. SetUp runs
 * before each TEST_F, so every test starts with a fresh Router.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"

namespace rh::http {
namespace {

TEST(CleanPath, Table) {
  // An empty path becomes "/", ".." above the root stays at the root, and a trailing slash
  // survives unless the last segment is ".", as "/a/." gives "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//api//status", "/api/status"},
      {"/api/./status", "/api/status"},
      {"/api/x/../status", "/api/status"},
      {"/../..", "/"},
      {"/dashboard/", "/dashboard/"},
      {"/a//b/", "/a/b/"},
      {"/a/.", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

Request makeRequest(bhttp::verb verb, const std::string& target) {
  Request req{verb, target, 11};
  return req;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler captures its own path and answers with it, so the body shows which route served
    // the request.
    for (const char* path : {"/dashboard", "/api/print"}) {
      router.add(
          {path, HeaderSet::openJson, anyMethod(), false, [path](Request&, Response& res) { answerText(res, path); }});
    }
    // Only an exact "POST" reaches the handler; every other method gets the emptyOk answer, which
    // the cases show as 200 with an empty body.
    router.add({"/api/pause", HeaderSet::none, only({"POST"}, emptyOk()), false,
                [](Request&, Response& res) { answerText(res, "toggled"); }});
    // With no fallback given, other methods get 405 "Method not allowed\n" but keep the route's
    // openJson headers.
    router.add({"/api/login", HeaderSet::openJson, only({"POST"}), true,
                [](Request&, Response& res) { answerText(res, "login"); }});
    // The catch-all answers GET with "banner" and OPTIONS with an empty 200; any other method runs
    // the handler, and only then may it block.
    router.add({"/", HeaderSet::printPreflight, answering({{"GET", fixedText("banner")}, {"OPTIONS", emptyOk()}}), true,
                [](Request&, Response& res) { answerText(res, "catch-all"); }});
  }
  Router router;
};

// Matching is exact: a trailing slash or an unknown path falls to "/", the query is ignored, and
// escapes are decoded first, so "/api/%70rint" reaches "/api/print".
TEST_F(RouterTest, ExactPathsAndTheCatchAll) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dashboard", "/dashboard"},   {"/dashboard/", "catch-all"},     {"/api/print", "/api/print"},
      {"/api/print/", "catch-all"},   {"/api/print?x=1", "/api/print"}, {"/favicon.ico", "catch-all"},
      {"/api/%70rint", "/api/print"},
  };
  for (const auto& [target, body] : cases) {
    auto req = makeRequest(bhttp::verb::post, target);
    EXPECT_EQ(router.handle(req).body(), body) << target;
  }
}

// Methods a handler does not take get the route's fixed answer, with the
// route's headers, and never a thread of their own.
TEST_F(RouterTest, MethodsOutsideTheHandlerGetTheFixedAnswer) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* origin;  // Access-Control-Allow-Origin
    bool blocks;
  };
  // clang-format off
  const Case cases[] = {
      {"POST", "/api/pause", 200, "toggled", "", false},
      {"GET", "/api/pause", 200, "", "", false},
      {"post", "/api/pause", 200, "", "", false},  // names match exactly
      {"POST", "/api/login", 200, "login", "*", true},
      {"GET", "/api/login", 405, "Method not allowed\n", "*", false},
      {"OPTIONS", "/api/login", 405, "Method not allowed\n", "*", false},
      {"GET", "/anything", 200, "banner", "*", false},
      {"OPTIONS", "/", 200, "", "*", false},
      {"PUT", "/", 200, "catch-all", "*", true},
      {"BREW", "/", 200, "catch-all", "*", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // An unknown verb plus method_string lets any text be the method, including lowercase names
    // and "BREW".
    Request req{bhttp::verb::unknown, c.target, 11};
    req.method_string(c.method);
    // Resolving separately from handling lets mayBlock be read from the same route that answered.
    const auto route = router.resolve(req);
    const auto res = route->handle(req);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], c.origin);
    EXPECT_EQ(route->mayBlock(), c.blocks);
  }
}

// The Location header is the cleaned path with the original query appended. Escapes are re-encoded
// in uppercase, and an absolute-form target loses its scheme and host.
TEST_F(RouterTest, UncleanPathsRedirectKeepingTheQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"//api/./print?a=1&b=2", "/api/print?a=1&b=2"},
      // Decoded to be cleaned, escaped again for the header: an encoded line
      // break cannot start a header of its own.
      {"/a%0d%0aSet-Cookie:%20x=1//b", "/a%0D%0ASet-Cookie:%20x=1/b"},
      {"/caf%C3%A9//x%3Fy", "/caf%C3%A9/x%3Fy"},
      {"http://host//api/print", "/api/print"},
  };
  for (const auto& [target, location] : cases) {
    auto req = makeRequest(bhttp::verb::post, target);
    auto res = router.handle(req);
    EXPECT_EQ(res.result_int(), 301) << target;
    EXPECT_EQ(res[bhttp::field::location], location) << target;
    // A redirect route never blocks, whatever the blocking flag of the route the path would reach.
    EXPECT_FALSE(router.resolve(req)->mayBlock()) << target;
  }
}

// "%zz" is no valid escape, so the router answers 400 before any route is chosen.
TEST_F(RouterTest, BadEscapesAreRefused) {
  auto req = makeRequest(bhttp::verb::get, "/api/%zz");
  EXPECT_EQ(router.handle(req).result_int(), 400);
}

// The duplicate is refused by path alone; the different header set and handler do not matter.
TEST_F(RouterTest, APathIsRegisteredOnce) {
  EXPECT_THROW(router.add({"/dashboard", HeaderSet::page, anyMethod(), false, [](Request&, Response&) {}}),
               std::logic_error);
}

}  // namespace
}  // namespace rh::http
