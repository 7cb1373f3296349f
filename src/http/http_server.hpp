#pragma once
// HTTP transport: accepts connections, reads requests, hands each to a
// Handler and writes its answer. It moves bytes and enforces limits; it knows
// nothing of routes.
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "codec/error.hpp"

namespace rh::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// An answer given after its handler has returned, from any thread. While it
// is held the connection costs no thread and no pool slot, and no idle limit
// runs; the client leaving or the server stopping ends the wait.
class HeldAnswer {
 public:
  virtual ~HeldAnswer() = default;
  // Sends the answer. At most once: false when it was already given or
  // nobody waits for it any more (the client left).
  virtual bool complete(Response res) = 0;
  // True while the client waits and no answer has been given.
  virtual bool waiting() const = 0;
  // Calls `fn` once, on the connection's thread, when `d` has passed, or
  // sooner when the client leaves (waiting() is then false) or the server
  // stops (the answer is then wanted at once). Not after the answer was
  // given. Must not block. Call it once per answer.
  virtual void after(std::chrono::milliseconds d, std::function<void()> fn) = 0;
  // Runs blocking work for this answer on the server's work pool; false when
  // the pool refused it.
  virtual bool runBlocking(std::function<void()> work) = 0;
};

// Offered to a handler that may answer later.
class Holder {
 public:
  // Makes this request's answer a held one: whatever the handler returns is
  // dropped and the answer goes out when it is completed. A server that
  // stops abandons held answers that have nothing waiting for `after`.
  virtual std::shared_ptr<HeldAnswer> hold() = 0;

 protected:
  ~Holder() = default;
};

// How one request is answered, decided once from its head and kept by the
// connection until the answer is written.
class Route {
 public:
  virtual ~Route() = default;
  // True when the answer may wait on something slow (a printer, the cloud,
  // a child process); such requests run on the work pool so that they never
  // stall other connections. Fixed answers never do.
  virtual bool mayBlock() const = 0;
  // Called when the head of a request that carries a body has arrived. An
  // answer returned here goes out at once, the body is never read and the
  // connection then closes. Runs on an I/O thread: it must not block.
  virtual std::optional<Response> beforeBody(const Request&) const { return std::nullopt; }
  // Adds the headers that every answer of this route carries, to an answer
  // the transport makes itself (a refused body, a failed handler).
  virtual void addStandingHeaders(Response&) const {}
  // Turns the request into its answer. May be called from several threads at once.
  virtual Response handle(Request& req) const = 0;
  // The same, for a caller that can hold the answer for later.
  virtual Response handleOrHold(Request& req, Holder&) const { return handle(req); }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The route for a request, from its head alone; never null. Runs on an
  // I/O thread: it must not block.
  virtual std::shared_ptr<const Route> resolve(const Request& head) const = 0;
};

struct ServerOptions {
  std::string host;           // empty: every local address, IPv4 and IPv6
  std::uint16_t port = 8000;  // 0: an ephemeral port (tests)
  // Bodies are held in memory; larger ones are refused with 413 before
  // they are read.
  std::uint64_t bodyLimit = 256ull * 1024 * 1024;
  unsigned ioThreads = 0;  // 0: one per core

  // Connections beyond this many are closed as soon as they are accepted.
  std::size_t maxConnections = 4096;
  // Threads that answer requests which may block; more such requests wait in line.
  unsigned workThreads = 128;
  // Bodies being read or handled share this many bytes. A request whose
  // announced body does not fit waits `bodyBudgetWait` for room, then is
  // answered 503 before its body is read.
  std::uint64_t bodyBudget = 1ull << 30;
  std::chrono::milliseconds bodyBudgetWait = std::chrono::seconds(2);

  // A request head must arrive within this time of the connection, or of
  // its first byte on a kept-alive connection.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(30);
  // A kept-alive connection without a new request closes after this.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  // A body, or an answer, that makes no progress for this long ends the
  // connection. There is no limit on the total time.
  std::chrono::milliseconds stallTimeout = std::chrono::minutes(5);
  // Request heads larger than this are answered 431.
  std::uint32_t headLimit = 64 * 1024;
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
