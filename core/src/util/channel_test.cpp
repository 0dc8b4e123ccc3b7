/*
 * Exercises the channel and the limiter with real threads, and the fake clock without real
 * waiting. The channel tests cover order, capacity and closing from either side; the limiter test
 * covers lowering the limit while it is fully in use.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/clock.hpp"
#include "util/limiter.hpp"

namespace lv {
namespace {

TEST(Channel, KeepsOrderAndBoundAndDeliversQueuedItemsAfterClose) {
  constexpr std::size_t kCapacity = 4;
  Channel<int> ch(kCapacity);
  std::atomic<int> sent{0};
  std::jthread producer([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(ch.send(i));
      sent.fetch_add(1);
    }
    ch.close_sender();
  });
  int expected = 0;
  while (auto item = ch.receive()) {
    EXPECT_EQ(*item, expected++);
    // Here expected counts the items received, so at most that many plus the four that fit in the
    // queue can have been sent.
    EXPECT_LE(sent.load(), expected + static_cast<int>(kCapacity));
  }
  EXPECT_EQ(expected, 200);
  EXPECT_FALSE(ch.receive().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  std::atomic<bool> second{true};
  // If close_receiver runs before this send starts, send still returns false, so the result does
  // not depend on timing.
  std::jthread producer([&] { second = ch.send(2); });  // blocks: the channel is full
  ch.close_receiver();
  producer.join();
  EXPECT_FALSE(second.load());
  EXPECT_FALSE(ch.send(3));
}

TEST(Limiter, LoweringTheLimitHoldsBackNewStartsUntilBelowIt) {
  Limiter limiter(2);
  limiter.acquire();
  limiter.acquire();
  limiter.set_limit(1);
  std::atomic<bool> started{false};
  std::jthread waiter([&] {
    limiter.acquire();
    started = true;
  });
  limiter.release();  // one in use: still not below the limit of 1
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(started.load());
  limiter.release();
  waiter.join();
  EXPECT_TRUE(started.load());
  // Two acquires and two releases cancel out, which leaves the waiter's own acquire.
  EXPECT_EQ(limiter.in_use(), 1u);
  {
    limiter.set_limit(3);
    // The value taken holds one slot until the block ends.
    auto p = limiter.take();
    EXPECT_EQ(limiter.in_use(), 2u);
  }
  EXPECT_EQ(limiter.in_use(), 1u);
}

TEST(FakeClock, RecordsWaitsWithoutWaiting) {
  FakeClock clock;
  const auto start = clock.now();
  clock.sleep_for(std::chrono::seconds(30));
  clock.sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(30005));
  EXPECT_EQ(clock.sleeps().size(), 2u);
  // 500 + (1000 - 500) / 2 = 750.
  EXPECT_EQ(clock.uniform(500, 1000), 750u);
  const auto v = system_clock()->uniform(3, 5);
  EXPECT_GE(v, 3u);
  EXPECT_LE(v, 5u);
}

}  // namespace
}  // namespace lv
