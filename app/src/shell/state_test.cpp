/*
 * Checks that the registry keeps the first value of each type, refuses a second, and holds values
 * of different types side by side.
 */
#include "shell/state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lv::shell {
namespace {

struct Counter {
  int n = 0;
};

TEST(StateRegistry, OneValuePerTypeFirstOneKept) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>(Counter{2})));
  // Compares pointers: the registry returns the very object registered.
  EXPECT_EQ(registry.get<Counter>(), first);
  EXPECT_TRUE(registry.manage(std::make_shared<std::string>("other type")));
  EXPECT_EQ(*registry.get<std::string>(), "other type");
  EXPECT_EQ(registry.get<Counter>()->n, 1);
}

}  // namespace
}  // namespace lv::shell
