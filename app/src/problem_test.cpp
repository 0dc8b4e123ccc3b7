#include "problem.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

TEST(Problem, DetailsText) {
  EXPECT_EQ(problem_details({"src/a.cpp", 12, 5, "no state"}),
            "Loomvault 1.1.1 (macos)\npanicked at src/a.cpp:12:5:\nno state");
  EXPECT_EQ(problem_details({"src/a.cpp", 12, 5, std::nullopt}),
            "Loomvault 1.1.1 (macos)\npanicked at src/a.cpp:12:5");
}

}  // namespace
}  // namespace lv
