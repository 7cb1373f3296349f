// printRaw through the real winspool calls. Under Wine the spooler prints
// through CUPS, so tests/support/cups_wine_test.sh starts the private cupsd
// with a raw queue pointing at RH_SINK_PORT and runs this binary with
// CUPS_SERVER, RH_CUPS_QUEUE and RH_SINK_PORT set; it checks the jobs' titles
// in the scheduler afterwards. Without those variables the tests skip.
#include <gtest/gtest.h>

#include <cstdlib>

#include "printing/spooler.hpp"
#include "support/cups_rig.hpp"

namespace rh {
namespace {

struct Target {
  std::string queue;
  std::uint16_t port = 0;
};

std::optional<Target> target() {
  const char* queue = std::getenv("RH_CUPS_QUEUE");
  const char* port = std::getenv("RH_SINK_PORT");
  if (!queue || !port) return std::nullopt;
  return Target{queue, static_cast<std::uint16_t>(std::atoi(port))};
}

TEST(PrintRawWindows, JobsArriveByteForByteThroughTheSpooler) {
  const auto t = target();
  if (!t) GTEST_SKIP() << "run through tests/support/cups_wine_test.sh";
  test::CaptureSink sink({.port = t->port});
  std::string every(256, '\0');
  for (int i = 0; i < 256; ++i) every[i] = static_cast<char>(i);
  std::string mebibyte(1 << 20, '\0');
  for (std::size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>(i * 7 + (i >> 12));

  ASSERT_EQ(printRaw(t->queue, every), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(1, std::chrono::seconds(60)));
  ASSERT_EQ(printRaw(t->queue, mebibyte), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(2, std::chrono::seconds(60)));
  EXPECT_TRUE(sink.finished()[0].bytes == every);
  EXPECT_TRUE(sink.finished()[1].bytes == mebibyte);
}

TEST(PrintRawWindows, RefusalsBeforeTheOpen) {
  if (!target()) GTEST_SKIP() << "run through tests/support/cups_wine_test.sh";
  EXPECT_EQ(printRaw("no such printer", "x"), "failed to open printer");
  EXPECT_EQ(printRaw(std::string("a\0b", 3), "x"), "failed to open printer");
  EXPECT_EQ(printRaw("", "x"), "failed to open printer");
  EXPECT_EQ(printRaw(target()->queue, ""), "print job is empty");
}

}  // namespace
}  // namespace rh
