// The queues of the CUPS scheduler, in the order CUPS lists its destinations.
#include <cups/cups.h>

#include <memory>

#include "printing/printer_list.hpp"

namespace rh {
namespace {

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};

std::string lastCupsError(std::string_view what) {
  std::string text(what);
  if (const char* detail = cupsLastErrorString(); detail && *detail) text.append(": ").append(detail);
  return text;
}

}  // namespace

Result<std::vector<std::string>> listPrinters() {
  // An explicit connection: the default one would also browse the network
  // for printers the scheduler does not have.
  std::unique_ptr<http_t, HttpClose> http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) return fail(lastCupsError("cannot reach the print scheduler"));
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(http.get(), &dests);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // Instances are the user's option sets for a queue, not printers.
    if (!dests[i].instance) names.emplace_back(dests[i].name);
  }
  cupsFreeDests(count, dests);
  // No queues is "not found"; any worse status means no answer at all.
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
    return fail(lastCupsError("cannot list printers"));
  return names;
}

}  // namespace rh
