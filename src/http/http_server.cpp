#include "http/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "codec/sniff.hpp"
#include "codec/sys_error.hpp"
#include "http/answer.hpp"
#include "http/http_date.hpp"
#include "http/large_buffer.hpp"
#include "http/listen_options.hpp"
#include "tasks/work_pool.hpp"

namespace rh::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class Session;

// One io_context per I/O thread, each run by that thread alone: a connection
// lives on one context for its whole life, so its handlers never race and
// need no strand, and threads do not wake each other for every event.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::shared_ptr<Handler> h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), pool(options.workThreads) {
    const unsigned n = options.ioThreads ? options.ioThreads : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  }

  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  std::shared_ptr<Handler> handler;
  ServerOptions options;
  tasks::WorkPool pool;  // answers the requests that may block
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keeps the contexts without connections running until the listener closes.
  std::vector<WorkGuard> idleGuards;
  std::size_t nextContext = 0;                   // touched only on `acceptStrand`
  std::optional<tcp::acceptor> acceptor;         // touched only on `acceptStrand`
  std::optional<net::steady_timer> acceptPause;  // touched only on `acceptStrand`
  std::optional<net::strand<net::io_context::executor_type>> acceptStrand;

  // Bytes of request bodies being read or handled, against options.bodyBudget.
  std::atomic<std::uint64_t> bodiesInFlight{0};
  bool chargeBody(std::uint64_t bytes) {
    std::uint64_t now = bodiesInFlight.load();
    do {
      if (bytes > options.bodyBudget - std::min(now, options.bodyBudget)) return false;
    } while (!bodiesInFlight.compare_exchange_weak(now, now + bytes));
    return true;
  }

  // `mu` guards the fields below it.
  std::mutex mu;
  std::condition_variable cv;
  enum class Listen { pending, listening, failed } listen = Listen::pending;
  bool started = false;
  bool stopping = false;
  bool acceptorClosed = false;
  std::uint16_t boundPort = 0;
  std::unordered_set<std::shared_ptr<Session>> sessions;

  void doAccept();
  void pauseAccept();
  void closeAcceptor();
  void sessionEnded(const std::shared_ptr<Session>& s);
};

namespace {

// From this size on a body's room is taken in one piece and advised to be
// backed by big pages.
constexpr std::uint64_t kLargeBody = 2 * 1024 * 1024;

// Parse errors of a request the client still waits on; the others (the
// client went away, the read was cut short) have nobody to answer.
bool isMalformed(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::buffer_overflow;
}

}  // namespace

// The handle of one held answer. The connection keeps its timer and its
// answer; this only finds the connection, from any thread.
class HeldState final : public HeldAnswer, public std::enable_shared_from_this<HeldState> {
 public:
  explicit HeldState(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  bool complete(Response res) override;
  bool waiting() const override { return !given_ && !gone_; }
  void after(std::chrono::milliseconds d, std::function<void()> fn) override;
  bool runBlocking(std::function<void()> work) override;
  void release() { gone_ = true; }
  bool given() const { return given_; }

 private:
  std::weak_ptr<Session> session_;
  std::atomic<bool> given_{false};
  std::atomic<bool> gone_{false};
};

// One connection: reads requests one after another and writes each answer.
// Every operation runs on the connection's io_context thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        budgetTimer_(stream_.get_executor()),
        holdTimer_(stream_.get_executor()) {}

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // Graceful stop: an idle connection closes now; a busy one after its answer.
  // The handler holds the connection weakly: once the server has run out of
  // work it is never run, and must not keep the connection (and through it
  // the server) alive.
  void stop() {
    net::dispatch(stream_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->stopping_ = true;
      if (self->idle_) return self->close();
      if (self->holding_ && !self->heldAnswer_) self->stopHolding();
    });
  }

  // ---- held answers (called through HeldState) ----
  void heldAnswered(std::shared_ptr<Response> res) {
    if (closed_) return;
    holdTimer_.cancel();
    onHoldEnd_ = nullptr;
    heldAnswer_ = std::move(res);
    if (!holding_) return;  // the handler has not returned yet: beginHold sends it
    // The watching read gives the connection back first.
    if (watching_) {
      beast::error_code ignored;
      stream_.cancel(ignored);
      return;
    }
    sendHeld();
  }

  void armHold(const HeldState& held, std::chrono::milliseconds d, std::function<void()> fn) {
    if (closed_) return fn();
    if (held.given()) return;  // answered already: this connection may be on its next request
    onHoldEnd_ = std::move(fn);
    if (stopping_) return endHold();
    holdTimer_.expires_after(d);
    holdTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->endHold();
    });
  }

  bool postBlocking(std::function<void()> work) { return server_->pool.post(std::move(work)); }
  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  const ServerOptions& options() const { return server_->options; }

  // ---- time limits ----
  // One timer serves every limit: moving the deadline later leaves it
  // alone, and it checks the deadline again when it fires.
  void setDeadline(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    if (!timerArmed_ || deadline_ < timerAt_) armTimer();
  }
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void armTimer() {
    timerArmed_ = true;
    timerAt_ = deadline_;
    const auto generation = ++timerGeneration_;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || generation != self->timerGeneration_) return;
      self->timerArmed_ = false;
      if (self->closed_ || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->armTimer();
      self->lingerOnClose_ = false;  // out of time: no answer, no linger
      self->close();
    });
  }

  // ---- reading ----
  // A kept-alive connection waits for the first byte of its next request
  // under the idle limit; the head then has the head limit.
  void awaitRequest() {
    if (stopping_) return close();
    if (buffer_.size() > 0) return readHeader();
    idle_ = true;
    setDeadline(options().idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    if (stopping_) return close();
    parser_.emplace();
    parser_->body_limit(options().bodyLimit);
    parser_->header_limit(options().headLimit);
    route_.reset();
    idle_ = true;
    setDeadline(options().headTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (closed_) return;
    // The parser already refuses a Content-Length over the limit here.
    if (ec == bhttp::error::body_limit) {
      route_ = server_->handler->resolve(parser_->get());
      return refuse(bhttp::status::payload_too_large, "Request body too large");
    }
    if (ec) return malformed(ec);
    const auto& req = parser_->get();
    route_ = server_->handler->resolve(req);
    // Most requests carry no body: nothing more to read.
    if (parser_->is_done()) return onRequest({});
    if (auto len = parser_->content_length(); len && *len > options().bodyLimit) {
      return refuse(bhttp::status::payload_too_large, "Request body too large");
    }
    if (auto early = route_->beforeBody(req)) {
      lingerOnClose_ = true;
      return respond(req, std::move(*early));
    }
    clearDeadline();
    budgetWaitEnd_ = Clock::now() + options().bodyBudgetWait;
    reserveBody();
  }

  // Takes the announced body's share of the budget, waiting briefly for room.
  void reserveBody() {
    const std::uint64_t announced = parser_->content_length().value_or(0);
    if (server_->chargeBody(announced)) {
      charged_ = announced;
      return continueBody();
    }
    if (Clock::now() >= budgetWaitEnd_) {
      return refuse(bhttp::status::service_unavailable, "Server busy, try again later");
    }
    budgetTimer_.expires_after(std::chrono::milliseconds(20));
    budgetTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->reserveBody();
    });
  }

  void continueBody() {
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      // Clients that ask wait for this before sending a large body.
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, parser_->get().version());
      setDeadline(options().stallTimeout);
      return bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
    }
    readBody();
  }

  void readBody() {
    // Each read takes what the buffer has room for: give large bodies room
    // for big reads rather than the few bytes left over from the header.
    const auto len = parser_->content_length();
    if ((len && *len > 16 * 1024) || parser_->chunked()) buffer_.reserve(2 * 1024 * 1024);
    // The body's whole room at once, before any of it is written.
    if (len && *len >= kLargeBody) {
      auto& body = parser_->get().body();
      body.reserve(static_cast<std::size_t>(*len));
      adviseLargeBuffer(body.data(), body.capacity());
    }
    readMoreBody();
  }

  // A body keeps flowing without a total limit; each piece moves the stall
  // deadline on.
  void readMoreBody() {
    setDeadline(options().stallTimeout);
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->closed_) return self->onRequest(ec);
      // A chunked body announces nothing: it takes its share as it grows.
      const std::uint64_t size = self->parser_->get().body().size();
      if (size > self->charged_) {
        if (!self->server_->chargeBody(size - self->charged_)) {
          return self->refuse(bhttp::status::service_unavailable, "Server busy, try again later");
        }
        self->charged_ = size;
      }
      if (self->parser_->is_done()) return self->onRequest({});
      self->readMoreBody();
    });
  }

  void onRequest(beast::error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::body_limit) return refuse(bhttp::status::payload_too_large, "Request body too large");
    if (ec) return malformed(ec);
    clearDeadline();
    auto req = std::make_shared<Request>(parser_->release());
    if (!route_->mayBlock()) {
      SessionHolder holder(weak_from_this());
      auto res = handleSafely(*route_, *req, holder);
      if (holder.held) return beginHold(std::move(req), std::move(holder.held));
      return respond(*req, std::move(res));
    }
    // A slow handler runs on the pool; the guard keeps the io_context
    // running until its answer has been written, or it is held. The work
    // hands everything it holds to that answer, so no connection ends on a
    // pool thread.
    auto work = [self = shared_from_this(), route = route_, req,
                 guard = net::make_work_guard(stream_.get_executor())]() mutable {
      SessionHolder holder(self);
      auto res = std::make_shared<Response>(handleSafely(*route, *req, holder));
      route.reset();
      auto executor = self->stream_.get_executor();
      if (holder.held) {
        net::dispatch(executor,
                      [self = std::move(self), req = std::move(req), held = std::move(holder.held),
                       guard = std::move(guard)]() mutable { self->beginHold(std::move(req), std::move(held)); });
        return;
      }
      net::dispatch(executor, [self = std::move(self), req = std::move(req), res = std::move(res),
                               guard = std::move(guard)] { self->respond(*req, std::move(*res)); });
    };
    if (!server_->pool.post(std::move(work))) refuse(bhttp::status::service_unavailable, "Service Unavailable");
  }

  // Answers 400, or 431 for a head over the limit, and closes; a client that
  // went away is let go without a word.
  void malformed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return refuse(bhttp::status::request_header_fields_too_large, "Request Header Fields Too Large");
    }
    if (isMalformed(ec)) return refuse(bhttp::status::bad_request, "Bad Request");
    close();
  }

  struct SessionHolder final : Holder {
    explicit SessionHolder(std::weak_ptr<Session> s) : session(std::move(s)) {}
    std::shared_ptr<HeldAnswer> hold() override {
      if (!held) held = std::make_shared<HeldState>(session);
      return held;
    }
    std::weak_ptr<Session> session;
    std::shared_ptr<HeldState> held;
  };

  // Runs on the connection's thread once the handler has returned.
  void beginHold(std::shared_ptr<Request> req, std::shared_ptr<HeldState> held) {
    if (closed_) return held->release();
    holding_ = true;
    held_ = std::move(held);
    heldRequest_ = std::move(req);
    if (heldAnswer_) return sendHeld();
    if (stopping_) return stopHolding();  // the stop came while the handler ran
    watch();
  }

  // Whoever waits for the end of the hold answers now; nobody does: abandoned.
  // An answer already given, or owed by an end already signalled, may still
  // be on its way here and is waited for (within the stop's deadline).
  void stopHolding() {
    if (held_->given() || holdEndSignalled_) return;
    if (onHoldEnd_) return endHold();
    close();
  }

  // While an answer is held the socket is read only to notice a client that
  // leaves; bytes of a pipelined next request are kept for later.
  void watch() {
    watching_ = true;
    // Small: thousands of connections may wait like this.
    stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      self->watching_ = false;
      if (self->closed_) return;
      if (self->heldAnswer_) return self->sendHeld();
      if (ec) return self->close();
      if (self->buffer_.size() < self->options().headLimit) self->watch();
    });
  }

  void endHold() {
    holdTimer_.cancel();
    auto fn = std::move(onHoldEnd_);
    onHoldEnd_ = nullptr;
    if (!fn) return;
    holdEndSignalled_ = true;
    fn();
  }

  void sendHeld() {
    holding_ = false;
    holdEndSignalled_ = false;
    held_->release();
    held_.reset();
    auto req = std::move(heldRequest_);
    auto res = std::move(heldAnswer_);
    respond(*req, std::move(*res));
  }

  // A handler that throws fails its own request, never the process.
  static Response handleSafely(const Route& route, Request& req, SessionHolder& holder) {
    try {
      return route.handleOrHold(req, holder);
    } catch (const std::exception&) {
      Response res{bhttp::status::internal_server_error, req.version()};
      route.addStandingHeaders(res);
      answerError(res, bhttp::status::internal_server_error, "Internal Server Error");
      if (holder.held) holder.held->complete(res);  // held before it threw: nobody else answers
      return res;
    }
  }

  void releaseBody() {
    if (charged_) server_->bodiesInFlight -= charged_;
    charged_ = 0;
  }

  void respond(const Request& req, Response res) {
    releaseBody();
    res.version(req.version());
    res.set(bhttp::field::date, httpDate());
    if (res.find(bhttp::field::content_type) == res.end() && !res.body().empty()) {
      res.set(bhttp::field::content_type, sniffContentType(res.body()));
    }
    if (req.method() == bhttp::verb::head) {
      // A HEAD answer announces the length of the body it leaves out.
      if (res.find(bhttp::field::content_length) == res.end()) res.content_length(res.body().size());
      res.body().clear();
    } else if (res.result() != bhttp::status::not_modified) {
      res.prepare_payload();
    }
    // An answer given before the body was read closes the connection.
    res.keep_alive(req.keep_alive() && !stopping_ && !lingerOnClose_);
    write(std::move(res));
  }

  // Answers and closes without reading the body. The close lingers so that
  // the unread body does not turn into a reset that destroys the answer.
  void refuse(bhttp::status status, std::string_view message) {
    releaseBody();
    lingerOnClose_ = true;
    const unsigned version = parser_ ? parser_->get().version() : 11;
    Response res{status, version == 10 ? 10u : 11u};
    if (route_) route_->addStandingHeaders(res);
    answerError(res, status, message);
    res.set(bhttp::field::date, httpDate());
    res.prepare_payload();
    res.keep_alive(false);
    write(std::move(res));
  }

  // The head is laid out in one piece so that an answer leaves in a single
  // gathered write of two buffers.
  void write(Response res) {
    const bool keepAlive = res.keep_alive();
    head_.clear();
    head_ += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(res.result_int());
    head_ += ' ';
    head_ += res.reason();
    head_ += "\r\n";
    for (const auto& field : res) {
      head_ += field.name_string();
      head_ += ": ";
      head_ += field.value();
      head_ += "\r\n";
    }
    head_ += "\r\n";
    body_ = std::move(res.body());
    const std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
    // A client that stops reading the answer is held to the stall limit.
    setDeadline(options().stallTimeout);
    net::async_write(stream_, buffers, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->close();
      self->awaitRequest();
    });
  }

  void close() {
    if (closed_) return;
    if (lingerOnClose_) return linger();
    closed_ = true;
    releaseBody();
    if (held_) held_->release();
    held_.reset();
    heldRequest_.reset();
    heldAnswer_.reset();
    endHold();  // tells the holder that nobody waits any more
    beast::error_code ec;
    timer_.cancel();
    budgetTimer_.cancel();
    stream_.shutdown(tcp::socket::shutdown_both, ec);
    stream_.close(ec);
    server_->sessionEnded(shared_from_this());
  }

  // Half-closes, then discards what the client still sends, for a bounded time.
  void linger() {
    lingerOnClose_ = false;
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // First, so that the server and its io_contexts outlive the socket and timers.
  std::shared_ptr<HttpServer::Impl> server_;
  tcp::socket stream_;
  net::steady_timer timer_;
  net::steady_timer budgetTimer_;
  net::steady_timer holdTimer_;
  beast::flat_buffer buffer_;
  std::string head_;
  std::string body_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<const Route> route_;  // of the request being read or answered
  std::uint64_t charged_ = 0;           // this request's share of the body budget
  Clock::time_point budgetWaitEnd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_;
  std::uint64_t timerGeneration_ = 0;
  bool timerArmed_ = false;
  bool idle_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool lingerOnClose_ = false;

  // A held answer: its handle, the request it answers, the answer once
  // given, and what to call when the hold ends.
  std::shared_ptr<HeldState> held_;
  std::shared_ptr<Request> heldRequest_;
  std::shared_ptr<Response> heldAnswer_;
  std::function<void()> onHoldEnd_;
  bool holding_ = false;
  bool holdEndSignalled_ = false;
  bool watching_ = false;
};

bool HeldState::complete(Response res) {
  if (gone_ || given_.exchange(true)) return false;
  auto session = session_.lock();
  if (!session) return false;
  auto executor = session->executor();
  net::post(executor, [session = std::move(session), res = std::make_shared<Response>(std::move(res))]() mutable {
    session->heldAnswered(std::move(res));
  });
  return true;
}

void HeldState::after(std::chrono::milliseconds d, std::function<void()> fn) {
  auto session = session_.lock();
  if (!session) return fn();
  auto executor = session->executor();
  // Inline on the connection's own thread, so that a stop queued behind the
  // handler finds the wait already armed and ends it.
  net::dispatch(executor, [session = std::move(session), d, fn = std::move(fn), self = shared_from_this()]() mutable {
    session->armHold(*self, d, std::move(fn));
  });
}

bool HeldState::runBlocking(std::function<void()> work) {
  auto session = session_.lock();
  return session && session->postBlocking(std::move(work));
}

void HttpServer::Impl::doAccept() {
  auto& context = *contexts[nextContext];
  nextContext = (nextContext + 1) % contexts.size();
  acceptor->async_accept(context, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor->is_open()) return;
    if (ec) return self->pauseAccept();
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(self->mu);
      if (self->stopping) return;
      // Beyond the cap a connection is shed at once, so that the ones being
      // served keep their descriptors and memory.
      if (self->sessions.size() < self->options.maxConnections) {
        session = std::make_shared<Session>(std::move(socket), self);
        self->sessions.insert(session);
      }
    }
    if (session) {
      session->start();
    } else {
      beast::error_code ignored;
      socket.close(ignored);
    }
    self->doAccept();
  });
}

// Out of descriptors and the like: trying again at once would only spin.
// The connections we have are served meanwhile, and may free some.
void HttpServer::Impl::pauseAccept() {
  acceptPause->expires_after(std::chrono::milliseconds(50));
  acceptPause->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->acceptor->is_open()) return;
    self->doAccept();
  });
}

// Runs on `acceptStrand`. Contexts without connections may now run out of work.
void HttpServer::Impl::closeAcceptor() {
  beast::error_code ignored;
  acceptor->close(ignored);
  if (acceptPause) acceptPause->cancel();
  std::lock_guard lock(mu);
  idleGuards.clear();
  acceptorClosed = true;
  cv.notify_all();
}

void HttpServer::Impl::sessionEnded(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  if (sessions.empty()) cv.notify_all();
}

HttpServer::HttpServer(std::shared_ptr<Handler> handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() = default;

Error HttpServer::listenAndServe() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return "server already started";
    s.started = true;
    if (s.stopping) {
      s.listen = Impl::Listen::failed;
      s.cv.notify_all();
      return "server closed";
    }
  }
  s.acceptStrand.emplace(net::make_strand(*s.contexts.front()));
  s.acceptor.emplace(*s.acceptStrand);
  s.acceptPause.emplace(*s.acceptStrand);
  beast::error_code ec;
  auto tryListen = [&](const tcp::endpoint& ep, bool dualStack) {
    ec = {};
    beast::error_code ignored;
    s.acceptor->close(ignored);
    s.acceptor->open(ep.protocol(), ec);
    if (ec) return;
    if (dualStack) s.acceptor->set_option(net::ip::v6_only(false), ec);
    prepareListener(*s.acceptor);
    if (!ec) s.acceptor->bind(ep, ec);
    if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  };
  if (s.options.host.empty()) {
    tryListen(tcp::endpoint(net::ip::address_v6::any(), s.options.port), true);
    // A machine without IPv6 still gets the IPv4 listener.
    if (ec && ec != net::error::address_in_use)
      tryListen(tcp::endpoint(net::ip::address_v4::any(), s.options.port), false);
  } else {
    auto addr = net::ip::make_address(s.options.host, ec);
    if (!ec) tryListen(tcp::endpoint(addr, s.options.port), false);
  }
  if (ec) {
    std::lock_guard lock(s.mu);
    s.listen = Impl::Listen::failed;
    s.acceptorClosed = true;
    s.cv.notify_all();
    return "listen tcp :" + std::to_string(s.options.port) + ": " + quotedReason(ec.message());
  }
  {
    std::lock_guard lock(s.mu);
    s.boundPort = s.acceptor->local_endpoint().port();
    s.listen = Impl::Listen::listening;
    for (auto& context : s.contexts) s.idleGuards.push_back(net::make_work_guard(*context));
    s.cv.notify_all();
  }
  net::dispatch(*s.acceptStrand, [impl = impl_] {
    bool stopped;
    {
      std::lock_guard lock(impl->mu);
      stopped = impl->stopping;
    }
    if (!stopped) return impl->doAccept();
    impl->closeAcceptor();  // stopped while binding: the stop found nothing to close
  });

  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < s.contexts.size(); ++i) {
    workers.emplace_back([&s, i] { s.contexts[i]->run(); });
  }
  s.contexts.front()->run();
  for (auto& t : workers) t.join();
  return std::nullopt;
}

bool HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto& s = *impl_;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    // A listen under way is let finish, so the port is closed below and not
    // left open behind a stop that has already returned.
    s.cv.wait_for(lock, deadline, [&] { return !s.started || s.listen != Impl::Listen::pending; });
    if (s.listen != Impl::Listen::listening) return true;  // never served, or failed to listen
    live.assign(s.sessions.begin(), s.sessions.end());
  }
  net::dispatch(*s.acceptStrand, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->closeAcceptor();
  });
  for (auto& session : live) session->stop();
  live.clear();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, deadline, [&] { return s.acceptorClosed && s.sessions.empty(); });
}

std::optional<std::uint16_t> HttpServer::waitListening(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, timeout, [&] { return s.listen != Impl::Listen::pending; });
  if (s.listen != Impl::Listen::listening) return std::nullopt;
  return s.boundPort;
}

}  // namespace rh::http
