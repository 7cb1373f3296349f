#pragma once
#include <mutex>

#include "codec/timestamp.hpp"

namespace rh {

// Pause flag and last print time shared by the endpoints, the cloud job
// processing and the tray. `mu` guards both members; hold it only for one read
// or write and call nothing else meanwhile (the status answer is the one
// exception). Never held together with a server slot's serverMux.
struct AppState {
  std::mutex mu;
  bool Paused = false;
  Timestamp LastPrint{};

  bool paused() {
    std::lock_guard lock(mu);
    return Paused;
  }
  // Inverts the flag and returns the value it had before.
  bool togglePaused() {
    std::lock_guard lock(mu);
    const bool was = Paused;
    Paused = !was;
    return was;
  }
  void recordPrint(const Timestamp& when) {
    std::lock_guard lock(mu);
    LastPrint = when;
  }
};

// The process's one run state; tests make their own instances.
extern AppState appState;

}  // namespace rh
