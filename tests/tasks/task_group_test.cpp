/*
 * Tests a group of stop-token threads: stop(deadline) asks every task to stop and reports whether
 * all ended in time, after which spawn refuses work. A task that ignores its token outlives a
 * failed stop, and the group's destructor waits for it.
 */
#include "tasks/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopWakesSleepersAndWaitsForThem) {
  rh::tasks::TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.spawn([&](std::stop_token t) {
      // sleepFor returns false only when a stop cuts the sleep short.
      if (!rh::tasks::sleepFor(t, 1h)) ++ended;
    }));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.stop(5s));
  // Far under the hour each task asked for, so the stop woke them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_FALSE(group.spawn([](std::stop_token) {}));
}

TEST(TaskGroup, DeadlineLeavesAStubbornTaskRunningSafely) {
  std::atomic<bool> release{false}, done{false};
  {
    rh::tasks::TaskGroup group;
    group.spawn([&](std::stop_token) {
      while (!release) std::this_thread::sleep_for(1ms);
      done = true;
    });
    EXPECT_FALSE(group.stop(50ms));
    EXPECT_EQ(group.running(), 1u);
    release = true;
  }  // the destructor waits for it
  EXPECT_TRUE(done);
}

TEST(TaskGroup, SleepRunsItsTimeWithoutAStop) {
  std::stop_source never;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rh::tasks::sleepFor(never.get_token(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
