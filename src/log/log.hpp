#pragma once
// Diagnostic lines: "[Cloud] ...", "[Proxy] ...", "[DEBUG] ...", one whole
// line each on standard output, without time stamps or levels. Lines from
// several threads never interleave.
#include <functional>
#include <string>
#include <string_view>

namespace rh::log {

// Writes `tag`, a space and `text` as one line.
void line(std::string_view tag, std::string_view text);

inline void cloud(std::string_view text) { line("[Cloud]", text); }
inline void proxy(std::string_view text) { line("[Proxy]", text); }
inline void debug(std::string_view text) { line("[DEBUG]", text); }

// While alive, lines go to `sink` (without their line break) instead of
// standard output, so a test can read what was written. One capture at a
// time; the previous destination comes back when it ends.
class Capture {
 public:
  explicit Capture(std::function<void(std::string_view)> sink);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

}  // namespace rh::log
