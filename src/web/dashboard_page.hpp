#pragma once
#include <string_view>

namespace rh::web {

// The dashboard, compiled in from dashboard.html byte for byte.
std::string_view dashboardPage();

}  // namespace rh::web
