#include "codec/base64.hpp"
#include "codec/ip_address.hpp"
#include "codec/timestamp.hpp"
#include "printing/network_print.hpp"
#include "printing/spooler.hpp"
#include "server/endpoints.hpp"

namespace rh::endpoints {

namespace {

using http::bhttp::status;

// The body read as the request record. The body is released as soon as it
// has been parsed, so a large job is held at most twice at any moment.
std::string readJob(Request& req, std::string& data, std::string& printer) {
  json::Map value;
  if (auto err = json::decodeFirst(req.body(), value); !err.empty()) return err;
  std::string().swap(req.body());
  json::FieldReader reader(value);
  if (!reader.ok()) return reader.error();
  reader.read("raw_data", data);
  reader.read("printer_name", printer);
  return reader.error();
}

}  // namespace

void directPrint(AgentContext& ctx, Request& req, Response& res) {
  // Method names are matched exactly, letter case included.
  if (req.method_string() == "GET") return http::answerText(res, "relayHARBOR is running");
  if (req.method_string() == "OPTIONS") return;

  // Every other method is a print request.
  if (ctx.app.paused()) return http::answerError(res, status::service_unavailable, "Service is Paused");

  std::string text, printer;
  if (auto err = readJob(req, text, printer); !err.empty()) {
    return http::answerError(res, status::bad_request, err);
  }
  std::optional<std::string> bytes = base64::decodeStrict(text);
  std::string().swap(text);
  if (!bytes) return http::answerError(res, status::bad_request, "Invalid Base64");

  if (isIPAddress(printer)) {
    if (auto err = printNetwork(printer, *bytes)) {
      return http::answerError(res, status::internal_server_error, "Network Print Error: " + *err);
    }
  } else if (auto err = printRaw(printer, *bytes)) {
    return http::answerError(res, status::internal_server_error, *err);
  }

  ctx.app.recordPrint(nowLocal());
  http::answerText(res, "Printed");
}

}  // namespace rh::endpoints
