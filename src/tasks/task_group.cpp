#include "tasks/task_group.hpp"

#include <thread>

namespace rh::tasks {

struct TaskGroup::State {
  mutable std::mutex mu;  // guards running and stopping; cv signals their changes
  std::condition_variable cv;
  std::size_t running = 0;
  bool stopping = false;
  std::stop_source source;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  state_->source.request_stop();
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    ++state_->running;
  }
  // The thread owns a share of the state and signals its end through it;
  // joining is replaced by that wait, which can have a deadline.
  std::thread([state = state_, fn = std::move(fn)] {
    fn(state->source.get_token());
    std::lock_guard lock(state->mu);
    --state->running;
    state->cv.notify_all();
  }).detach();
  return true;
}

bool TaskGroup::stop(std::chrono::milliseconds deadline) {
  state_->source.request_stop();
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  return state_->cv.wait_for(lock, deadline, [&] { return state_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

bool sleepFor(std::stop_token token, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace rh::tasks
