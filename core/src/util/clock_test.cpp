/*
 * Tests that a stop flag cuts waits short, on the real clock and on the fake one.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lv {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, StopCutsAWaitShort) {
  auto clock = system_clock();
  std::atomic<bool> stop{true};
  EXPECT_FALSE(clock->sleep_unless(30s, stop));  // set already: no wait at all

  stop = false;
  std::jthread setter([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock->sleep_unless(60s, stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // far below the minute asked for

  std::atomic<bool> never{false};
  EXPECT_TRUE(clock->sleep_unless(1ms, never));
}

TEST(FakeClock, StopAwareWaitsAreRecordedAndCutByTheHook) {
  FakeClock clock;
  std::atomic<bool> stop{false};
  EXPECT_TRUE(clock.sleep_unless(1000ms, stop));
  // The flag is set from inside the wait, between the fake's two checks of it, so no second thread
  // is needed.
  clock.on_stoppable_sleep([&](Clock::Duration d) {
    if (d == 2000ms) stop = true;
  });
  const auto before = clock.now();
  EXPECT_FALSE(clock.sleep_unless(2000ms, stop));
  EXPECT_EQ(clock.now(), before);  // the cut wait did not pass
  clock.sleep_for(5ms);
  // The cut wait is recorded as well; the plain 5 ms one does not count as stop-aware.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1000ms, 2000ms, 5ms}));
  EXPECT_EQ(clock.stoppable_sleeps(), 2u);
}

}  // namespace
}  // namespace lv
