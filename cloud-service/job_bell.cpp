/*
 * Keeps, for each printer code, a list of one-shot wake callbacks under one mutex. listen adds a
 * callback under a fresh ticket, and cancel removes it by that ticket. ring and ringAll move the
 * matching lists out while holding the lock and call them only after releasing it, so a callback
 * can call listen or cancel without deadlocking.
 */
#include "job_bell.hpp"

#include <algorithm>

namespace rh::cloudsvc {

JobBell::Ticket JobBell::listen(const std::string& code, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Tickets start at 1 and only grow, so 0 never names a listener.
  const Ticket ticket = ++next_;
  waiting_[code].emplace_back(ticket, std::move(wake));
  ++count_;
  return ticket;
}

void JobBell::cancel(const std::string& code, Ticket ticket) {
  std::function<void()> dropped;  // released outside the lock: it may hold the last share of its owner
  std::lock_guard lock(mu_);
  const auto it = waiting_.find(code);
  if (it == waiting_.end()) return;
  auto& list = it->second;
  const auto at = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.first == ticket; });
  if (at == list.end()) return;
  dropped = std::move(at->second);
  list.erase(at);
  --count_;
  // A code is erased once its list empties, so waiting_ only holds codes that have listeners.
  if (list.empty()) waiting_.erase(it);
}

void JobBell::ring(const std::string& code) {
  Listeners woken;
  {
    std::lock_guard lock(mu_);
    const auto it = waiting_.find(code);
    if (it == waiting_.end()) return;
    woken = std::move(it->second);
    waiting_.erase(it);
    // Each woken callback leaves the count here, before any of them runs.
    count_ -= woken.size();
  }
  for (auto& [ticket, wake] : woken) wake();
}

void JobBell::ringAll() {
  std::unordered_map<std::string, Listeners> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(waiting_);
    count_ = 0;
  }
  for (auto& [code, list] : woken)
    for (auto& [ticket, wake] : list) wake();
}

std::size_t JobBell::listeners() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace rh::cloudsvc
