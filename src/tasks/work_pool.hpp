#pragma once
// A bounded pool of reused threads for work that may block (a printer, the
// cloud, a child process). Work beyond the bound waits in line. Threads are
// started on demand and end after a while without work, so an idle process
// holds none. The pool owns its threads: stop() ends them within a deadline.
#include <chrono>
#include <functional>
#include <memory>

namespace rh::tasks {

class WorkPool {
 public:
  explicit WorkPool(unsigned maxThreads, std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  // Runs the work already queued, then waits for the threads without a deadline.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `work`; returns false, without queueing it, once stop() has been
  // called. `work` must not throw.
  bool post(std::function<void()> work);

  // Refuses new work, lets the queued and running work finish, and waits for
  // the threads at most `deadline`. Returns true when all ended.
  bool stop(std::chrono::milliseconds deadline);

  // Threads alive, busy or idle.
  unsigned threads() const;

  struct State;  // shared with the threads, so a late thread never dangles

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rh::tasks
