#include "printing/spooler.hpp"

#include "printing/spooler_backend.hpp"

namespace rh {

Error printRaw(const std::string& printerName, std::string_view rawData) {
  // No queue can be named with a NUL or with nothing (one spooler reads ""
  // as its default destination, the other as the local print server).
  if (printerName.empty() || printerName.find('\0') != std::string::npos) return spooler::kOpenFailed;
  // There is no first byte to hand over, and one spooler takes no document
  // without data: refused on every platform before a printer is opened.
  if (rawData.empty()) return "print job is empty";
  return spooler::printDocument(printerName, rawData);
}

}  // namespace rh
