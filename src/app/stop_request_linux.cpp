/*
 * Blocks SIGINT and SIGTERM in the calling thread's mask so that later threads inherit it, then
 * takes either one with sigwait.
 */
#include <pthread.h>
#include <signal.h>

#include "app/app.hpp"

namespace rh::app {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void holdStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopRequest() {
  const sigset_t set = stopSignals();
  int sig = 0;
  // Retries on error and returns on the first SIGINT or SIGTERM.
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace rh::app
