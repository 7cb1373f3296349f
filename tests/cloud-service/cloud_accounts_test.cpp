/*
 * Checks the cloud service's signup and login endpoints over each store backend through the
 * CloudStores fixture. Each test starts the service with its own ServiceOptions, creates accounts
 * with signupBody and signs in with loginBody, then compares status codes and exact JSON bodies.
 * The first tests fix the success reply, what may be stored and the error texts. The rest fix the
 * sign-in throttle: it counts failures per e-mail and address, per address and per e-mail overall,
 * and it lives in the store, so it outlasts a restart. A bounded hash queue keeps a real sign-in
 * answered within seconds during a flood. movableClock and clockOffset move time forward without
 * sleeping.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud_fixture.hpp"
#include "codec/timestamp.hpp"

namespace rh::cloudsvc::test {
namespace {

using namespace std::chrono_literals;

// The default full name is what the success test expects back as user_name.
std::string signupBody(const std::string& email, const std::string& password, const std::string& name = "Ann Lee") {
  return json::encode(json::Map{{"email", email}, {"full_name", name}, {"password", password}});
}

std::string loginBody(const std::string& email, const std::string& password) {
  return json::encode(json::Map{{"email", email}, {"password", password}});
}

// Read in binary so the raw bytes of the SQLite files can be searched for plain-text secrets.
std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_P(CloudStores, SignInAnswersWhatTheAgentReadsAndKeepsNoSecretInTheClear) {
  start();
  // Padded and in mixed case. The lower-case sign-in below only works if signup stored the e-mail
  // trimmed and lower-cased.
  const auto up = post("/api/signup.php", signupBody("  Ann@Example.COM ", "correct horse"));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.header("content-type"), "application/json");
  EXPECT_EQ(parse(up.body)["success"], true);

  // The e-mail is trimmed and compared without regard to case.
  const auto in = post("/api/login.php", loginBody("ann@example.com", "correct horse"));
  ASSERT_EQ(in.status, 200) << in.body;
  const auto reply = parse(in.body);
  EXPECT_TRUE(reply["success"].is_boolean() && reply["success"].get<bool>());
  ASSERT_TRUE(reply["user_id"].is_number_integer());
  const auto userId = reply["user_id"].get<std::int64_t>();
  EXPECT_GT(userId, 0);
  // Below 2^53, so the ID survives a JSON reader that keeps numbers as doubles.
  EXPECT_LT(userId, std::int64_t{1} << 53);
  EXPECT_EQ(reply["user_email"], "ann@example.com");
  EXPECT_EQ(reply["user_name"], "Ann Lee");
  EXPECT_EQ(reply["user_role"], "user");
  const std::string token = reply["session_token"].get<std::string>();
  // 32 hex characters encode 16 bytes, which is 128 bits.
  EXPECT_GE(token.size(), 32u);  // at least 128 bits as hex
  const auto expires = parseRFC3339(reply["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  const auto in30Days =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + 30 * 24h).time_since_epoch())
          .count();
  // The 120 s margin covers the time between the server stamping the expiry and this reading of
  // the clock.
  EXPECT_NEAR(static_cast<double>(expires->unixSeconds), static_cast<double>(in30Days), 120.0);

  // A second sign-in gets a fresh token.
  const auto again = parse(post("/api/login.php", loginBody("ANN@example.com ", "correct horse")).body);
  EXPECT_NE(again["session_token"], token);
  EXPECT_EQ(again["user_id"], userId);

  // Neither the password nor a token is anywhere in the files or rows.
  stop();
  std::string all;
  if (backend == Backend::sqlite) {
    // Every file directly in the folder is read, so any side files next to cloud.db are searched
    // as well.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += fileBytes(e.path());
  } else {
    PgConn c(dbArg);
    for (const char* table :
         {"SELECT string_agg(t::text, ' ') FROM users t", "SELECT string_agg(t::text, ' ') FROM sessions t"})
      all += c.q(table).text(0, 0);
  }
  // Finding the e-mail proves the search covers where the data really is, which gives the absence
  // checks below their meaning.
  ASSERT_NE(all.find("ann@example.com"), std::string::npos);
  EXPECT_EQ(all.find("correct horse"), std::string::npos);
  EXPECT_EQ(all.find(token), std::string::npos);
  // The password is expected to be kept only as an Argon2id hash in its encoded form.
  EXPECT_NE(all.find("$argon2id$"), std::string::npos);
}

TEST_P(CloudStores, AccountFailuresAreShortJsonErrors) {
  start();
  // The existing account is needed for the 409 duplicate case and for the wrong-password case.
  ASSERT_EQ(post("/api/signup.php", signupBody("ann@example.com", "correct horse")).status, 200);
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* answer;
  };
  // clang-format off
  const Case cases[] = {
      {"/api/signup.php", "{\"email\":", 400, R"({"error":"Invalid JSON body","success":false})"},
      {"/api/signup.php", "[1,2]", 400, R"({"error":"request body must be a JSON object","success":false})"},
      {"/api/signup.php", R"({"email":"bo@example.com","full_name":"Bo"})", 400,
       R"({"error":"password is required","success":false})"},
      {"/api/signup.php", R"({"email":5,"full_name":"Bo","password":"12345678"})", 400,
       R"({"error":"email must be a string","success":false})"},
      {"/api/signup.php", signupBody("bo@example.com", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
       400, R"({"error":"Password must be at least 8 characters","success":false})"},
      {"/api/signup.php", signupBody("no-at-sign", "12345678"), 400,
       R"({"error":"Invalid email address","success":false})"},
      {"/api/signup.php", signupBody("bo@example.com", "12345678", "   "), 400,
       R"({"error":"Full name is required","success":false})"},
      {"/api/signup.php", signupBody(" ANN@example.com", "another one"), 409,
       R"({"error":"An account with this email already exists","success":false})"},
      // Wrong password and unknown e-mail answer alike.
      {"/api/login.php", loginBody("ann@example.com", "wrong password"), 401,
       R"({"error":"Invalid email or password","success":false})"},
      {"/api/login.php", loginBody("nobody@example.com", "wrong password"), 401,
       R"({"error":"Invalid email or password","success":false})"},
      {"/api/login.php", R"({"email":"ann@example.com"})", 400,
       R"({"error":"password is required","success":false})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto r = post(c.path, c.body);
    // All cases share this line, so path and body are printed to tell which case failed.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // Every JSON reply ends with a newline.
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.path << " " << c.body;
  }
  const auto wrongMethod = get("/api/login.php");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "{\"error\":\"Method not allowed\",\"success\":false}\n");

  // A request the transport cannot read gets its plain-text 400, as on the agent.
  const auto garbled = rh::test::rawRequest(
      run->port(),
      "POST " + kBase + "/api/login.php HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}");
  EXPECT_EQ(garbled.status, 400);
  EXPECT_EQ(garbled.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(garbled.body, "Bad Request\n");
}

TEST_P(CloudStores, RepeatedFailuresForOneEmailAreRefusedForAWhile) {
  ServiceOptions options;
  options.throttle.emailFailures = 3;
  options.throttle.firstDelay = 1min;
  // movableClock lets the test move clockOffset forward instead of sleeping out the minute.
  start(movableClock(), options);
  ASSERT_EQ(post("/api/signup.php", signupBody("ann@example.com", "correct horse")).status, 200);
  ASSERT_EQ(post("/api/signup.php", signupBody("bo@example.com", "correct horse")).status, 200);

  // Exactly emailFailures wrong passwords, and then the e-mail is locked.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(post("/api/login.php", loginBody("ann@example.com", "wrong password")).status, 401);
  // Now even the right password is refused, without being looked at.
  const auto refused = post("/api/login.php", loginBody(" Ann@Example.com", "correct horse"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"Too many failed sign-ins, try again later\",\"success\":false}\n");
  const int retryAfter = std::stoi(refused.header("retry-after"));
  // Retry-After is in seconds and at most the 60 s first delay. The lower bound of 30 leaves room
  // for time spent in the test.
  EXPECT_TRUE(retryAfter > 30 && retryAfter <= 60) << retryAfter;
  // Another account is not affected.
  EXPECT_EQ(post("/api/login.php", loginBody("bo@example.com", "correct horse")).status, 200);

  // 30 s into the 60 s delay, the e-mail is still locked.
  clockOffset += std::chrono::milliseconds(30s).count();
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse")).status, 429);
  // Once the wait is over, signing in works and clears the count.
  clockOffset += std::chrono::milliseconds(31s).count();
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse")).status, 200);
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "wrong password")).status, 401);
  // Only one failure since the success, under the limit of 3, so the count was cleared and the
  // correct password gets in again.
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse")).status, 200);
}

TEST_P(CloudStores, AParallelBurstOfGuessesGetsNoMoreTriesThanTheLimit) {
  ServiceOptions options;
  options.throttle.emailFailures = 3;
  options.throttle.firstDelay = 10min;
  // The one-minute queue wait makes every guess wait for a hash instead of being turned away with
  // 503, so each status is 401 or 429.
  options.hashQueueWait = 1min;  // every guess waits its turn: none is shed as busy
  start({}, options);
  ASSERT_EQ(post("/api/signup.php", signupBody("ann@example.com", "correct horse")).status, 200);
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> guesses;
  // 12 concurrent guesses against a limit of 3.
  for (int i = 0; i < 12; ++i) {
    guesses.emplace_back([&, i] {
      const int status = post("/api/login.php", loginBody("ann@example.com", "guess " + std::to_string(i))).status;
      if (status == 401) ++checked;
      if (status == 429) ++refused;
    });
  }
  for (auto& t : guesses) t.join();
  // 3 checked plus 9 refused makes all 12. The concurrent guesses must not get past the limit.
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(refused, 9);
}

TEST_P(CloudStores, RepeatedFailuresFromOneAddressAreRefusedForEveryEmail) {
  ServiceOptions options;
  // All test connections come from loopback, so the client address is taken from this header.
  options.clientAddressHeader = "X-Real-IP";
  options.throttle.addressFailures = 4;
  options.throttle.firstDelay = 10min;
  start({}, options);
  ASSERT_EQ(post("/api/signup.php", signupBody("ann@example.com", "correct horse")).status, 200);
  // Every failure below carries address 127.0.0.7.
  const std::map<std::string, std::string> attacker{{"X-Real-IP", "127.0.0.7"}};
  for (int i = 0; i < 4; ++i) {
    // Four different unknown e-mails, one failure each: only the address count reaches its limit
    // of 4.
    const auto r = post("/api/login.php", loginBody("guess" + std::to_string(i) + "@example.com", "x"), attacker);
    ASSERT_EQ(r.status, 401);
  }
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse"), attacker).status, 429);
  // The last entry of a forwarded list is the one the proxy saw.
  EXPECT_EQ(
      post("/api/login.php", loginBody("ann@example.com", "correct horse"), {{"X-Real-IP", "127.0.0.9, 127.0.0.7"}})
          .status,
      429);
  // Another address still signs in with the right password: the lock is on the address.
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse"), {{"X-Real-IP", "127.0.0.8"}}).status,
            200);

  // The throttle lives in the database: a restart keeps it.
  start({}, options);
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse"), attacker).status, 429);
}

TEST_P(CloudStores, FailuresLockOutAnEmailFromOneAddressAndFromAllOnlyAtAHigherCeiling) {
  ServiceOptions options;
  options.clientAddressHeader = "X-Real-IP";
  options.throttle.emailFailures = 2;
  options.throttle.emailCeiling = 5;
  options.throttle.firstDelay = 10min;
  start({}, options);
  ASSERT_EQ(post("/api/signup.php", signupBody("ann@example.com", "correct horse")).status, 200);
  const auto from = [](const std::string& addr) { return std::map<std::string, std::string>{{"X-Real-IP", addr}}; };

  // Someone who knows the e-mail locks out only their own address.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(post("/api/login.php", loginBody("ann@example.com", "guess"), from("127.0.0.7")).status, 401);
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse"), from("127.0.0.7")).status, 429);
  // Another address gets in with the right password: the lock from 2 failures is only for
  // 127.0.0.7.
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse"), from("127.0.0.8")).status, 200);

  // Guesses spread over many addresses meet the e-mail's own ceiling.
  for (int i = 10; i < 15; ++i) {
    const auto r = post("/api/login.php", loginBody("ann@example.com", "guess"), from("127.0.0." + std::to_string(i)));
    ASSERT_EQ(r.status, 401) << i;
  }
  EXPECT_EQ(post("/api/login.php", loginBody("ann@example.com", "correct horse"), from("127.0.0.8")).status, 429);
}

TEST_P(CloudStores, ARealSignInIsAnsweredWithinSecondsDuringAFloodOfBogusOnes) {
  ServiceOptions options;
  options.clientAddressHeader = "X-Real-IP";
  // A limit this high keeps the address throttle out of the way, so the flood's load falls on the
  // hash queue.
  options.throttle.addressFailures = 1000000;
  start({}, options);
  ASSERT_EQ(post("/api/signup.php", signupBody("ann@example.com", "correct horse")).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> shed{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 64; ++i) {
    flood.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        try {
          const auto r = post("/api/login.php", loginBody("nobody" + std::to_string(n) + "@example.com", "guess"),
                              {{"X-Real-IP", "127.0.0." + std::to_string(10 + i % 100)}});
          // 503 means the service turned the request away as busy instead of queueing it.
          if (r.status == 503) ++shed;
        } catch (const std::exception&) {
          // A flood client that gave up waiting: the flood goes on.
        }
      }
    });
  }
  // More than 20 such replies shows the queue is full before the timed sign-in begins.
  ASSERT_TRUE(rh::test::waitFor([&] { return shed > 20; }, 30s));

  const auto began = std::chrono::steady_clock::now();
  const auto r = post("/api/login.php", loginBody("ann@example.com", "correct horse"), {{"X-Real-IP", "127.0.0.5"}});
  const auto took = std::chrono::steady_clock::now() - began;
  // Set only after the time is taken; each flood thread ends after its current request.
  stop = true;
  for (auto& t : flood) t.join();

  // Inside the agent's 10-second limit, however long the flood's line:
  // signed in, or told when to come back.
  EXPECT_LT(took, 10s);
  if (r.status == 503) {
    // A busy reply says to come back in 2 seconds.
    EXPECT_EQ(r.header("retry-after"), "2");
    EXPECT_EQ(r.body, "{\"error\":\"Server busy, try again\",\"success\":false}\n");
  } else {
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

}  // namespace
}  // namespace rh::cloudsvc::test
