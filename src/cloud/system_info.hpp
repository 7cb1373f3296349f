#pragma once
// How this installation describes itself when it registers a printer.
#include <string>

namespace rh::cloud {

struct SystemInfo {
  std::string printerType;  // the kind of printers this agent serves
  std::string arch;         // Go-style names: "amd64", "arm64", "386", ...
  std::string os;
  std::string version;  // the product's
};

SystemInfo systemInfo();

}  // namespace rh::cloud
