#include "app/app.hpp"

#include "cloud/cloud_config.hpp"

namespace rh::app {

void initCloud() {
  // The polling loop and the virtual printer join here as they land.
  cloud::initCloudFeature(cloud::cloudConfig(), cloud::CloudStarters{});
}

}  // namespace rh::app
