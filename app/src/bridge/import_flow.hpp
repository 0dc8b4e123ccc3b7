#pragma once
// The steps behind the bulk-import commands, shared by them and by their tests.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/app_state.hpp"
#include "bridge/ui_error.hpp"
#include "scan.hpp"
#include "util/clock.hpp"

namespace lv::bridge {

// 8 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_job_id(std::string_view id);

// The last component of a chosen path as text ("" for "/"); trailing "/" and "." are passed over.
std::string source_folder_text(std::string_view path);

// [{"count":n,"kind":key}, ...] in the map's order.
shell::Json skipped_counts_json(const SkipMap& skipped);

// Lets one scan progress report through per 200 ms, whichever thread sends it.
class ScanThrottle {
 public:
  explicit ScanThrottle(std::shared_ptr<Clock> clock);
  bool pass();

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  Clock::TimePoint last_;
};

// Applies one scanner report to the status of scan `scan_id` (when it still shows that scan)
// and emits the status.
void apply_scan_progress(shell::AppHandle& app, AppState& state, std::string_view scan_id,
                         const ScanProgress& p);

// Registers the job with the service and leaves the verdict in the status. `claimed`: the
// status already shows `reviewing` for this scan. `stop` (may be null) is the cancel flag.
void review_scan(shell::AppHandle& app, AppState& state, const std::string& scan_id,
                 const std::string& folder, const shell::Json& summary, bool claimed,
                 const std::shared_ptr<std::atomic<bool>>& stop);

// Starts (or leaves running) the import run of a job; once the program quits, `stopped`.
std::expected<void, UiError> start_import_run(shell::AppHandle& app, AppState& state,
                                              const std::string& job_id);

// The run entry of a job, or `invalid` / `not_found` "That import isn't running.".
std::expected<std::shared_ptr<ImportRun>, UiError> find_running_import(AppState& state,
                                                                       std::string_view job_id);

// The run's event sink: forwards the event to the page unchanged and keeps the status of the
// job's current run `run` in step.
void forward_import_event(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                          const std::string& job_id, const std::string& folder, const ImportRun* run,
                          std::string_view event, const shell::Json& payload);

// The `busy` error of a second import flow.
UiError import_busy_error();
// The `stopped` error of an import flow cut short by the program's quit.
UiError import_stopped_error();

}  // namespace lv::bridge
