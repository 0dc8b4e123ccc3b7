/*
 * Turns an internal failure into one ERROR log record. Direct callers, the terminate handler and
 * the fatal hook each fill a ProblemDescription, and all of them end in report_unexpected_problem.
 * The two hooks also flush the log, since std::abort runs no destructors that could write out
 * pending lines. install_problem_hook must run before a failure for the hooks to see it.
 */
#include "problem.hpp"

#include <cstdlib>
#include <exception>

#include "config.hpp"
#include "logging.hpp"
#include "util/fatal.hpp"
#include "version.hpp"

namespace lv {

std::string problem_details(const ProblemDescription& p) {
  std::string out = std::string(config::kProductName) + " " + std::string(kVersion) + " (" +
                    std::string(config::kPlatform) + ")\npanicked at " + p.file + ":" +
                    std::to_string(p.line) + ":" + std::to_string(p.column);
  if (p.message) out += ":\n" + *p.message;
  return out;
}

void report_unexpected_problem(const ProblemDescription& problem) {
  log::error("unexpected problem in the app", {log::field("details", problem_details(problem))});
}

void unexpected_problem(std::string message, std::source_location where) {
  report_unexpected_problem({where.file_name(), where.line(), where.column(), std::move(message)});
}

namespace {
// The last report of a process that is about to abort: it must reach the file first.
void report_before_abort(std::optional<std::string> message) {
  report_unexpected_problem({"<unknown>", 0, 0, std::move(message)});
  log::flush(std::chrono::seconds(1));
}
}  // namespace

void install_problem_hook() {
  std::set_terminate([] {
    std::optional<std::string> message;
    // A plain call of std::terminate has no current exception; message then stays unset and the
    // report ends after the column.
    if (auto e = std::current_exception()) {
      try {
        // Rethrowing is how the type behind an exception_ptr is reached. Both catches are needed:
        // an exception leaving a terminate handler would end the process before the report.
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
      }
    }
    report_before_abort(message);
    std::abort();
  });
  set_fatal_hook([](const std::string& message) { report_before_abort(message); });
}

}  // namespace lv
