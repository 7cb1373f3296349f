// Spooler backend for CUPS (libcups).
#include <cups/cups.h>

#include <memory>

#include "printing/spooler_backend.hpp"

namespace rh::spooler {
namespace {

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

Error printDocument(const std::string& printerName, std::string_view rawData) {
  // One connection per job: calls may run on several threads at once.
  std::unique_ptr<http_t, HttpClose> http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) return kOpenFailed;
  std::unique_ptr<cups_dest_t, DestFree> dest(cupsGetNamedDest(http.get(), printerName.c_str(), nullptr));
  if (!dest) return kOpenFailed;

  const int job = cupsCreateJob(http.get(), dest->name, "WebPrint", 0, nullptr);
  if (job <= 0) return refused(kJobRefused);

  // From here the job exists: on any failure it is cancelled so no half
  // document stays queued.
  auto fail = [&](std::string_view what) -> Error {
    std::string text = refused(what);
    cupsCancelJob2(http.get(), dest->name, job, 0);
    return text;
  };
  if (cupsStartDocument(http.get(), dest->name, job, "WebPrint", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    return fail(kDocumentRefused);
  }
  if (cupsWriteRequestData(http.get(), rawData.data(), rawData.size()) != HTTP_STATUS_CONTINUE) {
    cupsFinishDocument(http.get(), dest->name);
    return fail(kWriteFailed);
  }
  if (cupsFinishDocument(http.get(), dest->name) > IPP_STATUS_OK_CONFLICTING) {
    return fail(kJobNotTaken);
  }
  return std::nullopt;
}

}  // namespace rh::spooler
