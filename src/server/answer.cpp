/*
 * Fills HTTP responses: preset CORS and content-type headers, JSON or text bodies with status 200,
 * plain-text errors, and the decoded path and query values of a request target.
 */
#include "server/answer.hpp"

#include "codec/url.hpp"

namespace rh::http {

void applyHeaderSet(Response& res, HeaderSet set) {
  switch (set) {
    case HeaderSet::None: break;
    case HeaderSet::A:
      res.set(bhttp::field::access_control_allow_origin, "*");
      res.set(bhttp::field::content_type, "application/json");
      break;
    case HeaderSet::B:
      res.set(bhttp::field::access_control_allow_origin, "*");
      res.set(bhttp::field::access_control_allow_methods, "GET, OPTIONS");
      res.set(bhttp::field::access_control_allow_headers, "Content-Type");
      break;
    case HeaderSet::C:
      res.set(bhttp::field::access_control_allow_origin, "*");
      res.set(bhttp::field::access_control_allow_methods, "GET, POST, OPTIONS");
      res.set(bhttp::field::access_control_allow_headers, "Content-Type, Accept, Authorization");
      res.set(bhttp::field::access_control_max_age, "3600");
      break;
    case HeaderSet::D: res.set(bhttp::field::content_type, "text/html"); break;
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

void answerError(Response& res, bhttp::status status, std::string_view message) {
  // A Content-Length set earlier is dropped so it cannot disagree with the new body.
  res.erase(bhttp::field::content_length);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body().assign(message);
  res.body() += '\n';
}

void answerText(Response& res, std::string_view text) {
  res.result(bhttp::status::ok);
  // Unlike the JSON and error answers, no newline is appended.
  res.body().assign(text);
}

std::optional<std::string> requestPath(const Request& req) {
  std::string_view target = req.target();
  // Everything from the first '?' on is the query and is left out.
  target = target.substr(0, target.find('?'));
  // A '+' stays a plus in a path; an undecodable path gives nothing.
  return url::percentDecode(target, /*plusAsSpace=*/false);
}

std::string queryValue(const Request& req, std::string_view key) {
  std::string_view target = req.target();
  const auto q = target.find('?');
  // A missing query and a missing key both read as an empty value, e.g. key "y" in "/print?x=1".
  if (q == std::string_view::npos) return "";
  return url::queryValue(target.substr(q + 1), key).value_or("");
}

}  // namespace rh::http
