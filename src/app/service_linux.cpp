#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "app/service.hpp"
#include "tasks/task_group.hpp"

namespace rh::app {

Result<bool> runsAsService() {
  // systemd hands a notify-type service its socket; any unit it starts gets
  // an invocation id, which a shell can inherit from a user session, so that
  // alone counts only for a child of the system manager itself.
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (notify && *notify) return true;
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation && *invocation && getppid() == 1;
}

Error runAsService(const std::string&, ServiceHandler& handler, const std::function<bool()>& waitServing) {
  ControlRequests requests;
  std::atomic<bool> done{false};
  const pthread_t mainThread = pthread_self();
  tasks::TaskGroup group;

  const StatusOutlet status = [&](const ServiceStatus& s) {
    if (s.currentState != kStateRunning) return;
    // systemd counts the service started once the port takes connections.
    group.spawn([&](std::stop_token) {
      if (waitServing && waitServing()) sd_notify(0, "READY=1");
    });
  };
  group.spawn([&](std::stop_token) {
    (void)handler.Execute({}, requests, status);
    done = true;
    pthread_kill(mainThread, SIGTERM);  // wakes the wait below
  });

  // SIGTERM from systemd (or SIGINT by hand) is the stop request; the
  // start-up held both back on every thread for this wait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  bool stopSent = false;
  while (!done) {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0 || done) continue;
    if (!stopSent) {
      sd_notify(0, "STOPPING=1");
      requests.push(kControlStop);
      stopSent = true;
    }
  }
  group.stop(std::chrono::seconds(30));
  return {};
}

}  // namespace rh::app
