#pragma once
// The one process-wide path for unexpected internal failures (broken invariants, failed fatal
// checks), never for ordinary errors.
#include <exception>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "util/fatal.hpp"

namespace lv {

namespace shell {
class AppHandle;
}

struct ProblemDescription {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::optional<std::string> message;
};

// "Loomvault 1.1.1 (macos)\npanicked at FILE:LINE:COLUMN" and, with a message, ":\n" and it.
std::string problem_details(const ProblemDescription& problem);

// Logs the failure at ERROR and, once the application handle is in the slot, shows the warning
// dialog that offers to copy the details. Callable from any thread; never fails, never waits.
void report_unexpected_problem(const ProblemDescription& problem);

// The set-once slot of the application handle for the dialog.
class ProblemDialogSlot {
 public:
  // The first call sets it; later calls change nothing.
  void set(shell::AppHandle& app);
  // Before the application goes away: from then on nothing is shown. Waits for a report that is
  // handing its dialog to the application right now.
  void retire();
  // Shows the warning dialog with these details when the slot holds an application: "Copy
  // details" puts them on the clipboard, "Close" does nothing. Returns at once.
  void show(const std::string& details);

 private:
  std::shared_mutex mu_;
  shell::AppHandle* app_ = nullptr;
  bool retired_ = false;
};
// The process-wide slot that report_unexpected_problem reads.
ProblemDialogSlot& problem_dialog_app();

// Reports an uncaught exception (or any other call of std::terminate) and the core's fatal
// checks outside a guarded entry before the process ends. The calling thread becomes the
// program's main thread (the one that runs the event loop).
void install_problem_hook();
// True on the thread that installed the hook.
bool on_program_main_thread();

// Reports a failure at the caller's place.
void unexpected_problem(std::string message, std::source_location where = std::source_location::current());

// The entry of a thread or task: runs `fn`; an exception that escapes it or a fatal check inside
// it ends only this work, is reported as an unexpected problem (named after `name`), and the
// program runs on. Returns false when the work ended so. On the program's main thread a failed
// check still ends the program (after its report); an exception ends only this work there too.
template <class F>
bool guarded(std::string_view name, F&& fn, std::source_location where = std::source_location::current()) {
  std::optional<ProblemDescription> problem;
  try {
    // A failed check on the main thread ends the program: the event loop does not go on after a
    // broken invariant. Everywhere else it ends only this work.
    std::optional<FatalScope> scope;
    if (!on_program_main_thread()) scope.emplace();
    std::forward<F>(fn)();
  } catch (const FatalCheck& f) {
    problem = ProblemDescription{f.where.file_name(), f.where.line(), f.where.column(),
                                 std::string(name) + ": " + f.message};
  } catch (const std::exception& e) {
    problem = ProblemDescription{where.file_name(), where.line(), where.column(),
                                 std::string(name) + ": " + e.what()};
  } catch (...) {
    problem = ProblemDescription{where.file_name(), where.line(), where.column(), std::string(name)};
  }
  if (!problem) return true;
  report_unexpected_problem(*problem);
  return false;
}

}  // namespace lv
