#pragma once
// Exact-path route table with "/" as the catch-all. Paths holding doubled
// slashes or "." / ".." segments are answered with a redirect to the clean path.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/answer.hpp"
#include "http/http_server.hpp"

namespace rh::http {

// A handler writes into a response that already carries its route's headers.
using RouteHandler = std::function<void(Request&, Response&)>;
// Looks at the head of a request before its body is read; returns true when
// it has written the answer, and the body is then left unread. Must not block.
using HeadHandler = std::function<bool(const Request&, Response&)>;

struct Route {
  std::string path;
  HeaderSet headers;
  bool mayBlock;  // may wait on a printer, the cloud or a child process
  RouteHandler handler;
  HeadHandler beforeBody = nullptr;
};

class Router : public Handler {
 public:
  // A path can be registered once; a second registration is a programming
  // error and throws.
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  Response handle(Request& req) override;
  bool mayBlock(const Request& req) const override;
  std::optional<Response> answerBeforeBody(const Request& head) const override;
  void addStandingHeaders(const Request& req, Response& res) const override;

 private:
  // The route for a request, or nothing with the answer already written
  // into `res` (a bad escape, a redirect to the clean path).
  const Route* resolve(const Request& req, Response* res) const;
  const Route* match(std::string_view path) const;

  // Lookups by string_view, without building a string per request.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Route> routes_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Lexical clean-up of a URL path; a trailing slash is kept.
std::string cleanPath(std::string_view path);

}  // namespace rh::http
