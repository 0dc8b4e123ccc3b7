// desktop_import_scan, desktop_import_review and the scan thread.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/problem.hpp"
#include "bridge/command.hpp"
#include "bridge/import_commands.hpp"
#include "bridge/import_flow.hpp"
#include "import/registration.hpp"
#include "import/scan_store.hpp"
#include "import/staging.hpp"
#include "names.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace lv::bridge {

namespace {

// Stack size handed to the scan thread; the import thread in contrast passes 0.
constexpr std::size_t kScanStackBytes = 2 * 1024 * 1024;
// Least time between two progress updates sent to the page.
constexpr auto kProgressGap = std::chrono::milliseconds(200);

// Only chooses the wording of the message for a source without usable files; the scanner gets just
// the path.
enum class SourceKind { Folder, ZipFile };

std::string_view kind_word(SourceKind k) { return k == SourceKind::Folder ? "folder" : "ZIP file"; }

// What the scan thread needs, held by a shared pointer so that it outlives start_scan, which
// returns while the scan goes on.
struct ScanTask {
  std::string scan_id;
  // The path with its own bytes, used for reading. It may not be valid UTF-8.
  std::string path;
  // Name for display in statuses, already converted to text.
  std::string folder;
  SourceKind kind = SourceKind::Folder;
  // The same flag is registered in state.scans under the scan id, which is how a cancel reaches
  // the running scan.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<AppState> state;
  shell::AppHandle* app = nullptr;
};

// File system errors are dropped, including that of a folder which can't be deleted.
void remove_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Deletes the stored job (files and row together); failures are dropped.
void delete_stored_job(AppState& state, std::string_view id) {
  // Takes the store lock itself, so scan_body calls it only after its own hold on the store has
  // been released.
  auto hold = state.core->store->lock();
  (void)delete_job(hold.db(), id);
}

// Seconds since the epoch for the stored job; a clock set before 1970 gives 0 instead of a
// negative time.
std::int64_t now_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Builds the summary shown with the review. jobId and scanId are the same value, because a scan's
// id becomes the id of the job stored from it.
shell::Json scan_summary(const std::string& scan_id, std::uint64_t files, std::uint64_t bytes,
                         const SkipMap& skipped) {
  shell::Json s = shell::Json::object();
  s["bytes"] = bytes;
  s["files"] = files;
  s["jobId"] = scan_id;
  s["scanId"] = scan_id;
  s["skipped"] = skipped_counts_json(skipped);
  return s;
}

// The scan is over: its map entry goes; a cancel that came meanwhile also takes what it left.
void end_scan(AppState& state, const ScanTask& task) {
  // The entry is removed before the flag is read. A cancel thus either finds the entry and is
  // noticed just below, or finds none and deletes the folder itself in desktop_import_cancel.
  state.scans.end(task.scan_id, task.stop);
  if (task.stop->load()) {
    delete_stored_job(state, task.scan_id);
    remove_dir(import_temp_dir(task.scan_id));
  }
}

// Failures of a scan leave job_id and retry empty. Those of a review set both, since the stored
// job can be reviewed again.
void problem(shell::AppHandle& app, AppState& state, const std::string& owner, std::string folder,
             std::string message, std::optional<std::string> job_id = std::nullopt,
             std::optional<std::string> retry = std::nullopt) {
  set_import_status_for(
      app, state, owner,
      status::Problem{std::move(folder), std::move(message), std::move(job_id), std::move(retry)});
}

// Registers the stop flag of a scan or review whose status was just claimed. Once the quit is
// raised none starts: the status goes back to idle, as for a scan stopped at once.
bool add_running_scan(shell::AppHandle& app, AppState& state, const std::string& scan_id,
                      const std::shared_ptr<std::atomic<bool>>& stop) {
  if (state.scans.add(scan_id, stop)) return true;
  set_import_status_for(app, state, scan_id, status::Idle{});
  return false;
}

// Scans into the work folder, stores the result as a job, then hands over to review_scan on the
// same thread. The stop flag is read again after each long step, and a cancel found there removes
// what exists by then.
void scan_body(ScanTask& task) {
  auto& app = *task.app;
  auto& state = *task.state;
  const auto work = import_temp_dir(task.scan_id);
  std::error_code ec;
  std::filesystem::create_directories(work, ec);

  ScanThrottle throttle(state.clock);
  // Updates that come too soon are dropped, not kept for later, so the page may not see the last
  // count of a phase.
  const ScanProgressFn progress = [&](const ScanProgress& p) {
    if (throttle.pass()) apply_scan_progress(app, state, task.scan_id, p);
  };
  auto scanned = scan_source(task.path, work, scan_threads_for_this_process(), *task.stop, progress);
  if (!scanned) {
    remove_dir(work);
    log::warn("scan stopped", {log::field("error", scanned.error().text())});
    // Being stopped is what the user asked for and shows as idle; any other error is shown as a
    // problem.
    if (scanned.error().kind == ScanError::Kind::stopped)
      set_import_status_for(app, state, task.scan_id, status::Idle{});
    else
      problem(app, state, task.scan_id, task.folder, std::string(scanned.error().text()));
    return;
  }
  if (task.stop->load()) {  // cancelled after the scanner returned
    remove_dir(work);
    set_import_status_for(app, state, task.scan_id, status::Idle{});
    return;
  }
  const ScanResult& scan = *scanned;
  // An empty result is not stored as a job. The message depends on whether files were found but
  // skipped, or nothing was found at all.
  if (scan.files.empty()) {
    remove_dir(work);
    const auto texts = skipped_texts(scan.skipped);
    std::string message;
    if (!texts.empty()) {
      std::string joined;
      // The separator goes before each text but the first, so two texts A and B give "It found: A,
      // B."
      for (const auto& t : texts) joined += (joined.empty() ? "" : ", ") + t;
      message = "Loomvault can't add any of the files in that " + std::string(kind_word(task.kind)) +
                ". It found: " + joined + ".";
    } else {
      const std::string word(kind_word(task.kind));
      message =
          "There are no designs in that " + word + ". Choose the " + word + " that holds your design files.";
    }
    problem(app, state, task.scan_id, task.folder, std::move(message));
    return;
  }

  // The stored path is converted text and may differ from the bytes that were read. The 0 stands
  // in for the creation time, which is filled in once the store is locked.
  NewJob job{task.scan_id, utf8::lossy(task.path), scan.root_name, 0, skipped_json_of(scan)};
  const auto files = new_files_from(scan);
  // Declared outside the block so that the lock is released before the result is reported.
  DbResult<void> saved;
  {
    auto hold = state.core->store->lock();
    job.created_at = now_seconds();
    saved = store_scan(hold.db(), job, files);
  }
  if (!saved) {
    log::warn("scan could not be saved");
    // The work folder stays: it is temporary, and the clean-up at the next start removes it.
    problem(app, state, task.scan_id, task.folder, std::string(msg::keep_track));
    return;
  }
  log::info("scan finished", {log::field("files", scan.files.size())});
  if (task.stop->load()) {  // cancelled while the scan was saved
    delete_stored_job(state, task.scan_id);
    remove_dir(work);
    set_import_status_for(app, state, task.scan_id, status::Idle{});
    return;
  }
  // Passes false for `claimed`: the status is still Scanning, and review_scan has to move it on to
  // Reviewing.
  review_scan(app, state, task.scan_id, task.folder,
              scan_summary(task.scan_id, scan.files.size(), scan.total_bytes, scan.skipped), false,
              task.stop);
}

// Checks the source, claims the status, registers the stop flag and only then starts the thread.
// The reply holds just the id; the outcome arrives later as statuses.
Reply start_scan(shell::AppHandle& app, AppState& state, const std::string& text) {
  // A path the page was handed by a picker is read with its own bytes, which its text may not hold.
  const std::string path = state.picked->bytes_for(text);
  // Only absolute paths are taken. The test for empty comes first because front() on an empty
  // string is undefined.
  if (path.empty() || path.front() != '/') return std::unexpected(invalid_request());
  std::error_code ec;
  SourceKind kind;
  // With the error code, a path that can't be examined counts as no directory instead of throwing.
  if (std::filesystem::is_directory(path, ec))
    kind = SourceKind::Folder;
  else if (is_zip_file(path))
    kind = SourceKind::ZipFile;
  else
    return std::unexpected(new_ui_error("not_found", msg::source_unopenable));

  auto task = std::make_shared<ScanTask>();
  task->scan_id = new_client_job_id();
  task->path = path;
  task->folder = source_folder_text(path);
  task->kind = kind;
  task->stop = std::make_shared<std::atomic<bool>>(false);
  task->state = state.shared_from_this();
  task->app = &app;

  // Busy while another import runs or an update installs.
  if (!claim_import_status(app, state,
                           status::Scanning{task->scan_id, task->folder, "finding", 0, 0, 0, now_millis()}))
    return std::unexpected(import_busy_error());
  // On refusal the status claimed above has already been put back to idle by add_running_scan.
  if (!add_running_scan(app, state, task->scan_id, task->stop))
    return std::unexpected(import_stopped_error());
  log::info("scan started");
  const bool started = start_tracked_thread(*state.runtime, "scan", kScanStackBytes, [task] {
    const bool ok = guarded("scan", [&] { scan_body(*task); });
    if (!ok) problem(*task->app, *task->state, task->scan_id, task->folder, std::string(msg::keep_track));
    end_scan(*task->state, *task);
  });
  // The lambda that calls end_scan will not run, so the map entry is removed here.
  if (!started) {
    state.scans.end(task->scan_id, task->stop);
    problem(app, state, task->scan_id, task->folder, std::string(msg::keep_track));
    return std::unexpected(new_ui_error("error", msg::keep_track));
  }
  shell::Json reply = shell::Json::object();
  reply["scanId"] = task->scan_id;
  return reply;
}

// Repeats the review of a job that is already stored, for instance after a failed one. Its figures
// come from the store; the source is not scanned again.
Reply start_review(shell::AppHandle& app, AppState& state, const std::string& scan_id) {
  if (!valid_job_id(scan_id)) return std::unexpected(invalid_request());
  std::optional<JobRow> job;
  std::vector<FileRow> files;
  {
    auto hold = state.core->store->lock();
    auto loaded = load_job(hold.db(), scan_id);
    // A failed read and a missing job get the same answer.
    if (!loaded || !*loaded) return std::unexpected(new_ui_error("not_found", msg::review_not_found));
    job = std::move(**loaded);
    // Jobs that have moved on from the review state are refused.
    if (job->state != job_state_text(JobState::Review)) return std::unexpected(invalid_request());
    if (auto listed = list_job_files(hold.db(), scan_id)) files = std::move(*listed);
  }
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  SkipMap skipped;
  // If the stored list of skipped files can't be read, the summary is made with an empty one.
  if (auto s = read_skipped(job->skipped_json)) skipped = std::move(s->by_kind);
  auto summary = scan_summary(scan_id, files.size(), bytes, skipped);
  const std::string folder = job->root_name;

  if (!claim_import_status(app, state, status::Reviewing{scan_id, folder, files.size(), bytes, now_millis()}))
    return std::unexpected(import_busy_error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (!add_running_scan(app, state, scan_id, stop)) return std::unexpected(import_stopped_error());
  auto shared = state.shared_from_this();
  // Shared by both paths, so the map entry goes whether the task ran or could not be posted.
  auto end = [shared, scan_id, stop] { shared->scans.end(scan_id, stop); };
  // `claimed` is true here because the Reviewing status was set above, before the task was posted.
  const bool posted = state.runtime->tasks.post([&app, shared, scan_id, folder, summary, stop, end] {
    const bool ok =
        guarded("review", [&] { review_scan(app, *shared, scan_id, folder, summary, true, stop); });
    if (!ok) problem(app, *shared, scan_id, folder, std::string(msg::keep_track), scan_id, "review");
    end();
  });
  if (!posted) {
    end();
    problem(app, state, scan_id, folder, std::string(msg::keep_track), scan_id, "review");
    return std::unexpected(new_ui_error("error", msg::keep_track));
  }
  return nullptr;
}

}  // namespace

// Accepts 8 to 64 word characters; "lv_1234" has 7 and fails. Commands check this before the id is
// used to name a temporary folder.
bool valid_job_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), ascii::is_word_char);
}

// Takes the last part of the path that is neither empty nor ".", so "/a/b/./" gives "b". A path
// that ends in ".." names no folder by itself and gives an empty text, as does "/".
std::string source_folder_text(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    // find returns npos when no slash is left; min turns that into the end of the path, and the
    // loop stops after this last part.
    const std::size_t next = std::min(path.find('/', pos), path.size());
    const auto part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") last = part;
    pos = next + 1;
  }
  if (last == "..") return {};
  return utf8::lossy(last);
}

shell::Json skipped_counts_json(const SkipMap& skipped) {
  shell::Json out = shell::Json::array();
  for (const auto& [key, count] : skipped) {
    shell::Json item = shell::Json::object();
    item["count"] = count;
    item["kind"] = key;
    out.push_back(std::move(item));
  }
  return out;
}

UiError import_busy_error() { return new_ui_error("busy", msg::import_busy); }

UiError import_stopped_error() { return new_ui_error("stopped", msg::import_stopped); }

ScanThrottle::ScanThrottle(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  // Set one second back, more than the gap of 200 ms, so that the first update passes at once.
  last_ = clock_->now() - std::chrono::seconds(1);
}

// Returns true at most once per gap: after a pass at 0 ms, a call at 150 ms is refused and one at
// 200 ms passes. The mutex keeps two threads from both passing for the same gap.
bool ScanThrottle::pass() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  if (now < last_ || now - last_ < kProgressGap) return false;
  last_ = clock_->now();
  return true;
}

// Changes the status only while it shows this scan, so late progress can't disturb what replaced
// it. Each phase writes its own counts, and `found` keeps its value once checking begins.
void apply_scan_progress(shell::AppHandle& app, AppState& state, std::string_view scan_id,
                         const ScanProgress& p) {
  update_import_status(app, state, [&](ImportStatus& s) {
    auto* scanning = std::get_if<status::Scanning>(&s);
    if (scanning == nullptr || scanning->scan_id != scan_id) return;
    if (p.phase == ScanPhase::finding) {
      scanning->phase = "finding";
      scanning->found = p.count;
    } else {
      scanning->phase = "checking";
      scanning->checked = p.count;
      scanning->total = p.total;
    }
  });
}

// Registers the job with the service and shows whether it fits the plan. Called by the scan thread
// with the status still to be moved on, and by start_review with it already claimed.
void review_scan(shell::AppHandle& app, AppState& state, const std::string& scan_id,
                 const std::string& folder, const shell::Json& summary, bool claimed,
                 const std::shared_ptr<std::atomic<bool>>& stop) {
  // A missing or unsuitable entry in the summary counts as 0.
  const auto number = [&](const char* key) -> std::uint64_t {
    const auto it = summary.find(key);
    return it != summary.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  const auto cancelled = [&] { return stop && stop->load(); };
  // Removes the stored job and the work folder before going idle, so nothing is left of a
  // cancelled review.
  const auto drop_job = [&] {
    delete_stored_job(state, scan_id);
    remove_dir(import_temp_dir(scan_id));
    set_import_status_for(app, state, scan_id, status::Idle{});
  };
  // Lands only if the status still belongs to this scan; anything else in its place means the scan
  // lost it.
  if (!claimed && !set_import_status_for(
                      app, state, scan_id,
                      status::Reviewing{scan_id, folder, number("files"), number("bytes"), now_millis()},
                      Landing::own_only)) {
    drop_job();  // the scan was cancelled meanwhile
    return;
  }
  auto outcome = create_server_job(*state.core, scan_id);
  // Read before the outcome is looked at, so a cancel during the call wins over both success and
  // failure.
  if (cancelled()) {
    drop_job();
    return;
  }
  // The stored job and its folder stay here, because the retry word "review" leads back to
  // start_review, which loads that job.
  if (!outcome) {
    const UiError e = import_error_to_ui(std::move(outcome.error()));
    problem(app, state, scan_id, folder, e.message, scan_id, "review");
    return;
  }
  // The job stays in the store for desktop_import_start, and its id goes to the page with the
  // result.
  if (const auto* fits = std::get_if<JobRegistered>(&*outcome)) {
    log::info("review: fits");
    shell::Json result = shell::Json::object();
    result["bytes"] = number("bytes");
    result["files"] = number("files");
    result["jobId"] = scan_id;
    result["ok"] = true;
    result["plan"] = fits->plan;
    set_import_status_for(app, state, scan_id, status::Review{folder, summary, std::move(result)});
    return;
  }
  const auto& refused = std::get<Refused>(*outcome);
  log::info("review: over the plan");
  // A job over the plan can't be started, so its folder and row go, and the result carries no
  // jobId.
  remove_dir(import_temp_dir(scan_id));
  delete_stored_job(state, scan_id);
  shell::Json result = shell::Json::object();
  result["available"] = refused.available;
  result["message"] = refused.message;
  result["needed"] = refused.needed;
  result["ok"] = false;
  result["plan"] = refused.plan;
  set_import_status_for(app, state, scan_id, status::Review{folder, summary, std::move(result)});
}

void desktop_import_scan(shell::CommandMessage& msg) {
  auto args = take_args<PathArgs>(msg);
  if (!args) return;
  answer_now(msg, [&](shell::AppHandle& app, AppState& state) { return start_scan(app, state, args->path); });
}

void desktop_import_review(shell::CommandMessage& msg) {
  auto args = take_args<ScanArgs>(msg);
  if (!args) return;
  answer_now(msg,
             [&](shell::AppHandle& app, AppState& state) { return start_review(app, state, args->scan_id); });
}

}  // namespace lv::bridge
