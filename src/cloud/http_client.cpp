/*
 * Builds requests for the get and post helpers and hands them to the platform client's send. It
 * also keeps the two process-wide clients and holds the URL parsing and error-text helpers that
 * both platform clients share.
 */
#include "cloud/http_client.hpp"

#include <algorithm>
#include <cctype>

#include "codec/ascii.hpp"
#include "codec/digits.hpp"
#include "codec/host_port.hpp"

namespace rh::cloud {

Result<HttpResponse> HttpClient::get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return send(req);
}

Result<HttpResponse> HttpClient::post(const std::string& url, const std::string& contentType, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", contentType);
  req.body = std::move(body);
  return send(req);
}

HttpClient& cloudClient() {
  // The client is created on first call and then shared by every caller; C++ initializes the
  // static once even when threads race.
  static const std::unique_ptr<HttpClient> client = makeHttpClient(kCloudRequestLimit);
  return *client;
}

HttpClient& passThroughClient() {
  static const std::unique_ptr<HttpClient> client = makeHttpClient(std::chrono::milliseconds{0});
  return *client;
}

namespace http_detail {

Result<UrlParts> parseUrl(const std::string& url) {
  UrlParts out;
  const auto colon = url.find(':');
  const auto firstSpecial = url.find_first_of("/?#");
  // A colon that is missing, comes first, or comes after the first '/', '?' or '#' means there is
  // no scheme, which is reported as an empty one.
  if (colon == std::string::npos || colon == 0 || (firstSpecial != std::string::npos && firstSpecial < colon))
    return fail("unsupported protocol scheme \"\"");
  const std::string scheme = asciiLower(std::string_view(url).substr(0, colon));
  if (scheme != "http" && scheme != "https") return fail("unsupported protocol scheme \"" + scheme + "\"");
  if (url.compare(colon + 1, 2, "//") != 0) return fail("invalid URL (no host)");
  const auto authStart = colon + 3;
  const auto authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  std::string_view auth = std::string_view(url).substr(authStart, authEnd - authStart);
  // Everything up to the last '@' is user info and is dropped.
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  auto hp = splitHostPort(auth);
  if (!hp)
    return fail(!auth.empty() && auth.find(']') == std::string_view::npos ? "invalid URL (unclosed bracket in host)"
                                                                          : "invalid URL (bad host)");
  if (hp->host.empty()) return fail("no Host in request URL");
  out.scheme = scheme;
  out.host = hp->host;
  out.port = scheme == "https" ? 443 : 80;
  if (!hp->port.empty()) {
    const auto port = parseDigits(hp->port, 65535);
    // A port is refused when parseDigits gives nothing for the 65535 bound, or when it is longer
    // than five characters.
    if (!port || hp->port.size() > 5) return fail("invalid port \":" + hp->port + "\" after host");
    out.port = static_cast<int>(*port);
  }
  std::string rest = url.substr(authEnd);
  if (const auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  out.pathAndQuery = rest;
  return out;
}

std::string methodWord(const std::string& method) {
  std::string w = method;
  // The first letter is made upper case and the rest lower case, so "delete" becomes "Delete".
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(w[i]))
                                    : std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

std::string failure(const HttpRequest& req, const std::string& what) {
  return methodWord(req.method) + " \"" + req.url + "\": " + what;
}

std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  // The fraction is padded to three digits by adding 1000 and cutting the leading 1, then trailing
  // zeros are stripped: 1500 ms gives "500", then "5", so "1.5s"; 250 ms gives "0.25s".
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

std::string hostPort(const UrlParts& u) { return joinHostPort(u.host, std::to_string(u.port)); }

}  // namespace http_detail
}  // namespace rh::cloud
