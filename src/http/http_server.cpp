#include "http/http_server.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/answer.hpp"
#include "http/http_date.hpp"
#include "http/listen_options.hpp"

namespace rh::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class Session;

// One io_context per I/O thread, each run by that thread alone: a connection
// lives on one context for its whole life, so its handlers never race and
// need no strand, and threads do not wake each other for every event.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::shared_ptr<Handler> h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    const unsigned n = options.ioThreads ? options.ioThreads : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  }

  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  std::shared_ptr<Handler> handler;
  ServerOptions options;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keeps the contexts without connections running until the listener closes.
  std::vector<WorkGuard> idleGuards;
  std::size_t nextContext = 0;            // touched only on `acceptStrand`
  std::optional<tcp::acceptor> acceptor;  // touched only on `acceptStrand`
  std::optional<net::strand<net::io_context::executor_type>> acceptStrand;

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
  void closeAcceptor();
  void sessionEnded(const std::shared_ptr<Session>& s);
};

// One connection: reads requests one after another and writes each answer.
// Every operation runs on the connection's io_context thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
      : server_(std::move(server)), stream_(std::move(socket)), lingerTimer_(stream_.get_executor()) {}

  void start() { net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); }); }

  // Graceful stop: an idle connection closes now; a busy one after its answer.
  // The handler holds the connection weakly: once the server has run out of
  // work it is never run, and must not keep the connection (and through it
  // the server) alive.
  void stop() {
    net::dispatch(stream_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->stopping_ = true;
      if (self->idle_) self->close();
    });
  }

 private:
  void readHeader() {
    if (stopping_) return close();
    parser_.emplace();
    parser_->body_limit(server_->options.bodyLimit);
    idle_ = true;
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    // The parser already refuses a Content-Length over the limit here.
    if (ec == bhttp::error::body_limit) return refuse(bhttp::status::payload_too_large, "Request body too large");
    if (ec) return fail(ec);
    // Most requests carry no body: nothing more to read.
    if (parser_->is_done()) return onRequest({});
    const auto& req = parser_->get();
    if (auto len = parser_->content_length(); len && *len > server_->options.bodyLimit) {
      return refuse(bhttp::status::payload_too_large, "Request body too large");
    }
    if (auto early = server_->handler->answerBeforeBody(req)) {
      lingerOnClose_ = true;
      return respond(req, std::move(*early));
    }
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      // Clients that ask wait for this before sending a large body.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      return bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
        if (ec2) return self->close();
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
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse(bhttp::status::payload_too_large, "Request body too large");
    if (ec) return fail(ec);
    auto req = std::make_shared<Request>(parser_->release());
    if (!server_->handler->mayBlock(*req)) return respond(*req, handleSafely(*req));
    // A slow handler gets a thread of its own; the guard keeps the io_context
    // running until its answer has been written.
    try {
      std::thread([self = shared_from_this(), req, guard = net::make_work_guard(stream_.get_executor())]() mutable {
        auto res = std::make_shared<Response>(self->handleSafely(*req));
        net::dispatch(self->stream_.get_executor(), [self, req, res] { self->respond(*req, std::move(*res)); });
      }).detach();
    } catch (const std::system_error&) {
      refuse(bhttp::status::service_unavailable, "Service Unavailable");
    }
  }

  // A handler that throws fails its own request, never the process.
  Response handleSafely(Request& req) {
    try {
      return server_->handler->handle(req);
    } catch (const std::exception&) {
      Response res{bhttp::status::internal_server_error, req.version()};
      server_->handler->addStandingHeaders(req, res);
      answerError(res, bhttp::status::internal_server_error, "Internal Server Error");
      return res;
    }
  }

  void respond(const Request& req, Response res) {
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
    lingerOnClose_ = true;
    Response res{status, parser_ ? parser_->get().version() : 11};
    if (parser_) server_->handler->addStandingHeaders(parser_->get(), res);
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
    net::async_write(stream_, buffers, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->close();
      self->readHeader();
    });
  }

  void fail(beast::error_code) { close(); }

  void close() {
    if (closed_) return;
    if (lingerOnClose_) return linger();
    closed_ = true;
    beast::error_code ec;
    lingerTimer_.cancel();
    stream_.shutdown(tcp::socket::shutdown_both, ec);
    stream_.close(ec);
    server_->sessionEnded(shared_from_this());
  }

  // Half-closes, then discards what the client still sends, for a bounded time.
  void linger() {
    lingerOnClose_ = false;
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    lingerTimer_.expires_after(std::chrono::seconds(2));
    lingerTimer_.async_wait([weak = weak_from_this()](beast::error_code ec2) {
      if (ec2) return;
      if (auto self = weak.lock()) self->close();
    });
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  static const char* sniffContentType(const std::string& body) {
    for (unsigned char c : body.substr(0, 512)) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) || c == 0x7F)
        return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
  }

  // First, so that the server and its io_contexts outlive the socket and timer.
  std::shared_ptr<HttpServer::Impl> server_;
  tcp::socket stream_;
  net::steady_timer lingerTimer_;
  beast::flat_buffer buffer_;
  std::string head_;
  std::string body_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool idle_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool lingerOnClose_ = false;
};

void HttpServer::Impl::doAccept() {
  auto& context = *contexts[nextContext];
  nextContext = (nextContext + 1) % contexts.size();
  acceptor->async_accept(context, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: keep serving the connections we have.
      return self->doAccept();
    }
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(self->mu);
      if (self->stopping) return;
      session = std::make_shared<Session>(std::move(socket), self);
      self->sessions.insert(session);
    }
    session->start();
    self->doAccept();
  });
}

// Runs on `acceptStrand`. Contexts without connections may now run out of work.
void HttpServer::Impl::closeAcceptor() {
  beast::error_code ignored;
  acceptor->close(ignored);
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
    if (ec && ec != net::error::address_in_use) tryListen(tcp::endpoint(net::ip::address_v4::any(), s.options.port), false);
  } else {
    auto addr = net::ip::make_address(s.options.host, ec);
    if (!ec) tryListen(tcp::endpoint(addr, s.options.port), false);
  }
  if (ec) {
    std::lock_guard lock(s.mu);
    s.listen = Impl::Listen::failed;
    s.acceptorClosed = true;
    s.cv.notify_all();
    return "listen tcp :" + std::to_string(s.options.port) + ": " + ec.message();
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
