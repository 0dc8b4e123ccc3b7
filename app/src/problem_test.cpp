/*
 * Checks the report text by itself, then lets processes really die and reads the log they leave
 * behind. The second test covers both hooks that install_problem_hook sets, and the order of
 * report first, end of process second.
 */
#include "problem.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "logging.hpp"
#include "temp_dir.hpp"
#include "util/fatal.hpp"

namespace lv {
namespace {

TEST(Problem, DetailsText) {
  EXPECT_EQ(problem_details({"src/a.cpp", 12, 5, "no state"}),
            "Loomvault 1.1.1 (macos)\npanicked at src/a.cpp:12:5:\nno state");
  EXPECT_EQ(problem_details({"src/a.cpp", 12, 5, std::nullopt}),
            "Loomvault 1.1.1 (macos)\npanicked at src/a.cpp:12:5");
}

TEST(ProblemDeathTest, FailuresThatEndTheProcessAreLoggedFirst) {
  struct Case {
    void (*fail)();
    const char* message;
  };
  // The first case lets an exception leave a thread's function, which makes the runtime call
  // std::terminate; the second takes the fatal hook, where no exception exists.
  const Case cases[] = {
      {[] { std::thread([] { throw std::runtime_error("lost the job store"); }).join(); },
       "lost the job store"},
      {[] { fatal("job store lock poisoned"); }, "job store lock poisoned"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The statement runs in a child process, so the hooks and the logger set up there leave the
    // parent as it was. The files in dir are what the parent has to judge by.
    EXPECT_DEATH(
        {
          auto guard = log::start_logging({dir.path()});
          install_problem_hook();
          c.fail();
        },
        "");
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += test::read_file(e.path());
    EXPECT_NE(all.find("ERROR unexpected problem in the app details=Loomvault 1.1.1 (macos)\npanicked at "),
              std::string::npos)
        << all;
    // The newline on either side proves that the message stands whole, with nothing cut off or
    // appended.
    EXPECT_NE(all.find(":\n" + std::string(c.message) + "\n"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace lv
