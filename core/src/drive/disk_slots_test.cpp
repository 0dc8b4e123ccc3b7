/*
 * Checks the queue order and the stop path of the disk slots with real threads. The main thread
 * takes the slot first, so that no waiter is served early, and joins the waiters before it reads
 * what they recorded.
 */
#include "drive/disk_slots.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace lv {
namespace {

TEST(DiskSlots, TurnsAreServedInTheOrderTheyWereTaken) {
  DiskSlots slots;
  std::atomic<bool> stop{false};
  std::optional<DiskSlot> held = slots.try_take(1);
  ASSERT_TRUE(held);
  std::vector<DiskTurn> turns;
  // The places in the queue are fixed here on one thread, so the start order of the waiters cannot
  // change the result.
  for (int i = 0; i < 4; ++i) turns.push_back(slots.queue_for(1));
  EXPECT_FALSE(slots.try_take(1));  // taken, and turns wait
  EXPECT_TRUE(slots.try_take(2));   // another disk is free

  std::mutex m;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  for (int i = 3; i >= 0; --i)  // started in the opposite order
    waiters.emplace_back([&, i, turn = std::move(turns[static_cast<std::size_t>(i)])]() mutable {
      auto slot = slots.wait_turn(std::move(turn), stop);
      // The slot is declared before this lock and outlives it, so the next turn cannot record
      // itself first.
      std::lock_guard lock(m);
      served.push_back(slot ? i : -1);
    });
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(slots.try_take(1));
}

TEST(DiskSlots, ARaisedStopFlagEndsTheWaitAndLeavesTheQueue) {
  DiskSlots slots;
  std::atomic<bool> stop{false};
  std::optional<DiskSlot> held = slots.try_take(1);
  DiskTurn turn = slots.queue_for(1);
  bool served = true;
  std::thread waiter([&] { served = slots.wait_turn(std::move(turn), stop).has_value(); });
  stop = true;
  // Raising the flag alone wakes nobody; a sleeping waiter needs this call to look at it.
  slots.wake_waiters();
  waiter.join();
  EXPECT_FALSE(served);
  held.reset();
  EXPECT_TRUE(slots.try_take(1));  // nothing waits any more
}

}  // namespace
}  // namespace lv
