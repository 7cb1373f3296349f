#pragma once
// The virtual cloud printer: a TCP listener that takes each connection's
// whole byte stream as one print job and uploads it to the cloud printer
// that the configuration names. Nothing is printed here and nothing is
// written back to the sender.
//
// An upload that fails in transport or with a 5xx answer is kept in a spool
// folder beside the configuration file and sent again, oldest first, with
// growing pauses; every upload carries an "upload_id" so that a retry after
// a lost answer never queues the job twice.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "cloud/cloud_config.hpp"
#include "cloud/http_client.hpp"
#include "cloud/proxy_spool.hpp"
#include "cloud/upload_body.hpp"
#include "codec/error.hpp"
#include "tasks/task_group.hpp"

namespace rh::cloud {

struct ProxyLimits {
  std::uint64_t maxCaptureBytes = 256ull << 20;                      // larger captures are dropped
  std::chrono::milliseconds silenceLimit = std::chrono::minutes(5);  // then the connection is ended
};

struct ProxyOptions {
  ProxyLimits limits;
  SpoolPolicy spool;
  std::filesystem::path spoolDir;
};

// "relayharbor.spool" in the folder of the configuration file.
std::filesystem::path spoolDirFor(const std::filesystem::path& configPath);

// One accepted connection with the I/O context its socket runs on; the
// connection's task runs the context itself.
struct PeerConnection {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket{ioc};
};

class VirtualPrinter {
 public:
  VirtualPrinter(CloudConfigStore& config, HttpClient& client, ProxyOptions options);
  // Ends the listener, the connections and the retries, and waits for them.
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // Listens on every interface at Proxy.ListenPort (0: 9100), then accepts
  // until its listener is closed or `token` asks to stop. Returns at once
  // when a listener exists already. Runs on the caller's thread.
  void startTCPProxy(std::stop_token token = {});

  // startTCPProxy as a background task; also resumes the spooled uploads.
  void start();

  // Sends what waits in the spool, also while the listener is off.
  void resumeSpool();

  // Closes the listener, if any, and starts listening again as a background
  // task when Proxy.Enabled is set. Returns at once.
  void restartTCPProxy();

  // Captures one connection's stream and uploads it; owns the connection.
  void handleProxyConnection(std::shared_ptr<PeerConnection> conn, std::stop_token token = {});

  // Uploads one job; none when the cloud took it. A failure in transport or
  // with a 5xx leaves the job in the spool for later tries.
  Error forwardToCloud(const std::string& printerCode, CapturedJob data);

  // Ends the background tasks, waiting at most `deadline`; true when all
  // ended. Nothing starts afterwards.
  bool stop(std::chrono::milliseconds deadline);

  // Accept loops running now (one while listening).
  int acceptLoops() const { return acceptLoops_.load(); }
  bool listening();
  UploadSpool& spool() { return spool_; }

 private:
  struct Listener;
  enum class Outcome { accepted, refused, retryLater };
  struct Delivery {
    Error error;
    bool kept = false;    // in the spool for another try
    bool queued = false;  // went behind earlier uploads without a try of its own
  };

  Delivery deliver(const std::string& printerCode, CapturedJob data);
  Outcome send(std::string& body, Error& error);
  void keepForRetry(Delivery& d, std::string_view body, const std::string& uploadId);
  void wakeSpool();
  void drainSpool(std::stop_token token);
  void acceptLoop(const std::shared_ptr<Listener>& mine, std::stop_token token);

  CloudConfigStore& config_;
  HttpClient& client_;
  const ProxyOptions options_;
  UploadSpool spool_;

  // proxyMu guards proxyListener only: held from the check through the
  // listen attempt in startTCPProxy, while closing in restartTCPProxy, and by
  // an accept loop only to look after a failed accept.
  std::mutex proxyMu;
  std::shared_ptr<Listener> proxyListener;

  std::atomic<int> acceptLoops_{0};

  std::mutex drainMu_;  // guards draining_ and wakeups_; drainCv_ signals a new arrival
  std::condition_variable_any drainCv_;
  bool draining_ = false;
  std::uint64_t wakeups_ = 0;

  tasks::TaskGroup tasks_;  // last: its end waits for tasks that use the members above
};

// The process-wide virtual printer over cloudConfig() and cloudClient(),
// spooling beside the configuration file. It lives until the process ends.
VirtualPrinter& virtualPrinter();

void startTCPProxy();
void restartTCPProxy();
Error forwardToCloud(const std::string& printerCode, CapturedJob data);
// The start-up's starter: startTCPProxy as a background task.
void startVirtualPrinter();
// For the start-up whatever the settings: captures spooled by an earlier run
// go out even when the virtual printer is now off.
void resumeSpooledUploads();
// For a service stop: ends the listener, connections and retries.
bool stopVirtualPrinter(std::chrono::milliseconds deadline);

}  // namespace rh::cloud
