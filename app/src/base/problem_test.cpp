/*
 * Checks what becomes of an unexpected failure: the details text built from it, the warning dialog
 * that offers to copy that text, and the entry in the log. The dialog tests use a fake application
 * and answer its held messages themselves, while the guarded test runs real threads against the
 * process-wide slot. Failures that end the process run inside death tests: the child process
 * writes the log, and the parent reads it back from a temporary directory.
 */
#include "base/problem.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/logging.hpp"
#include "fake_app.hpp"
#include "temp_dir.hpp"
#include "util/fatal.hpp"

namespace lv {
namespace {

TEST(Problem, DetailsText) {
  EXPECT_EQ(problem_details({"src/a.cpp", 12, 5, "no state"}),
            "Loomvault 1.1.1 (macos)\npanicked at src/a.cpp:12:5:\nno state");
  // Without a message the text stops after the column, with no trailing colon or newline.
  EXPECT_EQ(problem_details({"src/a.cpp", 12, 5, std::nullopt}),
            "Loomvault 1.1.1 (macos)\npanicked at src/a.cpp:12:5");
}

TEST(ProblemDialog, ShownOnlyWithTheSlotSetAndCopiesOnlyOnAccept) {
  enum class Answer { accept, close, dropped };
  struct Case {
    bool slot_set;
    Answer answer;
    bool dialog;
    bool copied;
  };
  // All six pairings of slot and answer: the dialog depends on the slot alone, the copy on both.
  const Case cases[] = {
      {false, Answer::accept, false, false},  {false, Answer::close, false, false},
      {false, Answer::dropped, false, false}, {true, Answer::accept, true, true},
      {true, Answer::close, true, false},     {true, Answer::dropped, true, false},
  };
  const std::string details = problem_details({"src/a.cpp", 3, 9, "no state"});
  for (const auto& c : cases) {
    shell::FakeApp app;
    // Held messages keep their answer callbacks in `held`, so the test can inspect the dialog
    // first and then answer it or drop it.
    app.fake_dialogs.hold_messages = true;
    ProblemDialogSlot slot;
    if (c.slot_set) slot.set(app);
    slot.show(details);
    // An ASSERT, because messages[0] is read next and must exist.
    ASSERT_EQ(app.fake_dialogs.messages.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      const auto& d = app.fake_dialogs.messages[0];
      EXPECT_EQ(d.title, "Loomvault");
      EXPECT_EQ(d.text,
                "Something went wrong in the Loomvault app. Your designs are safe. You can keep working, or "
                "copy the "
                "details for Loomvault support.");
      EXPECT_EQ(d.kind, shell::MessageKind::warning);
      EXPECT_EQ(d.ok_label, "Copy details");
      EXPECT_EQ(d.cancel_label, "Close");
      EXPECT_FALSE(d.parent);
      ASSERT_EQ(app.fake_dialogs.held.size(), 1u);
      if (c.answer == Answer::accept) app.fake_dialogs.held[0](true);
      if (c.answer == Answer::close) app.fake_dialogs.held[0](false);
      // Destroys the callback. For `dropped` this is all that happens to it, so the check below
      // also covers a dialog that goes away unanswered.
      app.fake_dialogs.held.clear();
    }
    EXPECT_EQ(app.fake_clipboard.writes,
              c.copied ? std::vector<std::string>{details} : std::vector<std::string>{});
  }
}

TEST(ProblemDialog, TheSlotKeepsItsFirstApplicationAndRetiringSilencesIt) {
  shell::FakeApp first, second;
  ProblemDialogSlot slot;
  slot.set(first);
  // A second set() changes nothing: both messages below still reach `first`.
  slot.set(second);
  slot.show("a");
  slot.show("b");  // no guard against repetition
  EXPECT_EQ(first.fake_dialogs.messages.size(), 2u);
  EXPECT_TRUE(second.fake_dialogs.messages.empty());
  slot.retire();
  slot.show("c");
  // Still the two from "a" and "b"; "c" came after retire() and added nothing.
  EXPECT_EQ(first.fake_dialogs.messages.size(), 2u);
}

TEST(Guarded, AFailingWorkerIsReportedAndTheProgramRunsOn) {
  test::TempDir dir;
  auto& app = shell::process_fake_app();  // the process-wide slot keeps it
  app.fake_dialogs.hold_messages = true;
  problem_dialog_app().set(app);
  // The application is shared by the whole process, so the test counts from what is already there
  // instead of from zero.
  const auto before = app.fake_dialogs.messages.size();
  // Each flag starts as the opposite of what is expected, so a guarded() result that never arrives
  // fails the test.
  bool ok_thrown = true, ok_fatal = true, ok_plain = false;
  {
    auto guard = log::start_logging({dir.path()});
    // Each thread is joined before the next step, so the flags it writes by reference are read
    // without a race.
    std::thread([&] {
      ok_thrown = guarded("upload task", [] { throw std::runtime_error("lost the job store"); });
    }).join();
    std::thread([&] { ok_fatal = guarded("scan thread", [] { fatal("job store lock poisoned"); }); }).join();
    std::thread([&] { ok_plain = guarded("quiet", [] {}); }).join();
  }
  EXPECT_FALSE(ok_thrown);
  EXPECT_FALSE(ok_fatal);
  EXPECT_TRUE(ok_plain);
  // Two dialogs, one per failure; this thread goes on.
  EXPECT_EQ(app.fake_dialogs.messages.size(), before + 2);
  std::string all;
  // Joins every file in the directory, so the test does not depend on the log's file name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += test::read_file(e.path());
  EXPECT_NE(all.find("panicked at app/src/base/problem_test.cpp:"), std::string::npos) << all;
  // The label given to guarded() stands before the message: "upload task" and "lost the job store"
  // give "upload task: lost the job store".
  EXPECT_NE(all.find(":\nupload task: lost the job store\n"), std::string::npos) << all;
  EXPECT_NE(all.find(":\nscan thread: job store lock poisoned\n"), std::string::npos) << all;
}

TEST(ProblemDeathTest, FailuresThatEndTheProcessAreLoggedFirst) {
  struct Case {
    void (*fail)();
    const char* message;
  };
  // Neither failure passes through guarded(): the first is an exception that escapes a thread and
  // so terminates the process, the second a direct fatal().
  const Case cases[] = {
      {[] { std::thread([] { throw std::runtime_error("lost the job store"); }).join(); },
       "lost the job store"},
      {[] { fatal("job store lock poisoned"); }, "job store lock poisoned"},
  };
  for (const auto& c : cases) {
    // Created in the parent, so the directory and its log outlive the child that dies.
    test::TempDir dir;
    // The empty pattern accepts any error output; what was reported is checked in the log instead.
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
    // The message has a line to itself without a label, since no guarded() entry was involved.
    EXPECT_NE(all.find(":\n" + std::string(c.message) + "\n"), std::string::npos) << all;
  }
}

TEST(ProblemDeathTest, AFailedCheckInAGuardedEntryOfTheMainThreadEndsTheProgram) {
  test::TempDir dir;
  // Exit status 0 does not count as a death, so reaching the final std::exit(0) after guarded()
  // returns would fail the test.
  EXPECT_DEATH(
      {
        auto guard = log::start_logging({dir.path()});
        install_problem_hook();
        // Another thread's guarded entry ends only its own work ...
        bool other_ok = true;
        std::thread([&] { other_ok = guarded("worker", [] { fatal("worker check"); }); }).join();
        if (other_ok) std::exit(0);  // would be a wrong survival: the death test then fails
        // ... while the main thread's does not go on after a broken invariant.
        guarded("command", [] { fatal("main thread check"); });
        std::exit(0);
      },
      "");
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += test::read_file(e.path());
  EXPECT_NE(all.find(":\nworker: worker check\n"), std::string::npos) << all;
  // Unlike the worker's entry, this one carries no label: "command: " does not appear before the
  // message.
  EXPECT_NE(all.find(":\nmain thread check\n"), std::string::npos) << all;
}

}  // namespace
}  // namespace lv
