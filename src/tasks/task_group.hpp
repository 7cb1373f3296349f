#pragma once
// Owner of background tasks. Every long-running loop and every thread the
// agent starts belongs to a TaskGroup, which can ask them to stop and wait
// for them within a deadline. Nothing is detached without an owner.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace rh::tasks {

class TaskGroup {
 public:
  TaskGroup();
  // Stops the tasks and waits for them without a deadline.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own. `fn` should return soon after its token
  // asks it to stop. Returns false, without starting anything, once stop()
  // has been called.
  bool spawn(std::function<void(std::stop_token)> fn);

  // Asks every task to stop and waits until all have ended, at most
  // `deadline`. Returns true when all ended. Tasks still running go on to
  // their end by themselves; the group stays valid for them.
  bool stop(std::chrono::milliseconds deadline);

  // Tasks started and not yet ended.
  std::size_t running() const;

  struct State;  // shared with the running tasks, so a late task never dangles

 private:
  std::shared_ptr<State> state_;
};

// Sleeps for `d`, or until `token` asks to stop. Returns false when stopped.
bool sleepFor(std::stop_token token, std::chrono::milliseconds d);

}  // namespace rh::tasks
