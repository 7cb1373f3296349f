#pragma once
// Every endpoint answers through these helpers, so the wire rules live in one
// place: compact JSON with a line feed, the plain-text error form, header sets.
#include <string_view>

#include "codec/json.hpp"
#include "http/http_server.hpp"

namespace rh::http {

// Per-route headers, set before the method is looked at so that error
// answers carry them too.
enum class HeaderSet {
  none,
  openJson,                 // CORS for any origin, JSON
  printJson,                // the same, on a print route that public pages may reach
  printerListingPreflight,  // CORS with GET/OPTIONS preflight; the JSON type is set by the listing itself
  printPreflight,           // CORS with GET/POST/OPTIONS preflight, cached for an hour
  page,                     // an HTML page
};

void applyHeaderSet(Response& res, HeaderSet set);
// The same, and on the print routes the yes to a browser's preflight asking
// whether a public page may reach this private address.
void applyHeaderSet(const Request& req, Response& res, HeaderSet set);

// 200 with one JSON value and a line feed.
void answerJson(Response& res, const json::Map& value);
void answerJson(Response& res, const json::Record& value);

// JSON error form: {"error":...,"success":false} and a line feed, typed
// application/json, without a Content-Length of the handler's.
void answerJsonError(Response& res, bhttp::status status, std::string_view error);

// Plain-text error form: no Content-Length of the handler's, text/plain,
// nosniff, the message and a line feed. The route's other headers stay.
void answerError(Response& res, bhttp::status status, std::string_view message);

// A text body as it stands; the server gives it a type when none is set.
void answerText(Response& res, std::string_view text);

// The request path without its query, percent-decoded; nothing when the
// escapes are malformed.
std::optional<std::string> requestPath(const Request& req);

// The path and query of a request target. A target in absolute form
// ("http://host/p?q", as proxies send it) gives its own, possibly empty.
std::string_view originForm(std::string_view target);

// First value of a query key, decoded; empty when absent.
std::string queryValue(const Request& req, std::string_view key);

}  // namespace rh::http
