// desktop_import_start, _pause, _resume, _cancel, the run thread and its event sink.
#include <filesystem>

#include "base/problem.hpp"
#include "bridge/command.hpp"
#include "bridge/import_commands.hpp"
#include "bridge/import_flow.hpp"
#include "import/runner.hpp"
#include "import/staging.hpp"
#include "util/log.hpp"

namespace lv::bridge {

namespace {

// Forwards the runner's events to the page and keeps the status in step with the run.
class ImportSink final : public EventSink {
 public:
  // `app` is kept as a reference and must outlive the sink, while `state` is shared and kept alive
  // by it.
  ImportSink(shell::AppHandle& app, std::shared_ptr<AppState> state, std::string job_id, std::string folder,
             const ImportRun* run)
      : app_(app),
        state_(std::move(state)),
        job_id_(std::move(job_id)),
        folder_(std::move(folder)),
        run_(run) {}

  // Called by the runner during the run. All the work is in forward_import_event, which the tests
  // call directly without a runner.
  void emit(std::string_view event, const shell::Json& payload) override {
    forward_import_event(app_, state_, job_id_, folder_, run_, event, payload);
  }

 private:
  shell::AppHandle& app_;
  std::shared_ptr<AppState> state_;
  std::string job_id_;
  std::string folder_;
  // Used only as an identity, to ask whether this run is still the job's current one.
  // run_import_task holds the owning pointer for as long as the runner works.
  const ImportRun* run_;
};

// Tells the page about the failure as an event only; the status is left to fail_run.
void emit_import_error(shell::AppHandle& app, const std::string& job_id, const UiError& e) {
  shell::Json payload = shell::Json::object();
  payload["code"] = e.code;
  payload["jobId"] = job_id;
  payload["message"] = e.message;
  emit_to_main(app, "import:error", payload);
}

// Sends the error event first and the status second. The status carries the job id and the retry
// word "import", so that the page can offer to start the same job again.
void fail_run(shell::AppHandle& app, AppState& state, const std::string& job_id, const std::string& folder,
              const UiError& e) {
  emit_import_error(app, job_id, e);
  set_import_status_for(app, state, job_id, status::Problem{folder, e.message, job_id, "import"});
}

// The run has ended: flags set, waiting starts released; a cancelled run takes its folder along
// unless a newer run of the job has begun.
void end_run(AppState& state, const std::string& job_id, const std::shared_ptr<ImportRun>& run) {
  if (state.imports.end(job_id, run)) {
    // The overload with an error code does not throw for a file system error, so a folder that is
    // missing or can't be deleted does not disturb the end of the thread.
    std::error_code ec;
    std::filesystem::remove_all(import_temp_dir(job_id), ec);
  }
}

// Body of the run thread. It waits for the run it replaces, lets the runner work with the sink
// attached, then turns the outcome into a status. Clean-up is not done here: end_run follows in
// the thread's lambda, even when this function fails.
void run_import_task(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& job_id,
                     const std::string& folder, const std::shared_ptr<ImportRun>& run,
                     const std::shared_ptr<ImportRun>& previous) {
  if (previous) previous->wait_ended();  // one runner per job at a time
  log::info("import started");
  auto sink = std::make_shared<ImportSink>(app, state, job_id, folder, run.get());
  auto outcome = run_import_job(job_id, state->core, sink, run->control);
  // A newer run of the same job takes over the job's status from this one.
  const bool current = state->imports.is_current(job_id, run.get());
  if (!outcome) {
    const UiError e = import_error_to_ui(std::move(outcome.error()));
    log::warn("import problem", {log::field("code", e.code)});
    if (current) fail_run(app, *state, job_id, folder, e);
  } else if (std::holds_alternative<ImportDone>(*outcome)) {
    // No status is set here: Done carries the payload of the import:done event, which
    // forward_import_event has at hand.
    log::info("import finished");
  } else {
    log::info("import stopped");
    // A stopped run goes back to idle only while it is current. Otherwise a cancelled run that
    // ends late would wipe the status of the run started after it.
    if (current) set_import_status_for(app, *state, job_id, status::Idle{});
  }
}

}  // namespace

// The event goes to the page unconditionally; the status follows only for import:done and
// import:progress, and only from the current run of the job.
void forward_import_event(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                          const std::string& job_id, const std::string& folder, const ImportRun* run,
                          std::string_view event, const shell::Json& payload) {
  emit_to_main(app, event, payload);
  // A run that a newer run of the job replaced no longer changes the status.
  const bool current = state->imports.is_current(job_id, run);
  if (event == "import:done") {
    if (current) set_import_status_for(app, *state, job_id, status::Done{folder, payload});
    return;
  }
  if (event != "import:progress") return;
  // The checks sit inside the callback so that they see the status being changed. Returning early
  // leaves its content as it is, but the status is still sent again.
  update_import_status(app, *state, [&](ImportStatus& s) {
    auto* importing = std::get_if<status::Importing>(&s);
    if (!current || importing == nullptr || importing->job_id != job_id) return;
    const auto state_it = payload.find("state");
    const std::string st =
        state_it != payload.end() && state_it->is_string() ? state_it->get<std::string>() : "importing";
    // Worked out anew from each progress event, so an event with any state other than "paused"
    // also clears an earlier pause.
    importing->paused = st == "paused";
    // In other states the counts are not taken over: "waiting" with done 9 of 9 leaves a shown 1
    // of 4 as it was.
    if (st == "importing" || st == "finishing") {
      const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
        const auto it = payload.find(key);
        // Negative numbers, null and text count as absent; a done of -1 keeps the previous value.
        if (it == payload.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
      };
      if (auto v = count("done")) importing->done = *v;
      if (auto v = count("total")) importing->total = *v;
      // Unlike the two counts, the estimate is overwritten even when absent, so a stale one does
      // not stay on show.
      importing->eta = count("etaSeconds");
    }
    importing->state = st;
  });
}

// Looks up the run for pause and resume. The id is checked first, so a malformed one answers
// "invalid" and a well-formed but unknown one "not_found".
std::expected<std::shared_ptr<ImportRun>, UiError> find_running_import(AppState& state,
                                                                       std::string_view job_id) {
  if (!valid_job_id(job_id)) return std::unexpected(invalid_request());
  auto run = state.imports.find(job_id);
  if (!run) return std::unexpected(new_ui_error("not_found", msg::import_not_running));
  return run;
}

// Claims come in a fixed order: first the job's place among the runs, then the shared status, then
// the thread. Each later failure has to undo what was claimed before it.
std::expected<void, UiError> start_import_run(shell::AppHandle& app, AppState& state,
                                              const std::string& job_id) {
  if (!valid_job_id(job_id)) return std::unexpected(invalid_request());
  auto run = std::make_shared<ImportRun>();
  auto claimed = state.imports.claim(job_id, run);
  // Starting a job that already runs succeeds without doing anything, so a repeated click sends no
  // event and starts no second thread.
  if (!claimed && claimed.error() == ClaimRefused::running) return {};
  if (!claimed) return std::unexpected(import_stopped_error());  // the program quits
  // The run this one replaces, if there is one. It may still be winding down after a cancel, so
  // the new thread gets it to wait for.
  std::shared_ptr<ImportRun> previous = std::move(*claimed);
  std::string folder;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  {
    // The store is locked only while the starting figures are read. If a read fails, the folder
    // stays empty or the counts stay 0, and the start goes on.
    auto hold = state.core->store->lock();
    if (auto job = load_job(hold.db(), job_id); job && *job) folder = (*job)->root_name;
    if (auto counts = count_files_by_state(hold.db(), job_id)) {
      for (const auto& [st, n] : *counts) {
        // A negative count would turn into a huge number in the unsigned cast.
        if (n < 0) continue;
        total += static_cast<std::uint64_t>(n);
        // Every state adds to the total, but only verified files count as done: 3 verified and 2
        // in other states show 3 of 5.
        if (st == file_state_text(FileState::Verified)) done = static_cast<std::uint64_t>(n);
      }
    }
  }
  if (!claim_import_status_for_run(
          app, state,
          status::Importing{job_id, folder, done, total, std::nullopt, false, "importing", now_millis()})) {
    // The status belongs to another import or an update is installing, so the job's place goes
    // back, along with the run it had replaced.
    state.imports.give_back(job_id, run, previous);
    return std::unexpected(import_busy_error());
  }
  auto shared = state.shared_from_this();
  // The lambda owns copies of everything except `app`, because this function returns while the
  // thread still works.
  const bool started =
      start_tracked_thread(*state.runtime, "import run", 0, [&app, shared, job_id, folder, run, previous] {
        const bool ok =
            guarded("import run", [&] { run_import_task(app, shared, job_id, folder, run, previous); });
        // An exception in the task ends up as a problem on the page. end_run comes after it in
        // both cases, or a later start would wait for this run without end.
        if (!ok) fail_run(app, *shared, job_id, folder, new_ui_error("error", msg::keep_track));
        end_run(*shared, job_id, run);
      });
  if (!started) {
    // No thread will reach end_run, so the run is marked as over by hand; the next start then
    // neither takes it for running nor waits for it.
    run->control->stopped.store(true);
    run->mark_ended();
    const UiError e = new_ui_error("error", msg::keep_track);
    fail_run(app, state, job_id, folder, e);
    return std::unexpected(e);
  }
  return {};
}

void desktop_import_start(shell::CommandMessage& msg) {
  auto args = take_args<JobArgs>(msg);
  if (!args) return;
  answer_now(msg, [&](shell::AppHandle& app, AppState& state) -> Reply {
    auto r = start_import_run(app, state, args->job_id);
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
}

void desktop_import_pause(shell::CommandMessage& msg) {
  auto args = take_args<JobArgs>(msg);
  if (!args) return;
  answer_now(msg, [&](shell::AppHandle& app, AppState& state) -> Reply {
    auto run = find_running_import(state, args->job_id);
    if (!run) return std::unexpected(run.error());
    (*run)->control->paused.store(true);
    // The page sees the pause at once, without waiting for the runner's next event. If the status
    // shows another job, it stays as it is.
    update_import_status(app, state, [&](ImportStatus& s) {
      auto* importing = std::get_if<status::Importing>(&s);
      if (importing == nullptr || importing->job_id != args->job_id) return;
      importing->paused = true;
      importing->state = "paused";
    });
    return nullptr;
  });
}

void desktop_import_resume(shell::CommandMessage& msg) {
  auto args = take_args<JobArgs>(msg);
  if (!args) return;
  answer_now(msg, [&](shell::AppHandle& app, AppState& state) -> Reply {
    auto run = find_running_import(state, args->job_id);
    // With no run, or one already told to stop, there is nothing to unpause, so the job starts
    // afresh from the store. A malformed id also comes this way and is refused by
    // start_import_run.
    if (!run || (*run)->control->stopped.load()) {
      auto r = start_import_run(app, state, args->job_id);
      if (!r) return std::unexpected(r.error());
      return nullptr;
    }
    (*run)->control->paused.store(false);
    update_import_status(app, state, [&](ImportStatus& s) {
      auto* importing = std::get_if<status::Importing>(&s);
      if (importing == nullptr || importing->job_id != args->job_id) return;
      importing->paused = false;
      importing->state = "importing";
    });
    return nullptr;
  });
}

void desktop_import_cancel(shell::CommandMessage& msg) {
  auto args = take_args<JobArgs>(msg);
  if (!args) return;
  answer_now(msg, [&](shell::AppHandle& app, AppState& state) -> Reply {
    const std::string& id = args->job_id;
    // The id is checked before it is used, since it later names a folder to delete. A bad id is
    // still answered with null.
    bool live = valid_job_id(id) && state.imports.cancel(id);
    // Asked even when a run was found, as the same id can stand for a scan or a review.
    if (state.scans.cancel(id)) live = true;
    // A live run or scan removes the folder itself when it ends.
    if (valid_job_id(id) && !live) {
      std::error_code ec;
      std::filesystem::remove_all(import_temp_dir(id), ec);
    }
    // Goes idle if the status is this job's or nothing is busy, so cancelling one job leaves the
    // status of another job's scan alone.
    set_import_status_for(app, state, id, status::Idle{}, Landing::own_or_not_busy);
    return nullptr;
  });
}

}  // namespace lv::bridge
