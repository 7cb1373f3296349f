#include "tasks/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace rh::tasks {

struct WorkPool::State {
  State(unsigned max, std::chrono::milliseconds idle) : maxThreads(max ? max : 1), idleExit(idle) {}
  const unsigned maxThreads;
  const std::chrono::milliseconds idleExit;

  // `mu` guards the fields below; `wake` tells idle threads of new work or
  // the stop, `ended` tells stop() of a thread's end.
  mutable std::mutex mu;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  unsigned threads = 0;
  unsigned idle = 0;
  bool stopping = false;

  void run();
};

namespace {
// The pool whose thread this is, so that a pool released from its own work
// does not wait for itself.
thread_local const WorkPool::State* currentPool = nullptr;
}  // namespace

void WorkPool::State::run() {
  currentPool = this;
  std::unique_lock lock(mu);
  for (;;) {
    if (queue.empty()) {
      if (stopping) break;
      ++idle;
      const bool woken = wake.wait_for(lock, idleExit, [&] { return !queue.empty() || stopping; });
      --idle;
      if (!woken) break;
      continue;
    }
    auto work = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // released before the lock, like any other work's captures
    lock.lock();
  }
  --threads;
  ended.notify_all();
}

WorkPool::WorkPool(unsigned maxThreads, std::chrono::milliseconds idleExit)
    : state_(std::make_shared<State>(maxThreads, idleExit)) {}

WorkPool::~WorkPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  const unsigned self = currentPool == state_.get() ? 1 : 0;
  state_->ended.wait(lock, [&] { return state_->threads == self; });
}

bool WorkPool::post(std::function<void()> work) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(work));
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->maxThreads) {
    state_->wake.notify_one();
    return true;
  }
  // Started under the lock, so that a failed start takes back its own work.
  ++state_->threads;
  try {
    // The thread holds a share of the state and reports its end through it;
    // stop() waits for that report, which can have a deadline.
    std::thread([state = state_] { state->run(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the threads already running take the work.
    --state_->threads;
    if (state_->threads == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

bool WorkPool::stop(std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  const unsigned self = currentPool == state_.get() ? 1 : 0;
  return state_->ended.wait_for(lock, deadline, [&] { return state_->threads == self; });
}

unsigned WorkPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace rh::tasks
