// Uploads that name themselves: a repeat finds the first job.
#include "cloud_fixture.hpp"
#include "sqlite_db.hpp"

namespace rh::cloudsvc::test {
namespace {

std::string uploadBody(const std::string& code, const std::string& bytes, const std::string& uploadId) {
  return json::encode(json::Map{{"printer_code", code},
                                {"priority", 5},
                                {"raw_data", base64::encode(bytes)},
                                {"source_app", "test"},
                                {"upload_id", uploadId}});
}

TEST_P(CloudStores, ARepeatedUploadIdAnswersTheFirstJobAndQueuesNothing) {
  start();
  const std::string code = registerPrinter("c1", "Front Desk");
  const std::string other = registerPrinter("c1", "Back Office");

  const auto first = post("/print.php", uploadBody(code, "receipt", "u-1"));
  ASSERT_EQ(first.status, 200) << first.body;
  const auto again = post("/print.php", uploadBody(code, "receipt", "u-1"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, first.body);
  // Another upload ID, or the same one for another printer, is a new job.
  const auto second = post("/print.php", uploadBody(code, "receipt", "u-2"));
  EXPECT_NE(parse(second.body)["job_id"], parse(first.body)["job_id"]);
  EXPECT_EQ(post("/print.php", uploadBody(other, "receipt", "u-1")).status, 200);

  EXPECT_EQ(pending(code)["jobs"].size(), 2u);
  EXPECT_EQ(pending(other)["jobs"].size(), 1u);

  // Without the member every upload is a job of its own, as before.
  upload(code, "plain");
  upload(code, "plain");
  EXPECT_EQ(pending(code)["jobs"].size(), 4u);

  const auto wrongType = post("/print.php", R"({"printer_code":")" + code + R"(","raw_data":"eA==","upload_id":7})");
  EXPECT_EQ(wrongType.status, 400);
  EXPECT_NE(wrongType.body.find("upload_id"), std::string::npos) << wrongType.body;
}

TEST_F(CloudTest, ADatabaseFromBeforeUploadIdsKeepsItsJobsAndLearnsThem) {
  start();
  const std::string code = registerPrinter("c1", "Front Desk");
  const auto old = upload(code, "queued before the update");
  stop();
  {
    // The file as the previous version left it.
    Db db;
    db.open((dir / "cloud.db").string());
    db.exec("DROP TABLE uploads; PRAGMA user_version = 1");
  }
  start();
  const auto first = post("/print.php", uploadBody(code, "after", "u-9"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(post("/print.php", uploadBody(code, "after", "u-9")).body, first.body);
  const auto list = pending(code);
  ASSERT_EQ(list["jobs"].size(), 2u);
  EXPECT_EQ(list["jobs"][0]["id"], old);
}

}  // namespace
}  // namespace rh::cloudsvc::test
