#pragma once
// One print job to a printer the system's spooler knows by name, handed over
// as a single RAW document titled "WebPrint" (no driver rendering).
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh {

// "failed to open printer" when the spooler does not know the name or cannot
// be reached; then no document was started. A document the spooler refuses or
// a write it does not take whole is an error too. A printer that is merely
// offline still queues the job: success. An empty job is refused ("print job
// is empty") and a name holding a NUL as "failed to open printer", both
// before anything is opened.
Error printRaw(const std::string& printerName, std::string_view rawData);

}  // namespace rh
