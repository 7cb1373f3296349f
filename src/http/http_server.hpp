#pragma once
// HTTP transport: accepts connections, reads requests, hands each to a
// Handler and writes its answer. It moves bytes and enforces limits; it knows
// nothing of routes.
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "codec/error.hpp"

namespace rh::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

class Handler {
 public:
  virtual ~Handler() = default;
  // Turns a request into its answer. May be called from several threads at once.
  virtual Response handle(Request& req) = 0;
  // True when the answer may wait on something slow (a printer, the cloud,
  // a child process); such requests run on a thread of their own so they
  // never stall other connections.
  virtual bool mayBlock(const Request& req) const = 0;
  // Called when the head of a request that carries a body has arrived. An
  // answer returned here goes out at once, the body is never read and the
  // connection then closes. Runs on an I/O thread: it must not block.
  virtual std::optional<Response> answerBeforeBody(const Request&) const { return std::nullopt; }
  // Adds the headers that every answer for this request carries, to an
  // answer the transport makes itself (a refused body, a failed handler).
  virtual void addStandingHeaders(const Request&, Response&) const {}
};

struct ServerOptions {
  std::string host;        // empty: every local address, IPv4 and IPv6
  std::uint16_t port = 8000;  // 0: an ephemeral port (tests)
  // Bodies are held in memory; larger ones are refused with 413 before
  // they are read.
  std::uint64_t bodyLimit = 256ull * 1024 * 1024;
  unsigned ioThreads = 0;  // 0: one per core
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<Handler> handler, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and serves until shut down. Returns at once with the error when
  // listening fails. Call once per object.
  Error listenAndServe();

  // Closes the listener at once, closes idle connections, and waits for the
  // requests in progress, at most `deadline`. Requests still running then go
  // on to their end by themselves. Returns true when everything finished.
  bool shutdown(std::chrono::milliseconds deadline);

  // Waits until listenAndServe has bound its port or failed; returns the
  // bound port, or nothing when listening failed or the wait timed out.
  std::optional<std::uint16_t> waitListening(std::chrono::milliseconds timeout);

  struct Impl;  // shared with the connections it serves

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rh::http
