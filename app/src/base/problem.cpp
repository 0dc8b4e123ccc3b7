/*
 * Turns an unexpected failure into one text that goes to the error log and then to a warning
 * dialog. Direct callers pass a source location, while the terminate handler and the fatal hook
 * report "<unknown>:0:0" and flush the log afterwards. The dialog depends on a slot shared by all
 * threads: before set() or after retire(), a report is only logged.
 */
#include "base/problem.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/config.hpp"
#include "base/logging.hpp"
#include "shell/app_handle.hpp"
#include "version.hpp"

namespace lv {

void ProblemDialogSlot::set(shell::AppHandle& app) {
  std::unique_lock lock(mu_);
  if (app_ == nullptr) app_ = &app;
}

void ProblemDialogSlot::retire() {
  // The exclusive lock waits out each show() holding the shared one, so none is still using the
  // handle to open a dialog once this returns.
  std::unique_lock lock(mu_);
  retired_ = true;
}

void ProblemDialogSlot::show(const std::string& details) {
  // Shared, so reports from several threads don't block one another; held until message() has
  // returned.
  std::shared_lock lock(mu_);
  if (app_ == nullptr || retired_) return;
  shell::AppHandle* app = app_;
  shell::MessageDialog dialog;
  dialog.title = std::string(config::kProductName);
  dialog.text =
      "Something went wrong in the Loomvault app. Your designs are safe. You can keep working, or copy the "
      "details for Loomvault support.";
  dialog.kind = shell::MessageKind::warning;
  dialog.ok_label = "Copy details";
  dialog.cancel_label = "Close";
  app->dialogs().message(std::move(dialog), [app, details](bool copy) {
    if (copy) app->clipboard().write_text(details);
  });
}

ProblemDialogSlot& problem_dialog_app() {
  // Never destroyed: threads that outlive main may still report.
  static auto* slot = new ProblemDialogSlot;
  return *slot;
}

std::string problem_details(const ProblemDescription& p) {
  std::string out = std::string(config::kProductName) + " " + std::string(kVersion) + " (" +
                    std::string(config::kPlatform) + ")\npanicked at " + p.file + ":" +
                    std::to_string(p.line) + ":" + std::to_string(p.column);
  if (p.message) out += ":\n" + *p.message;
  return out;
}

void report_unexpected_problem(const ProblemDescription& problem) {
  try {
    const auto details = problem_details(problem);
    // Logged before the dialog, so a throw while building the dialog doesn't lose the record.
    log::error("unexpected problem in the app", {log::field("details", details)});
    problem_dialog_app().show(details);
  } catch (...) {
    // Out of memory while reporting: nothing more can be done here.
  }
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

// Until the hook is installed this holds the id of no thread, so on_program_main_thread() is false
// everywhere and guarded() opens a FatalScope on every thread.
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

bool on_program_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void install_problem_hook() {
  g_main_thread.store(std::this_thread::get_id());
  std::set_terminate([] {
    std::optional<std::string> message;
    // Null when std::terminate was called with no exception in flight; the report then has no
    // message.
    if (auto e = std::current_exception()) {
      try {
        // Rethrowing is how the handler gets at the exception's type and text.
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (const FatalCheck& f) {
        message = f.message;
      } catch (...) {
      }
    }
    report_before_abort(message);
    std::abort();
  });
  set_fatal_hook([](const std::string& message) { report_before_abort(message); });
}

}  // namespace lv
