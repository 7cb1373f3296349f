#include <gtest/gtest.h>

#include "http/router.hpp"

namespace rh::http {
namespace {

TEST(CleanPath, Table) {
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
    for (const char* path : {"/dashboard", "/api/print"}) {
      router.add({path, HeaderSet::A, false, [path](Request&, Response& res) { answerText(res, path); }});
    }
    router.add({"/", HeaderSet::C, true, [](Request&, Response& res) { answerText(res, "catch-all"); }});
  }
  Router router;
};

TEST_F(RouterTest, ExactPathsAndTheCatchAll) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dashboard", "/dashboard"}, {"/dashboard/", "catch-all"}, {"/api/print", "/api/print"},
      {"/api/print/", "catch-all"}, {"/api/print?x=1", "/api/print"}, {"/favicon.ico", "catch-all"},
      {"/api/%70rint", "/api/print"},
  };
  for (const auto& [target, body] : cases) {
    auto req = makeRequest(bhttp::verb::get, target);
    EXPECT_EQ(router.handle(req).body(), body) << target;
  }
  EXPECT_TRUE(router.mayBlock(makeRequest(bhttp::verb::post, "/print")));
  EXPECT_FALSE(router.mayBlock(makeRequest(bhttp::verb::post, "/api/print")));
}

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
  }
}

TEST_F(RouterTest, BadEscapesAreRefused) {
  auto req = makeRequest(bhttp::verb::get, "/api/%zz");
  EXPECT_EQ(router.handle(req).result_int(), 400);
}

TEST_F(RouterTest, APathIsRegisteredOnce) {
  EXPECT_THROW(router.add({"/dashboard", HeaderSet::D, false, [](Request&, Response&) {}}), std::logic_error);
}

}  // namespace
}  // namespace rh::http
