/*
 * Drives the job list and the retry as commands through the bridge harness and compares the exact
 * reply texts. The fixture plants jobs straight into the store where only stored rows matter;
 * tests that need a real run scan a folder first, so that the service knows the job too. Faults
 * scripted per endpoint decide how the service answers, and the recorded requests show what was
 * sent. A script must be in place before the command that meets it.
 */
#include <gtest/gtest.h>

#include "bridge/import_flow.hpp"
#include "bridge_harness.hpp"

namespace lv::bridge {
namespace {

using shell::Json;
using test::Endpoint;
using test::Fault;

Json job_args(const std::string& id) { return Json{{"args", Json{{"jobId", id}}}}; }

// Holds a fresh harness for each test, with helpers that write and read job rows directly.
class ImportJobs : public ::testing::Test {
 protected:
  // A stored job with files in the given states.
  void add_job(const std::string& id, std::int64_t created_at, const std::vector<FileState>& states,
               std::optional<std::string> server_id = std::nullopt, JobState state = JobState::Review) {
    auto hold = h.store().lock();
    std::vector<NewFile> files;
    for (std::size_t i = 0; i < states.size(); ++i)
      files.push_back({"f" + std::to_string(i) + ".pes", 1, std::string(64, 'a'), {}});
    ASSERT_TRUE(
        store_scan(hold.db(), {id, "/src/" + id, "Root " + id, created_at, R"({"byKind":{}})"}, files));
    // The index in `states` is also the file's index in the job. Pending files are left as the
    // scan stored them.
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i] != FileState::Pending) {
        ASSERT_TRUE(set_file_state(hold.db(), id, static_cast<std::int64_t>(i), states[i]));
      }
    }
    if (server_id) {
      ASSERT_TRUE(set_server_job_id(hold.db(), id, *server_id));
    }
    if (state != JobState::Review) {
      ASSERT_TRUE(set_job_state(hold.db(), id, state));
    }
  }
  // A state without files may be missing from the counts, which reads as 0.
  std::size_t failed_rows(const std::string& id) {
    auto hold = h.store().lock();
    auto counts = count_files_by_state(hold.db(), id);
    return counts && counts->contains("failed") ? static_cast<std::size_t>(counts->at("failed")) : 0;
  }

  test::BridgeHarness h;
};

TEST_F(ImportJobs, ListsEveryJobNewestFirstWithItsFileCounts) {
  EXPECT_EQ(h.call("desktop_import_jobs").text, "[]");
  // The older job is added first, so the expected newest-first order cannot be plain insertion
  // order.
  add_job("lv_job_old1", 100, std::vector<FileState>(12, FileState::Pending));
  std::vector<FileState> mixed(10, FileState::Verified);
  mixed.push_back(FileState::Failed);
  mixed.push_back(FileState::Failed);
  add_job("lv_job_new1", 200, mixed, "srv-1", JobState::NeedsRetry);
  EXPECT_EQ(
      h.call("desktop_import_jobs").text,
      R"([{"jobId":"lv_job_new1","rootName":"Root lv_job_new1","state":"needs_retry","done":10,"total":12,"createdAt":200},)"
      R"({"jobId":"lv_job_old1","rootName":"Root lv_job_old1","state":"review","done":0,"total":12,"createdAt":100}])");
}

// The first three rows stop before the network: an id of 65 characters is one over the limit of
// 64, and the next two jobs have no id at the service. The last two reach the service once and
// fail on its answer, one of them on an empty body that is no JSON.
TEST_F(ImportJobs, RetryRefusalsSendNothingOrKeepTheFailedRows) {
  add_job("lv_unregistered", 1, {FileState::Failed});
  add_job("lv_registered1", 2, {FileState::Verified, FileState::Failed}, "srv-9", JobState::NeedsRetry);
  struct Case {
    std::string id;
    std::optional<Fault> fault;
    const char* want;
    std::size_t requests;
  };
  const Case cases[] = {
      {std::string(65, 'a'), std::nullopt, R"({"code":"invalid","message":"That request isn't valid."})", 0},
      {"lv_no_such_job", std::nullopt, R"({"code":"not_found","message":"That import was not found."})", 0},
      {"lv_unregistered", std::nullopt, R"({"code":"not_found","message":"That import was not found."})", 0},
      {"lv_registered1", Fault::with_status(401),
       R"({"code":"signed_out","message":"Please sign in to Loomvault again."})", 1},
      {"lv_registered1", Fault::reply(200, ""),
       R"({"code":"error","message":"Loomvault got an answer it didn't understand."})", 1},
  };
  for (const auto& c : cases) {
    h.service().clear_requests();
    if (c.fault) h.service().script(Endpoint::Retry, {*c.fault});
    EXPECT_EQ(h.call("desktop_import_retry", job_args(c.id)).text, c.want) << c.id;
    EXPECT_EQ(h.service().requests().size(), c.requests) << c.id;
    // Checked after every row: neither a refusal nor a bad answer may reset the failed file.
    EXPECT_EQ(failed_rows("lv_registered1"), 1u);
  }
  EXPECT_TRUE(h.wait_quiet());
}

TEST_F(ImportJobs, RetryPostsWithoutABodyThenResetsTheRowsAndStartsTheRun) {
  h.temp().write("sources/D/rose.pes", "rose stitches");
  const auto scan =
      h.call("desktop_import_scan", Json{{"args", Json{{"path", (h.source_dir() / "D").string()}}}});
  // The scan's id serves as the job id in the store, at the service and in the retry.
  const std::string id = scan.value.value("scanId", "");
  // The scan and its review must be over, since a retry during either answers `busy`.
  ASSERT_TRUE(h.wait_quiet());
  const auto server_id = h.service().job_for_client(id)->job_id;
  {
    auto hold = h.store().lock();
    // Marks the only file as failed by hand, so that the retry has a row to reset.
    ASSERT_TRUE(set_file_state(hold.db(), id, 0, FileState::Failed));
  }
  h.service().clear_requests();
  // Keeps the run waiting at its first ticket request, so that the second retry below surely meets
  // a running job.
  h.service().script(Endpoint::Tickets, {Fault::hang()});
  EXPECT_EQ(h.call("desktop_import_retry", job_args(id)).text, "null");
  const auto retries = h.service().requests(Endpoint::Retry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].method, "POST");
  EXPECT_EQ(retries[0].path, "/api/import/jobs/" + server_id + "/retry");
  // The job is named by the path alone.
  EXPECT_EQ(retries[0].body, "");
  EXPECT_EQ(retries[0].header("authorization"), "Bearer test-token");
  EXPECT_EQ(failed_rows(id), 0u);
  ASSERT_TRUE(h.service().wait_for_requests(Endpoint::Tickets, 1, std::chrono::seconds(10)));
  // A retry of a running job resets the rows and leaves the runner alone.
  EXPECT_EQ(h.call("desktop_import_retry", job_args(id)).text, "null");
  // Both retries count, as the requests were last cleared before the first one.
  EXPECT_EQ(h.service().requests(Endpoint::Retry).size(), 2u);
  h.service().release_stalls();
  ASSERT_TRUE(h.wait_for_event("import:done", [](const Json&) { return true; }));
  ASSERT_TRUE(h.wait_quiet());
}

// The program quits while the service holds the retry's answer. The quit alone ends the wait;
// an answer that still comes asks nothing more of the service and starts no run. The retry
// answers `stopped`.
TEST(ImportRetry, ARetryCutShortByTheQuitStartsNoRun) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered after the quit" : "never answered");
    // Each pass needs its own harness because it quits the program.
    test::BridgeHarness h;
    h.temp().write("sources/D/rose.pes", "rose stitches");
    const auto scan =
        h.call("desktop_import_scan", Json{{"args", Json{{"path", (h.source_dir() / "D").string()}}}});
    const std::string id = scan.value.value("scanId", "");
    ASSERT_TRUE(h.wait_quiet());
    {
      auto hold = h.store().lock();
      ASSERT_TRUE(set_file_state(hold.db(), id, 0, FileState::Failed));
    }
    h.service().clear_requests();
    // Drops the events of the scan, so that the empty list at the end speaks for the retry alone.
    h.app().clear_events();
    h.service().script(Endpoint::Retry, {Fault::hold()});
    const auto answer = h.call_async("desktop_import_retry", job_args(id));
    // The quit must fall while the answer is awaited; without this wait it could come before the
    // request was sent.
    ASSERT_TRUE(h.service().wait_for_requests(Endpoint::Retry, 1, std::chrono::seconds(10)));
    (void)stop_all_work(h.state(), std::chrono::milliseconds(0));  // the quit, not waited for here
    // One pass lets the held answer through after the quit, the other leaves the stop flag as the
    // only way out.
    if (answered) h.service().release_stalls();
    ASSERT_TRUE(h.wait_answer(answer, std::chrono::seconds(10)));
    ASSERT_TRUE(h.wait_quiet());
    EXPECT_EQ(answer->text, R"({"code":"stopped","message":"The import was stopped."})");
    EXPECT_EQ(h.service().requests().size(), 1u);  // the retry only
    // No run entry and no event: the retry ended before a run was registered or the page was told
    // of one.
    EXPECT_EQ(h.state().imports.find(id), nullptr);
    EXPECT_EQ(h.event_texts(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lv::bridge
