#include "printing/text_print.hpp"

#include "printing/text_print_backend.hpp"

namespace rh {

Error printWindows(const std::string& printerName, std::string_view content) {
  // A NUL would cut the name short on its way into the command.
  if (printerName.find('\0') != std::string::npos) return "failed to print: printer name holds a NUL";
  auto file = textprint::TempFile::create();
  if (!file) return file.error();
  if (auto err = file->write(content)) return err;
  file->close();
  // The file is removed when `file` goes, after the command has exited.
  if (auto err = textprint::runPrintCommand(printerName, file->path())) return "failed to print: " + *err;
  return std::nullopt;
}

}  // namespace rh
