// desktop_import_jobs and desktop_import_retry.
#include "api.hpp"
#include "bridge/command.hpp"
#include "bridge/import_commands.hpp"
#include "bridge/import_flow.hpp"

namespace lv::bridge {

namespace {

// One lock covers the list and all counts, so both describe the same state of the store. The order
// is the one `list_jobs` gives.
Reply list_import_jobs(AppState& state) {
  auto hold = state.core->store->lock();
  auto jobs = list_jobs(hold.db());
  if (!jobs) return std::unexpected(new_ui_error("error", msg::jobs_unlisted));
  shell::Json out = shell::Json::array();
  for (const auto& job : *jobs) {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // When the counts cannot be read the job is still listed, with 0 of 0.
    if (auto counts = count_files_by_state(hold.db(), job.client_job_id)) {
      for (const auto& [st, n] : *counts) {
        // A negative count is taken as 0, since the cast would turn it into a huge number.
        const auto count = n < 0 ? 0 : static_cast<std::uint64_t>(n);
        total += count;
        // Only verified files count as done: 10 verified and 2 failed give 10 of 12.
        if (st == file_state_text(FileState::Verified)) done = count;
      }
    }
    shell::Json item = shell::Json::object();
    item["jobId"] = job.client_job_id;
    item["rootName"] = job.root_name;
    item["state"] = job.state;
    item["done"] = done;
    item["total"] = total;
    item["createdAt"] = job.created_at;
    out.push_back(std::move(item));
  }
  return out;
}

// The service is asked first and the local rows are reset only after it agreed, so a refused retry
// leaves the failed rows for another attempt.
Reply retry_import(shell::AppHandle& app, AppState& state, const std::string& job_id) {
  if (!valid_job_id(job_id)) return std::unexpected(invalid_request());
  // Nothing is sent while a scan or review runs, or an update installs: the run could not start
  // afterwards.
  if (state.gate->snapshot().installing) return std::unexpected(import_busy_error());
  if (state.status.scan_or_review_running()) return std::unexpected(import_busy_error());
  // The id is copied out so that the store is not locked while the request waits for the network.
  std::optional<std::string> server_job_id;
  {
    auto hold = state.core->store->lock();
    auto job = load_job(hold.db(), job_id);
    if (!job) return std::unexpected(import_error_to_ui(ImportError::from(std::move(job.error()))));
    // An unknown job and one never registered both leave this empty and end as `not_found`.
    if (*job) server_job_id = (*job)->server_job_id;
  }
  if (!server_job_id) return std::unexpected(import_error_to_ui(ImportError::not_found()));

  HttpRequest request;
  request.method = "POST";  // no body
  request.url = api_url(*state.core->api, import_job_path(*server_job_id, "/retry"));
  request.stop = &state.gate->stopping();  // the program quits: the request is abandoned
  auto authed = authed_json_headers(*state.core->api, std::move(request));
  if (!authed) return std::unexpected(import_error_to_ui(ImportError::from(std::move(authed.error()))));
  auto answer = send_checked<nlohmann::json>(*state.core->api, *authed);
  // Tested before the general error, so a request abandoned by the quit answers `stopped` and not
  // a network failure.
  if (!answer && state.gate->stopping().load()) return std::unexpected(import_stopped_error());
  if (!answer) return std::unexpected(import_error_to_ui(ImportError::from(std::move(answer.error()))));

  {
    auto hold = state.core->store->lock();
    if (auto reset = reset_failed_files(hold.db(), job_id); !reset)
      return std::unexpected(import_error_to_ui(ImportError::from(std::move(reset.error()))));
  }
  if (auto started = start_import_run(app, state, job_id); !started) return std::unexpected(started.error());
  return nullptr;
}

}  // namespace

void desktop_import_jobs(shell::CommandMessage& msg) {
  answer_now(msg, [](shell::AppHandle&, AppState& state) { return list_import_jobs(state); });
}

void desktop_import_retry(shell::CommandMessage& msg) {
  auto args = take_args<JobArgs>(msg);
  if (!args) return;
  // The id is copied into the closure because `args` ends with this function.
  answer_from_task(msg, [job_id = args->job_id](shell::AppHandle& app, AppState& state) {
    return retry_import(app, state, job_id);
  });
}

}  // namespace lv::bridge
