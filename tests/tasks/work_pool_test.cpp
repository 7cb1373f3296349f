#include "tasks/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// More blocking work than threads: it waits in line on the bounded threads,
// which are reused rather than started per piece, and all of it runs.
TEST(WorkPool, BoundedThreadsAreReusedAndTheQueueDrains) {
  rh::tasks::WorkPool pool(3);
  std::mutex mu;  // guards `open`, `ids`
  std::condition_variable cv;
  bool open = false;
  std::set<std::thread::id> ids;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pool.post([&] {
      ++started;
      std::unique_lock lock(mu);
      ids.insert(std::this_thread::get_id());
      cv.wait(lock, [&] { return open; });
      ++done;
    }));
  }
  ASSERT_TRUE(rh::test::waitFor([&] { return started == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rh::test::waitFor([&] { return done == 12; }));
  std::lock_guard lock(mu);
  EXPECT_LE(ids.size(), 3u);
}

TEST(WorkPool, IdleThreadsEndAndAStopRefusesWork) {
  rh::tasks::WorkPool pool(4, 50ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.post([&] { ++ran; });
  ASSERT_TRUE(rh::test::waitFor([&] { return ran == 4; }));
  EXPECT_TRUE(rh::test::waitFor([&] { return pool.threads() == 0; }));  // an idle pool holds no thread

  std::atomic<bool> release{false};
  pool.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(pool.stop(50ms));  // the deadline passes while it runs
  EXPECT_FALSE(pool.post([] {}));
  release = true;
  EXPECT_TRUE(pool.stop(5s));
  EXPECT_EQ(pool.threads(), 0u);
}

// A thread's own clean-up (its thread-local objects) has run by the time a
// stop or the pool's end returns, so nothing of the pool runs on into the
// process's exit; a pool may also be ended from its own work.
#ifndef _WIN32
// MinGW runs thread-local destructors apart from the thread's own exit, so
// there they show nothing about it; the joins are the same code.
struct ExitMark {
  std::atomic<int>* exited = nullptr;
  ~ExitMark() {
    if (exited) {
      std::this_thread::sleep_for(20ms);  // an exit that takes a while
      ++*exited;
    }
  }
};
thread_local ExitMark exitMark;
#endif

TEST(WorkPool, StopAndEndWaitForTheThreadsToExit) {
#ifndef _WIN32
  std::atomic<int> exited{0}, started{0};
  auto mark = [&] {
    if (!exitMark.exited) ++started;  // a thread's first work
    exitMark.exited = &exited;
  };
  {
    rh::tasks::WorkPool pool(3, 10ms);
    for (int i = 0; i < 3; ++i) pool.post(mark);
    // Threads that ended idle are joined by the next post or the stop.
    ASSERT_TRUE(rh::test::waitFor([&] { return pool.threads() == 0; }));
    const int before = started;
    pool.post(mark);
    EXPECT_EQ(exited.load(), before);
    EXPECT_TRUE(pool.stop(5s));
    EXPECT_EQ(exited.load(), started.load());
  }
#endif

  auto pool = std::make_unique<rh::tasks::WorkPool>(2);
  std::atomic<bool> ended{false};
  pool->post([&] {
    pool.reset();
    ended = true;
  });
  EXPECT_TRUE(rh::test::waitFor([&] { return ended.load(); }));
}

}  // namespace
