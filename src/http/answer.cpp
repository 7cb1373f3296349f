/*
 * Builds answers the same way for every route: per-route CORS and type headers, JSON and
 * plain-text bodies ended by a line feed, and two error forms that drop any Content-Length the
 * handler set, so the length announced is the error body's. It also splits a request target into a
 * decoded path and query values, accepting the absolute form proxies send.
 */
#include "http/answer.hpp"

#include <cctype>

#include "codec/url.hpp"

namespace rh::http {

void applyHeaderSet(Response& res, HeaderSet set) {
  switch (set) {
    case HeaderSet::none: break;
    // Both JSON sets send the same headers; they differ only in the request-aware overload below.
    case HeaderSet::openJson:
    case HeaderSet::printJson:
      res.set(bhttp::field::access_control_allow_origin, "*");
      res.set(bhttp::field::content_type, "application/json");
      break;
    case HeaderSet::printerListingPreflight:
      res.set(bhttp::field::access_control_allow_origin, "*");
      res.set(bhttp::field::access_control_allow_methods, "GET, OPTIONS");
      res.set(bhttp::field::access_control_allow_headers, "Content-Type");
      break;
    case HeaderSet::printPreflight:
      res.set(bhttp::field::access_control_allow_origin, "*");
      res.set(bhttp::field::access_control_allow_methods, "GET, POST, OPTIONS");
      res.set(bhttp::field::access_control_allow_headers, "Content-Type, Accept, Authorization");
      res.set(bhttp::field::access_control_max_age, "3600");
      break;
    case HeaderSet::page: res.set(bhttp::field::content_type, "text/html"); break;
  }
}

// The private-network yes is given only on the print sets, only to OPTIONS requests, and only when
// the request header reads "true" in any letter case.
void applyHeaderSet(const Request& req, Response& res, HeaderSet set) {
  applyHeaderSet(res, set);
  if (set != HeaderSet::printJson && set != HeaderSet::printPreflight && set != HeaderSet::printerListingPreflight)
    return;
  if (req.method() == bhttp::verb::options &&
      boost::beast::iequals(req["Access-Control-Request-Private-Network"], "true")) {
    res.set("Access-Control-Allow-Private-Network", "true");
  }
}

void answerJson(Response& res, const json::Map& value) {
  res.result(bhttp::status::ok);
  res.body() = json::encode(value);
  res.body() += '\n';
}

void answerJson(Response& res, const json::Record& value) {
  res.result(bhttp::status::ok);
  res.body() = json::encode(value);
  res.body() += '\n';
}

void answerJsonError(Response& res, bhttp::status status, std::string_view error) {
  res.erase(bhttp::field::content_length);
  res.set(bhttp::field::content_type, "application/json");
  // A map writes its keys in byte order: "error" before "success".
  res.body() = json::encode(json::Map{{"error", error}, {"success", false}});
  res.body() += '\n';
  res.result(status);
}

void answerError(Response& res, bhttp::status status, std::string_view message) {
  res.erase(bhttp::field::content_length);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body().assign(message);
  res.body() += '\n';
}

void answerText(Response& res, std::string_view text) {
  res.result(bhttp::status::ok);
  res.body().assign(text);
}

std::string_view originForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  const auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return target;
  for (char c : target.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return target;
  }
  // What follows the authority: the path, or the query when there is no path.
  const auto rest = target.find_first_of("/?", colon + 3);
  return rest == std::string_view::npos ? std::string_view() : target.substr(rest);
}

std::optional<std::string> requestPath(const Request& req) {
  std::string_view target = originForm(req.target());
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
  target = target.substr(0, target.find('?'));
  return url::percentDecode(target, /*plusAsSpace=*/false);
}

std::string queryValue(const Request& req, std::string_view key) {
  std::string_view target = originForm(req.target());
  const auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  // A target ending in a bare "?" searches an empty query and gives "".
  return url::queryValue(target.substr(q + 1), key).value_or("");
}

}  // namespace rh::http
