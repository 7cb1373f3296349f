#pragma once
// The printers of the machine, by the names the spooler knows them by.
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"

namespace rh {

// In the system's own order, duplicates kept; empty when there are none.
// Fails when the system's list cannot be had.
Result<std::vector<std::string>> listPrinters();

// A listing program's output: split at each "\r\n", every piece trimmed of
// white space, the empty ones dropped.
std::vector<std::string> splitListing(std::string_view output);

}  // namespace rh
