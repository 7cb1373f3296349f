#pragma once
// What differs between the platforms in the cloud link's tests.
#include <memory>
#include <optional>
#include <string>

#include "support/cups_rig.hpp"

namespace rh::test {

// The registration body's "printer_type" and "system_info" members as this
// build sends them.
extern const char* const kSystemDescription;

// A spooler queue that prints into a capture sink; nothing when this run has
// none (the Windows build outside tests/cloud/cloud_wine_test.sh).
struct PrintTarget {
  std::string queue;
  std::unique_ptr<CaptureSink> sink;
};
std::optional<PrintTarget> printTarget();

// Call before anything prints: libcups keeps the server it first talked to
// per thread, so the private scheduler must be up first (Linux).
void preparePrinting();

}  // namespace rh::test
