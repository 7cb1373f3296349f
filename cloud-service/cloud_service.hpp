#pragma once
// The cloud print service's HTTP operations under a base path. Each handler
// turns a request into its answer and can be called without a socket.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_store.hpp"
#include "http/router.hpp"
#include "job_bell.hpp"

namespace rh::cloudsvc {

inline constexpr std::string_view kDefaultBasePath = "/calderine/DeskCourier/cloud";

struct ServiceOptions {
  std::string basePath{kDefaultBasePath};
  std::uint64_t maxJobBytes = 64ull << 20;
  std::chrono::hours sessionLifetime = std::chrono::hours(24 * 30);
  ThrottlePolicy throttle;
  // Request header holding the client's address, set by a reverse proxy in
  // front of the service (its last comma-separated entry is used). Empty:
  // the address throttle has no address to go by.
  std::string clientAddressHeader;
  // How long a sign-in or sign-up waits for a password-hashing slot before
  // it is answered 503 with Retry-After.
  std::chrono::milliseconds hashQueueWait = std::chrono::seconds(2);
  // A poll naming "wait" (seconds, 1 to 30) that finds no job is held until
  // a job for its printer arrives or the time is up. Off: "wait" is ignored,
  // as by a service that does not know it.
  bool longPoll = true;
  // Rung when a job may have arrived for a printer; held polls wait on it.
  // Empty: the service makes its own, rung by this process alone.
  std::shared_ptr<JobBell> jobBell;
};

// The longest hold a poll can ask for, in seconds.
inline constexpr std::int64_t kMaxPollWaitSeconds = 30;

// "/a/b/" -> "/a/b"; "" and "/" -> "". Nothing when the path is not absolute
// or not clean.
std::optional<std::string> normalizeBasePath(std::string_view path);

// Trimmed of ASCII blanks and lower-cased; e-mails compare in this form.
std::string normalizeEmail(std::string_view email);

// The transport's body limit for a job limit: the job as base64 plus room
// for the JSON around it.
std::uint64_t bodyLimitFor(std::uint64_t maxJobBytes);

// The route table. The store must outlive the router.
std::shared_ptr<http::Router> makeCloudRoutes(CloudStore& store, ServiceOptions options);

}  // namespace rh::cloudsvc
