// Spooler backend for CUPS (libcups).
#include <cups/cups.h>

#include <memory>

#include "printing/spooler.hpp"

namespace rh {
namespace {

constexpr char kOpenFailed[] = "failed to open printer";
constexpr char kEmptyJob[] = "print job is empty";

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
struct DestFree {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};

std::string refused(std::string_view what) {
  std::string text(what);
  if (const char* detail = cupsLastErrorString(); detail && *detail) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace

Error printRaw(const std::string& printerName, std::string_view rawData) {
  // No queue can be named with a NUL; refuse before anything is opened.
  if (printerName.find('\0') != std::string::npos) return kOpenFailed;
  // libcups reads an empty name as "the default destination"; the name is
  // taken as given, and no queue is called "".
  if (printerName.empty()) return kOpenFailed;
  // CUPS takes no document without data; the job is refused on every
  // platform before a printer is opened.
  if (rawData.empty()) return kEmptyJob;

  // One connection per job: calls may run on several threads at once.
  std::unique_ptr<http_t, HttpClose> http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) return kOpenFailed;
  std::unique_ptr<cups_dest_t, DestFree> dest(cupsGetNamedDest(http.get(), printerName.c_str(), nullptr));
  if (!dest) return kOpenFailed;

  const int job = cupsCreateJob(http.get(), dest->name, "WebPrint", 0, nullptr);
  if (job <= 0) return refused("printer refused the job");

  // From here the job exists: on any failure it is cancelled so no half
  // document stays queued.
  auto fail = [&](std::string_view what) -> Error {
    std::string text = refused(what);
    cupsCancelJob2(http.get(), dest->name, job, 0);
    return text;
  };
  if (cupsStartDocument(http.get(), dest->name, job, "WebPrint", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    return fail("printer refused the document");
  }
  if (cupsWriteRequestData(http.get(), rawData.data(), rawData.size()) != HTTP_STATUS_CONTINUE) {
    cupsFinishDocument(http.get(), dest->name);
    return fail("failed to write the job to the printer");
  }
  if (cupsFinishDocument(http.get(), dest->name) > IPP_STATUS_OK_CONFLICTING) {
    return fail("printer did not take the job");
  }
  return std::nullopt;
}

}  // namespace rh
