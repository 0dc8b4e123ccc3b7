/*
 * Checks how a relay carries a failure from a worker thread to the thread that owns it. The
 * worker's code goes through run(), which returns false when it failed; raise(), called after the
 * join, brings back the first failure kept, as a FatalCheck inside a FatalScope or as the thrown
 * exception itself. With no scope open, a kept check ends the process.
 */
#include "util/fatal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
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
        // Must stay directly above the fatal() call: the + 1 names the next line, which is
        // compared with check.where below.
        line = std::source_location::current().line() + 1;
        fatal(message);
        went_on = true;
      });
    }).join();
    return ok;
  };
  EXPECT_FALSE(inner("the first check"));
  // Copied now because the second call overwrites line.
  const unsigned first_line = line;
  EXPECT_FALSE(inner("the second check"));
  EXPECT_FALSE(went_on);
  EXPECT_TRUE(relay.failed());
  // A kept failure does not make a later part that succeeds report false.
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

// What the owner's thread got from raise().
std::string raised_by(FatalRelay& relay) {
  try {
    relay.raise();
    return "nothing";
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first.
    return "bad_alloc";
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (int n) {
    return "int " + std::to_string(n);
  } catch (...) {
    return "something else";
  }
}

// Whatever an inner thread throws ends only its part; the owner gets the first of it.
TEST(FatalRelay, AnExceptionOnAnInnerThreadIsThrownAgainOnTheOwnersThread) {
  struct Case {
    std::function<void()> fail;
    const char* raised;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("a report failed"); }, "exception: a report failed"},
      {[] { throw std::bad_alloc(); }, "bad_alloc"},
      {[] { throw 7; }, "int 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raised);
    FatalRelay relay;
    bool ok = true;
    std::thread([&] { ok = relay.run(c.fail); }).join();
    // The first thread is joined before this one starts, which fixes the order of the two
    // failures.
    std::thread([&] { relay.run([] { throw std::runtime_error("a later one"); }); }).join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(relay.failed());
    EXPECT_EQ(raised_by(relay), c.raised);
  }
}

TEST(FatalRelayDeathTest, RaisedOutsideAScopeItEndsTheProcess) {
  FatalRelay relay;
  std::thread([&] { relay.run([] { fatal("a lost check"); }); }).join();
  EXPECT_DEATH(relay.raise(), "fatal: a lost check");
}

}  // namespace
}  // namespace lv
