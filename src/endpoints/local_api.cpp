#include <string>
#include <string_view>

#include "codec/base64.hpp"
#include "codec/large_json.hpp"
#include "codec/timestamp.hpp"
#include "endpoints/endpoints.hpp"
#include "printing/printer_list.hpp"
#include "printing/spooler.hpp"
#include "printing/text_print.hpp"

namespace rh::endpoints {

namespace {

// The name lower-cased for the keyword test. The keywords are ASCII, and
// beyond A-Z only two letters lower-case to ASCII: U+0130 to "i" and the
// Kelvin sign U+212A to "k". Every other character is kept as it is, which
// decides the test exactly as a full lower-casing would.
std::string lowerForKeywords(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Receipt printers take the job's bytes as they are; others get it as text.
bool takesRawJobs(std::string_view printer) {
  const std::string lower = lowerForKeywords(printer);
  for (std::string_view keyword : {"thermal", "receipt", "pos", "printer1"})
    if (lower.find(keyword) != std::string::npos) return true;
  return false;
}

}  // namespace

void apiPrint(Request& req, Response& res) {
  auto doc = json::LargeDocument::read(req.body());
  if (!doc) return http::answerError(res, http::bhttp::status::bad_request, doc.error());
  std::string printer, data;
  {
    json::FieldReader reader(doc->document());
    reader.take("raw_data", data);
    reader.read("printer", printer);
    if (auto err = reader.error()) return http::answerError(res, http::bhttp::status::bad_request, *err);
  }
  doc->dropValue();
  printer = doc->text(printer);
  // An invalid text is not refused: the valid groups before the fault print.
  const std::string bytes = base64::decodeLenient(doc->text(data));
  data = std::string();

  const Error err = takesRawJobs(printer) ? printRaw(printer, bytes) : printWindows(printer, bytes);
  if (err) return http::answerJsonError(res, http::bhttp::status::ok, *err);
  json::Record body;
  body["message"] = "Print job sent";
  body["success"] = true;
  http::answerJson(res, body);
}

void apiPrinters(Request&, Response& res) {
  auto printers = listPrinters();
  json::Map names = json::Map::array();
  if (!printers) {
    names.push_back("Error fetching printers");
  } else {
    for (auto& name : *printers) names.push_back(std::move(name));
  }
  res.set(http::bhttp::field::content_type, "application/json");
  http::answerJson(res, names);
}

void status(AgentContext& ctx, Request&, Response& res) {
  json::Record body;
  {
    // The answer is written under the lock, so the pair is one moment's view.
    std::lock_guard lock(ctx.app.mu);
    body["last_print"] = formatRFC3339(ctx.app.LastPrint);
    body["paused"] = ctx.app.Paused;
    http::answerJson(res, body);
  }
}

void pause(AgentContext& ctx, Request&, Response&) { ctx.app.togglePaused(); }

}  // namespace rh::endpoints
