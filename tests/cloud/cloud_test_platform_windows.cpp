#include <cstdlib>

#include "cloud_test_platform.hpp"

namespace rh::test {

const char* const kSystemDescription =
    R"("printer_type":"Windows","system_info":{"arch":"amd64","os":"windows","version":"2.0"})";

// tests/cloud/cloud_wine_test.sh starts the private cupsd with a raw queue
// that prints to RH_SINK_PORT, which Wine's spooler reaches through CUPS.
std::optional<PrintTarget> printTarget() {
  const char* queue = std::getenv("RH_CUPS_QUEUE");
  const char* port = std::getenv("RH_SINK_PORT");
  if (!queue || !port) return std::nullopt;
  SinkOptions options;
  options.port = static_cast<std::uint16_t>(std::atoi(port));
  return PrintTarget{queue, std::make_unique<CaptureSink>(options)};
}

void preparePrinting() {}

}  // namespace rh::test
