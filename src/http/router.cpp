#include "http/router.hpp"

#include <stdexcept>

#include "codec/url.hpp"

namespace rh::http {

namespace {

// Most paths are already clean; they skip the rebuild.
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view rest = p.substr(i + 1);
    if (rest.empty()) return true;  // a trailing slash is kept
    if (rest.front() == '/') return false;
    if (rest == "." || rest.substr(0, 2) == "./" || rest == ".." || rest.substr(0, 3) == "../") return false;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto slash = p.find('/', i);
    const auto end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view seg = p.substr(i, end - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

void Router::add(Route route) {
  if (index_.count(route.path)) throw std::logic_error("route registered twice: " + route.path);
  index_.emplace(route.path, routes_.size());
  routes_.push_back(std::move(route));
}

const Route* Router::match(std::string_view path) const {
  if (auto it = index_.find(path); it != index_.end()) return &routes_[it->second];
  if (auto it = index_.find(std::string_view("/")); it != index_.end()) return &routes_[it->second];
  return nullptr;
}

const Route* Router::resolve(const Request& req, Response* res) const {
  const std::string_view target = originForm(req.target());
  const std::string_view raw = target.substr(0, target.find('?'));
  // The common case, a clean path without escapes, needs no copy.
  if (raw.find('%') == std::string_view::npos && isClean(raw)) return match(raw);

  const auto path = requestPath(req);
  if (!path) {
    if (res) answerError(*res, bhttp::status::bad_request, "400 Bad Request: invalid URL escape");
    return nullptr;
  }
  if (const std::string clean = cleanPath(*path); clean != *path) {
    if (res) {
      // The path was decoded: escaped again, it cannot break the header.
      std::string location = url::pathEscape(clean);
      if (const auto q = target.find('?'); q != std::string_view::npos) location += target.substr(q);
      res->result(bhttp::status::moved_permanently);
      res->set(bhttp::field::location, location);
    }
    return nullptr;
  }
  return match(*path);
}

bool Router::mayBlock(const Request& req) const {
  const Route* route = resolve(req, nullptr);
  return route && route->mayBlock;
}

std::optional<Response> Router::answerBeforeBody(const Request& head) const {
  const Route* route = resolve(head, nullptr);
  if (!route || !route->beforeBody) return std::nullopt;
  Response res{bhttp::status::ok, head.version()};
  applyHeaderSet(res, route->headers);
  if (!route->beforeBody(head, res)) return std::nullopt;
  return res;
}

void Router::addStandingHeaders(const Request& req, Response& res) const {
  if (const Route* route = resolve(req, nullptr)) applyHeaderSet(res, route->headers);
}

Response Router::handle(Request& req) {
  Response res{bhttp::status::ok, req.version()};
  // "OPTIONS *" asks about the server, not a route: an empty 200.
  if (req.target() == "*" && req.method() == bhttp::verb::options) return res;
  const Route* route = resolve(req, &res);
  if (!route) {
    if (res.result() == bhttp::status::ok) answerError(res, bhttp::status::not_found, "404 page not found");
    return res;
  }
  applyHeaderSet(res, route->headers);
  route->handler(req, res);
  return res;
}

}  // namespace rh::http
