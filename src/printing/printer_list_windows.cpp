/*
 * Lists the printers on Windows by asking PowerShell for each printer's name.
 */
#include "printing/powershell_windows.hpp"
#include "printing/printer_list.hpp"

namespace rh {

Result<std::vector<std::string>> listPrinters() {
  auto output = powershell::run("Get-Printer | Select-Object -ExpandProperty Name", true);
  if (!output) return fail(output.error());
  return splitListing(*output);
}

}  // namespace rh
