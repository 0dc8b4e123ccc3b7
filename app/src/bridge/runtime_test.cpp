#include "bridge/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "bridge/command.hpp"
#include "bridge_harness.hpp"

namespace lv::bridge {
namespace {

TEST(Runtime, TrackerCountsPoolJobsAndThreadsUntilTheyEnd) {
  Runtime rt(2, 1);
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(rt.tasks.post([&] {
      while (!release.load()) std::this_thread::yield();
      ++ran;
    }));
  ASSERT_TRUE(rt.blocking.post([] { throw std::runtime_error("boom"); }));  // reported, not fatal
  ASSERT_TRUE(start_tracked_thread(rt, "test thread", 2 << 20, [&] { ++ran; }));
  EXPECT_FALSE(rt.tracker.wait_quiet(std::chrono::milliseconds(50)));
  release = true;
  EXPECT_TRUE(rt.tracker.wait_quiet(std::chrono::seconds(10)));
  EXPECT_EQ(ran.load(), 5);
  rt.refuse_threads = true;
  EXPECT_FALSE(start_tracked_thread(rt, "refused", 0, [&] { ++ran; }));
  EXPECT_EQ(rt.tracker.busy(), 0u);
  rt.tasks.shutdown();
  EXPECT_FALSE(rt.tasks.post([] {}));
}

TEST(Runtime, AThrowingBodyIsAnsweredOnceWithTheErrorUserError) {
  test::BridgeHarness h(test::without_service());
  for (bool task : {false, true}) {
    shell::CommandMessage msg;
    msg.command = "desktop_test";
    msg.app = &h.app();
    int answers = 0;
    std::string text;
    std::mutex mu;
    msg.responder = std::make_shared<shell::Responder>([&](bool ok, shell::Json v) {
      std::lock_guard lock(mu);
      ++answers;
      EXPECT_FALSE(ok);
      text = v.dump();
    });
    auto body = [](shell::AppHandle&, AppState&) -> Reply { throw std::runtime_error("boom"); };
    if (task)
      answer_from_task(msg, body);
    else
      answer_now(msg, body);
    ASSERT_TRUE(h.wait_quiet());
    std::lock_guard lock(mu);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(text, R"({"code":"error","message":"Something went wrong. Please try again."})");
  }
}

}  // namespace
}  // namespace lv::bridge
