/*
 * Brings the cloud link up and down. initCloud hands initCloudFeature the loaded configuration and
 * starters for the poller and the virtual printer, then resumes spooled uploads. stopCloud spreads
 * one deadline across both stops.
 */
#include "app/app.hpp"

#include <algorithm>

#include "cloud/cloud_config.hpp"
#include "cloud/cloud_polling.hpp"
#include "cloud/cloud_proxy.hpp"

namespace rh::app {

void initCloud() {
  cloud::CloudStarters starters;
  starters.startPolling = [] { cloud::cloudPoller().start(); };
  starters.startProxy = [] { cloud::startVirtualPrinter(); };
  cloud::initCloudFeature(cloud::cloudConfig(), starters);
  // Captures kept from an earlier run go out even while the virtual printer
  // stays off.
  cloud::resumeSpooledUploads();
}

bool stopCloud(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const bool polling = cloud::cloudPoller().stop(deadline);
  // The proxy gets what the poller left: with 5000 ms, a poller that took 3200 ms leaves 1800 ms,
  // and an overrun clamps to 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  const bool proxy = cloud::stopVirtualPrinter(std::max(left, std::chrono::milliseconds(0)));
  // Both stops always run; the result is true only when both ended.
  return polling && proxy;
}

}  // namespace rh::app
