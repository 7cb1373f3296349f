// Sign-in, sign-up, the stored session and printer registration against a
// scripted cloud on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <mutex>

#include "cloud/cloud_account.hpp"
#include "cloud_test_platform.hpp"
#include "log/log.hpp"
#include "scripted_cloud.hpp"

namespace rh::cloud {
namespace {

using namespace std::chrono_literals;
using test::CloudAnswer;

// 32 hex characters; the registration body must contain them exactly as written here.
const std::string kClient = "0123456789abcdef0123456789abcdef";

// Dereferences the parse result without checking it, so callers must pass a valid RFC 3339 time.
Timestamp at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// Records a decode failure as a test failure and returns an empty map, so the test can go on and
// report more.
json::Map parse(const std::string& text) {
  auto v = json::decodeFirst(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Map{};
}

class AccountTest : public ::testing::Test {
 protected:
  // Loads the store before updating it so the test's URL and client ID are written over what is
  // loaded; every request then goes to the scripted cloud.
  void SetUp() override {
    store.load();
    (void)store.update([&](CloudConfig& c) {
      c.CloudURL = cloud.base();
      c.ClientID = kClient;
    });
  }

  void signIn(const char* expires) {
    (void)store.update([&](CloudConfig& c) {
      // A signed-in session for user 42; the expiry argument decides whether later checks treat it
      // as valid or expired.
      c.Session = UserSession{true, 42, "ann@example.com", "Ann", "admin", "tok", at(expires)};
    });
  }

  // The record as a fresh load of the file finds it.
  CloudConfig onDisk() const {
    // A second store over the same path that reads the file again, so it shows only what was
    // written to disk.
    CloudConfigStore again(store.path());
    again.load();
    return again.snapshot();
  }

  std::vector<std::string> logged() {
    // Takes the same mutex as the capture callback, and returns a copy so the caller reads it
    // without holding the lock.
    std::lock_guard lock(mu);
    return lines;
  }

  // Members are built in declaration order, so dir must come before store, whose path uses it.
  // capture is destroyed first, so the callback is gone before mu and lines are.
  test::TempDir dir;
  test::ScriptedCloud cloud;
  CloudConfigStore store{dir / "relayharbor.config.json"};
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  log::Capture capture{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }};
};

// Runs registration against each reply and session state, then checks the request sent, the log
// line, the callback and the stored table in memory and on disk.
TEST_F(AccountTest, RegistrationBodiesOutcomesAndTheTableAfterwards) {
  enum class Session { none, valid, expired };
  const std::map<std::string, std::string> old{{"Old Printer", "OLD1"}};
  const std::string name = "Front <Desk> & Co";
  const std::map<std::string, std::string> added{{"Old Printer", "OLD1"}, {name, "PC-9"}};
  const std::map<std::string, std::string> only{{name, "PC-9"}};
  // The extra "message" member must not disturb reading the reply.
  const std::string ok = R"({"success":true,"printer_code":"PC-9","message":"hi"})";
  const struct {
    const char* what;
    Session session;
    CloudAnswer answer;
    std::string result;  // the code, or the failure's text
    bool succeeds;
    std::map<std::string, std::string> printers;
    bool enabled;
  } cases[] = {
      {"signed out", Session::none, {200, ok}, "PC-9", true, added, true},
      {"signed in", Session::valid, {200, ok}, "PC-9", true, added, true},
      {"expired", Session::expired, {200, ok}, "PC-9", true, only, true},
      {"404",
       Session::none,
       {404, R"({"success":true,"printer_code":"X"})"},
       "registration failed with status 404",
       false,
       old,
       false},
      {"refused",
       Session::none,
       {200, R"({"success":false,"printer_code":"X"})"},
       "registration failed",
       false,
       old,
       false},
      {"html", Session::none, {200, "<html>busy</html>", "text/html"}, "registration failed", false, old, false},
      {"string true",
       Session::none,
       {200, R"({"success":"true","printer_code":"X"})"},
       "registration failed",
       false,
       old,
       false},
      {"expired 500", Session::expired, {500, ok}, "registration failed with status 500", false, {}, false},
  };
  // Each case starts from the same table with the link off and no session, so the cases do not
  // depend on one another.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    (void)store.update([&](CloudConfig& c) {
      c.RegisteredPrinters = old;
      c.Enabled = false;
      c.Session = {};
    });
    if (tc.session == Session::valid) signIn("2999-01-01T00:00:00Z");
    // An expiry in the past: registration treats the user as signed out and clears the table,
    // which is why the "expired" rows expect "only" or an empty map instead of "old".
    if (tc.session == Session::expired) signIn("2000-01-01T00:00:00Z");
    cloud.queue("/smart-register.php", tc.answer);
    {
      std::lock_guard lock(mu);
      lines.clear();
    }
    // Requests accumulate across cases, so the count before the call is taken and the check below
    // asks for exactly one more.
    const std::size_t before = cloud.seen("/smart-register.php").size();
    int starts = 0;

    // The callback counts starts; it must run once after a success and never after a failure.
    const auto r = registerPrinterToCloud(store, cloudClient(), name, [&] { ++starts; });

    ASSERT_EQ(r.ok(), tc.succeeds);
    // A 404 fails even with success:true in the body, so the status is checked first. A success
    // given as the string "true" or an HTML page also fails, as "registration failed".
    EXPECT_EQ(r.ok() ? *r : r.error(), tc.result);
    const auto seen = cloud.seen("/smart-register.php");
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().contentType, "application/json");
    // Only a valid session adds user_id; an expired one is sent without it, the same as being
    // signed out.
    const bool withUser = tc.session == Session::valid;
    EXPECT_EQ(seen.back().body, std::string(R"({"client_id":"0123456789abcdef0123456789abcdef",)") +
                                    R"("printer_name":"Front \u003cDesk\u003e \u0026 Co",)" + test::kSystemDescription +
                                    (withUser ? R"(,"user_id":42})" : "}"));
    EXPECT_EQ(logged(), std::vector<std::string>{withUser ? "[DEBUG] Registering printer with user_id: 42"
                                                          : "[DEBUG] User not logged in, registering without user_id"});
    EXPECT_EQ(starts, tc.succeeds ? 1 : 0);
    const CloudConfig mem = store.snapshot();
    EXPECT_EQ(mem.RegisteredPrinters, tc.printers);
    EXPECT_EQ(mem.Enabled, tc.enabled);
    // An expired session has been cleared from memory by the time the call returns.
    EXPECT_EQ(mem.Session.LoggedIn, withUser);
    // What changed reached the file.
    if (tc.succeeds || tc.session == Session::expired) {
      EXPECT_EQ(onDisk().RegisteredPrinters, tc.printers);
      EXPECT_EQ(onDisk().Enabled, tc.enabled);
    }
  }
}

TEST_F(AccountTest, TransportFailuresAreTheClientsOwnAndChangeNothing) {
  // Binding port 0 gets a free port; closing the acceptor at the end of the block leaves that port
  // with nothing listening, so connecting to it fails.
  std::uint16_t closed = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  (void)store.update([&](CloudConfig& c) {
    c.CloudURL = "http://127.0.0.1:" + std::to_string(closed) + "/cloud";
    c.RegisteredPrinters = {{"A", "CODE-A"}};
  });
  const auto before = store.snapshot();
  const auto r = registerPrinterToCloud(store, cloudClient(), "B", [] { FAIL() << "no loop on failure"; });
  ASSERT_FALSE(r.ok());
  const std::string dial = "Post \"http://127.0.0.1:" + std::to_string(closed) +
                           "/cloud/smart-register.php\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": ";
  // The operating system's wording for a refused connection varies, so both endings are accepted.
  EXPECT_TRUE(r.error() == dial + "connection refused" || r.error() == dial + "cannot connect") << r.error();
  const auto login = performLogin(store, cloudClient(), "a@b.c", "pw");
  ASSERT_FALSE(login.ok());
  // rfind with position 0 checks a prefix: only the start of the error text is fixed.
  EXPECT_EQ(
      login.error().rfind("Post \"http://127.0.0.1:" + std::to_string(closed) + "/cloud/api/login.php\": dial", 0), 0u)
      << login.error();

  // An answer later than the client's 10-second limit.
  (void)store.update([&](CloudConfig& c) { c.CloudURL = cloud.base(); });
  // The fourth field delays the answer by 11s, one second past the client's limit.
  cloud.queue("/smart-register.php", {200, R"({"success":true,"printer_code":"LATE"})", "application/json", 11s});
  const auto late = registerPrinterToCloud(store, cloudClient(), "B", [] { FAIL() << "no loop on failure"; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Post \"" + cloud.base() + "/smart-register.php\": timed out after 10s");
  const auto after = store.snapshot();
  // Neither the refused connection nor the timeout changed the stored printers or the link state.
  EXPECT_EQ(after.RegisteredPrinters, before.RegisteredPrinters);
  EXPECT_EQ(after.Enabled, before.Enabled);
}

// Login and sign-up return the whole reply on success and the reply's error text on failure, with
// fallbacks when that text is missing or not a string.
TEST_F(AccountTest, SignInAndSignUpReplies) {
  enum class Op { login, signup };
  const struct {
    const char* what;
    Op op;
    CloudAnswer answer;
    std::string error;  // empty: success, the whole reply handed back
  } cases[] = {
      {"401 with success", Op::login, {401, R"({"success":true,"user_id":7,"extra":[1,{"a":null}]})"}, ""},
      {"string true",
       Op::login,
       {200, R"({"success":"true","error":"Wrong password: 100% sure"})"},
       "Wrong password: 100% sure"},
      {"no error text", Op::login, {200, R"({"success":"true"})"}, "Login failed"},
      {"error not a string", Op::login, {200, R"({"success":false,"error":{"text":"x"}})"}, "Login failed"},
      {"not an object", Op::login, {200, "[1,2]"}, "json: cannot unmarshal array into a JSON object"},
      {"signed up", Op::signup, {200, R"({"success":true,"user_id":3})"}, ""},
      {"sign-up refused", Op::signup, {409, R"({"success":false,"error":"Email taken"})"}, "Email taken"},
      {"sign-up bare", Op::signup, {200, R"({"success":0})"}, "Signup failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const char* path = tc.op == Op::login ? "/api/login.php" : "/api/signup.php";
    cloud.queue(path, tc.answer);
    const auto r = tc.op == Op::login ? performLogin(store, cloudClient(), "ann@example.com", "p&ss \"w\"")
                                      : performSignup(store, cloudClient(), "Ann <A>", "ann@example.com", "pw");
    // An empty expected error means the call must succeed.
    EXPECT_EQ(r.ok() ? "" : r.error(), tc.error);
    if (r.ok()) {
      // On success the decoded reply is handed back whole, unknown members included.
      EXPECT_EQ(*r, parse(tc.answer.body));
    }
    const auto seen = cloud.seen(path);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().contentType, "application/json");
    EXPECT_EQ(seen.back().body, tc.op == Op::login
                                    ? R"({"email":"ann@example.com","password":"p\u0026ss \"w\""})"
                                    : R"({"email":"ann@example.com","full_name":"Ann \u003cA\u003e","password":"pw"})");
  }
  // Neither call stores anything.
  EXPECT_FALSE(store.snapshot().Session.LoggedIn);

  cloud.queue("/api/login.php", {200, "<html>maintenance</html>", "text/html"});
  const auto html = performLogin(store, cloudClient(), "ann@example.com", "pw");
  ASSERT_FALSE(html.ok());
  // A non-JSON reply fails with the decoder's message, which contains "syntax error".
  EXPECT_NE(html.error().find("syntax error"), std::string::npos) << html.error();
}

// Numbers are truncated toward zero, for example 42.9 gives 42 and -3.7 gives -3. Strings give
// their leading integer after spaces and an optional sign. Text with no digits, out-of-range
// values, booleans, null and a missing member all give 0; INT64_MIN is kept exactly.
TEST_F(AccountTest, UserIdForms) {
  const struct {
    const char* member;  // the "user_id" member as JSON, or "" for none
    std::int64_t id;
  } cases[] = {
      {"42.9", 42},
      {"-3.7", -3},
      {R"("42")", 42},
      {R"("42abc")", 42},
      {R"("  -7 days")", -7},
      {R"("+8")", 8},
      {R"("abc")", 0},
      {R"("99999999999999999999")", 0},
      {"true", 0},
      {"null", 0},
      {"1e300", 0},
      {"", 0},
      {R"("-9223372036854775808")", INT64_MIN},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.member);
    // An empty member string means the reply has no user_id at all.
    const std::string reply = *tc.member ? std::string(R"({"success":true,"user_id":)") + tc.member + "}"
                                         : std::string(R"({"success":true})");
    // saveUserSession returns no value on success and an error otherwise.
    ASSERT_EQ(saveUserSession(store, parse(reply)), std::nullopt);
    EXPECT_EQ(store.snapshot().Session.UserID, tc.id);
  }
}

TEST_F(AccountTest, StoredSessionAndItsExpiry) {
  (void)store.update([](CloudConfig& c) {
    c.Enabled = true;
    c.RegisteredPrinters = {{"A", "CODE-A"}};
  });
  const auto reply = parse(R"({"success":true,"user_id":"42abc","user_email":"ann@example.com","user_name":"Ann",
      "user_role":"admin","session_token":"tok-1","expires_at":"2031-02-03T04:05:06.789+01:00","more":1})");
  ASSERT_EQ(saveUserSession(store, reply), std::nullopt);
  // The same checks run on the in-memory snapshot and on a fresh read of the file.
  for (const CloudConfig& c : {store.snapshot(), onDisk()}) {
    EXPECT_TRUE(c.Session.LoggedIn);
    EXPECT_EQ(c.Session.UserID, 42);
    EXPECT_EQ(c.Session.UserEmail, "ann@example.com");
    EXPECT_EQ(c.Session.UserName, "Ann");
    EXPECT_EQ(c.Session.UserRole, "admin");
    EXPECT_EQ(c.Session.SessionToken, "tok-1");
    // The reply's +01:00 offset and its milliseconds survive the round trip.
    EXPECT_EQ(formatRFC3339(c.Session.ExpiresAt), "2031-02-03T04:05:06.789+01:00");
    EXPECT_TRUE(c.Enabled);  // the link and the printers are not the session's
    EXPECT_EQ(c.RegisteredPrinters.size(), 1u);
  }

  // Valid up to and including the expiry instant, in any offset.
  EXPECT_TRUE(isUserLoggedIn(store, at("2031-02-03T03:05:06.789Z")));
  EXPECT_TRUE(isUserLoggedIn(store, at("2020-01-01T00:00:00Z")));
  EXPECT_TRUE(store.snapshot().Session.LoggedIn);
  // One nanosecond past the expiry, the check signs the user out. It also clears the printers and
  // turns the link off, in memory and on disk.
  EXPECT_FALSE(isUserLoggedIn(store, at("2031-02-03T03:05:06.789000001Z")));
  for (const CloudConfig& c : {store.snapshot(), onDisk()}) {
    EXPECT_FALSE(c.Session.LoggedIn);
    EXPECT_EQ(c.Session.UserID, 0);
    EXPECT_EQ(c.Session.SessionToken, "");
    EXPECT_TRUE(c.Session.ExpiresAt.isZero());
    EXPECT_TRUE(c.RegisteredPrinters.empty());
    EXPECT_FALSE(c.Enabled);
  }

  // No usable expiry: stored, then cleared by the next check. Members of
  // another type read as empty.
  for (const char* expires : {"", R"(,"expires_at":"tomorrow")", R"(,"expires_at":1893456000)"}) {
    SCOPED_TRACE(expires);
    ASSERT_EQ(
        saveUserSession(store, parse(std::string(R"({"success":true,"user_id":5,"user_name":7)") + expires + "}")),
        std::nullopt);
    EXPECT_TRUE(store.snapshot().Session.LoggedIn);
    // user_name was sent as the number 7 and is read as empty.
    EXPECT_EQ(store.snapshot().Session.UserName, "");
    // Called without a time, the check uses the current time; with no usable expiry the session
    // counts as expired.
    EXPECT_FALSE(isUserLoggedIn(store));
    EXPECT_FALSE(store.snapshot().Session.LoggedIn);
    EXPECT_FALSE(isUserLoggedIn(store));  // signed out stays signed out
  }
}

TEST_F(AccountTest, AFailedSaveIsReportedWithTheSessionKept) {
  // The missing folder makes the write fail.
  CloudConfigStore nowhere(dir / "missing" / "relayharbor.config.json");
  const auto err =
      saveUserSession(nowhere, parse(R"({"success":true,"user_id":9,"expires_at":"2999-01-01T00:00:00Z"})"));
  // The failure is reported, yet the session stays in memory.
  EXPECT_TRUE(err.has_value());
  EXPECT_TRUE(nowhere.snapshot().Session.LoggedIn);
  EXPECT_EQ(nowhere.snapshot().Session.UserID, 9);
}

}  // namespace
}  // namespace rh::cloud
