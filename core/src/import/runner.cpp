#include "import/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "import/completion.hpp"
#include "import/registration.hpp"
#include "import/sources.hpp"
#include "import/staging.hpp"
#include "import/upload.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace lv {
namespace {

using namespace std::chrono_literals;

constexpr auto kPausePoll = 500ms;
constexpr auto kMaxBackoff = 30000ms;
constexpr auto kFinishRetry = 3000ms;
constexpr auto kStillLinking = 1000ms;
constexpr std::uint16_t kRefusedStatus = 402;

template <class T>
std::expected<T, ImportError> db_or(DbResult<T> r) {
  if (!r) return std::unexpected(ImportError::from(std::move(r.error())));
  return std::move(*r);
}

using Task = std::move_only_function<void()>;

// Threads of one run kept from one task to the next (a thread costs more to start than a small
// task costs to run). A task waits in the queue until a thread is free; at most `limit` threads
// are started.
class KeptThreads {
 public:
  explicit KeptThreads(std::size_t limit) : limit_(limit) {}
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;
  ~KeptThreads() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();  // each runs the queue empty first
  }

  // Throws std::system_error when there is no thread to run the task and none can be started.
  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      if (idle_ <= queue_.size() && threads_.size() < limit_) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          if (threads_.empty()) throw;  // go on with the threads there are
        }
      }
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();  // tasks catch what they throw
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// The state of one run, dropped at its end.
class Run {
 public:
  Run(std::string id, std::shared_ptr<ImportCore> core, std::shared_ptr<EventSink> sink,
      std::shared_ptr<ImportControl> control)
      : id_(std::move(id)),
        core_(std::move(core)),
        sink_(std::move(sink)),
        control_(std::move(control)),
        states_(std::make_shared<FileStateWrites>(core_->store)) {}

  std::expected<RunOutcome, ImportError> run();

 private:
  enum class Step { Next, Finish, Stop };

  std::expected<void, ImportError> start();
  std::expected<bool, ImportError> confirm_earlier_uploads();  // false: stopped
  std::expected<Step, ImportError> pass();
  std::expected<Step, ImportError> ticket_batch(const std::vector<Ticket>& tickets);
  struct Collecting {
    std::optional<ImportError> error;
    bool stopped = false;
  };
  // How one upload ended: its result, or the text of the exception that ended it.
  struct Ended {
    std::int64_t idx = 0;
    std::variant<UploadResult, std::string> outcome;
  };
  struct Batch;
  // The entry of an upload thread: runs `upload_files`, then tells the batch it has ended.
  void upload_worker(Batch& batch);
  // Runs uploads of the batch until none is left or the batch is halted.
  void upload_files(Batch& batch);
  // Starts upload threads for the batch up to as many as may upload at once now, not more: a
  // thread waiting for a permit would later open its connection while holding one. False when
  // the batch has no thread and none could be started.
  bool add_upload_threads(Batch& batch);
  // Takes the result of one finished upload; confirms when fifty are done.
  void take_result(Ended ended, Collecting& state);
  // Confirms the done list; false when the stop flag cut its retries short.
  std::expected<bool, ImportError> confirm();
  // Confirms the done list on a thread of its own while uploads go on; one at a time, so the
  // lists go out in order. Its outcome is taken by `end_confirming`.
  void start_confirming();
  void end_confirming(Collecting& state);
  std::expected<std::vector<std::int64_t>, ImportError> files_still_to_send();
  // An upload that ended by an exception: logged, its file left pending for a later pass.
  void upload_ended_abnormally(std::int64_t idx, std::string_view cause);
  std::expected<RunOutcome, ImportError> finish();
  std::expected<RunOutcome, ImportError> stop();
  void progress(std::uint64_t done, std::optional<std::uint64_t> eta, std::string_view state) {
    sink_->emit("import:progress", import_progress_payload(id_, done, total_, eta, state));
  }
  std::optional<std::uint64_t> eta(std::uint64_t verified);
  void remove_temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }

  const std::string id_;
  std::shared_ptr<ImportCore> core_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<ImportControl> control_;

  std::shared_ptr<const ServerJob> job_;
  JobRow row_;
  std::map<std::int64_t, FileRow> files_;
  std::filesystem::path temp_dir_;
  std::optional<SourceRoot> root_;  // the chosen folder, held open: every file is read below it
  UnreadZips unread_zips_;          // the ZIP files not read again for an error that is no change
  std::uint64_t total_ = 0;
  Clock::TimePoint started_{};
  std::shared_ptr<UploadGate> gate_ = std::make_shared<UploadGate>();
  std::shared_ptr<FileStateWrites> states_;
  std::deque<std::int64_t> queue_;
  std::vector<DoneEntry> done_;
  std::set<std::int64_t> failed_for_good_;  // not sent again in this run
  Clock::Duration backoff_ = 1000ms;
  std::optional<std::uint64_t> first_verified_;
  bool asked_by_name_ = false;  // the last request named the files still to send
  // The confirmation under way, with what it asks to be sent again or gave up on; these join
  // queue_ and failed_for_good_ when it is taken.
  std::deque<std::int64_t> confirm_queue_;
  std::set<std::int64_t> confirm_failed_;
  std::future<std::expected<Confirmed, ImportError>> confirming_;  // after what it fills
  // A failed check or an exception on an upload or confirming thread, raised again on the run's
  // thread once the batch is over.
  FatalRelay inner_fatal_;
  Md5Batcher md5s_;  // the upload threads' object MD5s
  // Last: their threads end first. The uploads, at most as many as run at once; the confirmations,
  // one at a time.
  KeptThreads confirmer_{1};
  KeptThreads pool_{kWidenedUploads};
};

std::expected<void, ImportError> Run::start() {
  if (!find_server_job(*core_, id_)) {
    auto created = create_server_job(*core_, id_);
    if (!created) return std::unexpected(created.error());
    if (const auto* refused = std::get_if<Refused>(&*created))
      return std::unexpected(
          ImportError::from(ApiError::server(refused->code, refused->message, kRefusedStatus)));
  }
  job_ = find_server_job(*core_, id_);
  if (!job_) return std::unexpected(ImportError::not_found());

  std::vector<FileRow> rows;
  {
    auto hold = core_->store->lock();
    auto& db = hold.db();
    if (auto r = db_or(reset_uploading_files(db, id_)); !r) return std::unexpected(r.error());
    if (auto r = db_or(set_job_state(db, id_, JobState::Importing)); !r) return std::unexpected(r.error());
    auto loaded = db_or(load_job(db, id_));
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(ImportError::not_found());
    row_ = std::move(**loaded);
    auto listed = db_or(list_job_files(db, id_));
    if (!listed) return std::unexpected(listed.error());
    rows = std::move(*listed);
  }
  temp_dir_ = import_temp_dir(id_);
  root_.emplace(rows.empty() ? row_.root_path : chosen_root_path(row_.root_path, rows.front().origin.path));
  for (FileRow& f : rows) files_.emplace(f.idx, std::move(f));
  unread_zips_ = stage_zip_sources(files_, temp_dir_, *root_);
  total_ = files_.size();
  started_ = core_->clock->now();
  return {};
}

std::expected<bool, ImportError> Run::confirm_earlier_uploads() {
  std::vector<DoneEntry> earlier;
  for (const auto& [idx, f] : files_)
    if (f.state == FileState::Uploaded) earlier.push_back({idx, ""});  // map order: ascending idx
  for (std::size_t at = 0; at < earlier.size(); at += kConfirmBatch) {
    std::vector<DoneEntry> chunk(
        earlier.begin() + static_cast<std::ptrdiff_t>(at),
        earlier.begin() + static_cast<std::ptrdiff_t>(std::min(at + kConfirmBatch, earlier.size())));
    auto r = complete_import_job(id_, *core_, *job_, chunk, queue_, failed_for_good_, *control_);
    if (!r) return std::unexpected(r.error());
    if (*r == Confirmed::Stopped) return false;
  }
  return true;
}

std::optional<std::uint64_t> Run::eta(std::uint64_t verified) {
  if (!first_verified_) {
    first_verified_ = verified;
    return std::nullopt;
  }
  const std::uint64_t gained = verified > *first_verified_ ? verified - *first_verified_ : 0;
  const double elapsed = std::max(1.0, std::chrono::duration<double>(core_->clock->now() - started_).count());
  const double rate = static_cast<double>(gained) / elapsed;
  if (rate <= 0) return std::nullopt;
  const double left = static_cast<double>(total_ > verified ? total_ - verified : 0);
  const double eta = left / rate;
  if (eta >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(eta);
}

std::expected<Run::Step, ImportError> Run::pass() {
  if (control_->stopped.load()) return Step::Stop;
  if (control_->paused.load()) {
    progress(0, std::nullopt, "paused");
    (void)core_->clock->sleep_unless(kPausePoll, control_->stopped);
    return Step::Next;
  }

  const std::vector<std::int64_t> asked(queue_.begin(), queue_.end());
  queue_.clear();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (!asked.empty()) body["idx"] = asked;

  auto reply = call_api<R>(*core_->api, import_job_path(job_->job_id, "/urls"), body.dump());
  if (!reply) {
    if (!reply.error().is_transient()) return std::unexpected(ImportError::from(reply.error()));
    log::warn("upload tickets not received; waiting",
              {log::field("job", id_), log::field("wait_ms", backoff_.count()),
               log::field("cause", reply.error().cause_text())});
    progress(0, std::nullopt, "waiting");
    queue_.insert(queue_.end(), asked.begin(), asked.end());
    const bool waited = core_->clock->sleep_unless(backoff_, control_->stopped);
    backoff_ = std::min<Clock::Duration>(backoff_ * 2, kMaxBackoff);
    return waited ? Step::Next : Step::Stop;
  }
  backoff_ = 1000ms;
  if (reply->items.empty()) return Step::Finish;
  return ticket_batch(reply->items);
}

// The tickets of one batch and what the upload threads share while they work through it. Each
// thread takes the next ticket as soon as it is free to start another upload, so no upload waits
// for the runner to hand it out; the runner takes the results a confirmation's worth at a time.
struct Run::Batch {
  std::vector<std::pair<const Ticket*, const FileRow*>> todo;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;     // the next ticket to start
  std::size_t started = 0;  // threads started for the batch
  std::size_t working = 0;  // threads still taking tickets
  std::vector<Ended> ended;
  bool halt = false;  // after an error or a stop nothing more is started
};

void Run::upload_worker(Batch& batch) {
  // A failed check, or an exception outside one upload (this thread's set-up included), ends the
  // run: the run's thread raises it once the batch is over.
  const bool ok = inner_fatal_.run([&] { upload_files(batch); });
  // Told under the lock: once the runner sees no thread working, the batch is gone.
  std::lock_guard lock(batch.mutex);
  if (!ok) batch.halt = true;
  --batch.working;
  batch.changed.notify_all();
}

void Run::upload_files(Batch& batch) {
  // One sender for all of this thread's uploads: one connection kept open, no lock shared with
  // the other upload threads for it; and the memory and cipher its uploads reuse.
  const std::unique_ptr<HttpSession> http = core_->api->http().session();
  UploadScratch scratch;
  for (;;) {
    Limiter::Permit permit = gate_->limiter.take();
    const std::pair<const Ticket*, const FileRow*>* item = nullptr;
    {
      std::lock_guard lock(batch.mutex);
      if (batch.halt || control_->stopped.load() || batch.next == batch.todo.size()) break;
      item = &batch.todo[batch.next++];
    }
    Ended ended{item->first->idx, std::string()};
    try {
      UploadInput in{id_,           *item->second, *item->first, temp_dir_,   *root_,        *job_,
                     *core_->store, *states_,      *control_,    *gate_,      *core_->clock, *core_->api,
                     http.get(),    scratch,       md5s_,        unread_zips_};
      ended.outcome = upload_ticket(in, std::move(permit)).second;
    } catch (const FatalCheck&) {
      throw;  // ends the run, not only this upload
    } catch (const std::exception& e) {
      ended.outcome = std::string(e.what());
    } catch (...) {
      ended.outcome = std::string("unknown exception");
    }
    // The runner is woken once enough results for a confirmation have come, not for each: a
    // wake-up per file is two thread switches per file.
    bool wake = false, short_of_threads = false;
    {
      std::lock_guard lock(batch.mutex);
      batch.ended.push_back(std::move(ended));
      wake = batch.ended.size() >= kConfirmBatch;
      short_of_threads = batch.started < std::min(kWidenedUploads, batch.todo.size());
    }
    if (wake) batch.changed.notify_all();
    if (short_of_threads) (void)add_upload_threads(batch);  // the uploads may have been widened
  }
}

bool Run::add_upload_threads(Batch& batch) {
  const std::size_t limit = std::min(gate_->limiter.limit(), batch.todo.size());
  std::lock_guard lock(batch.mutex);
  while (batch.started < limit && batch.next < batch.todo.size() && !batch.halt) {
    try {
      pool_.post([this, &batch] { upload_worker(batch); });
    } catch (const std::exception& e) {
      if (batch.started == 0)
        log::warn("upload not started",
                  {log::field("job", id_), log::field("idx", batch.todo.front().first->idx),
                   log::field("cause", e.what())});
      break;  // the threads there are take every ticket
    }
    ++batch.started;
    ++batch.working;
  }
  return batch.started > 0;
}

std::expected<Run::Step, ImportError> Run::ticket_batch(const std::vector<Ticket>& tickets) {
  Batch batch;
  std::set<std::int64_t> in_batch;  // a file listed twice is sent once
  for (const Ticket& t : tickets) {
    auto f = files_.find(t.idx);
    if (f == files_.end() || failed_for_good_.contains(t.idx) || !in_batch.insert(t.idx).second) continue;
    batch.todo.emplace_back(&t, &f->second);
  }

  Collecting state;
  if (!batch.todo.empty() && !add_upload_threads(batch)) {
    // No thread at all: the first file stays pending and is asked for again.
    const std::int64_t idx = batch.todo.front().first->idx;
    if (std::find(queue_.begin(), queue_.end(), idx) == queue_.end()) queue_.push_back(idx);
  }

  // Every upload started is awaited, also after an error, so a later run never sends the same
  // file twice at once; results that come after an error or a stop are not used.
  for (bool last = false; !last;) {
    std::vector<Ended> ended;
    {
      std::unique_lock lock(batch.mutex);
      batch.changed.wait(lock, [&] { return batch.ended.size() >= kConfirmBatch || batch.working == 0; });
      ended.swap(batch.ended);
      last = batch.working == 0;
    }
    for (Ended& e : ended) take_result(std::move(e), state);
    if (state.error || state.stopped) {
      std::lock_guard lock(batch.mutex);
      batch.halt = true;
    }
  }
  const bool any_started = batch.next > 0;
  end_confirming(state);
  inner_fatal_.raise();
  std::optional<ImportError>& error = state.error;
  bool stopped = state.stopped;
  if (error) return std::unexpected(*error);
  if (!stopped) {
    auto c = confirm();
    if (!c) return std::unexpected(c.error());
    stopped = !*c;
  }
  if (stopped) return Step::Stop;

  std::uint64_t verified = 0;
  {
    auto hold = core_->store->lock();
    auto counts = db_or(count_files_by_state(hold.db(), id_));
    if (!counts) return std::unexpected(counts.error());
    if (auto it = counts->find(std::string(file_state_text(FileState::Verified))); it != counts->end())
      verified = static_cast<std::uint64_t>(it->second);
  }
  progress(verified, eta(verified), "importing");
  if (any_started || control_->stopped.load()) {
    asked_by_name_ = false;
    return Step::Next;
  }
  // Every ticket was for a file this run cannot send (given up already, or unknown): asking the
  // same way would get the same answer forever. Ask once by name for the files still to send;
  // when that starts nothing either, the service has nothing more this run can send.
  if (!asked_by_name_) {
    auto waiting = files_still_to_send();
    if (!waiting) return std::unexpected(waiting.error());
    if (!waiting->empty()) {
      asked_by_name_ = true;
      queue_.insert(queue_.end(), waiting->begin(), waiting->end());
      return Step::Next;
    }
  }
  return Step::Finish;
}

void Run::take_result(Ended ended, Collecting& state) {
  if (const auto* cause = std::get_if<std::string>(&ended.outcome)) {
    upload_ended_abnormally(ended.idx, *cause);
    return;
  }
  if (state.error || state.stopped) return;
  const std::int64_t idx = ended.idx;
  auto& r = std::get<UploadResult>(ended.outcome);
  switch (r.kind) {
    case UploadResult::Kind::Uploaded:
      done_.push_back({idx, std::move(r.etag)});
      break;
    case UploadResult::Kind::NewTicket:
      if (std::find(queue_.begin(), queue_.end(), idx) == queue_.end()) queue_.push_back(idx);
      break;
    case UploadResult::Kind::Failed:
      failed_for_good_.insert(idx);
      return;
    case UploadResult::Kind::Stopped:
      return;
  }
  if (done_.size() >= kConfirmBatch) {
    end_confirming(state);
    if (!state.error && !state.stopped) start_confirming();
  }
}

void Run::start_confirming() {
  states_->flush();  // the files' upload states land before what their confirmation writes
  std::packaged_task<std::expected<Confirmed, ImportError>()> task([this, done = std::move(done_)]() mutable {
    std::expected<Confirmed, ImportError> r = Confirmed::Stopped;  // after a failed check
    inner_fatal_.run([&] {
      r = complete_import_job(id_, *core_, *job_, done, confirm_queue_, confirm_failed_, *control_);
    });
    return r;
  });
  confirming_ = task.get_future();
  confirmer_.post(std::move(task));
  done_.clear();
}

void Run::end_confirming(Collecting& state) {
  if (!confirming_.valid()) return;
  auto r = confirming_.get();
  queue_.insert(queue_.end(), confirm_queue_.begin(), confirm_queue_.end());
  failed_for_good_.insert(confirm_failed_.begin(), confirm_failed_.end());
  confirm_queue_.clear();
  confirm_failed_.clear();
  if (!r) {
    if (!state.error) state.error = r.error();
  } else if (*r == Confirmed::Stopped) {
    state.stopped = true;
  }
}

void Run::upload_ended_abnormally(std::int64_t idx, std::string_view cause) {
  log::error("upload ended by an exception",
             {log::field("job", id_), log::field("idx", idx), log::field("cause", cause)});
  if (auto r = states_->write(id_, idx, FileState::Pending); !r)
    log_file_state_not_saved(id_, idx, FileState::Pending, r.error());
}

std::expected<std::vector<std::int64_t>, ImportError> Run::files_still_to_send() {
  auto hold = core_->store->lock();
  auto rows = db_or(list_job_files(hold.db(), id_));
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int64_t> out;
  for (const FileRow& f : *rows)
    if (f.state == FileState::Pending && !failed_for_good_.contains(f.idx) &&
        std::find(queue_.begin(), queue_.end(), f.idx) == queue_.end())
      out.push_back(f.idx);
  return out;
}

std::expected<bool, ImportError> Run::confirm() {
  states_->flush();
  auto r = complete_import_job(id_, *core_, *job_, done_, queue_, failed_for_good_, *control_);
  if (!r) return std::unexpected(r.error());
  return *r == Confirmed::Done;
}

std::expected<RunOutcome, ImportError> Run::finish() {
  states_->flush();
  progress(total_, std::nullopt, "finishing");
  for (;;) {
    if (control_->stopped.load()) return stop();
    auto r = post_complete(*core_->api, job_->job_id, {});
    if (!r) {
      if (!r.error().is_transient()) return std::unexpected(ImportError::from(r.error()));
      log::warn("finishing call failed; trying again",
                {log::field("job", id_), log::field("cause", r.error().cause_text())});
      (void)core_->clock->sleep_unless(kFinishRetry, control_->stopped);
      continue;
    }
    if (!r->finished && r->counts.to_link != 0) {
      (void)core_->clock->sleep_unless(kStillLinking, control_->stopped);
      continue;
    }
    break;
  }

  auto status = call_api<JobStatus>(*core_->api, import_job_path(job_->job_id));
  if (!status) return std::unexpected(ImportError::from(status.error()));
  const Summary& summary = status->summary;

  std::uint64_t failed_files = 0;
  {
    auto hold = core_->store->lock();
    auto& db = hold.db();
    // A file this run gave up on whose "failed" write was lost would be promoted to verified
    // below: it is written again first.
    for (std::int64_t idx : failed_for_good_)
      if (auto r = set_file_state(db, id_, idx, FileState::Failed); !r)
        log::warn("file state not saved",
                  {log::field("job", id_), log::field("idx", idx), log::field("state", "failed"),
                   log::field("cause", r.error().text())});
    // A failed file is never turned into verified. A failed promotion leaves files to be
    // looked at again by the next run.
    if (auto r = promote_unfinished_files(db, id_); !r)
      log::warn("unfinished files not promoted",
                {log::field("job", id_), log::field("cause", r.error().text())});
    auto counts = db_or(count_files_by_state(db, id_));
    if (!counts) return std::unexpected(counts.error());
    if (auto it = counts->find(std::string(file_state_text(FileState::Failed))); it != counts->end())
      failed_files = static_cast<std::uint64_t>(it->second);
    const JobState end = (summary.failed > 0 || failed_files > 0) ? JobState::NeedsRetry : JobState::Finished;
    if (auto r = db_or(set_job_state(db, id_, end)); !r) return std::unexpected(r.error());
  }
  remove_temp_dir();

  // The failures the run knows of: never fewer than the files failed in the store.
  ImportDone done{id_, summary.added, summary.duplicates, std::max(summary.failed, failed_files),
                  skipped_list(row_.skipped_json)};
  sink_->emit("import:done", import_done_payload(done));
  return RunOutcome{std::move(done)};
}

std::expected<RunOutcome, ImportError> Run::stop() {
  states_->flush();
  {
    auto hold = core_->store->lock();
    if (auto r = db_or(set_job_state(hold.db(), id_, JobState::Paused)); !r)
      return std::unexpected(r.error());
  }
  remove_temp_dir();
  return RunOutcome{RunStopped{}};
}

std::expected<RunOutcome, ImportError> Run::run() {
  if (auto s = start(); !s) return std::unexpected(s.error());
  auto earlier = confirm_earlier_uploads();
  if (!earlier) return std::unexpected(earlier.error());
  if (!*earlier) return stop();
  for (;;) {
    auto step = pass();
    if (!step) return std::unexpected(step.error());
    if (*step == Step::Stop) return stop();
    if (*step == Step::Finish) return finish();
  }
}

std::expected<RunOutcome, ImportError> run_logged(Run& run, const std::string& id) {
  auto outcome = run.run();
  if (!outcome)
    log::warn("import run ended by an error",
              {log::field("job", id), log::field("cause", outcome.error().cause_text())});
  return outcome;
}

}  // namespace

std::vector<SkippedCount> skipped_list(std::string_view skipped_json) {
  std::vector<SkippedCount> out;
  auto skipped = read_skipped(skipped_json);
  if (!skipped) return out;
  for (const auto& [kind, count] : skipped->by_kind) out.push_back({kind, count});
  return out;
}

nlohmann::ordered_json import_progress_payload(std::string_view job_id, std::uint64_t done,
                                               std::uint64_t total, std::optional<std::uint64_t> eta_seconds,
                                               std::string_view state) {
  nlohmann::ordered_json j;
  j["jobId"] = job_id;
  j["done"] = done;
  j["total"] = total;
  j["etaSeconds"] = eta_seconds ? nlohmann::ordered_json(*eta_seconds) : nlohmann::ordered_json(nullptr);
  j["state"] = state;
  return j;
}

nlohmann::ordered_json import_done_payload(const ImportDone& done) {
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (const auto& s : done.skipped) skipped.push_back({{"kind", s.kind}, {"count", s.count}});
  nlohmann::ordered_json j;
  j["jobId"] = done.job_id;
  j["added"] = done.added;
  j["duplicates"] = done.duplicates;
  j["failed"] = done.failed;
  j["skipped"] = std::move(skipped);
  return j;
}

std::expected<RunOutcome, ImportError> run_import_job(const std::string& client_job_id,
                                                      std::shared_ptr<ImportCore> core,
                                                      std::shared_ptr<EventSink> sink,
                                                      std::shared_ptr<ImportControl> control) {
  Run run(client_job_id, std::move(core), std::move(sink), std::move(control));
  return run_logged(run, client_job_id);
}

}  // namespace lv
