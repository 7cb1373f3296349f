#include "app/app.hpp"

#include "cloud/cloud_config.hpp"
#include "cloud/cloud_polling.hpp"

namespace rh::app {

void initCloud() {
  cloud::CloudStarters starters;
  starters.startPolling = [] { cloud::cloudPoller().start(); };
  starters.startProxy = {};  // the virtual printer joins here
  cloud::initCloudFeature(cloud::cloudConfig(), starters);
}

bool stopCloud(std::chrono::milliseconds deadline) { return cloud::cloudPoller().stop(deadline); }

}  // namespace rh::app
