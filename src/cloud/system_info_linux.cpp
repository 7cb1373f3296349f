#include <sys/utsname.h>

#include <string_view>

#include "cloud/system_info.hpp"

namespace rh::cloud {
namespace {

// The kernel's machine names in the naming the Windows build uses ("amd64").
std::string archName(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "386";
  if (machine.substr(0, 3) == "arm") return "arm";
  return std::string(machine);  // "riscv64", "ppc64le", "s390x" are named alike
}

}  // namespace

SystemInfo systemInfo() {
  utsname u{};
  const std::string machine = uname(&u) == 0 ? u.machine : "";
  return {"Linux", archName(machine), "linux", RH_PRODUCT_VERSION};
}

}  // namespace rh::cloud
