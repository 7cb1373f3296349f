// printRaw against a private cupsd whose raw queues print to capture sinks.
#include "printing/spooler.hpp"

#include <gtest/gtest.h>

#include "support/cups_rig.hpp"

namespace rh {
namespace {

using test::CaptureSink;
using test::CupsRig;

// The job-state codes rig.jobs reports, which these tests treat as a job waiting in its queue and
// a job done.
constexpr int kPending = 3, kCompleted = 9;

TEST(PrintRaw, JobIsOneRawDocumentTitledWebPrint) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("receipts", sink.port());
  // The explicit length keeps the embedded NUL, so the bytes must pass through the queue
  // unchanged, NUL and 0xff included.
  const std::string job("\x1b@\x00\xff\r\n\x1bi", 8);
  ASSERT_EQ(printRaw("receipts", job), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(1));
  EXPECT_EQ(sink.finished()[0].bytes, job);
  // The sink having the bytes does not settle the job's state in the scheduler, so the state is
  // polled until it reads completed.
  ASSERT_TRUE(test::waitFor([&] {
    auto jobs = rig.jobs("receipts");
    return jobs.size() == 1 && jobs[0].state == kCompleted;
  }));
  EXPECT_EQ(rig.jobs("receipts")[0].title, "WebPrint");
}

TEST(PrintRaw, NamesNoQueueAnswersFailedToOpenPrinterAndCreatesNoJob) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("known", sink.port());
  // An embedded NUL, a case or space variant, and URL-special characters must never resolve to
  // "known". Each gets the open failure, and no job lands on "known".
  for (const std::string& name :
       {std::string("unknown"), std::string(), std::string("known\0x", 7), std::string("KNOWN "),
        std::string("known/x"), std::string("known?x"), std::string("known#x"), std::string("known%20")}) {
    EXPECT_EQ(printRaw(name, "data"), "failed to open printer") << '"' << name << '"';
  }
  EXPECT_TRUE(rig.jobs("known").empty());
}

TEST(PrintRaw, StoppedSchedulerAnswersFailedToOpenPrinter) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("stopped", sink.port());
  rig.stopScheduler();
  EXPECT_EQ(printRaw("stopped", "data"), "failed to open printer");
  // The scheduler is restarted before the job check and before later tests use the shared rig.
  rig.startScheduler();
  EXPECT_TRUE(rig.jobs("stopped").empty());
}

TEST(PrintRaw, QueueThatRefusesJobsIsAnError) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("closed", sink.port());
  // A queue that rejects jobs fails with its own prefix rather than the open failure, and creates
  // no job.
  rig.reject("closed");
  const auto err = printRaw("closed", "data");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("printer refused the job: ", 0), 0u) << *err;
  EXPECT_TRUE(rig.jobs("closed").empty());
}

TEST(PrintRaw, OfflinePrinterStillQueuesTheJob) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("offline", sink.port());
  // A disabled queue still accepts the job; it waits as pending with the same title.
  rig.disable("offline");
  ASSERT_EQ(printRaw("offline", "data"), std::nullopt);
  const auto jobs = rig.jobs("offline");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, kPending);
  EXPECT_EQ(jobs[0].title, "WebPrint");
}

TEST(PrintRaw, EmptyJobIsRefusedBeforeAnythingIsOpened) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("empty-job", sink.port());
  // An empty job gets its own text, and no job is created on the queue.
  EXPECT_EQ(printRaw("empty-job", ""), "print job is empty");
  EXPECT_TRUE(rig.jobs("empty-job").empty());
}

}  // namespace
}  // namespace rh
