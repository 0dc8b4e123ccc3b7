#pragma once
// The one process-wide path for unexpected internal failures (broken invariants, failed fatal
// checks), never for ordinary errors.
#include <optional>
#include <source_location>
#include <string>

namespace lv {

struct ProblemDescription {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::optional<std::string> message;
};

// "Loomvault 1.1.1 (macos)\npanicked at FILE:LINE:COLUMN" and, with a message, ":\n" and it.
std::string problem_details(const ProblemDescription& problem);

// Logs the failure at ERROR. Callable from any thread; never fails.
void report_unexpected_problem(const ProblemDescription& problem);

// Reports an uncaught exception (or any other call of std::terminate) and the core's fatal
// checks before the process ends.
void install_problem_hook();

// Reports a failure at the caller's place.
void unexpected_problem(std::string message, std::source_location where = std::source_location::current());

}  // namespace lv
