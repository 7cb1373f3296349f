#include <system_error>

#include "cloud/file_io.hpp"
#include "codec/digits.hpp"

namespace rh::cloud {

void removeLeftoverTemporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string prefix = path.filename().string() + ".tmp-";
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<pid>-<n>", as replaceFile names them; anything else is not ours.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !parseDigits(rest.substr(dash + 1))) continue;
    // Example: for "cfg.json.tmp-4242-7", the file is removed only when process 4242 no longer
    // runs.
    const auto pid = parseDigits(rest.substr(0, dash), UINT32_MAX);
    if (!pid || processRuns(static_cast<std::uint32_t>(*pid))) continue;
    std::error_code rmEc;
    fs::remove(it->path(), rmEc);
  }
}

}  // namespace rh::cloud
