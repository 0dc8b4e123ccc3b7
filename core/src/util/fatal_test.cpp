#include "util/fatal.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lv {
namespace {

TEST(FatalRelay, ACheckFailedOnAnInnerThreadFailsAgainOnTheOwnersThread) {
  FatalRelay relay;
  relay.raise();  // nothing kept: returns
  bool went_on = false;
  unsigned line = 0;
  const auto inner = [&](const char* message) {
    bool ok = true;
    std::thread([&] {
      ok = relay.run([&] {
        line = std::source_location::current().line() + 1;
        fatal(message);
        went_on = true;
      });
    }).join();
    return ok;
  };
  EXPECT_FALSE(inner("the first check"));
  const unsigned first_line = line;
  EXPECT_FALSE(inner("the second check"));
  EXPECT_FALSE(went_on);
  EXPECT_TRUE(relay.failed());
  EXPECT_TRUE(relay.run([] {}));

  FatalScope scope;
  try {
    relay.raise();
    ADD_FAILURE() << "nothing raised";
  } catch (const FatalCheck& check) {
    EXPECT_EQ(check.message, "the first check");  // the first kept, where it failed
    EXPECT_EQ(check.where.line(), first_line);
  }
}

TEST(FatalRelayDeathTest, RaisedOutsideAScopeItEndsTheProcess) {
  FatalRelay relay;
  std::thread([&] { relay.run([] { fatal("a lost check"); }); }).join();
  EXPECT_DEATH(relay.raise(), "fatal: a lost check");
}

}  // namespace
}  // namespace lv
