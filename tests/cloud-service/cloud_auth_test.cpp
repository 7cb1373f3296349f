// Operations that act for a user, or on a printer that has an owner, need
// that user's live session token.
#include "cloud_fixture.hpp"

namespace rh::cloudsvc::test {
namespace {

// Adds signed-in accounts and GET requests with headers to the shared fixture.
class CloudAuthTest : public CloudStores {
 protected:
  struct Account {
    std::int64_t id = 0;
    std::string token;
  };
  Account account(const std::string& email) {
    // The signup reply is ignored. A repeat call for the same e-mail gets 409 there, and the login
    // that follows still works.
    post("/api/signup.php",
         json::encode(json::Map{{"email", email}, {"full_name", "Someone"}, {"password", "long enough pw"}}));
    const auto r = post("/api/login.php", json::encode(json::Map{{"email", email}, {"password", "long enough pw"}}));
    const auto v = parse(r.body);
    // A failed login gives id 0 and an empty token, which the callers assert against.
    return {v.value("user_id", std::int64_t{0}), v.value("session_token", "")};
  }
  static std::map<std::string, std::string> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  HttpReply getAs(const std::string& pathAndQuery, const std::map<std::string, std::string>& headers) {
    // The fixture's get sends no headers, so this passes the Authorization header.
    return rh::test::request(run->port(), "GET", kBase + pathAndQuery, "", headers);
  }
};

TEST_P(CloudAuthTest, EveryOperationForAUserOrAnOwnedPrinterRefusesAnyTokenButTheOwnersLiveOne) {
  start(movableClock());
  const Account ann = account("ann@example.com");
  const Account bob = account("bob@example.com");
  ASSERT_GT(ann.id, 0);
  ASSERT_FALSE(ann.token.empty());

  // Registering with user_id makes ann the printer's owner, and that needs her own token.
  const auto reg = post("/smart-register.php",
                        json::encode(json::Map{{"client_id", "c1"}, {"printer_name", "Front"}, {"user_id", ann.id}}),
                        bearer(ann.token));
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string code = parse(reg.body)["printer_code"];
  // Uploading needs only the printer code, no token.
  const std::int64_t job = upload(code, "bytes");
  ASSERT_GT(job, 0);

  const std::string jobBody = json::encode(json::Map{{"job_id", job}});
  const std::string regBody =
      json::encode(json::Map{{"client_id", "c2"}, {"printer_name", "Back"}, {"user_id", ann.id}});
  // Each operation once per credential; the owner's token last, after the refusals.
  auto attempt = [&](const std::map<std::string, std::string>& h) {
    std::vector<int> statuses;
    statuses.push_back(getAs("/api/user-printers.php?user_id=" + std::to_string(ann.id), h).status);
    statuses.push_back(post("/smart-register.php", regBody, h).status);
    statuses.push_back(getAs("/api/pending-jobs.php?printer_code=" + code, h).status);
    statuses.push_back(post("/api/retry-job.php", jobBody, h).status);
    statuses.push_back(post("/api/delete-job.php", jobBody, h).status);
    return statuses;
  };
  // All five operations are expected to answer 401.
  const std::vector<int> refused(5, 401);
  EXPECT_EQ(attempt({}), refused) << "no token";
  EXPECT_EQ(attempt(bearer(bob.token)), refused) << "another user's token";
  // A token that looks well formed but was never issued.
  EXPECT_EQ(attempt(bearer("0123456789abcdef")), refused) << "an unknown token";
  // Ann's own token under another scheme; only Bearer is accepted.
  EXPECT_EQ(attempt({{"Authorization", "Basic " + ann.token}}), refused) << "another scheme";
  // Another user's valid token gets this body.
  EXPECT_EQ(parse(getAs("/api/user-printers.php?user_id=" + std::to_string(ann.id), bearer(bob.token)).body),
            (json::Map{{"error", "Sign in as the account holder"}, {"success", false}}));

  // Still there after the refusals; the owner may act, delete last.
  const auto listed = getAs("/api/user-printers.php?user_id=" + std::to_string(ann.id), bearer(ann.token));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(parse(listed.body)["printers"]["Front"], code);
  // A second printer registered for ann with her token.
  EXPECT_EQ(post("/smart-register.php", regBody, bearer(ann.token)).status, 200);
  // Count 1: the refused retries and deletes left the job in place.
  EXPECT_EQ(parse(getAs("/api/pending-jobs.php?printer_code=" + code, bearer(ann.token)).body)["count"], 1);
  EXPECT_EQ(post("/api/delete-job.php", jobBody, bearer(ann.token)).status, 200);
}

TEST_P(CloudAuthTest, ExpiredAndSignedOutTokensAreRefused) {
  start(movableClock(), ServiceOptions{});
  const Account ann = account("ann@example.com");
  const std::string users = "/api/user-printers.php?user_id=" + std::to_string(ann.id);
  ASSERT_EQ(getAs(users, bearer(ann.token)).status, 200);

  // Signed out: the token is gone for good; a second sign-in gets a new one.
  EXPECT_EQ(post("/api/logout.php", "{}").status, 401);
  const auto out = post("/api/logout.php", "{}", bearer(ann.token));
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(getAs(users, bearer(ann.token)).status, 401);

  // The signup gets 409, and the login gives ann a fresh token.
  const Account again = account("ann@example.com");
  ASSERT_EQ(getAs(users, bearer(again.token)).status, 200);
  // The clock moves one second past the default session lifetime, so the token issued at offset 0
  // has expired.
  clockOffset = std::chrono::duration_cast<std::chrono::milliseconds>(ServiceOptions{}.sessionLifetime).count() + 1000;
  EXPECT_EQ(getAs(users, bearer(again.token)).status, 401);
}

TEST_P(CloudAuthTest, APrinterWithoutAnOwnerStaysReachableByItsCodeAlone) {
  start();
  const std::string code = registerPrinter("c1", "Front");
  ASSERT_FALSE(code.empty());
  const std::int64_t job = upload(code, "bytes");
  EXPECT_EQ(pending(code)["count"], 1);
  // With no owner, retry and delete need no token.
  EXPECT_EQ(post("/api/retry-job.php", json::encode(json::Map{{"job_id", job}})).status, 200);
  EXPECT_EQ(post("/api/delete-job.php", json::encode(json::Map{{"job_id", job}})).status, 200);
}

// Each test runs once per store, named SQLite and PostgreSQL by backendName.
INSTANTIATE_TEST_SUITE_P(Stores, CloudAuthTest, ::testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace rh::cloudsvc::test
