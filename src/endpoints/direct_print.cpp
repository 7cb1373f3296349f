#include "endpoints/endpoints.hpp"

#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "codec/ip_address.hpp"
#include "codec/large_json.hpp"
#include "codec/timestamp.hpp"
#include "printing/network_print.hpp"
#include "printing/spooler.hpp"

namespace rh::endpoints {

namespace {

using http::bhttp::status;

struct Job {
  std::string printer;
  std::string text;         // the job's text, then its bytes, when it was read as a value
  std::string_view inBody;  // the decoded job, when it was decoded where it lies in the body
  bool leftInBody = false;
  std::string_view bytes() const { return leftInBody ? inBody : std::string_view(text); }
};

// Reads the body as the request record and decodes the job; a failure is
// the text to answer 400 with. The job is never held twice: it is decoded
// over its own text.
Result<Job> readJob(Request& req) {
  auto doc = json::LargeDocument::read(req.body());
  if (!doc) return fail(doc.error());
  Job job;
  {
    json::FieldReader reader(doc->document());
    reader.take("raw_data", job.text);
    reader.read("printer_name", job.printer);
    if (auto err = reader.error()) return fail(std::move(*err));
  }
  doc->dropValue();

  job.printer = doc->text(job.printer);
  job.leftInBody = doc->isLarge(job.text);
  const auto bytes = doc->decodeBase64(job.text);
  if (!bytes) return fail("Invalid Base64");
  if (job.leftInBody) job.inBody = *bytes;
  return job;
}

}  // namespace

bool refusePrintWhilePaused(AgentContext& ctx, const Request&, Response& res) {
  if (!ctx.app.paused()) return false;
  http::answerError(res, status::service_unavailable, "Service is Paused");
  return true;
}

void directPrint(AgentContext& ctx, Request& req, Response& res) {
  // Refused before the body is read as a rule (see the route); this covers
  // requests without a body.
  if (refusePrintWhilePaused(ctx, req, res)) return;

  auto job = readJob(req);
  if (!job) return http::answerError(res, status::bad_request, job.error());

  if (isIPAddress(job->printer)) {
    if (auto err = printNetwork(job->printer, job->bytes())) {
      return http::answerError(res, status::internal_server_error, "Network Print Error: " + *err);
    }
  } else if (auto err = printRaw(job->printer, job->bytes())) {
    return http::answerError(res, status::internal_server_error, *err);
  }

  ctx.app.recordPrint(nowLocal());
  http::answerText(res, "Printed");
}

}  // namespace rh::endpoints
