/*
 * Implements the virtual cloud printer. startTCPProxy opens one listener under proxyMu, then
 * acceptLoop runs that listener's io_context on the calling thread and spawns one
 * handleProxyConnection task per accepted socket. Each connection reads into a CapturedJob until
 * the sender closes, goes silent, exceeds the size limit or is stopped. deliver then uploads the
 * capture through send. A transport failure or 5xx goes into the spool through keepForRetry, which
 * wakes the single drainSpool task. While anything waits in the spool, new uploads join it unsent,
 * so jobs leave in arrival order.
 */
#include "cloud/cloud_proxy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>

#include "codec/json.hpp"
#include "http/listen_options.hpp"
#include "log/log.hpp"

namespace rh::cloud {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Lower-cases only a leading ASCII capital so an error message reads mid-sentence: "Connection
// refused" becomes "connection refused".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string() + ":" + std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// "5m0s", "30s", "250ms"
std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds print as h/m/s and anything else as milliseconds: 300000 gives s=300 and "5m0s",
  // 1500 gives "1500ms", 3661000 gives "1h1m1s".
  const auto ms = d.count();
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  const auto s = ms / 1000;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" + std::to_string(s % 60) + "s";
}

}  // namespace

std::filesystem::path spoolDirFor(const std::filesystem::path& configPath) {
  return configPath.parent_path() / "relayharbor.spool";
}

// Each listen attempt gets its own io_context and acceptor; shared ownership lets the accept loop
// keep using it after restartTCPProxy has dropped proxyListener.
struct VirtualPrinter::Listener {
  net::io_context ioc;
  std::mutex mu;  // guards acceptor: the accept loop's thread and a closing thread both call it
  tcp::acceptor acceptor{ioc};

  // Closing makes a pending async_accept complete with an error, which is how both a stop and a
  // restart end the accept loop.
  void close() {
    std::lock_guard lock(mu);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

// The spool calls the lambda for each upload it drops to stay within maxBytes, so the loss is
// logged.
VirtualPrinter::VirtualPrinter(CloudConfigStore& config, HttpClient& client, ProxyOptions options)
    : config_(config),
      client_(client),
      options_(std::move(options)),
      spool_(options_.spoolDir, options_.spool.maxBytes, [](const SpooledUpload& u) {
        log::proxy("Spool holds more than its limit: dropped the oldest print job (upload " + u.uploadId + ", " +
                   std::to_string(u.bytes) + " bytes)");
      }) {}

VirtualPrinter::~VirtualPrinter() = default;

bool VirtualPrinter::stop(std::chrono::milliseconds deadline) { return tasks_.stop(deadline); }

bool VirtualPrinter::listening() {
  std::lock_guard lock(proxyMu);
  return proxyListener != nullptr;
}

// The spool is resumed here as well, so captures left by an earlier run go out once the printer
// starts.
void VirtualPrinter::start() {
  tasks_.spawn([this](std::stop_token token) { startTCPProxy(token); });
  resumeSpool();
}

void VirtualPrinter::resumeSpool() {
  if (!spool_.empty()) wakeSpool();
}

// The lock spans the check and the whole listen attempt, so two concurrent starts cannot both
// bind; the later one returns at once. A configured port of 0 means kDefaultProxyPort.
void VirtualPrinter::startTCPProxy(std::stop_token token) {
  auto mine = std::make_shared<Listener>();
  std::string address;
  {
    std::lock_guard lock(proxyMu);
    if (proxyListener) return;
    std::int64_t port = config_.read([](const CloudConfig& c) { return c.Proxy.ListenPort; });
    if (port == 0) port = kDefaultProxyPort;
    address = ":" + std::to_string(port);

    boost::system::error_code ec;
    std::string step = "listen";
    // An out-of-range port is logged and abandoned before any socket is opened.
    if (port < 0 || port > 65535) {
      log::proxy("Failed to start listener on " + address + ": listen tcp: address " + std::to_string(port) +
                 ": invalid port");
      return;
    }
    // `step` records which call failed so the log names it; closing first discards the socket of
    // an earlier attempt.
    auto tryListen = [&](const tcp::endpoint& ep, bool dualStack) {
      ec = {};
      boost::system::error_code ignored;
      mine->acceptor.close(ignored);
      step = "socket";
      mine->acceptor.open(ep.protocol(), ec);
      if (ec) return;
      // With v6_only off, the IPv6 socket also accepts IPv4 peers; they appear as v4-mapped
      // addresses.
      if (dualStack) mine->acceptor.set_option(net::ip::v6_only(false), ignored);
      http::prepareListener(mine->acceptor);
      step = "bind";
      mine->acceptor.bind(ep, ec);
      if (ec) return;
      step = "listen";
      mine->acceptor.listen(net::socket_base::max_listen_connections, ec);
    };
    const auto p = static_cast<unsigned short>(port);
    tryListen(tcp::endpoint(net::ip::address_v6::any(), p), true);
    // A machine without IPv6 still gets the IPv4 listener.
    if (ec && ec != net::error::address_in_use) tryListen(tcp::endpoint(net::ip::address_v4::any(), p), false);
    if (ec) {
      log::proxy("Failed to start listener on " + address + ": listen tcp " + address + ": " + step + ": " +
                 lowerFirst(ec.message()));
      return;
    }
    // Published only after listen succeeded, so listening() is true only with a bound acceptor.
    proxyListener = mine;
  }
  const std::string code = config_.read([](const CloudConfig& c) { return c.Proxy.PrinterCode; });
  log::proxy("Virtual Cloud Printer listening on " + address + " (Forwarding to: " + code + ")");
  acceptLoop(mine, token);
}

// All accept work runs on the listener's io_context on this thread; acceptLoops_ counts the time
// spent inside. The stop callback may run on another thread, which is why close() takes mine->mu.
void VirtualPrinter::acceptLoop(const std::shared_ptr<Listener>& mine, std::stop_token token) {
  ++acceptLoops_;
  std::stop_callback onStop(token, [mine] { mine->close(); });
  net::steady_timer backoff(mine->ioc);
  // Captured by reference: safe because ioc.run() below keeps this frame alive until no handler
  // remains.
  std::function<void()> acceptNext = [&] {
    auto conn = std::make_shared<PeerConnection>();
    std::lock_guard lock(mine->mu);
    // A successful accept hands the socket to its own task and queues the next accept at once.
    mine->acceptor.async_accept(conn->socket, [&, conn](const boost::system::error_code& ec) {
      if (!ec) {
        // When the group is stopping the connection is simply closed.
        tasks_.spawn([this, conn](std::stop_token t) { handleProxyConnection(conn, t); });
        acceptNext();
        return;
      }
      // A stop or a restart also reaches here as an accept error; both end quietly without logging
      // or re-arming, so ioc.run() runs out of work and returns.
      if (token.stop_requested()) return;
      {
        std::lock_guard lock(proxyMu);
        if (proxyListener != mine) return;  // closed by a restart: end quietly
      }
      log::proxy("Accept error: " + lowerFirst(ec.message()));
      // Out of descriptors and the like: give the system a moment.
      backoff.expires_after(std::chrono::milliseconds(100));
      // Accepting resumes after the pause only if the acceptor is still open and no stop was
      // asked.
      backoff.async_wait([&](const boost::system::error_code&) {
        bool open;
        {
          std::lock_guard lock(mine->mu);
          open = mine->acceptor.is_open();
        }
        if (open && !token.stop_requested()) acceptNext();
      });
    });
  };
  acceptNext();
  mine->ioc.run();
  --acceptLoops_;
}

// The old loop sees proxyListener != mine on its aborted accept and ends without an error log. A
// new listener starts only when the proxy is enabled.
void VirtualPrinter::restartTCPProxy() {
  log::proxy("Restarting Virtual Cloud Printer...");
  {
    std::lock_guard lock(proxyMu);
    if (proxyListener) {
      proxyListener->close();
      proxyListener.reset();
    }
  }
  if (config_.proxyEnabled()) tasks_.spawn([this](std::stop_token token) { startTCPProxy(token); });
  resumeSpool();
}

// Everything runs on the connection's own io_context on this task's thread. The reads end with
// exactly one End reason, after which the capture is logged and dropped or uploaded.
void VirtualPrinter::handleProxyConnection(std::shared_ptr<PeerConnection> conn, std::stop_token token) {
  auto& sock = conn->socket;
  boost::system::error_code ec;
  const auto remote = sock.remote_endpoint(ec);
  const std::string peer = ec ? "unknown" : endpointText(remote);
  const auto localEnd = sock.local_endpoint(ec);
  const std::string local = ec ? "unknown" : endpointText(localEnd);
  log::proxy("New connection from " + peer);

  enum class End { open, closedBySender, broken, silent, tooLarge, stopped };
  End end = End::open;
  boost::system::error_code readError;
  CapturedJob job;
  const std::uint64_t limit = options_.limits.maxCaptureBytes;
  net::steady_timer silence(conn->ioc);

  // Only the first reason counts. Closing the socket aborts the pending read and cancelling the
  // timer ends its wait, so ioc.run() returns.
  auto finish = [&](End why) {
    if (end != End::open) return;
    end = why;
    silence.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  // Each read re-arms the silence timer (expires_after also cancels the previous wait). Room is
  // capped at limit+1-size: with size equal to limit, room is 1, and one more byte makes size
  // exceed limit, giving tooLarge.
  std::function<void()> readMore = [&] {
    std::size_t room = 0;
    char* at = job.spare(room);
    // One byte past the limit is enough to know a capture is too large.
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, limit + 1 - job.size()));
    silence.expires_after(options_.limits.silenceLimit);
    silence.async_wait([&](const boost::system::error_code& e) {
      if (!e) finish(End::silent);
    });
    sock.async_read_some(net::buffer(at, room), [&](const boost::system::error_code& e, std::size_t n) {
      // Bytes are committed before the error checks, so a final partial read is kept; an EOF read
      // commits 0.
      job.commit(n);
      if (e == net::error::eof) return finish(End::closedBySender);
      if (e) {
        // A read aborted by finish() (end no longer open) does not overwrite the error that
        // actually ended the connection.
        if (end == End::open) readError = e;
        return finish(End::broken);
      }
      if (job.size() > limit) return finish(End::tooLarge);
      // The cancelled wait completes with a non-zero error, so it is not taken for silence.
      silence.cancel();
      readMore();
    });
  };
  {
    // The stop callback can run on any thread, so it posts finish onto the connection's context
    // instead of touching the socket directly; the block deregisters it before the locals are used
    // again.
    std::stop_callback onStop(token, [&conn, &finish] { net::post(conn->ioc, [&finish] { finish(End::stopped); }); });
    readMore();
    conn->ioc.run();
  }
  boost::system::error_code ignored;
  sock.close(ignored);

  // Only a sender's close leads to an upload; every other ending logs and drops what was captured.
  // An empty capture uploads nothing.
  switch (end) {
    case End::broken:
      log::proxy("Error reading data: read tcp " + local + "->" + peer + ": " + lowerFirst(readError.message()));
      return;
    case End::silent:
      log::proxy("Connection from " + peer + " sent nothing for " + durationText(options_.limits.silenceLimit) +
                 " and did not close: ended, " + std::to_string(job.size()) + " bytes dropped");
      return;
    case End::tooLarge:
      log::proxy("Capture from " + peer + " exceeds " + std::to_string(limit) + " bytes: dropped, not uploaded");
      return;
    case End::stopped:
      if (!job.empty())
        log::proxy("Connection from " + peer + " ended by shutdown: " + std::to_string(job.size()) + " bytes dropped");
      return;
    case End::open:
    case End::closedBySender: break;
  }
  if (job.empty()) return;

  // Read now, not when the listener started: the settings may have changed.
  const std::string code = config_.read([](const CloudConfig& c) { return c.Proxy.PrinterCode; });
  log::proxy("Captured " + std::to_string(job.size()) + " bytes, uploading to cloud printer " + code + "...");
  const Delivery d = deliver(code, std::move(job));
  if (d.queued) {
    log::proxy("Earlier print jobs still wait for the cloud: this one waits behind them in the spool");
  } else if (d.error) {
    log::proxy("Upload failed: " + *d.error);
    if (d.kept) log::proxy("Print job kept in the spool; retrying for up to " + durationText(options_.spool.maxAge));
  } else {
    log::proxy("Successfully uploaded print job!");
  }
}

// Queued counts as an error for the caller because the cloud has not taken the job yet; a failed
// send returns its error even when the job was spooled.
Error VirtualPrinter::forwardToCloud(const std::string& printerCode, CapturedJob data) {
  Delivery d = deliver(printerCode, std::move(data));
  if (d.queued) return std::string("kept in the spool behind earlier print jobs");
  return d.error;
}

// A missing printer code fails before anything is spooled. The body is built once and the raw
// capture freed. If anything waits in the spool, the job joins it untried; otherwise one send is
// made, and only retryLater spools it.
VirtualPrinter::Delivery VirtualPrinter::deliver(const std::string& printerCode, CapturedJob data) {
  Delivery d;
  if (printerCode.empty()) {
    d.error = "no target printer code configured";
    return d;
  }
  const std::string uploadId = newUploadId();
  std::string body = buildUploadBody(printerCode, data, uploadId);
  data.clear();  // the body holds it now

  // Arrival order: while earlier uploads wait, a new one waits behind them.
  if (!spool_.empty()) {
    keepForRetry(d, body, uploadId);
    if (d.kept) {
      d.queued = true;
      d.error.reset();
    }
    return d;
  }
  if (send(body, d.error) == Outcome::retryLater) keepForRetry(d, body, uploadId);
  return d;
}

// If the spool refuses the job, it is lost: an earlier send error is kept, otherwise the spool's
// error is reported. On success the drainer is woken.
void VirtualPrinter::keepForRetry(Delivery& d, std::string_view body, const std::string& uploadId) {
  if (auto err = spool_.add(body, uploadId)) {
    log::proxy("Cannot keep the print job for another try: " + *err + "; dropped");
    if (!d.error) d.error = *err;
    return;
  }
  d.kept = true;
  wakeSpool();
}

// Transport failure or 5xx gives retryLater. A 200 is accepted only with a boolean "success" that
// is true; otherwise (undecodable or missing) it is refused with the "error" text. Any other
// status is refused.
VirtualPrinter::Outcome VirtualPrinter::send(std::string& body, Error& error) {
  HttpRequest req;
  req.method = "POST";
  req.url = config_.read([](const CloudConfig& c) { return c.CloudURL; }) + "/print.php";
  req.headers.emplace_back("Content-Type", "application/json");
  // Lent to the request and taken back for a possible spooling, never copied.
  req.body.swap(body);
  auto sent = client_.send(req);
  body.swap(req.body);
  if (!sent) {
    error = sent.error();
    return Outcome::retryLater;
  }
  const HttpResponse& res = *sent;
  if (res.status == 200) {
    bool success = false;
    std::string text;
    auto decoded = json::decodeFirst(res.body);
    if (decoded && decoded->is_object()) {
      const json::Map& reply = *decoded;
      if (auto it = reply.find("success"); it != reply.end() && it->is_boolean()) success = it->get<bool>();
      if (auto it = reply.find("error"); it != reply.end() && it->is_string()) text = it->get<std::string>();
    }
    if (success) return Outcome::accepted;
    error = "cloud API failed: " + text;
    return Outcome::refused;
  }
  error = "cloud API error (status " + std::to_string(res.status) + "): " + res.body;
  return res.status >= 500 && res.status <= 599 ? Outcome::retryLater : Outcome::refused;
}

// Every call bumps wakeups_ and notifies under drainMu_, so both a sleeping drainer and the
// drainer's exit check see the new arrival; a task is spawned only when none is draining.
void VirtualPrinter::wakeSpool() {
  std::lock_guard lock(drainMu_);
  ++wakeups_;
  drainCv_.notify_all();
  if (draining_) return;
  draining_ = tasks_.spawn([this](std::stop_token token) { drainSpool(token); });
}

// wakeups_ is sampled before each take. An upload added after an empty take has changed it, so the
// loop goes round again instead of exiting and stranding the upload. The pause doubles after each
// retryLater up to maxPause (a 5 s start with a 60 s cap gives 5, 10, 20, 40, 60, 60) and goes
// back to firstPause after a success.
void VirtualPrinter::drainSpool(std::stop_token token) {
  auto pause = options_.spool.firstPause;
  while (!token.stop_requested()) {
    std::uint64_t seen;
    {
      std::lock_guard lock(drainMu_);
      seen = wakeups_;
    }
    auto next = spool_.takeOldest();
    if (!next) {
      std::lock_guard lock(drainMu_);
      // An upload added after the look above has bumped wakeups_.
      if (wakeups_ == seen) {
        draining_ = false;
        return;
      }
      continue;
    }
    auto body = spool_.read(*next);
    // An unreadable entry is removed so it cannot block the entries behind it.
    if (!body) {
      log::proxy("Cannot read spooled print job (upload " + next->uploadId + "): " + body.error() + "; dropped");
      spool_.release();
      spool_.remove(*next);
      continue;
    }
    Error error;
    const Outcome outcome = send(*body, error);
    body = fail("");  // let go of the body before any pause
    spool_.release();
    if (outcome == Outcome::accepted) {
      spool_.remove(*next);
      log::proxy("Successfully uploaded spooled print job (upload " + next->uploadId + ")");
      pause = options_.spool.firstPause;
      continue;
    }
    if (outcome == Outcome::refused) {
      spool_.remove(*next);
      log::proxy("Upload failed: " + *error);
      continue;
    }
    // Age counts from when the upload first arrived, not from its latest try.
    if (nowMs() - next->arrivedMs >= options_.spool.maxAge.count()) {
      spool_.remove(*next);
      log::proxy("Gave up on spooled print job (upload " + next->uploadId + ") after " +
                 durationText(options_.spool.maxAge) + ": " + *error);
      continue;
    }
    log::proxy("Retry of spooled print job failed: " + *error + "; next try in " + durationText(pause));
    {
      std::unique_lock lock(drainMu_);
      // A new arrival cuts the pause short: the cloud may be back.
      drainCv_.wait_for(lock, token, pause, [&] { return wakeups_ != seen; });
    }
    pause = std::min(pause * 2, options_.spool.maxPause);
  }
  // Cleared on the stop path too, so the next wakeSpool spawns a fresh drainer.
  std::lock_guard lock(drainMu_);
  draining_ = false;
}

// The printer is built on the first call, and the static's initialisation runs once even with
// concurrent callers; its spool lives beside the configuration file.
VirtualPrinter& virtualPrinter() {
  // Never destroyed: connections and retries may still run while the process
  // ends, and a service stop ends them through stopVirtualPrinter first.
  static VirtualPrinter* const printer = [] {
    ProxyOptions options;
    options.spoolDir = spoolDirFor(getConfigPath());
    return new VirtualPrinter(cloudConfig(), cloudClient(), std::move(options));
  }();
  return *printer;
}

// Runs on the caller's thread with a default token, so only a restart's close ends this listener.
void startTCPProxy() { virtualPrinter().startTCPProxy(); }
void restartTCPProxy() { virtualPrinter().restartTCPProxy(); }
Error forwardToCloud(const std::string& printerCode, CapturedJob data) {
  return virtualPrinter().forwardToCloud(printerCode, std::move(data));
}
void startVirtualPrinter() { virtualPrinter().start(); }
void resumeSpooledUploads() { virtualPrinter().resumeSpool(); }
bool stopVirtualPrinter(std::chrono::milliseconds deadline) { return virtualPrinter().stop(deadline); }

}  // namespace rh::cloud
