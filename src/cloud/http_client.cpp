#include "cloud/http_client.hpp"

#include <algorithm>
#include <cctype>

namespace rh::cloud {

Error HttpClient::get(const std::string& url, HttpResponse& out) {
  HttpRequest req;
  req.url = url;
  return send(req, out);
}

Error HttpClient::post(const std::string& url, const std::string& contentType, std::string body, HttpResponse& out) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", contentType);
  req.body = std::move(body);
  return send(req, out);
}

HttpClient& cloudClient() {
  static const std::unique_ptr<HttpClient> client = makeHttpClient(kCloudRequestLimit);
  return *client;
}

HttpClient& passThroughClient() {
  static const std::unique_ptr<HttpClient> client = makeHttpClient(std::chrono::milliseconds{0});
  return *client;
}

namespace http_detail {

Error parseUrl(const std::string& url, UrlParts& out) {
  out = UrlParts{};
  const auto colon = url.find(':');
  const auto firstSpecial = url.find_first_of("/?#");
  if (colon == std::string::npos || colon == 0 || (firstSpecial != std::string::npos && firstSpecial < colon))
    return std::string("unsupported protocol scheme \"\"");
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme \"" + scheme + "\"";
  if (url.compare(colon + 1, 2, "//") != 0) return "invalid URL (no host)";
  const auto authStart = colon + 3;
  const auto authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  std::string auth = url.substr(authStart, authEnd - authStart);
  if (const auto at = auth.rfind('@'); at != std::string::npos) auth.erase(0, at + 1);
  std::string host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    const auto close = auth.find(']');
    if (close == std::string::npos) return "invalid URL (unclosed bracket in host)";
    host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return "invalid URL (bad host)";
      port = auth.substr(close + 2);
    }
  } else if (const auto c = auth.rfind(':'); c != std::string::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  if (host.empty()) return "no Host in request URL";
  out.scheme = scheme;
  out.host = host;
  out.port = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(port) > 65535)
      return "invalid port \":" + port + "\" after host";
    out.port = std::stoi(port);
  }
  std::string rest = url.substr(authEnd);
  if (const auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  out.pathAndQuery = rest;
  return std::nullopt;
}

std::string methodWord(const std::string& method) {
  std::string w = method;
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
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

std::string hostPort(const UrlParts& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

}  // namespace http_detail
}  // namespace rh::cloud
