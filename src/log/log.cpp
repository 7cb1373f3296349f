#include "log/log.hpp"

#include <cstdio>
#include <mutex>

namespace rh::log {

namespace {

// Guards sink and the writes themselves, so each line goes out whole.
std::mutex mu;
std::function<void(std::string_view)> sink;

}  // namespace

void line(std::string_view tag, std::string_view text) {
  std::string whole;
  whole.reserve(tag.size() + 1 + text.size() + 1);
  whole.append(tag).append(1, ' ').append(text);
  std::lock_guard lock(mu);
  if (sink) {
    sink(whole);
    return;
  }
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  // A service's output goes to a pipe or the journal: a line must not wait
  // in a buffer until the process ends.
  std::fflush(stdout);
}

Capture::Capture(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  previous_ = std::move(sink);
  sink = std::move(s);
}

Capture::~Capture() {
  std::lock_guard lock(mu);
  sink = std::move(previous_);
}

}  // namespace rh::log
