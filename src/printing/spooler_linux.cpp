// Spooler backend for CUPS (libcups).
#include <cups/cups.h>

#include <memory>

#include "printing/spooler_backend.hpp"

namespace rh::spooler {
namespace {

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
struct IppDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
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

  // One Print-Job request carries the job and its document. The scheduler
  // creates the job only once the whole document has arrived, so a transfer
  // that breaks off leaves nothing queued; and a job costs one exchange with
  // the scheduler instead of three (the queue's attributes, Create-Job,
  // Send-Document), which is most of the time it takes to hand it over.
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                       printerName.c_str()) != HTTP_URI_STATUS_OK) {
    return kOpenFailed;
  }
  char scheme[32], user[256], host[256], resource[HTTP_MAX_URI];
  int port = 0;
  httpSeparateURI(HTTP_URI_CODING_NONE, uri, scheme, sizeof scheme, user, sizeof user, host, sizeof host, &port,
                  resource, sizeof resource);

  std::unique_ptr<ipp_t, IppDelete> request(ippNewRequest(IPP_OP_PRINT_JOB));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "WebPrint");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_RAW);

  http_status_t status = cupsSendRequest(http.get(), request.get(), resource, CUPS_LENGTH_VARIABLE);
  if (status == HTTP_STATUS_CONTINUE) status = cupsWriteRequestData(http.get(), rawData.data(), rawData.size());
  // The connection broke off before the document was through: nothing is queued.
  if (status == HTTP_STATUS_ERROR) return refused(kWriteFailed);
  // Read even when the scheduler answered early (an unknown queue is
  // refused before the document has been sent).
  std::unique_ptr<ipp_t, IppDelete> response(cupsGetResponse(http.get(), resource));
  const ipp_status_t answer = cupsLastError();
  if (answer == IPP_STATUS_ERROR_NOT_FOUND) return kOpenFailed;
  if (!response) return refused(kJobNotTaken);  // no answer: the job's fate is unknown
  if (answer > IPP_STATUS_OK_CONFLICTING) return refused(kJobRefused);
  return std::nullopt;
}

}  // namespace rh::spooler
