#include "shell/first_loads.hpp"

#include <gtest/gtest.h>

namespace lv::shell {
namespace {

using Load = FirstLoads::Load;
using Loads = std::vector<Load>;

TEST(FirstLoads, HiddenPageLoadsAtOnceWhenNoShownWindowWaits) {
  FirstLoads f;
  EXPECT_FALSE(f.hold("main", "https://app.example"));
  EXPECT_FALSE(f.holding());
}

TEST(FirstLoads, HiddenPageWaitsForEveryShownWindowsFirstPage) {
  FirstLoads f;
  f.showing("splash");
  f.showing("other");
  ASSERT_TRUE(f.hold("main", "https://app.example"));
  ASSERT_TRUE(f.hold("second", "https://app.example/b"));
  EXPECT_TRUE(f.holding());
  EXPECT_EQ(f.shown_page("splash"), Loads{});  // "other" is still on its way
  EXPECT_EQ(f.shown_page("splash"), Loads{});  // a second report of the same window changes nothing
  EXPECT_EQ(f.shown_page("other"),
            (Loads{{"main", "https://app.example"}, {"second", "https://app.example/b"}}));
  EXPECT_FALSE(f.holding());
  // Once the shown windows are on screen, later hidden pages load at once.
  EXPECT_FALSE(f.hold("third", "https://app.example/c"));
}

TEST(FirstLoads, ShowingTheHiddenWindowTakesItsLoadOnce) {
  FirstLoads f;
  f.showing("splash");
  ASSERT_TRUE(f.hold("main", "https://app.example"));
  EXPECT_EQ(f.release("splash"), std::nullopt);
  EXPECT_EQ(f.release("main"), "https://app.example");
  EXPECT_EQ(f.release("main"), std::nullopt);
  EXPECT_EQ(f.shown_page("splash"), Loads{});  // nothing left to start
}

TEST(FirstLoads, TimeLimitReleasesEverythingAndEndsTheWait) {
  FirstLoads f;
  f.showing("splash");
  ASSERT_TRUE(f.hold("main", "https://app.example"));
  EXPECT_EQ(f.release_all(), (Loads{{"main", "https://app.example"}}));
  EXPECT_EQ(f.release_all(), Loads{});
  EXPECT_FALSE(f.hold("late", "https://app.example"));
  EXPECT_EQ(f.shown_page("splash"), Loads{});
}

}  // namespace
}  // namespace lv::shell
