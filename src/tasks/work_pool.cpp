#include "tasks/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rh::tasks {

struct WorkPool::State {
  State(unsigned max, std::chrono::milliseconds idle) : maxThreads(max ? max : 1), idleExit(idle) {}
  // What is left here was ended by nobody who could join it: the last share
  // of the state went with a pool thread, which cannot join itself.
  ~State() {
    for (auto& t : finished) t.detach();
  }
  const unsigned maxThreads;
  const std::chrono::milliseconds idleExit;

  // `mu` guards the fields below; `wake` tells idle threads of new work or
  // the stop, `ended` tells stop() of a thread's end.
  mutable std::mutex mu;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  unsigned idle = 0;
  bool stopping = false;
  // Every thread is joined, so none is still exiting when the process tears
  // down. A thread moves its own handle from `live` to `finished` as it
  // ends; whoever comes next joins it, which waits only for the thread's exit.
  std::list<std::thread> live;
  std::vector<std::thread> finished;

  void run(std::list<std::thread>::iterator self);
  std::vector<std::thread> takeFinished() { return std::exchange(finished, {}); }
};

namespace {
// The pool whose thread this is, so that a pool released from its own work
// does not wait for itself.
thread_local const WorkPool::State* currentPool = nullptr;
}  // namespace

void WorkPool::State::run(std::list<std::thread>::iterator self) {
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
  finished.push_back(std::move(*self));
  live.erase(self);
  ended.notify_all();
}

namespace {

void join(std::vector<std::thread> threads) {
  for (auto& t : threads) t.join();
}

// Called under the state's lock: a failed start takes back its own work,
// and the thread finds its handle in place.
bool startWork(const std::shared_ptr<WorkPool::State>& state, std::function<void()> work) {
  auto& s = *state;
  s.queue.push_back(std::move(work));
  if (s.idle >= s.queue.size() || s.live.size() >= s.maxThreads) {
    s.wake.notify_one();
    return true;
  }
  auto at = s.live.emplace(s.live.end());
  try {
    *at = std::thread([state, at] { state->run(at); });
  } catch (const std::system_error&) {
    // No thread to be had: the threads already running take the work.
    s.live.erase(at);
    if (s.live.empty()) {
      s.queue.pop_back();
      return false;
    }
  }
  return true;
}

}  // namespace

WorkPool::WorkPool(unsigned maxThreads, std::chrono::milliseconds idleExit)
    : state_(std::make_shared<State>(maxThreads, idleExit)) {}

WorkPool::~WorkPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  const unsigned self = currentPool == state_.get() ? 1 : 0;
  state_->ended.wait(lock, [&] { return state_->live.size() == self; });
  auto finished = state_->takeFinished();
  lock.unlock();
  join(std::move(finished));
}

bool WorkPool::post(std::function<void()> work) {
  std::vector<std::thread> finished;
  bool queued;
  {
    std::unique_lock lock(state_->mu);
    if (state_->stopping) return false;
    finished = state_->takeFinished();
    queued = startWork(state_, std::move(work));
  }
  join(std::move(finished));
  return queued;
}

bool WorkPool::stop(std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  const unsigned self = currentPool == state_.get() ? 1 : 0;
  const bool all = state_->ended.wait_for(lock, deadline, [&] { return state_->live.size() == self; });
  auto finished = state_->takeFinished();
  lock.unlock();
  join(std::move(finished));
  return all;
}

unsigned WorkPool::threads() const {
  std::lock_guard lock(state_->mu);
  return static_cast<unsigned>(state_->live.size());
}

}  // namespace rh::tasks
