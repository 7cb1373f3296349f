/*
 * Maps request targets to routes held per registered path. add() builds one Entry per path: a
 * HandledRoute for the handler plus FixedRoutes for fixed method answers and for methods outside
 * `only`, all sharing the spec's headers. resolve() takes the target's path without its query,
 * cleaning and decoding it only when it holds escapes or unclean segments. It answers 400 for a
 * bad escape, 301 to the clean path, or 404 when neither the path nor "/" is registered, and
 * otherwise picks the route by method name. handle() chains resolve and the route's handle on the
 * caller's thread.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "codec/url.hpp"

namespace rh::http {

namespace {

// Most paths are already clean; they skip the rebuild.
bool isClean(std::string_view p) {
  // An empty path or one without a leading slash is never clean, so cleanPath rebuilds it; an
  // empty one becomes "/".
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view rest = p.substr(i + 1);
    if (rest.empty()) return true;  // a trailing slash is kept
    if (rest.front() == '/') return false;
    // Only whole "." or ".." segments count, so "/a/./b" is unclean while "/a/.hidden" and "/a..b"
    // stay clean.
    if (rest == "." || rest.substr(0, 2) == "./" || rest == ".." || rest.substr(0, 3) == "../") return false;
  }
  return true;
}

}  // namespace

// Splits on '/', drops empty and "." segments, and lets ".." pop the previous segment but never
// climb above the root. "/a//b/../c/" gives segments a, b, then b popped, then c, so "/a/c", and
// the trailing slash makes "/a/c/". "a/b" comes out as "/a/b".
std::string cleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // `<=` also visits the empty segment after a trailing slash; the npos check below ends the loop.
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
  // Every segment was dropped, as in "/.." or "/./", so the result is the root.
  if (out.empty()) out = "/";
  // The root keeps a single slash rather than becoming "//".
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

FixedAnswer methodNotAllowed() {
  return [](Response& res) { answerError(res, bhttp::status::method_not_allowed, "Method not allowed"); };
}
FixedAnswer emptyOk() {
  return [](Response&) {};
}
FixedAnswer fixedText(std::string text) {
  return [text = std::move(text)](Response& res) { answerText(res, text); };
}

// Empty `fixed` and `only` lists: forMethod returns the handled route for every method.
Methods anyMethod() { return {}; }
Methods only(std::vector<std::string> names, FixedAnswer otherwise) {
  return {{}, std::move(names), std::move(otherwise)};
}
// `only` stays empty, so the null `otherwise` is never reached.
Methods answering(std::vector<std::pair<std::string, FixedAnswer>> fixed) { return {std::move(fixed), {}, nullptr}; }

namespace {

// A route answered by its handler.
class HandledRoute : public Route {
 public:
  HandledRoute(HeaderSet headers, bool mayBlock, RouteHandler handler, HeadHandler beforeBody,
               HoldingRouteHandler holding)
      : headers_(headers),
        mayBlock_(mayBlock),
        handler_(std::move(handler)),
        beforeBody_(std::move(beforeBody)),
        holding_(std::move(holding)) {}

  bool mayBlock() const override { return mayBlock_; }
  // Builds a 200 with the route's headers and lets the head handler write into it; when that
  // handler declines, nullopt tells the caller to read the body and call handle or handleOrHold
  // later.
  std::optional<Response> beforeBody(const Request& head) const override {
    if (!beforeBody_) return std::nullopt;
    Response res{bhttp::status::ok, head.version()};
    applyHeaderSet(head, res, headers_);
    if (!beforeBody_(head, res)) return std::nullopt;
    return res;
  }
  void addStandingHeaders(Response& res) const override { applyHeaderSet(res, headers_); }
  Response handle(Request& req) const override { return run(req, nullptr); }
  Response handleOrHold(Request& req, Holder& holder) const override { return run(req, &holder); }

 private:
  // A holding handler takes precedence over the plain one; handle passes a null holder, so that
  // handler must answer at once.
  Response run(Request& req, Holder* holder) const {
    Response res{bhttp::status::ok, req.version()};
    applyHeaderSet(req, res, headers_);
    if (holding_) {
      holding_(req, res, holder);
    } else {
      handler_(req, res);
    }
    return res;
  }

  HeaderSet headers_;
  bool mayBlock_;
  RouteHandler handler_;
  HeadHandler beforeBody_;
  HoldingRouteHandler holding_;
};

// A route with a fixed answer: never blocks, never needs the body.
class FixedRoute : public Route {
 public:
  FixedRoute(HeaderSet headers, FixedAnswer answer) : headers_(headers), answer_(std::move(answer)) {}

  bool mayBlock() const override { return false; }
  void addStandingHeaders(Response& res) const override { applyHeaderSet(res, headers_); }
  // The answer may overwrite the 200, as the redirect and error answers do.
  Response handle(Request& req) const override {
    Response res{bhttp::status::ok, req.version()};
    applyHeaderSet(req, res, headers_);
    answer_(res);
    return res;
  }

 private:
  HeaderSet headers_;
  FixedAnswer answer_;
};

}  // namespace

// One path's routes, made once when it is registered.
struct Router::Entry {
  std::shared_ptr<const Route> handled;
  std::vector<std::pair<std::string, std::shared_ptr<const Route>>> fixed;
  std::vector<std::string> only;
  std::shared_ptr<const Route> otherwise;

  // Fixed answers are checked first, so they win even over a method listed in `only`. `otherwise`
  // is only reached when `only` is non-empty, and add sets it in that case, so the result is never
  // null.
  std::shared_ptr<const Route> forMethod(std::string_view method) const {
    for (const auto& [name, route] : fixed)
      if (name == method) return route;
    if (only.empty()) return handled;
    for (const auto& name : only)
      if (name == method) return handled;
    return otherwise;
  }
};

// "OPTIONS *" gets a 200 with an empty body and no route headers.
Router::Router() : serverOptions_(std::make_shared<FixedRoute>(HeaderSet::none, emptyOk())) {}
Router::~Router() = default;

void Router::add(RouteSpec spec) {
  // Throws before any part of the spec is moved from, so the table is unchanged.
  if (index_.count(spec.path)) throw std::logic_error("route registered twice: " + spec.path);
  auto entry = std::make_unique<Entry>();
  // Every entry gets a handled route, even one whose methods are all answered by fixed answers.
  entry->handled = std::make_shared<HandledRoute>(spec.headers, spec.mayBlock, std::move(spec.handler),
                                                  std::move(spec.beforeBody), std::move(spec.holding));
  for (auto& [name, answer] : spec.methods.fixed)
    entry->fixed.emplace_back(name, std::make_shared<FixedRoute>(spec.headers, std::move(answer)));
  entry->only = std::move(spec.methods.only);
  if (!entry->only.empty()) {
    // A Methods built by hand may leave `otherwise` empty; it falls back to 405.
    entry->otherwise = std::make_shared<FixedRoute>(
        spec.headers, spec.methods.otherwise ? std::move(spec.methods.otherwise) : methodNotAllowed());
  }
  index_.emplace(std::move(spec.path), std::move(entry));
}

// Exact lookup first, then "/" as the catch-all; null only when "/" is not registered either.
const Router::Entry* Router::match(std::string_view path) const {
  if (auto it = index_.find(path); it != index_.end()) return it->second.get();
  if (auto it = index_.find(std::string_view("/")); it != index_.end()) return it->second.get();
  return nullptr;
}

std::shared_ptr<const Route> Router::resolve(const Request& req) const {
  // "OPTIONS *" asks about the server, not a route: an empty 200.
  if (req.target() == "*" && req.method() == bhttp::verb::options) return serverOptions_;
  const std::string_view target = originForm(req.target());
  const std::string_view raw = target.substr(0, target.find('?'));
  const Entry* entry = nullptr;
  // The common case, a clean path without escapes, needs no copy.
  if (raw.find('%') == std::string_view::npos && isClean(raw)) {
    entry = match(raw);
  } else {
    const auto path = requestPath(req);
    if (!path) {
      return std::make_shared<FixedRoute>(HeaderSet::none, [](Response& res) {
        answerError(res, bhttp::status::bad_request, "400 Bad Request: invalid URL escape");
      });
    }
    // Example: "/a/../b?x=1" cleans to "/b", which differs, so the answer is a 301 to the escaped
    // "/b" with "?x=1" appended.
    if (std::string clean = cleanPath(*path); clean != *path) {
      // The path was decoded: escaped again, it cannot break the header.
      std::string location = url::pathEscape(clean);
      if (const auto q = target.find('?'); q != std::string_view::npos) location += target.substr(q);
      return std::make_shared<FixedRoute>(HeaderSet::none, [location = std::move(location)](Response& res) {
        res.result(bhttp::status::moved_permanently);
        res.set(bhttp::field::location, location);
      });
    }
    // A clean path that held escapes is matched in its decoded form.
    entry = match(*path);
  }
  if (!entry) {
    return std::make_shared<FixedRoute>(
        HeaderSet::none, [](Response& res) { answerError(res, bhttp::status::not_found, "404 page not found"); });
  }
  return entry->forMethod(req.method_string());
}

// The temporary shared_ptr keeps the route alive until handle returns.
Response Router::handle(Request& req) const { return resolve(req)->handle(req); }

}  // namespace rh::http
