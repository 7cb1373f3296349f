// relayharbor-cloud: the cloud print service.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cloud_crypto.hpp"
#include "cloud_service.hpp"
#include "cloud_store.hpp"
#include "codec/digits.hpp"
#include "codec/host_port.hpp"
#include "http/http_server.hpp"
#include "job_bell.hpp"
#include "log/log.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: relayharbor-cloud [--listen HOST:PORT] [--base-path PATH] [--db FILE|CONNINFO]\n"
    "                         [--client-address-header NAME] [--no-long-poll]\n"
    "                         [--max-connections N]\n"
    "\n"
    "  --listen HOST:PORT   address to serve plain HTTP on (default 127.0.0.1:80);\n"
    "                       an empty HOST serves every interface, port 0 any free port\n"
    "  --base-path PATH     path in front of every operation\n"
    "                       (default /calderine/DeskCourier/cloud)\n"
    "  --db FILE|CONNINFO   SQLite database file, created if missing\n"
    "                       (default /var/lib/relayharbor-cloud/cloud.db), or a\n"
    "                       PostgreSQL database: postgresql://... or a libpq\n"
    "                       connection string such as \"host=db dbname=cloud\"\n"
    "  --client-address-header NAME\n"
    "                       header in which a reverse proxy in front of the service\n"
    "                       passes the client's address (for example X-Real-IP);\n"
    "                       used to slow down repeated failed sign-ins per address\n"
    "  --no-long-poll       answer every poll at once, ignoring its \"wait\"\n"
    "  --max-connections N  open connections served at once (default 4096); each\n"
    "                       agent holds one while its poll waits; the open-file\n"
    "                       limit must allow as many\n"
    "  --help               show this text\n";

// Refuses a string without an explicit port, and any port over 65535 or longer than five
// characters; the host goes to the server exactly as split.
bool splitListen(const std::string& s, std::string& host, std::uint16_t& port) {
  const auto split = rh::splitHostPort(s);
  if (!split || !split->hasPort) return false;
  const auto number = rh::parseDigits(split->port, 65535);
  if (!number || split->port.size() > 5) return false;
  host = split->host;
  port = static_cast<std::uint16_t>(*number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:80";
  std::string dbPath = "/var/lib/relayharbor-cloud/cloud.db";
  rh::cloudsvc::ServiceOptions options;
  rh::cloudsvc::StoreOptions storeOptions;
  // Starts from the server's own default, which --max-connections replaces only when given.
  std::size_t maxConnections = rh::http::ServerOptions{}.maxConnections;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and skips past it; an option that ends the
    // command line has no value, and its argument counts as bad.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool good = true;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen") {
      good = value(listen);
    } else if (arg == "--base-path") {
      good = value(options.basePath);
    } else if (arg == "--db") {
      good = value(dbPath);
    } else if (arg == "--hand-out-timeout-ms") {
      // Not in the usage text: lets tests see a lost hand-out fail in seconds.
      std::string ms;
      // Accepts 1 to 86,400,000 milliseconds, a day; zero, a non-number or a missing value makes
      // the argument bad.
      const auto n = value(ms) ? rh::parseDigits(ms, 86'400'000) : std::nullopt;
      good = n && *n > 0;
      if (good) storeOptions.handOutTimeout = std::chrono::milliseconds(*n);
    } else if (arg == "--client-address-header") {
      good = value(options.clientAddressHeader);
    } else if (arg == "--no-long-poll") {
      options.longPoll = false;
    } else if (arg == "--max-connections") {
      std::string n;
      good = value(n);
      // Accepts 1 to 1,000,000; zero, a non-number or a missing value makes the argument bad.
      const auto parsed = good ? rh::parseDigits(n, 1'000'000) : std::nullopt;
      good = parsed && *parsed > 0;
      if (good) maxConnections = static_cast<std::size_t>(*parsed);
    } else {
      // Any unknown argument, positional ones included, ends the run with status 2 and the usage
      // text.
      good = false;
    }
    if (!good) {
      std::fprintf(stderr, "relayharbor-cloud: bad argument %s\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  rh::http::ServerOptions serverOptions;
  if (!splitListen(listen, serverOptions.host, serverOptions.port)) {
    std::fprintf(stderr, "relayharbor-cloud: --listen wants HOST:PORT, got %s\n", listen.c_str());
    return 2;
  }
  const auto base = rh::cloudsvc::normalizeBasePath(options.basePath);
  if (!base) {
    std::fprintf(stderr, "relayharbor-cloud: --base-path must be a clean absolute path, got %s\n",
                 options.basePath.c_str());
    return 2;
  }
  // The normalized form replaces the given one, so the routes and the startup log use the same
  // path.
  options.basePath = *base;
  // Runs before the store opens, since the store draws job ids, user ids and printer codes through
  // the crypto helpers.
  if (!rh::cloudsvc::crypto::init()) {
    std::fputs("relayharbor-cloud: libsodium failed to initialise\n", stderr);
    return 1;
  }

  // Only a SQLite file gets its parent directory made; an error doing so is left in ec and shows
  // up as a failure to open the database.
  const bool postgres = rh::cloudsvc::CloudStore::isPostgres(dbPath);
  std::error_code ec;
  if (const auto dir = std::filesystem::path(dbPath).parent_path(); !postgres && !dir.empty())
    std::filesystem::create_directories(dir, ec);
  auto opened = rh::cloudsvc::CloudStore::open(dbPath, storeOptions);
  if (!opened) {
    std::fprintf(stderr, "relayharbor-cloud: %s\n", opened.error().c_str());
    return 1;
  }
  auto store = std::move(*opened);
  // The routes hold the bell through options and the watcher lambda holds another share, so it
  // lives as long as either one needs it.
  auto bell = std::make_shared<rh::cloudsvc::JobBell>();
  options.jobBell = bell;
  // Jobs that other instances take in wake this one's held polls too.
  store->watchJobs([bell](const std::string& code) { bell->ring(code); });

  // SIGINT and SIGTERM are taken by sigwait below, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking here, before the serving thread starts, lets that thread inherit the mask, so SIGINT
  // and SIGTERM stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  serverOptions.bodyLimit = rh::cloudsvc::bodyLimitFor(options.maxJobBytes);
  serverOptions.ioThreads = 4;
  serverOptions.maxConnections = maxConnections;
  // Copied now because options is moved into the routes below and the log line still needs the
  // path.
  const std::string basePath = options.basePath;
  auto server =
      std::make_shared<rh::http::HttpServer>(rh::cloudsvc::makeCloudRoutes(*store, std::move(options)), serverOptions);
  rh::Error serveError;
  // serveError is written only by this thread and read only after join, so no lock guards it.
  std::thread serving([&] {
    serveError = server->listenAndServe();
    // Every thread blocks SIGTERM, so it stays pending until the main thread's sigwait takes it,
    // and shutdown then follows the usual path.
    if (serveError) kill(getpid(), SIGTERM);  // wakes the sigwait below
  });
  // When the server is not listening within 30 seconds, no log line is written, but the process
  // still waits for a signal.
  if (auto port = server->waitListening(std::chrono::seconds(30))) {
    rh::log::cloud("relayharbor-cloud listening on " + (serverOptions.host.empty() ? "*" : serverOptions.host) + ":" +
                   std::to_string(*port) + (basePath.empty() ? "/" : basePath) + ", database " +
                   // A connection string may hold a password.
                   (postgres ? std::string("PostgreSQL") : dbPath));
  }
  int sig = 0;
  sigwait(&signals, &sig);
  // Open connections get up to five seconds; the serving thread is joined before serveError is
  // read, and a serving error turns the exit status into 1.
  server->shutdown(std::chrono::seconds(5));
  serving.join();
  if (serveError) {
    std::fprintf(stderr, "relayharbor-cloud: %s\n", serveError->c_str());
    return 1;
  }
  return 0;
}
