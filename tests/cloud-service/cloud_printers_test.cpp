/*
 * Tests for the service's printer routes: registration, listing a user's printers, the fixed JSON
 * error replies and unlinking with its cross-origin headers. Each test runs once for every
 * parameter of the CloudStores fixture and must call start() before it sends any request. Tests
 * sign up and log in through the account routes to get a user ID and a bearer token, then drive
 * the printer routes with the fixture's post, get, registerPrinter and upload helpers. Replies are
 * compared as whole strings, so member order and the trailing newline are part of what is checked.
 */
#include <regex>

#include "cloud_fixture.hpp"

namespace rh::cloudsvc::test {
namespace {

TEST_P(CloudStores, RegistrationIsIdempotentPerClientAndPrinterAndTiesToTheUser) {
  start();
  const auto up =
      post("/api/signup.php", R"({"email":"ann@example.com","full_name":"Ann","password":"correct horse"})");
  ASSERT_EQ(up.status, 200) << up.body;
  // value() falls back to 0 when user_id is missing, so the ASSERT_GT below also catches a sign-up
  // reply without the member.
  const auto userId = parse(up.body).value("user_id", std::int64_t{0});
  ASSERT_GT(userId, 0);
  const auto in = post("/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})");
  // Built from the login reply's session_token, or from an empty string if that member is missing,
  // so a failed login shows up later as a rejected request.
  const std::map<std::string, std::string> asAnn{
      {"Authorization", "Bearer " + parse(in.body).value("session_token", "")}};

  // What the agent sends while signed out, then signed in.
  const std::string signedOut = R"({"client_id":"client-1","printer_name":"Front Desk","printer_type":"Windows",)"
                                R"("system_info":{"arch":"amd64","os":"windows","version":"2.0"}})";
  // The first registration carries no user_id, so the printer exists but belongs to no account
  // yet.
  const auto first = post("/smart-register.php", signedOut);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string code = parse(first.body)["printer_code"].get<std::string>();
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{4}(-[A-HJ-NP-Z2-9]{4}){3}"))) << code;
  // The reply's members come in alphabetical order and end with a newline, and that exact text is
  // the contract.
  EXPECT_EQ(first.body, "{\"message\":\"Printer registered\",\"printer_code\":\"" + code + "\",\"success\":true}\n");

  const auto userPrintersPath = "/api/user-printers.php?user_id=" + std::to_string(userId);
  // The signed-out registration did not tie the printer to Ann, so her list is empty; "printers"
  // is a JSON object, so the empty list is {} and not [].
  EXPECT_EQ(rh::test::request(run->port(), "GET", kBase + userPrintersPath, "", asAnn).body,
            "{\"count\":0,\"printers\":{},\"success\":true}\n");

  const std::string signedIn = R"({"client_id":"client-1","printer_name":"Front Desk","printer_type":"Windows",)"
                               R"("system_info":{"arch":"amd64","os":"windows","version":"2.0"},"user_id":)" +
                               std::to_string(userId) + "}";
  // The same client_id and printer_name, now with Ann's user_id, return the existing code rather
  // than a new one, and tie that printer to her.
  EXPECT_EQ(parse(post("/smart-register.php", signedIn, asAnn).body)["printer_code"], code);

  // Another machine with a printer of the same name gets its own code.
  const std::string other = registerPrinter("client-2", "Front Desk");
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other, code);
  EXPECT_NE(other, "");

  const auto list = rh::test::request(run->port(), "GET", kBase + userPrintersPath, "", asAnn);
  EXPECT_EQ(list.status, 200);
  // Only the printer registered with Ann's user_id is listed, keyed by printer name; client-2's
  // printer was registered without a user and stays off her list.
  EXPECT_EQ(list.body, "{\"count\":1,\"printers\":{\"Front Desk\":\"" + code + "\"},\"success\":true}\n");
}

// Each row gives a request and the exact status and one-line error body it must produce, covering
// missing or bad members, an unknown user, a wrong method and an unknown route.
TEST_P(CloudStores, PrinterFailuresAreShortJsonErrors) {
  start();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  // clang-format off
  const Case cases[] = {
      {"POST", "/smart-register.php", R"({"printer_name":"P"})", 400,
       R"({"error":"client_id is required","success":false})"},
      {"POST", "/smart-register.php", R"({"client_id":"c","printer_name":""})", 400,
       R"({"error":"printer_name is required","success":false})"},
      {"POST", "/smart-register.php", R"({"client_id":"c","printer_name":"P","user_id":12345})", 404,
       R"({"error":"Unknown user","success":false})"},
      {"POST", "/smart-register.php", R"({"client_id":"c","printer_name":"P","user_id":"abc"})", 400,
       R"({"error":"user_id must be an integer","success":false})"},
      {"POST", "/smart-register.php", "not json", 400, R"({"error":"Invalid JSON body","success":false})"},
      {"GET", "/smart-register.php", "", 405, R"({"error":"Method not allowed","success":false})"},
      {"GET", "/api/user-printers.php", "", 400, R"({"error":"user_id required","success":false})"},
      {"GET", "/api/user-printers.php?user_id=12x", "", 400, R"({"error":"Invalid user_id","success":false})"},
      {"GET", "/api/user-printers.php?user_id=12345", "", 404, R"({"error":"Unknown user","success":false})"},
      {"POST", "/unlink.php", R"({"client_id":"c"})", 400, R"({"error":"printer_code is required","success":false})"},
      {"POST", "/unlink.php", R"({"printer_code":"AAAA-AAAA-AAAA-AAAA","client_id":"c","machine_name":"m"})", 404,
       R"({"error":"No such printer for this client","success":false})"},
      {"GET", "/nothing-here.php", "", 404, R"({"error":"Not found","success":false})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // These requests carry no headers, so none of them is signed in.
    const auto r = rh::test::request(run->port(), c.method, kBase + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    // Every error body ends with a newline, which the table leaves out and adds here.
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.method << " " << c.path << " " << c.body;
  }
}

// Checks the preflight answer, then that unlink requires the printer's own client_id and removes
// the printer together with its queue.
TEST_P(CloudStores, UnlinkAnswersTheDashboardsCrossOriginRequestAndItsPreflight) {
  start();
  const std::string code = registerPrinter("client-1", "Front Desk");
  ASSERT_FALSE(code.empty());
  // upload returns the new job's ID, and 0 means the upload failed.
  ASSERT_NE(upload(code, "queued before unlink"), 0);

  // The browser's preflight: OPTIONS with the method and headers the page intends to send.
  const auto preflight = rh::test::request(run->port(), "OPTIONS", kBase + "/unlink.php", "",
                                           {{"Origin", "http://127.0.0.1:8000"},
                                            {"Access-Control-Request-Method", "POST"},
                                            {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "Content-Type, Accept, Authorization");
  EXPECT_EQ(preflight.body, "");

  // The page's body, members in its order; the client ID must match.
  const std::map<std::string, std::string> origin{{"Origin", "http://127.0.0.1:8000"}};
  const auto wrongClient =
      post("/unlink.php", R"({"printer_code":")" + code + R"(","client_id":"client-2","machine_name":"desk"})", origin);
  // A client_id that does not match gets 404, but the reply still carries the allow-origin header
  // so the page can read the error.
  EXPECT_EQ(wrongClient.status, 404);
  EXPECT_EQ(wrongClient.header("access-control-allow-origin"), "*");
  // The failed unlink left the printer in place: polling its code still succeeds.
  EXPECT_EQ(get("/poll.php?printer_code=" + code).status, 200);

  const auto unlinked =
      post("/unlink.php", R"({"printer_code":")" + code + R"(","client_id":"client-1","machine_name":"desk"})", origin);
  EXPECT_EQ(unlinked.status, 200);
  EXPECT_EQ(unlinked.header("access-control-allow-origin"), "*");
  EXPECT_EQ(unlinked.body, "{\"message\":\"Printer unlinked\",\"success\":true}\n");
  // After the unlink the code is unknown to poll, so the job queued before it can no longer be
  // fetched by polling.
  EXPECT_EQ(get("/poll.php?printer_code=" + code).body, "{\"error\":\"Unknown printer code\",\"success\":false}\n");

  // Other routes are not opened to pages of other origins.
  EXPECT_FALSE(get("/poll.php?printer_code=" + code).has("access-control-allow-origin"));
}

}  // namespace
}  // namespace rh::cloudsvc::test
