#pragma once
// Wakes held polls when a job for their printer may have arrived. This
// process's uploads and retries ring it; so can other instances, through the
// store's notifications.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rh::cloudsvc {

class JobBell {
 public:
  using Ticket = std::uint64_t;

  // Calls `wake` once, on the ringing thread, at the next ring for `code`.
  // `wake` must not block.
  Ticket listen(const std::string& code, std::function<void()> wake);
  // Takes a listener back; nothing happens when it has already been woken.
  void cancel(const std::string& code, Ticket ticket);
  // A job for `code` may be waiting: wakes that printer's listeners.
  void ring(const std::string& code);
  // Some job may be waiting, printer unknown: wakes every listener.
  void ringAll();
  std::size_t listeners() const;

 private:
  using Listeners = std::vector<std::pair<Ticket, std::function<void()>>>;
  mutable std::mutex mu_;  // guards the fields below; never held while a listener runs
  std::unordered_map<std::string, Listeners> waiting_;
  Ticket next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace rh::cloudsvc
