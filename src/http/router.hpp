#pragma once
// Exact-path route table with "/" as the catch-all. Paths holding doubled
// slashes or "." / ".." segments are answered with a redirect to the clean path.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/answer.hpp"
#include "http/http_server.hpp"

namespace rh::http {

// A handler writes into a response that already carries its route's headers.
using RouteHandler = std::function<void(Request&, Response&)>;
// A handler that may hold its answer for later through `holder`; the holder
// is null when the caller cannot hold (a call without a socket), and the
// handler then answers at once.
using HoldingRouteHandler = std::function<void(Request&, Response&, Holder* holder)>;
// Looks at the head of a request before its body is read; returns true when
// it has written the answer, and the body is then left unread. Must not block.
using HeadHandler = std::function<bool(const Request&, Response&)>;
// A fixed answer, written on an I/O thread into a response that already
// carries the route's headers.
using FixedAnswer = std::function<void(Response&)>;

// The fixed answers routes give to methods their handler does not take.
FixedAnswer methodNotAllowed();           // 405 "Method not allowed", plain text
FixedAnswer emptyOk();                    // 200 with an empty body
FixedAnswer fixedText(std::string text);  // 200 with the text; the server gives it a type

// Which methods reach a route's handler; the others get a fixed answer.
// Method names match exactly, letter case included.
struct Methods {
  std::vector<std::pair<std::string, FixedAnswer>> fixed;  // answered without the handler
  std::vector<std::string> only;                           // when not empty, the only methods the handler takes...
  FixedAnswer otherwise;                                   // ...and the answer to every other
};
Methods anyMethod();
Methods only(std::vector<std::string> names, FixedAnswer otherwise = methodNotAllowed());
// These methods get their fixed answers; every other reaches the handler.
Methods answering(std::vector<std::pair<std::string, FixedAnswer>> fixed);

struct RouteSpec {
  std::string path;
  HeaderSet headers;
  Methods methods;
  bool mayBlock;  // may wait on a printer, the cloud or a child process
  RouteHandler handler;
  HeadHandler beforeBody = nullptr;
  HoldingRouteHandler holding = nullptr;  // when set, takes the place of `handler`
};

class Router : public Handler {
 public:
  Router();
  ~Router() override;
  // A path can be registered once; a second registration is a programming
  // error and throws.
  void add(RouteSpec spec);

  std::shared_ptr<const Route> resolve(const Request& head) const override;

  // Resolves and answers in one go, on the caller's thread: for tests and
  // callers without a socket.
  Response handle(Request& req) const;

  struct Entry;

 private:
  const Entry* match(std::string_view path) const;

  // Lookups by string_view, without building a string per request.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>> index_;
  std::shared_ptr<const Route> serverOptions_;  // "OPTIONS *"
};

// Lexical clean-up of a URL path; a trailing slash is kept.
std::string cleanPath(std::string_view path);

}  // namespace rh::http
