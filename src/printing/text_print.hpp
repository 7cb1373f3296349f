#pragma once
// Plain text on an ordinary, driver-based printer: the text goes to a
// temporary file that the system's print command reads and renders through
// the printer's driver.
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh {

// Blocks until the print command has exited. The content's bytes reach the
// file unchanged. Errors: the file system's own when the temporary file cannot
// be made or written (the command is then not started); "failed to print: ..."
// when the command cannot start or ends with a nonzero status. The temporary
// file ("print-<random>.txt" in the temporary folder) never outlives the call.
Error printWindows(const std::string& printerName, std::string_view content);

}  // namespace rh
