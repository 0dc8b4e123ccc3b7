// A whole import against the substitute service: scan, store, register, upload, confirm, end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "fake_service.hpp"
#include "import/registration.hpp"
#include "import/runner.hpp"
#include "import/scan_store.hpp"
#include "import/staging.hpp"
#include "import/upload.hpp"
#include "log_capture.hpp"
#include "openat2_filter.hpp"
#include "scan.hpp"
#include "temp_dir.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "zip_builder.hpp"

extern char** environ;

namespace lv {
namespace {

using test::Endpoint;
using test::Fault;

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::function<void(const nlohmann::ordered_json&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      hook = on_progress_;
    }
    if (hook && event == "import:progress") hook(payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> progress_states() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (name == "import:progress") out.push_back(payload["state"]);
    return out;
  }
  std::function<void(const nlohmann::ordered_json&)> on_progress_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

class ImportPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpSettings settings;
    settings.ca_pem = service_.ca_pem();
    settings.connect_timeout = std::chrono::seconds(5);
    settings.read_timeout = std::chrono::seconds(10);
    auto http = HttpClient::create(settings);
    ASSERT_TRUE(http);
    core_ = std::make_shared<ImportCore>();
    core_->api = std::make_shared<ApiClient>(*http, service_.https_url());
    store_api_setting(*core_->api, "test-token", std::nullopt);
    auto store = JobStore::open_in(data_.path());
    ASSERT_TRUE(store) << store.error().text();
    core_->store = *store;
    core_->clock = clock_;
  }

  // Scans `root` into a new stored job, as the scan command does.
  std::string store_job(const std::filesystem::path& root) { return store_job(root, root.string()); }
  // The same with the root's path kept as `root_text`.
  std::string store_job(const std::filesystem::path& root, const std::string& root_text) {
    const std::string id = new_client_job_id();
    std::atomic<bool> stop{false};
    auto scan = scan_source(root, import_temp_dir(id), 2, stop, [](const ScanProgress&) {});
    EXPECT_TRUE(scan.has_value());
    if (!scan) return id;
    const auto files = new_files_from(*scan);
    auto hold = core_->store->lock();
    auto stored =
        store_scan(hold.db(), NewJob{id, root_text, scan->root_name, 1, skipped_json_of(*scan)}, files);
    EXPECT_TRUE(stored.has_value());
    return id;
  }

  // A folder of `n` small design files with distinct contents.
  std::filesystem::path make_files(int n, std::string_view dir = "src") {
    for (int i = 0; i < n; ++i)
      source_.write(std::string(dir) + "/d" + std::to_string(i) + ".pes",
                    "design " + std::to_string(i) + std::string(i % 7, '#'));
    return source_ / dir;
  }

  std::expected<RunOutcome, ImportError> run(const std::string& id) {
    return run_import_job(id, core_, sink_, control_);
  }

  std::map<std::string, std::int64_t> counts(const std::string& id) {
    auto hold = core_->store->lock();
    return *count_files_by_state(hold.db(), id);
  }
  std::string job_state(const std::string& id) {
    auto hold = core_->store->lock();
    return (*load_job(hold.db(), id))->state;
  }
  std::vector<FileRow> files(const std::string& id) {
    auto hold = core_->store->lock();
    return *list_job_files(hold.db(), id);
  }

  // Every file of the job's latest registration arrived intact and was verified.
  void expect_all_verified_at_service(const std::string& id, std::size_t n) {
    auto job = service_.job_for_client(id);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->files.size(), n);
    for (const auto& f : job->files) {
      EXPECT_EQ(f.state, "verified") << f.rel_path;
      EXPECT_EQ(f.check, "ok") << f.rel_path;
    }
  }

  test::TempDir tmp_, data_, source_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  test::FakeService service_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<ImportCore> core_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ImportControl> control_ = std::make_shared<ImportControl>();
};

TEST_F(ImportPipeline, FolderWithZipArrivesIntactAndTheJobFinishes) {
  const auto root = make_files(3);
  test::ZipBuilder()
      .add("inner/a.pes", test::incompressible_bytes(5000, 7))
      .add("b.dst", "bee", test::ZipMethod::stored)
      .write(root / "set.zip");
  source_.write("src/notes.psd", "skip me");
  service_.set_chunk_size(1024);
  const std::string id = store_job(root);
  // As after a restart: the extracted copies are gone and must be made again.
  std::filesystem::remove_all(import_temp_dir(id));

  auto outcome = run(id);
  ASSERT_TRUE(outcome) << static_cast<int>(outcome.error().kind);
  const auto* done = std::get_if<ImportDone>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->added + done->duplicates, 5u);
  EXPECT_EQ(done->failed, 0u);
  ASSERT_EQ(done->skipped.size(), 1u);
  EXPECT_EQ(done->skipped[0].kind, "psd");

  expect_all_verified_at_service(id, 5);
  EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", 5}}));
  EXPECT_EQ(job_state(id), "finished");
  EXPECT_FALSE(std::filesystem::exists(import_temp_dir(id)));

  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "import:done");
  EXPECT_EQ(events.back().second.dump(), import_done_payload(*done).dump());
  const auto states = sink_->progress_states();
  EXPECT_EQ(states.front(), "importing");
  EXPECT_EQ(states.back(), "finishing");
  // The manifest listed every file in index order, keys in byte order.
  const auto create = service_.requests(Endpoint::CreateJob);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_TRUE(create[0].body.starts_with("{\"clientJobId\":\"" + id + "\",\"rootName\":\"src\"}\n"));
  EXPECT_EQ(std::count(create[0].body.begin(), create[0].body.end(), '\n'), 6);
  // Uploads carry no token and no header beyond what a PUT needs.
  for (const auto& put : service_.requests(Endpoint::Put)) {
    EXPECT_FALSE(put.header("authorization"));
    EXPECT_FALSE(put.header("accept"));
    EXPECT_EQ(put.header("content-type"), "application/octet-stream");
  }
}

// The job keeps the chosen path as text, as the program stores it, with bytes that are not UTF-8
// replaced: the files are read below the folder of the path's own bytes all the same.
TEST_F(ImportPipeline, AChosenPathThatIsNotUtf8IsReadAsChosen) {
  for (const bool zip_chosen : {false, true}) {
    SCOPED_TRACE(zip_chosen ? "a ZIP chosen" : "a folder chosen");
    const auto root = make_files(2, "caf\xE9-\xFF");
    test::ZipBuilder().add("m.pes", "member").write(root / "set\xE9.zip");
    const auto chosen = zip_chosen ? root / "set\xE9.zip" : root;
    const std::string id = store_job(chosen, utf8::lossy_path(chosen));
    std::filesystem::remove_all(import_temp_dir(id));  // the ZIP is read again
    auto outcome = run(id);
    ASSERT_TRUE(outcome);
    const std::size_t n = zip_chosen ? 1 : 3;
    expect_all_verified_at_service(id, n);
    EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", n}}));
    std::filesystem::remove_all(root);
  }
}

// The members of a ZIP are taken from the extraction folder the scan made: the archive is not
// read again, even when it can no longer be reached below the chosen folder.
TEST_F(ImportPipeline, ZipMembersAreTakenFromTheirExtractionFolderWhenItIsThere) {
  const auto root = make_files(1);
  test::ZipBuilder()
      .add("a.pes", "member a")
      .add("n.zip", test::ZipBuilder().add("m.pes", "nested m").bytes())
      .write(root / "z/set.zip");
  const std::string id = store_job(root);
  std::filesystem::rename(root / "z", source_ / "z-moved");
  std::filesystem::create_directory_symlink(source_ / "nowhere", root / "z");
  ASSERT_TRUE(run(id));
  expect_all_verified_at_service(id, 3);
  EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", 3}}));
}

TEST_F(ImportPipeline, RefusedUploadAddressGetsANewTicket) {
  const std::string id = store_job(make_files(2));
  service_.script(Endpoint::Put, {Fault::with_status(403)});
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  expect_all_verified_at_service(id, 2);
  const auto tickets = service_.requests(Endpoint::Tickets);
  ASSERT_GE(tickets.size(), 2u);
  EXPECT_EQ(tickets[0].body, "{}");
  EXPECT_TRUE(tickets[1].body.starts_with("{\"idx\":[")) << tickets[1].body;
  for (const auto& f : files(id)) EXPECT_EQ(f.tries, 0u);
}

TEST_F(ImportPipeline, StorageTroubleBacksOffAndNoAnswerRetriesUncounted) {
  const std::string id = store_job(make_files(1));
  service_.script(Endpoint::Put, {Fault::with_status(429), Fault::with_status(500), Fault::with_status(503),
                                  Fault::drop(), Fault::drop()});
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  expect_all_verified_at_service(id, 1);
  std::vector<long> waits;
  for (auto d : clock_->sleeps()) waits.push_back(static_cast<long>(d.count()));
  // Back-offs after attempts 1, 2, 3 (the middle of each range), then two uncounted 5 s waits.
  EXPECT_EQ(waits, (std::vector<long>{750, 1500, 3000, 5000, 5000}));
  EXPECT_EQ(files(id)[0].tries, 0u);
}

// Every log line of a run with retries: no token, no Authorization header, no upload address
// (its path or query is the upload's credential).
std::mutex g_run_log_mutex;
std::vector<std::string> g_run_log;
void record_run_log(log::Level, std::string_view message, std::span<const log::Field> fields) {
  std::string line = test::log_line(message, fields);
  std::lock_guard lock(g_run_log_mutex);
  g_run_log.push_back(std::move(line));
}

TEST_F(ImportPipeline, NoLogLineCarriesTheTokenOrAnUploadAddress) {
  const std::string id = store_job(make_files(2));
  service_.script(Endpoint::Put, {Fault::with_status(500), Fault::drop()});
  log::set_sink(record_run_log);
  auto outcome = run(id);
  log::set_sink(nullptr);
  ASSERT_TRUE(outcome);
  std::lock_guard lock(g_run_log_mutex);
  for (const auto& line : g_run_log) {
    const std::string lower = ascii::to_lower(line);
    EXPECT_EQ(lower.find("test-token"), std::string::npos) << line;
    EXPECT_EQ(lower.find("authorization"), std::string::npos) << line;
    EXPECT_EQ(lower.find("bearer"), std::string::npos) << line;
    EXPECT_EQ(lower.find("/storage/put/"), std::string::npos) << line;
  }
}

TEST_F(ImportPipeline, EtagMismatchGivesUpAfterFiveAttempts) {
  const std::string id = store_job(make_files(2));
  const std::vector<std::optional<Fault>> wrong(5, Fault::wrong_etag());
  service_.script(Endpoint::Put, wrong, "0");
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(service_.job_for_client(id)->files[0].puts, 5);
  const auto rows = files(id);
  EXPECT_EQ(rows[0].state, FileState::Failed);
  EXPECT_EQ(rows[0].tries, 1u);
  EXPECT_EQ(rows[1].state, FileState::Verified);
  EXPECT_EQ(job_state(id), "needs_retry");  // a file failed, whatever the summary says
}

TEST_F(ImportPipeline, FilesEditedGrownOrDeletedAfterTheScanFailWithNothingSentAndARetryAfterwardsSendsThem) {
  const auto root = make_files(4);
  const std::string id = store_job(root);
  std::map<std::string, std::string> scanned;
  for (const char* name : {"d0.pes", "d2.pes", "d3.pes"}) scanned[name] = test::read_file(root / name);
  std::string edited = scanned["d0.pes"];
  edited[0] = 'D';  // same length, other bytes
  source_.write("src/d0.pes", edited);
  std::filesystem::remove(root / "d2.pes");
  source_.write("src/d3.pes", scanned["d3.pes"] + "grown");
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  const auto job = service_.job_for_client(id);
  for (const auto& f : files(id)) {
    const bool changed = f.rel_path != "d1.pes";
    EXPECT_EQ(f.state, changed ? FileState::Failed : FileState::Verified) << f.rel_path;
    // A file sent in one piece is compared with the scan before anything goes out.
    EXPECT_EQ(job->files[static_cast<std::size_t>(f.idx)].puts, changed ? 0 : 1) << f.rel_path;
  }
  EXPECT_EQ(job_state(id), "needs_retry");
  // The service's summary counts no failure; the run knows of three.
  const auto* done = std::get_if<ImportDone>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->failed, 3u);
  EXPECT_EQ(sink_->events().back().second["failed"], 3);

  // Put back as they were, the files are sent by a retry, as the program makes one.
  for (const auto& [name, bytes] : scanned) test::write_bytes(root / name, bytes);
  ASSERT_TRUE(call_api<nlohmann::json>(*core_->api, import_job_path(job->job_id, "/retry"), ""));
  ASSERT_TRUE(reset_failed_files(core_->store->lock().db(), id));
  auto retried = run(id);
  ASSERT_TRUE(retried);
  ASSERT_TRUE(std::holds_alternative<ImportDone>(*retried));
  EXPECT_EQ(std::get<ImportDone>(*retried).failed, 0u);
  expect_all_verified_at_service(id, 4);
  EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", 4}}));
  EXPECT_EQ(job_state(id), "finished");
}

TEST_F(ImportPipeline, StopCutsABackOffShort) {
  const std::string id = store_job(make_files(1));
  service_.script(Endpoint::Tickets, {Fault::with_status(503), Fault::with_status(503)});
  clock_->on_stoppable_sleep([&](Clock::Duration) { control_->stopped = true; });
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<RunStopped>(*outcome));
  EXPECT_EQ(service_.requests(Endpoint::Tickets).size(), 1u);  // no second ask after the cut wait
  EXPECT_EQ(clock_->stoppable_sleeps(), 1u);
  EXPECT_EQ(job_state(id), "paused");
}

TEST_F(ImportPipeline, StopAbortsAStalledUpload) {
  // No read time-out: only the stop can end the stalled upload before the stall is released.
  HttpSettings settings;
  settings.ca_pem = service_.ca_pem();
  settings.read_timeout = std::chrono::milliseconds(0);
  core_->api = std::make_shared<ApiClient>(*HttpClient::create(settings), service_.https_url());
  store_api_setting(*core_->api, "test-token", std::nullopt);
  service_.set_chunk_size(1024);
  const std::string id = store_job(make_files(1));
  service_.script(Endpoint::Put, {Fault::stall(10)});

  std::atomic<bool> released{false};
  std::jthread stopper([&](std::stop_token st) {
    if (!service_.wait_for_requests(Endpoint::Put, 1, std::chrono::seconds(30))) return;
    control_->stopped = true;
    for (int i = 0; i < 300 && !st.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (st.stop_requested()) return;
    released = true;  // the run did not end on the stop: let it go so the test ends
    service_.release_stalls();
  });
  auto outcome = run(id);
  stopper.request_stop();
  stopper.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<RunStopped>(*outcome));
  EXPECT_FALSE(released.load());
  EXPECT_EQ(files(id)[0].state, FileState::Pending);
  EXPECT_EQ(job_state(id), "paused");
}

TEST_F(ImportPipeline, UploadsAndCallsKeepTheirConnections) {
  const std::string id = store_job(make_files(300));
  ASSERT_TRUE(run(id));
  expect_all_verified_at_service(id, 300);
  // At most 16 uploads at once (the widened limit), a ticket request and a confirmation beside
  // them: a few kept-open connections, not one per file.
  EXPECT_LE(service_.connections(), 18u) << "requests: " << service_.requests().size();
}

TEST_F(ImportPipeline, UploadsOpenNoMoreConnectionsThanMayRunAtOnce) {
  // Fewer files than the 100 in a row that widen the uploads: 8 at a time, on 8 connections.
  const std::string id = store_job(make_files(80));
  ASSERT_TRUE(run(id));
  expect_all_verified_at_service(id, 80);
  std::set<int> ports;
  for (const auto& r : service_.requests(Endpoint::Put)) ports.insert(r.remote_port);
  EXPECT_LE(ports.size(), kNormalUploads);
}

TEST_F(ImportPipeline, UploadStateWritesThatFailAreLoggedAndTheFilesStillArrive) {
  test::LogCapture logs;
  const std::string id = store_job(make_files(3));
  core_->store->lock().db().fail_statements("SET state = 'uploaded'", 3);
  ASSERT_TRUE(run(id));
  expect_all_verified_at_service(id, 3);
  EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", 3}}));
  const auto lost = logs.lines_of("file state not saved");
  ASSERT_EQ(lost.size(), 3u);
  EXPECT_NE(lost[0].find("state=uploaded"), std::string::npos) << lost[0];
  EXPECT_NE(lost[0].find("cause=disk I/O error"), std::string::npos) << lost[0];
}

TEST_F(ImportPipeline, AFileGivenUpOnNeverBecomesVerifiedWhenItsFailedStateWasLost) {
  test::LogCapture logs;
  const auto root = make_files(2);
  const std::string id = store_job(root);
  std::filesystem::remove(root / "d0.pes");
  core_->store->lock().db().fail_statements("SET state = 'failed'", 1);
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  for (const auto& f : files(id))
    EXPECT_EQ(f.state, f.rel_path == "d0.pes" ? FileState::Failed : FileState::Verified) << f.rel_path;
  EXPECT_EQ(job_state(id), "needs_retry");
  EXPECT_EQ(std::get<ImportDone>(*outcome).failed, 1u);
  EXPECT_EQ(logs.lines_of("file state not saved").size(), 1u);
}

TEST_F(ImportPipeline, AConfirmationThatCannotBeSavedLosesNoFile) {
  test::LogCapture logs;
  const std::string id = store_job(make_files(4));
  // The confirmation's transaction fails on its first write (upload states are committed in
  // transactions of their own too, so a failed COMMIT could hit one of those first).
  core_->store->lock().db().fail_statements("SET state = 'verified'", 1);
  auto first = run(id);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ImportError::Kind::Db);
  EXPECT_EQ(job_state(id), "importing");
  EXPECT_EQ(logs.lines_of("import run ended by an error").size(), 1u);

  // The next run repairs: every file ends verified, at the service and in the store.
  auto second = run(id);
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<ImportDone>(*second));
  expect_all_verified_at_service(id, 4);
  EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", 4}}));
  EXPECT_EQ(std::get<ImportDone>(*second).failed, 0u);
}

TEST_F(ImportPipeline, TicketsForGivenUpFilesDoNotEndTheRunBeforeTheOthersAreSent) {
  const std::string id = store_job(make_files(3));
  // The service hands out one ticket at a time and offers the failed file again and again.
  service_.set_tickets_per_reply(1);
  const auto first = files(id)[0];
  std::string content = test::read_file(first.origin.path);
  content[0] ^= 1;
  test::write_bytes(first.origin.path, content);
  ASSERT_TRUE(run(id));
  const auto job = service_.job_for_client(id);
  for (const auto& f : files(id)) {
    const auto& at_service = job->files[static_cast<std::size_t>(f.idx)];
    if (f.idx == 0) {
      EXPECT_EQ(f.state, FileState::Failed);
    } else {
      EXPECT_EQ(f.state, FileState::Verified) << f.rel_path;
      EXPECT_EQ(at_service.state, "verified") << f.rel_path;  // really sent, not just marked
    }
    EXPECT_EQ(at_service.puts, f.idx == 0 ? 0 : 1) << f.rel_path;  // nothing of the changed file is sent
  }
  EXPECT_EQ(job_state(id), "needs_retry");
}

TEST_F(ImportPipeline, ConfirmationsGoInBatchesOfFifty) {
  const std::string id = store_job(make_files(120));
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  std::vector<std::size_t> sizes;
  for (const auto& r : service_.requests(Endpoint::Complete))
    sizes.push_back(nlohmann::json::parse(r.body)["done"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
  expect_all_verified_at_service(id, 120);
}

TEST_F(ImportPipeline, PauseSendsNothingAndStopPausesTheJob) {
  const std::string id = store_job(make_files(3));
  control_->paused = true;
  int paused_reports = 0;
  sink_->on_progress_ = [&](const nlohmann::ordered_json& p) {
    if (p["state"] == "paused" && ++paused_reports == 3) control_->stopped = true;
  };
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<RunStopped>(*outcome));
  EXPECT_EQ(paused_reports, 3);
  EXPECT_TRUE(service_.requests(Endpoint::Tickets).empty());
  EXPECT_EQ(job_state(id), "paused");
  for (auto d : clock_->sleeps()) EXPECT_EQ(d.count(), 500);

  // Resumed: the same job finishes.
  control_ = std::make_shared<ImportControl>();
  ASSERT_TRUE(run(id));
  expect_all_verified_at_service(id, 3);
}

TEST_F(ImportPipeline, SignedOutEndsTheRun) {
  const std::string id = store_job(make_files(1));
  service_.script(Endpoint::Tickets, {Fault::with_status(401)});
  auto outcome = run(id);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ImportError::Kind::Api);
  EXPECT_EQ(outcome.error().api.kind, ApiError::Kind::SignedOut);
  EXPECT_EQ(job_state(id), "importing");
  for (const auto& [name, payload] : sink_->events()) EXPECT_NE(name, "import:done");
}

TEST_F(ImportPipeline, TransientTicketTroubleWaitsAndReportsWaiting) {
  const std::string id = store_job(make_files(1));
  service_.script(Endpoint::Tickets, {Fault::with_status(503), Fault::drop(), Fault::with_status(500)});
  ASSERT_TRUE(run(id));
  std::vector<long> waits;
  for (auto d : clock_->sleeps()) waits.push_back(static_cast<long>(d.count()));
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000}));
  const auto states = sink_->progress_states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "waiting"), 3);
}

TEST_F(ImportPipeline, RegistrationRefusalsAndUnusableKeys) {
  const std::string id = store_job(make_files(1));
  service_.set_available_bytes(1);
  auto refused = run(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api.status, 402);

  service_.set_available_bytes(std::nullopt);
  service_.script(
      Endpoint::CreateJob,
      {Fault::reply(200, R"({"ok":true,"jobId":"j1","plan":"pro","dataKey":"AAAA","chunkSize":1024,)"
                         R"("counts":{"total":1,"toSend":1,"toLink":0,"verified":0,"failed":0}})")});
  auto bad_key = create_server_job(*core_, id);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().api.kind, ApiError::Kind::Unreadable);
  EXPECT_FALSE(find_server_job(*core_, id));
  auto hold = core_->store->lock();
  EXPECT_FALSE((*load_job(hold.db(), id))->server_job_id.has_value());
}

TEST_F(ImportPipeline, ANewServerJobIdSendsUnconfirmedUploadsAgain) {
  const std::string id = store_job(make_files(2));
  {
    auto hold = core_->store->lock();
    ASSERT_TRUE(set_server_job_id(hold.db(), id, "old-job"));
    ASSERT_TRUE(set_file_state(hold.db(), id, 0, FileState::Uploaded));
    ASSERT_TRUE(set_file_state(hold.db(), id, 1, FileState::Verified));
  }
  const std::string key(44, 'A');  // 32 zero bytes in base64, with its padding below
  service_.script(
      Endpoint::CreateJob,
      {Fault::reply(200, R"({"ok":true,"jobId":"new-job","plan":"pro","dataKey":")" + key.substr(0, 43) +
                             R"(=","chunkSize":4096,"counts":{"total":2,"toSend":2,"toLink":0,)"
                             R"("verified":0,"failed":0}})")});
  auto created = create_server_job(*core_, id);
  ASSERT_TRUE(created);
  EXPECT_EQ(std::get<JobRegistered>(*created).job_id, "new-job");
  EXPECT_EQ(find_server_job(*core_, id)->chunk_size, 4096u);
  const auto rows = files(id);
  EXPECT_EQ(rows[0].state, FileState::Pending);  // encrypted under the old key, never confirmed
  EXPECT_EQ(rows[1].state, FileState::Verified);
}

#ifdef LV_IMPORT_CHILD
// Runs the job in the import child program, whose calls of openat2 fail with `openat2_error`
// (none for 0), its log written to `log`, with at most `fd_limit` descriptors open (0: as the
// test's), and its opens of the files to read failing with `open_error` (none for 0; openat2
// fails with it too; EACCES: the files' permissions hold for it, as for anyone). Returns the
// child's exit status; -1 when it did not end within 30 s (it is killed) or did not exit;
// test::kCannotSetUp when no filter of system calls can be set or the permissions cannot hold.
int run_in_child(const std::filesystem::path& db, const std::string& id, const std::string& url,
                 const std::filesystem::path& ca, int openat2_error, const std::filesystem::path& log,
                 rlim_t fd_limit = 0, int open_error = 0) {
  std::vector<std::string> args{LV_IMPORT_CHILD, db.string(), id, url, ca.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0 || ::dup2(log_fd, 2) != 2) ::_exit(126);
    rlimit limit{};
    if (fd_limit != 0 && (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < fd_limit)) ::_exit(126);
    limit.rlim_cur = fd_limit;
    if (fd_limit != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    if (!test::refuse_openat2(openat2_error)) ::_exit(test::kCannotSetUp);
    if (open_error == EACCES ? !test::drop_file_access_override()
                             : open_error != 0 && !test::fail_opens_with_flags(kBeneathFileFlags, open_error))
      ::_exit(test::kCannotSetUp);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  if (child < 0) return -1;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = pidfd >= 0 && ::poll(&p, 1, 30'000) == 1;
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The import reads only what the scan saw. Between the scan and the import, one thing in the
// chosen folder is changed so that reading it by its path would read something else: a folder
// swapped for a link to a folder outside (for a file sent in one piece, for a streamed one, and
// for a ZIP read again because its extracted members are gone), or a file replaced by a FIFO.
// Outside, the files have the same names and lengths. Whichever way the files are opened below
// the chosen folder, nothing of the changed file goes out, the run ends, that file fails, and the
// untouched ones (beside it, in a ZIP read again, and in a ZIP within that ZIP) are verified.
TEST_F(ImportPipeline, ChangedSourcesFailWithNothingSentWhateverStandsInTheirPlace) {
  enum class Change { swap_folder, fifo };
  const std::string linked = "not reached as the scan found it";
  const std::string failed = "upload failed: the file cannot be sent";
  const struct {
    const char* name;
    const char* file;  // the changed file, as the job lists it
    Change change;
    std::vector<std::string> logged;  // in the log, in this order (the causes of the failure)
  } rows[] = {
      {"file sent in one piece, its folder swapped",
       "swap/s.pes",
       Change::swap_folder,
       {failed, "cause=changed since the scan: " + linked}},
      {"streamed file, its folder swapped",
       "swap/big.pes",
       Change::swap_folder,
       {failed, "cause=changed since the scan: " + linked}},
      {"file replaced by a FIFO",
       "fifo/f.pes",
       Change::fifo,
       {failed, "cause=changed since the scan: a pipe"}},
      {"ZIP read again, its folder swapped",
       "swap/z.zip/z.pes",
       Change::swap_folder,
       {"ZIP file not read again: it changed since the scan cause=" + linked, failed,
        "cause=changed since the scan: No such file or directory"}},
  };
  const std::string big = test::incompressible_bytes(5000, 3);  // more than a chunk: streamed
  const std::string nested = test::ZipBuilder().add("m.pes", "nested member").bytes();
  const std::set<std::string> untouched{"keep/a.pes", "keep/big.pes", "keep.zip/k.pes",
                                        "keep.zip/n.zip/m.pes"};
  service_.set_chunk_size(1024);
  const auto ca = tmp_.write("ca.pem", service_.ca_pem());
  for (const int error : test::kOpenat2Modes) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + test::openat2_mode(error));
      test::TempDir tree, outside;
      const auto root = tree / "chosen";
      tree.write("chosen/keep/a.pes", "kept one");
      tree.write("chosen/keep/big.pes", big);
      test::ZipBuilder().add("k.pes", "kept member").add("n.zip", nested).write(root / "keep.zip");
      const std::string file(row.file);
      if (file == "swap/z.zip/z.pes") {
        test::ZipBuilder().add("z.pes", "inside").write(root / "swap/z.zip");
        test::ZipBuilder().add("z.pes", "OUTSID").write(outside / "swap/z.zip");
      } else if (file == "swap/big.pes") {
        tree.write("chosen/swap/big.pes", big);
        outside.write("swap/big.pes", test::incompressible_bytes(5000, 4));
      } else {
        tree.write("chosen/" + file, "inside");
        outside.write(file, "OUTSID");
      }
      const std::string id = store_job(root);
      ASSERT_EQ(files(id).size(), untouched.size() + 1);
      // As after a restart: the extracted members are gone, and every ZIP is read again.
      std::filesystem::remove_all(import_temp_dir(id));
      if (row.change == Change::swap_folder) {
        std::filesystem::rename(root / "swap", tree / "swap-moved");
        std::filesystem::create_directory_symlink(outside / "swap", root / "swap");
      } else {
        std::filesystem::remove(root / file);
        ASSERT_EQ(::mkfifo((root / file).c_str(), 0600), 0);
      }

      const auto log = tmp_ / "child.log";
      const int status = run_in_child(data_ / "imports.sqlite3", id, service_.https_url(), ca, error, log);
      if (status == test::kCannotSetUp) GTEST_SKIP() << "no seccomp filter can be set here";
      EXPECT_EQ(status, 0) << "the run did not end well (-1: it did not end)";
      const auto job = service_.job_for_client(id);
      ASSERT_TRUE(job);
      for (const auto& f : job->files) {
        if (f.rel_path == file) {
          EXPECT_EQ(f.puts, 0) << f.rel_path << ": sent, " << f.check;
        } else {
          EXPECT_TRUE(untouched.contains(f.rel_path)) << f.rel_path;
          EXPECT_EQ(f.state, "verified") << f.rel_path;
          EXPECT_EQ(f.check, "ok") << f.rel_path;
        }
      }
      for (const auto& f : files(id))
        EXPECT_EQ(f.state, f.rel_path == file ? FileState::Failed : FileState::Verified) << f.rel_path;
      EXPECT_EQ(job_state(id), "needs_retry");
      const std::string logged = test::read_file(log);
      std::size_t at = 0;
      for (const auto& text : row.logged) {
        at = logged.find(text, at);
        ASSERT_NE(at, std::string::npos) << "not logged: " << text << "\n" << logged;
      }
    }
  }
}

// An error in opening a file to send that is no change (no descriptor left, an input/output
// error, a refused permission, no memory) fails the file with its own cause, a ZIP to read again
// and its members too, and leaves the job for a retry, which sends them all. The errors other than
// a refused permission come from a filter of system calls, which fails the opens of the members'
// extracted copies too; where the files' own permissions refuse them, a member fails as its ZIP.
TEST_F(ImportPipeline, AnErrorInOpeningThatIsNoChangeFailsTheFileWithItsCauseAndARetrySendsIt) {
  service_.set_chunk_size(1024);
  const std::vector<std::filesystem::path> sources{
      source_.write("src/a.pes", "plain one"),
      source_.write("src/big.pes", test::incompressible_bytes(5000, 5)),  // streamed
      test::ZipBuilder().add("m.pes", "a member").write(source_ / "src/z.zip")};
  const auto ca = tmp_.write("ca.pem", service_.ca_pem());
  for (const int error : {EMFILE, EIO, ENOMEM, EACCES}) {
    const std::string cause = std::strerror(error);
    SCOPED_TRACE(cause);
    const std::string id = store_job(source_ / "src");
    std::filesystem::remove_all(import_temp_dir(id));  // as after a restart: the ZIP is read again
    const auto permissions =
        error == EACCES ? std::filesystem::perms::none : std::filesystem::perms::owner_read;
    for (const auto& p : sources) std::filesystem::permissions(p, permissions);
    const auto log = tmp_ / "child.log";
    const int status =
        run_in_child(data_ / "imports.sqlite3", id, service_.https_url(), ca, 0, log, 0, error);
    for (const auto& p : sources) std::filesystem::permissions(p, std::filesystem::perms::owner_read);
    if (status == test::kCannotSetUp)
      GTEST_SKIP() << "no seccomp filter can be set, or permissions held, here";
    ASSERT_EQ(status, 0) << test::read_file(log);
    const std::string logged = test::read_file(log);
    EXPECT_TRUE(logged.contains("ZIP file not read again: the file could not be opened cause=" + cause))
        << logged;
    for (const auto& f : files(id)) {
      SCOPED_TRACE(f.rel_path);
      EXPECT_EQ(f.state, FileState::Failed);
      EXPECT_EQ(service_.job_for_client(id)->files[static_cast<std::size_t>(f.idx)].puts, 0);
    }
    std::size_t told = 0;
    for (std::size_t at = 0;
         (at = logged.find("cause=the file could not be opened: " + cause, at)) != std::string::npos; ++at)
      ++told;
    EXPECT_EQ(told, 3u) << logged;
    EXPECT_FALSE(logged.contains("changed since the scan")) << logged;
    EXPECT_EQ(job_state(id), "needs_retry");

    const auto job = service_.job_for_client(id);
    ASSERT_TRUE(call_api<nlohmann::json>(*core_->api, import_job_path(job->job_id, "/retry"), ""));
    ASSERT_TRUE(reset_failed_files(core_->store->lock().db(), id));
    ASSERT_EQ(run_in_child(data_ / "imports.sqlite3", id, service_.https_url(), ca, 0, log), 0)
        << test::read_file(log);
    expect_all_verified_at_service(id, 3);
    EXPECT_EQ(job_state(id), "finished");
  }
}

// A run of thousands of files, in folders a few levels deep, holds a bounded number of
// descriptors whichever way the files are reached below the chosen folder: it runs to its end
// with far fewer allowed than it has files.
TEST_F(ImportPipeline, ARunOfThousandsOfFilesHoldsFewDescriptors) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i)
    source_.write("many/f" + std::to_string(i % 5) + "/g" + std::to_string(i % 7) + "/h" +
                      std::to_string(i % 40) + "/d" + std::to_string(i) + ".pes",
                  "design " + std::to_string(i));
  const auto ca = tmp_.write("ca.pem", service_.ca_pem());
  for (const int error : {0, EPERM}) {
    SCOPED_TRACE(test::openat2_mode(error));
    const std::string id = store_job(source_ / "many");
    const auto log = tmp_ / "child.log";
    const int status = run_in_child(data_ / "imports.sqlite3", id, service_.https_url(), ca, error, log, 256);
    if (status == test::kCannotSetUp) GTEST_SKIP() << "no seccomp filter can be set here";
    ASSERT_EQ(status, 0) << test::read_file(log);
    EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", kFiles}}))
        << test::read_file(log);
  }
}

// A run killed in the middle of an upload; a new run of the same job finishes it.
TEST_F(ImportPipeline, ResumesAfterTheProgramWasKilledDuringAnUpload) {
  const std::string id = store_job(make_files(6));
  service_.set_chunk_size(1024);
  service_.script(Endpoint::Put, {Fault::stall(100)}, "3");

  const auto ca = tmp_.write("ca.pem", service_.ca_pem());
  const std::string db = (data_.path() / "imports.sqlite3").string();
  const std::string url = service_.https_url();
  std::vector<std::string> args{LV_IMPORT_CHILD, db, id, url, ca.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(service_.wait_for_requests(Endpoint::Put, 6, std::chrono::seconds(60)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  service_.release_stalls();

  // The killed run left the file it was sending as uploading; the new run resets and sends it.
  auto outcome = run(id);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<ImportDone>(*outcome));
  expect_all_verified_at_service(id, 6);
  EXPECT_EQ(counts(id), (std::map<std::string, std::int64_t>{{"verified", 6}}));
}
#endif

}  // namespace
}  // namespace lv
