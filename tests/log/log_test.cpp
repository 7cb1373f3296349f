/*
 * Tests the tagged logger. Each call emits one line with a tag prefix such as "[Cloud] ", "[Proxy]
 * " or "[DEBUG] ". While a Capture lives, its callback gets each line without the newline; a
 * nested Capture takes the lines until it ends, then the outer one resumes. With no Capture, the
 * line goes to standard output with "\n".
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Eight threads write 50 lines each, 400 in all. The sink can be called from any of them, so it
// locks before appending.
TEST(Log, TaggedLinesFromManyThreadsStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  rh::log::Capture capture([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  const std::string payload(4000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) rh::log::cloud(std::to_string(t) + payload);
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    // Each message is one digit plus 4000 'x', so a line of 8 + 1 + 4000 characters proves no line
    // was split or merged with another.
    ASSERT_EQ(l.size(), std::string("[Cloud] 0").size() + payload.size()) << l.substr(0, 20);
    EXPECT_EQ(l.substr(0, 8), "[Cloud] ");
  }
}

// Lines logged while b lives reach only b, and after b ends they reach only a.
TEST(Log, EachTagAndCaptureEnd) {
  std::vector<std::string> outer, inner;
  rh::log::Capture a([&](std::string_view l) { outer.emplace_back(l); });
  {
    rh::log::Capture b([&](std::string_view l) { inner.emplace_back(l); });
    rh::log::proxy("Restarting Virtual Cloud Printer...");
    rh::log::debug("User not logged in, registering without user_id");
  }
  rh::log::cloud("Starting cloud polling loop...");
  EXPECT_EQ(inner, (std::vector<std::string>{"[Proxy] Restarting Virtual Cloud Printer...",
                                             "[DEBUG] User not logged in, registering without user_id"}));
  EXPECT_EQ(outer, (std::vector<std::string>{"[Cloud] Starting cloud polling loop..."}));
}

TEST(Log, WritesOneLineToStandardOutput) {
  testing::internal::CaptureStdout();
  rh::log::proxy("Captured 3 bytes");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Proxy] Captured 3 bytes\n");
}

}  // namespace
