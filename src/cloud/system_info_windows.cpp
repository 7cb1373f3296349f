#include "cloud/system_info.hpp"

namespace rh::cloud {

// The cloud knows Windows installations by exactly these values; the agent is
// built for x86-64 only.
SystemInfo systemInfo() { return {"Windows", "amd64", "windows", "2.0"}; }

}  // namespace rh::cloud
