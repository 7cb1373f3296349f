#include "cloud_test_platform.hpp"

namespace rh::test {

// The test machines are x86-64; the product version is the project's.
const char* const kSystemDescription =
    R"("printer_type":"Linux","system_info":{"arch":"amd64","os":"linux","version":"2.0"})";

std::optional<PrintTarget> printTarget() {
  static int made = 0;
  PrintTarget t{"cloudq" + std::to_string(++made), std::make_unique<CaptureSink>()};
  CupsRig::shared().addQueue(t.queue, t.sink->port());
  return t;
}

void preparePrinting() { (void)CupsRig::shared(); }

}  // namespace rh::test
