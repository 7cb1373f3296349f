#include "tasks/task_group.hpp"

#include <iterator>
#include <list>
#include <thread>

namespace rh::tasks {

struct TaskGroup::State {
  struct Thread {
    std::thread thread;
    bool ended = false;  // its task has returned; joining it waits only for the thread's exit
  };

  mutable std::mutex mu;  // guards all below; cv signals changes of running
  std::condition_variable cv;
  std::size_t running = 0;
  bool stopping = false;
  std::stop_source source;
  std::list<Thread> threads;

  // Takes out the threads whose tasks have returned (all, when none runs),
  // for joining outside the lock. A thread that is still exiting can
  // otherwise outlive the process's own teardown and crash it there.
  std::list<Thread> takeEnded() {
    std::list<Thread> ended;
    for (auto it = threads.begin(); it != threads.end();) {
      const auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads, it);
      it = next;
    }
    return ended;
  }
};

namespace {

void join(std::list<TaskGroup::State::Thread> threads) {
  for (auto& t : threads) t.thread.join();
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  state_->source.request_stop();
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.wait(lock, [&] { return state_->running == 0; });
  auto ended = state_->takeEnded();
  lock.unlock();
  join(std::move(ended));
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  std::list<State::Thread> ended;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    ++state_->running;
    ended = state_->takeEnded();
    // The thread owns a share of the state and signals its end through it,
    // so a stop can wait for it with a deadline; the thread itself is
    // joined once its task has returned.
    auto& entry = state_->threads.emplace_back();
    entry.thread = std::thread([state = state_, &entry, fn = std::move(fn)]() mutable {
      fn(state->source.get_token());
      fn = nullptr;  // the task's captures go before its end is told
      std::lock_guard lock(state->mu);
      entry.ended = true;
      --state->running;
      state->cv.notify_all();
    });
  }
  join(std::move(ended));
  return true;
}

bool TaskGroup::stop(std::chrono::milliseconds deadline) {
  state_->source.request_stop();
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  if (!state_->cv.wait_for(lock, deadline, [&] { return state_->running == 0; })) return false;
  auto ended = state_->takeEnded();
  lock.unlock();
  join(std::move(ended));
  return true;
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
