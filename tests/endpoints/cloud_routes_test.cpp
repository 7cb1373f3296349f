// The cloud and account routes against a scripted cloud on 127.0.0.1, and
// their protection from other sites.
#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <filesystem>

#include "cloud/cloud_account.hpp"
#include "cloud/scripted_cloud.hpp"
#include "endpoints/agent_routes.hpp"
#include "support/test_support.hpp"

namespace rh {
namespace {

using namespace std::chrono_literals;
using test::CloudAnswer;

// Wires an AgentContext to a scripted cloud. The store points at the cloud's base, and account
// calls and relayed calls use separate clients. The starter hooks append to events so their order
// can be checked, and machineNames supplies two more names counted as this machine's. The runner
// is made last in the constructor, after every hook is set, so makeAgentRoutes sees the finished
// context.
class CloudRoutesTest : public ::testing::Test {
 protected:
  CloudRoutesTest() {
    store.load();
    (void)store.update([&](cloud::CloudConfig& c) { c.CloudURL = cloud.base(); });
    ctx.cloudStore = &store;
    ctx.cloudHttp = account.get();
    ctx.passThrough = relay.get();
    ctx.startPolling = [this] { events.push_back("poll"); };
    ctx.restartProxy = [this] { events.push_back("proxy"); };
    // These names join the loopback names as this machine's own in the Host and Origin checks of
    // the settings routes.
    ctx.machineNames = [] { return std::vector<std::string>{"agent-host", "192.0.2.7"}; };
    run = std::make_unique<test::ServerRunner>(makeAgentRoutes(ctx));
  }

  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {}) {
    return test::request(run->port(), method, target, body, headers);
  }
  // A request with the given Host and Origin ("" leaves it out).
  test::HttpReply from(const std::string& host, const std::string& origin, const std::string& method,
                       const std::string& target, const std::string& body = "",
                       const std::string& type = "application/json") {
    // The request is written by hand so Host and Origin are exactly as given or absent. The caller
    // also picks the Content-Type, which lets a plain-text body be tried.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return test::rawRequest(run->port(), req);
  }
  // Puts a logged-in session for userId with the given token straight into the store, with no
  // cloud call and a fixed expiry value.
  void signIn(std::int64_t userId, const std::string& token) {
    (void)store.update([&](cloud::CloudConfig& c) {
      c.Session =
          cloud::UserSession{true, userId, "ann@example.com", "Ann", "user", token, Timestamp{4102444800, 0, 0}};
    });
  }

  AppState state;
  test::TempDir dir;
  cloud::CloudConfigStore store{dir / "relayharbor.config.json"};
  test::ScriptedCloud cloud;
  std::unique_ptr<cloud::HttpClient> account = cloud::makeHttpClient(10s);
  std::unique_ptr<cloud::HttpClient> relay = cloud::makeHttpClient(0ms);
  std::vector<std::string> events;  // starters called, in order
  AgentContext ctx{state, ""};
  std::unique_ptr<test::ServerRunner> run;
};

TEST_F(CloudRoutesTest, RelayedCallsForwardTheirInputAndReencodeTheReply) {
  // In the first row only the first printer_code is forwarded, re-escaped with + for the space.
  // 9007199254740993 is above 2^53, so passing through a double yields ...992, and 1.50 becomes
  // 1.5. Text after the JSON is ignored, and the cloud's 404 still gives 200. Replies that are
  // HTML, an array or empty are answered as null.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* cloudPath;
    CloudAnswer answer;
    const char* seenTarget;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      // Keys sorted, numbers through a double, the cloud's status not looked at.
      {"GET", "/api/cloud/pending-jobs?printer_code=A%20B%26C&printer_code=2", "", "/api/pending-jobs.php",
       {404, R"({"success":true,"jobs":[{"id":9007199254740993,"size":1.50,"z":null}],"count":1} trailing)"},
       "/api/pending-jobs.php?printer_code=A+B%26C",
       R"({"count":1,"jobs":[{"id":9007199254740992,"size":1.5,"z":null}],"success":true})" "\n"},
      // The body goes on untouched, even when it is no JSON.
      {"POST", "/api/cloud/retry-job", "not json {", "/api/retry-job.php",
       {500, "<html>oops</html>", "text/html"}, "/api/retry-job.php", "null\n"},
      {"POST", "/api/cloud/delete-job", R"({"job_id": 7})", "/api/delete-job.php", {200, "[1,2]"},
       "/api/delete-job.php", "null\n"},
      {"POST", "/api/cloud/delete-job", R"({"job_id": 8})", "/api/delete-job.php", {200, ""},
       "/api/delete-job.php", "null\n"},
      {"POST", "/api/cloud/retry-job", R"({"job_id":1})", "/api/retry-job.php",
       {200, R"({"success":false,"error":"job already completed"})"}, "/api/retry-job.php",
       R"({"error":"job already completed","success":false})" "\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    cloud.queue(c.cloudPath, c.answer);
    const auto before = cloud.seen(c.cloudPath).size();
    const auto r = call(c.method, c.target, c.body);
    // The agent answers 200 with JSON whatever status the cloud returned.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.want);
    const auto seen = cloud.seen(c.cloudPath);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, c.seenTarget);
    // The request body reaches the cloud byte for byte, even the undecodable one.
    EXPECT_EQ(seen.back().body, c.body);
    // Only POSTs are checked for a JSON Content-Type on the cloud side.
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(seen.back().contentType, "application/json");
    }
    EXPECT_EQ(seen.back().authorization, "");  // nobody signed in
  }
}

TEST_F(CloudRoutesTest, EveryFailureHasItsAnswer) {
  // Wrong methods get the plain-text 405. A missing or empty printer_code gets a JSON error with
  // 200. sync-printers and register reject missing input with a plain-text 400. PUT and OPTIONS on
  // the config route fall through to its empty 200.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* want;  // whole body
  };
  // clang-format off
  const Case cases[] = {
      {"GET", "/api/cloud/retry-job", "", 405, "Method not allowed\n"},
      {"OPTIONS", "/api/cloud/delete-job", "", 405, "Method not allowed\n"},
      {"GET", "/api/cloud/register", "", 405, "Method not allowed\n"},
      {"PUT", "/api/auth/login", "", 405, "Method not allowed\n"},
      {"GET", "/api/auth/signup", "", 405, "Method not allowed\n"},
      {"GET", "/api/reset-session", "", 405, "Method not allowed\n"},
      {"GET", "/api/cloud/pending-jobs", "", 200, R"({"error":"printer_code required","success":false})" "\n"},
      {"GET", "/api/cloud/pending-jobs?printer_code=", "", 200, R"({"error":"printer_code required","success":false})" "\n"},
      {"GET", "/api/sync-printers", "", 400, "user_id required\n"},
      {"POST", "/api/cloud/register", "{}", 400, "printer_name is required\n"},
      {"POST", "/api/cloud/register", R"({"printer_name":""})", 400, "printer_name is required\n"},
      {"PUT", "/api/cloud/config", "{}", 200, ""},
      {"OPTIONS", "/api/cloud/config", "", 200, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Bodies that do not decode: 400 with the reader's text, before any call.
  for (const char* target : {"/api/cloud/register", "/api/auth/login", "/api/auth/signup", "/api/cloud/config"}) {
    SCOPED_TRACE(target);
    const auto r = call("POST", target, R"({"email": )");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_GT(r.body.size(), 1u);
  }
  // A field of the wrong type also fails decoding: expires_at must parse as a timestamp and
  // printer_name must be a string.
  EXPECT_EQ(call("POST", "/api/cloud/config", R"({"user_session":{"expires_at":"tomorrow"}})").status, 400);
  EXPECT_EQ(call("POST", "/api/cloud/register", R"({"printer_name":5})").status, 400);
  EXPECT_TRUE(cloud.seen("/smart-register.php").empty());
  EXPECT_TRUE(cloud.seen("/api/login.php").empty());

  // The cloud's refusals.
  cloud.queue("/smart-register.php", {500, "{}"});
  auto r = call("POST", "/api/cloud/register", R"({"printer_name":"Front"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "registration failed with status 500\n");
  cloud.queue("/smart-register.php", {200, R"({"success":false})"});
  EXPECT_EQ(call("POST", "/api/cloud/register", R"({"printer_name":"Front"})").body, "registration failed\n");
  // Login and signup return the cloud's JSON error as their body, whatever status the cloud used.
  cloud.queue("/api/login.php", {401, R"({"success":false,"error":"Invalid email or password"})"});
  EXPECT_EQ(call("POST", "/api/auth/login", R"({"email":"a","password":"b"})").body,
            R"({"error":"Invalid email or password","success":false})"
            "\n");
  cloud.queue("/api/signup.php", {409, R"({"success":false,"error":"An account with this email already exists"})"});
  EXPECT_EQ(call("POST", "/api/auth/signup", "{}").body,
            R"({"error":"An account with this email already exists","success":false})"
            "\n");
  // Sync needs printers as a map of strings, so both HTML and a numeric value give "Failed to
  // parse response" and leave the table empty.
  cloud.queue("/api/user-printers.php", {200, "<html>"});
  EXPECT_EQ(call("GET", "/api/sync-printers?user_id=4").body, R"({"error":"Failed to parse response","success":false})"
                                                              "\n");
  cloud.queue("/api/user-printers.php", {200, R"({"success":true,"printers":{"A":1}})"});
  EXPECT_EQ(call("GET", "/api/sync-printers?user_id=4").body, R"({"error":"Failed to parse response","success":false})"
                                                              "\n");
  EXPECT_TRUE(store.snapshot().RegisteredPrinters.empty());

  // No cloud at all: the transport's failure.
  (void)store.update([](cloud::CloudConfig& c) { c.CloudURL = "http://127.0.0.1:1/cloud"; });
  // pending-jobs reports a transport failure as an empty job list with success false, not as an
  // error text.
  EXPECT_EQ(call("GET", "/api/cloud/pending-jobs?printer_code=A").body, R"({"jobs":[],"success":false})"
                                                                        "\n");
  // These routes answer 200 with the transport's error text, which begins with the method and the
  // quoted full URL. Only that start and the closing success false are checked.
  struct Transport {
    const char* method;
    const char* target;
    const char* prefix;
  };
  // clang-format off
  const Transport down[] = {
      {"POST", "/api/cloud/retry-job", R"({"error":"Post \"http://127.0.0.1:1/cloud/api/retry-job.php\": )"},
      {"POST", "/api/cloud/delete-job", R"({"error":"Post \"http://127.0.0.1:1/cloud/api/delete-job.php\": )"},
      {"GET", "/api/sync-printers?user_id=4", R"({"error":"Get \"http://127.0.0.1:1/cloud/api/user-printers.php?user_id=4\": )"},
      {"POST", "/api/auth/login", R"({"error":"Post \"http://127.0.0.1:1/cloud/api/login.php\": )"},
      {"POST", "/api/auth/signup", R"({"error":"Post \"http://127.0.0.1:1/cloud/api/signup.php\": )"},
  };
  // clang-format on
  for (const auto& d : down) {
    SCOPED_TRACE(d.target);
    const auto reply = call(d.method, d.target, "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.rfind(d.prefix, 0), 0u) << reply.body;
    EXPECT_TRUE(reply.body.ends_with(R"(","success":false})"
                                     "\n"))
        << reply.body;
  }
  // Registration instead answers a transport failure with 500.
  EXPECT_EQ(call("POST", "/api/cloud/register", R"({"printer_name":"Front"})").status, 500);
}

TEST_F(CloudRoutesTest, AFailedSaveIsReportedWhereTheRoutesSaySo) {
  // A signed-in session gives reset-session and login something to save.
  signIn(7, "tok");
  // A folder where the file should be: every save fails.
  std::filesystem::remove(store.path());
  std::filesystem::create_directory(store.path());
  // A full config post whose save fails gets 500, and neither starter runs. The in-memory record
  // has already been replaced with the posted values.
  auto r = call("POST", "/api/cloud/config",
                R"({"enabled":true,"cloud_url":")" + cloud.base() +
                    R"(","registered_printers":{"A":"1"},"proxy":{"enabled":true}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to save config\n");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(store.snapshot().Enabled);  // replaced in memory all the same

  // reset-session reports the same failed save as a JSON error.
  EXPECT_EQ(call("POST", "/api/reset-session").body, R"({"error":"Failed to save config","success":false})"
                                                     "\n");
  // The cloud accepts the login, but saving the session fails, and the reply starts with that
  // error.
  cloud.queue("/api/login.php", {200, R"({"success":true,"user_id":7,"session_token":"t2"})"});
  r = call("POST", "/api/auth/login", R"({"email":"a","password":"b"})");
  EXPECT_EQ(r.body.rfind(R"({"error":"Failed to save session: )", 0), 0u) << r.body;
}

TEST_F(CloudRoutesTest, ConfigurationAnswersWithoutTheTokenAndARoundTripKeepsIt) {
  signIn(7, "secret-token");
  (void)store.update([](cloud::CloudConfig& c) { c.RegisteredPrinters = {{"Front", "AAAA"}}; });
  // GET on the config blanks session_token in its reply while the stored token stays. Keys follow
  // the record's own order, starting with enabled, not sorted.
  const auto got = call("GET", "/api/cloud/config");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("secret-token"), std::string::npos);
  EXPECT_NE(got.body.find(R"("session_token":"")"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.rfind(R"({"enabled":false,"cloud_url":")", 0), 0u) << got.body;

  // The page posts the record back with one printer less: the token stays.
  std::string back = got.body;
  // 38 is the length of the replaced key-and-map text, so exactly the Front entry is removed from
  // the echoed record.
  back.replace(back.find(R"("registered_printers":{"Front":"AAAA"})"), 38, R"("registered_printers":{})");
  // The echoed record holds an empty token for the same signed-in user, so the stored token is
  // kept. Only the proxy restart runs, since the record is not enabled.
  EXPECT_EQ(call("POST", "/api/cloud/config", back).body, R"({"success":true})"
                                                          "\n");
  EXPECT_EQ(store.snapshot().Session.SessionToken, "secret-token");
  EXPECT_TRUE(store.snapshot().RegisteredPrinters.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"proxy"}));

  // Another user, or no session, with an empty token: nothing kept.
  call("POST", "/api/cloud/config", R"({"user_session":{"logged_in":true,"user_id":8}})");
  EXPECT_EQ(store.snapshot().Session.SessionToken, "");
  signIn(7, "secret-token");
  call("POST", "/api/cloud/config", R"({"user_session":{"logged_in":true,"user_id":7,"session_token":"new"}})");
  EXPECT_EQ(store.snapshot().Session.SessionToken, "new");

  // {} empties everything; the loop starts before the virtual printer restarts.
  events.clear();
  EXPECT_EQ(call("POST", "/api/cloud/config", "{}").body, R"({"success":true})"
                                                          "\n");
  const auto empty = store.snapshot();
  EXPECT_EQ(empty.CloudURL, "");
  EXPECT_EQ(empty.ClientID, "");
  EXPECT_FALSE(empty.Session.LoggedIn);
  EXPECT_EQ(empty.Proxy.ListenPort, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"proxy"}));
  events.clear();
  // Enabled with printers starts polling before the proxy restart; enabled with null printers
  // restarts only the proxy.
  call("POST", "/api/cloud/config", R"({"enabled":true,"registered_printers":{"A":"1"}})");
  EXPECT_EQ(events, (std::vector<std::string>{"poll", "proxy"}));
  call("POST", "/api/cloud/config", R"({"enabled":true,"registered_printers":null})");
  EXPECT_EQ(events, (std::vector<std::string>{"poll", "proxy", "proxy"}));
}

TEST_F(CloudRoutesTest, AccountRoutesAndTheTokenOnTheUsersCloudCalls) {
  // The login reply echoes user_id 7.9 as sent, while the stored session keeps 7, as the status
  // answer below shows.
  cloud.queue("/api/login.php",
              {200, R"({"success":true,"user_id":7.9,"user_email":"ann@example.com","user_name":"Ann",)"
                    R"("user_role":"user","session_token":"tok","expires_at":"2099-01-01T00:00:00Z"})"});
  auto r = call("POST", "/api/auth/login", R"({"email":"ann@example.com","password":""})");
  EXPECT_EQ(
      r.body,
      R"({"expires_at":"2099-01-01T00:00:00Z","session_token":"tok","success":true,"user_email":"ann@example.com",)"
      R"("user_id":7.9,"user_name":"Ann","user_role":"user"})"
      "\n");
  // The login body reaches the cloud unchanged, empty password included.
  EXPECT_EQ(cloud.bodies("/api/login.php").back(), R"({"email":"ann@example.com","password":""})");
  EXPECT_EQ(call("GET", "/api/auth/status").body,
            R"({"logged_in":true,"user_email":"ann@example.com","user_id":7,"user_name":"Ann","user_role":"user"})"
            "\n");

  // Signed in: the token goes with every call made for the user, and only those.
  cloud.always("/api/pending-jobs.php", {200, "{}"});
  cloud.always("/api/retry-job.php", {200, "{}"});
  cloud.always("/api/delete-job.php", {200, "{}"});
  cloud.always("/smart-register.php", {200, R"({"success":true,"printer_code":"CODE-1"})"});
  call("GET", "/api/cloud/pending-jobs?printer_code=A");
  call("POST", "/api/cloud/retry-job", "{}");
  call("POST", "/api/cloud/delete-job", "{}");
  // A successful register stores the name and code and starts polling once.
  r = call("POST", "/api/cloud/register", R"({"printer_name":"Front"})");
  EXPECT_EQ(r.body, R"({"printer_code":"CODE-1","success":true})"
                    "\n");
  EXPECT_EQ(events, (std::vector<std::string>{"poll"}));
  EXPECT_EQ(store.snapshot().RegisteredPrinters, (std::map<std::string, std::string>{{"Front", "CODE-1"}}));
  // A printer table taken over from the cloud, in byte order.
  cloud.queue("/api/user-printers.php", {200, R"({"success":true,"printers":{"b":"2","B":"1"},"count":2})"});
  EXPECT_EQ(call("GET", "/api/sync-printers?user_id=7").body,
            R"({"success":true,"printers":{"B":"1","b":"2"},"count":2})"
            "\n");
  EXPECT_EQ(store.snapshot().RegisteredPrinters, (std::map<std::string, std::string>{{"B", "1"}, {"b", "2"}}));
  // Each call made for the user carried the session token as a bearer token.
  for (const char* path : {"/api/pending-jobs.php", "/api/retry-job.php", "/api/delete-job.php", "/smart-register.php",
                           "/api/user-printers.php"}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(cloud.seen(path).empty());
    EXPECT_EQ(cloud.seen(path).back().authorization, "Bearer tok");
  }
  // Nothing the cloud answers "success": false for changes the table.
  cloud.queue("/api/user-printers.php", {200, R"({"success":false})"});
  EXPECT_EQ(call("GET", "/api/sync-printers?user_id=7").body, R"({"success":false,"printers":null,"count":0})"
                                                              "\n");
  EXPECT_EQ(store.snapshot().RegisteredPrinters.size(), 2u);
  EXPECT_TRUE(store.snapshot().Enabled);
  cloud.queue("/api/user-printers.php", {200, R"({"success":true,"printers":{}})"});
  EXPECT_EQ(call("GET", "/api/sync-printers?user_id=7").body, R"({"success":true,"printers":{},"count":0})"
                                                              "\n");
  EXPECT_FALSE(store.snapshot().Enabled);

  // Sign-out ends the token at the cloud too, even when the cloud refuses.
  cloud.queue("/api/logout.php", {500, "down"});
  EXPECT_EQ(call("POST", "/api/auth/logout").body, R"({"message":"Logged out successfully","success":true})"
                                                   "\n");
  ASSERT_EQ(cloud.seen("/api/logout.php").size(), 1u);
  EXPECT_EQ(cloud.seen("/api/logout.php")[0].authorization, "Bearer tok");
  EXPECT_FALSE(store.snapshot().Session.LoggedIn);
  EXPECT_EQ(call("GET", "/api/auth/status").body, R"({"logged_in":false})"
                                                  "\n");
  // Signed out: no token on anything, and no second logout call.
  call("POST", "/api/cloud/retry-job", "{}");
  EXPECT_EQ(cloud.seen("/api/retry-job.php").back().authorization, "");
  EXPECT_EQ(call("GET", "/api/auth/logout").body, R"({"message":"Logged out successfully","success":true})"
                                                  "\n");
  EXPECT_EQ(call("POST", "/api/reset-session").body, R"({"message":"Session data cleared successfully","success":true})"
                                                     "\n");
  EXPECT_EQ(cloud.seen("/api/logout.php").size(), 1u);
}

TEST_F(CloudRoutesTest, SignupAnswersItsOwnReplyWhateverTheSignInThatFollows) {
  // The signup reply is returned even though the login that follows fails. That login reuses the
  // signup's email and password, and no session is stored.
  cloud.queue("/api/signup.php", {200, R"({"success":true,"user_id":5,"message":"Account created"})"});
  cloud.queue("/api/login.php", {401, R"({"success":false,"error":"nope"})"});
  EXPECT_EQ(call("POST", "/api/auth/signup", R"({"full_name":"Ann","email":"a@b","password":"pw"})").body,
            R"({"message":"Account created","success":true,"user_id":5})"
            "\n");
  EXPECT_EQ(cloud.bodies("/api/login.php").back(), R"({"email":"a@b","password":"pw"})");
  EXPECT_FALSE(store.snapshot().Session.LoggedIn);

  cloud.queue("/api/signup.php", {200, R"({"success":true})"});
  // When the follow-up login succeeds, its token is stored while the reply stays the signup's own.
  cloud.queue("/api/login.php",
              {200, R"({"success":true,"user_id":5,"session_token":"t","expires_at":"2099-01-01T00:00:00Z"})"});
  EXPECT_EQ(call("POST", "/api/auth/signup", "{}").body, R"({"success":true})"
                                                         "\n");
  EXPECT_EQ(store.snapshot().Session.SessionToken, "t");
}

TEST_F(CloudRoutesTest, SettingsRoutesAnswerOnlyThisMachinesNamesAndTheAgentsOwnPages) {
  signIn(7, "secret-token");
  const std::string port = std::to_string(run->port());
  const char* adminRoutes[][2] = {
      {"GET", "/api/cloud/pending-jobs?printer_code=A"},
      {"POST", "/api/cloud/retry-job"},
      {"POST", "/api/cloud/delete-job"},
      {"GET", "/api/sync-printers?user_id=7"},
      {"GET", "/api/cloud/config"},
      {"POST", "/api/cloud/config"},
      {"POST", "/api/cloud/register"},
      {"POST", "/api/auth/login"},
      {"POST", "/api/auth/signup"},
      {"POST", "/api/auth/logout"},
      {"GET", "/api/auth/status"},
      {"POST", "/api/reset-session"},
      {"POST", "/api/pause"},
  };
  // Every foreign row gets 403: a foreign origin, the null origin, the right Host with https or
  // another port, a foreign Host with or without an origin, a local name as a prefix of a foreign
  // one, and an empty Host.
  struct Caller {
    std::string host, origin;
  };
  // clang-format off
  const Caller foreign[] = {
      {"127.0.0.1:" + port, "http://evil.example"},
      {"127.0.0.1:" + port, "null"},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port},
      {"127.0.0.1:" + port, "http://127.0.0.1:1" + port},
      {"evil.example:" + port, ""},  // a name rebound to this machine
      {"evil.example:" + port, "http://evil.example:" + port},
      {"127.0.0.1.evil.example", ""},
      {"", ""},
  };
  // clang-format on
  for (const auto& route : adminRoutes) {
    for (const auto& c : foreign) {
      SCOPED_TRACE(std::string(route[1]) + " Host " + c.host + " Origin " + c.origin);
      // Every admin route is called from every foreign caller with a plain-text body; each must be
      // refused before it acts.
      const auto r = from(c.host, c.origin, route[0], route[1], "{}", "text/plain");
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Nothing reached the cloud or changed here.
  EXPECT_TRUE(cloud.seen("/api/retry-job.php").empty());
  EXPECT_TRUE(cloud.seen("/api/logout.php").empty());
  EXPECT_FALSE(state.paused());
  EXPECT_TRUE(store.snapshot().Session.LoggedIn);
  EXPECT_EQ(store.snapshot().Session.SessionToken, "secret-token");

  // This machine's names, with or without a port, from no page or the agent's own.
  // clang-format off
  const Caller own[] = {
      {"127.0.0.1:" + port, ""},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port},
      {"localhost:" + port, "http://localhost:" + port},
      {"LocalHost", ""},
      {"[::1]:" + port, "http://[::1]:" + port},
      {"agent-host:8000", "http://agent-host:8000"},
      {"192.0.2.7", ""},
  };
  // clang-format on
  for (const auto& c : own) {
    // Host matching ignores case and port and accepts [::1] and the names from machineNames. In
    // each passing row the origin is absent, or is http with the same host and port as the Host
    // header.
    SCOPED_TRACE("Host " + c.host + " Origin " + c.origin);
    const auto r = from(c.host, c.origin, "GET", "/api/auth/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind(R"({"logged_in":true)", 0), 0u) << r.body;
  }
  // With no port on either side the check still passes, and the pause takes effect.
  EXPECT_EQ(from("127.0.0.1", "http://127.0.0.1", "POST", "/api/pause").status, 200);
  EXPECT_TRUE(state.paused());

  // The print routes answer every page.
  for (const char* path : {"/api/status", "/"}) {
    // Status and the banner skip the check and send the wildcard origin to any caller.
    const auto r = from("evil.example", "http://evil.example", "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
}

TEST(CloudRoutesMachineNames, TheMachinesOwnHostNamePasses) {
  AppState state;
  test::TempDir dir;
  cloud::CloudConfigStore store{dir / "relayharbor.config.json"};
  // machineNames is left unset, yet the name the system reports for itself still passes the Host
  // check.
  AgentContext ctx{state, ""};
  ctx.cloudStore = &store;
  test::ServerRunner run(makeAgentRoutes(ctx));
  const std::string host = boost::asio::ip::host_name();
  const auto r =
      test::rawRequest(run.port(), "GET /api/auth/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200) << host;
  EXPECT_EQ(r.body, R"({"logged_in":false})"
                    "\n");
}

}  // namespace
}  // namespace rh
