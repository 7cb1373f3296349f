// Needs TCP port 9100 on 127.0.0.x; CTest runs it under the port9100 lock.
#include <gtest/gtest.h>

#include "printing/network_print.hpp"
#include "support/cups_rig.hpp"

namespace rh {
namespace {

TEST(PrintNetwork, AddressWithoutPortGoesToPort9100) {
  test::CaptureSink sink({.host = "127.0.0.91", .port = 9100});
  ASSERT_EQ(printNetwork("127.0.0.91", "\x1b@receipt\n"), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(1));
  EXPECT_EQ(sink.finished()[0].bytes, "\x1b@receipt\n");
}

}  // namespace
}  // namespace rh
