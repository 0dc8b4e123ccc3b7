/*
 * Drives the import scan and review commands through a bridge harness and checks what each leaves
 * behind: the status events, the job row in the store, the work folder and the requests that
 * reached the service. A scan call answers with an id while the work goes on, so the tests wait
 * for quiet before they read the last status as the outcome. The scan leads straight into a review
 * under the same id, and a later review call can take up a stored job again. The tests at the end
 * call the progress and naming helpers directly.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "bridge/import_flow.hpp"
#include "bridge_harness.hpp"
#include "import/staging.hpp"
#include "zip_builder.hpp"

namespace lv::bridge {
namespace {

using shell::Json;
using test::Endpoint;
using test::Fault;

Json path_args(const std::string& path) { return Json{{"args", Json{{"path", path}}}}; }
Json id_args(const char* key, const std::string& id) { return Json{{"args", Json{{key, id}}}}; }

bool kind_is(const Json& p, const char* kind) { return p.value("kind", "") == kind; }

class ImportScan : public ::testing::Test {
 protected:
  // Writes two files of 13 and 4 bytes, "rose stitches" and "leaf", one of them in a subfolder.
  // The tests' figures of 2 files and 17 bytes come from here, so a change to either text changes
  // them too.
  std::filesystem::path designs(const std::string& name = "Designs") {
    const auto dir = h.source_dir() / name;
    h.temp().write("sources/" + name + "/rose.pes", "rose stitches");
    h.temp().write("sources/" + name + "/sub/leaf.dst", "leaf");
    return dir;
  }
  // Returns the id from the call's answer, which comes before the work is done. A refused call is
  // recorded as a failure but doesn't stop the test, and then the id is not to be relied on.
  std::string scan(const std::filesystem::path& dir) {
    auto a = h.call("desktop_import_scan", path_args(dir.string()));
    EXPECT_TRUE(a.ok) << a.text;
    return a.value.value("scanId", "");
  }
  // Reads the job row under the store's lock, which is released on return. A failed load and a
  // missing row both come back as nullopt.
  std::optional<JobRow> stored(const std::string& id) {
    auto hold = h.store().lock();
    auto job = load_job(hold.db(), id);
    return job ? *job : std::nullopt;
  }

  // gtest builds a new fixture for each test, so status, store and scripted faults don't carry
  // over from one test to the next.
  test::BridgeHarness h;
};

TEST_F(ImportScan, RoadFromScanToTheReviewVerdict) {
  const auto dir = designs();
  const std::string id = scan(dir);
  ASSERT_TRUE(valid_job_id(id));
  ASSERT_TRUE(h.wait_for_event("import:status", [](const Json& p) { return kind_is(p, "review"); }));
  // The verdict is sent while the worker is still finishing. Waiting for quiet as well is what
  // lets the checks below expect the scan's entry to be gone.
  ASSERT_TRUE(h.wait_quiet());
  const auto texts = h.status_texts();
  // Finding, reviewing and review are the least there can be. Further scanning reports may lie
  // between them, so the checks index from the two ends of the list and not from fixed places.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(Json::parse(texts.front()).value("phase", ""), "finding");
  // Only the start of the text is compared, as the start time that follows differs from run to
  // run.
  EXPECT_TRUE(texts.front().starts_with(
      R"({"kind":"scanning","scanId":")" + id +
      R"(","folder":"Designs","phase":"finding","found":0,"checked":0,"total":0,"startedAt":)"));
  EXPECT_TRUE(
      texts[texts.size() - 2].starts_with(R"({"kind":"reviewing","scanId":")" + id +
                                          R"(","folder":"Designs","files":2,"bytes":17,"startedAt":)"));
  // The verdict holds no time, so the whole text can be compared. The outer keys stand in a fixed
  // order, while those inside `scan` and `result` are sorted, and the scan id serves as the job id
  // too.
  EXPECT_EQ(texts.back(), R"({"kind":"review","folder":"Designs","scan":{"bytes":17,"files":2,"jobId":")" +
                              id + R"(","scanId":")" + id +
                              R"(","skipped":[]},"result":{"bytes":17,"files":2,"jobId":")" + id +
                              R"(","ok":true,"plan":"pro"}})");
  auto job = stored(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, "review");
  EXPECT_EQ(job->root_path, dir.string());
  EXPECT_TRUE(job->server_job_id);
  EXPECT_TRUE(h.state().scans.empty());  // the entry goes with the scan
  EXPECT_FALSE(h.state().status.busy());
}

// The upper-case extension must be taken as a ZIP, and the link must be followed to its two files
// while the status and the job keep the link's own name, "Linked", not "Real".
TEST_F(ImportScan, AZipFileAndALinkToAFolderAreSources) {
  test::ZipBuilder().add("inner/a.pes", "aaa").add("b.dst", "bb").write(h.source_dir() / "Designs.ZIP");
  std::filesystem::create_directory_symlink(designs("Real"), h.source_dir() / "Linked");
  struct Case {
    std::string path, folder, root_name;
    std::uint64_t files;
  };
  // The folder text keeps the extension of the ZIP file, but the job's root name drops it:
  // "Designs.ZIP" is stored as "Designs".
  const Case cases[] = {{(h.source_dir() / "Designs.ZIP").string(), "Designs.ZIP", "Designs", 2},
                        {(h.source_dir() / "Linked").string(), "Linked", "Linked", 2}};
  for (const auto& c : cases) {
    // Without this, front() in the second round would still be the first round's opening status.
    h.app().clear_events();
    const std::string id = scan(c.path);
    ASSERT_TRUE(h.wait_quiet());
    const auto first = Json::parse(h.status_texts().front());
    EXPECT_EQ(first["folder"], c.folder);
    const auto last = Json::parse(h.status_texts().back());
    EXPECT_EQ(last["kind"], "review") << last.dump();
    EXPECT_EQ(last["folder"], c.folder);
    EXPECT_EQ(last["scan"]["files"], c.files);
    auto job = stored(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->root_name, c.root_name);
  }
}

TEST_F(ImportScan, BadPathsAndABusyStatusChangeNothing) {
  h.temp().write("sources/readme.txt", "x");
  // An empty or relative path is refused as invalid by its form. The text file exists and the last
  // path doesn't, yet both get the same not_found answer.
  const std::pair<std::string, const char*> cases[] = {
      {"", R"({"code":"invalid","message":"That request isn't valid."})"},
      {"relative/dir", R"({"code":"invalid","message":"That request isn't valid."})"},
      {(h.source_dir() / "readme.txt").string(),
       R"({"code":"not_found","message":"That folder or ZIP file couldn't be opened."})"},
      {(h.source_dir() / "missing").string(),
       R"({"code":"not_found","message":"That folder or ZIP file couldn't be opened."})"},
  };
  for (const auto& [path, want] : cases) {
    const auto a = h.call("desktop_import_scan", path_args(path));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, want) << path;
  }
  // The busy status is set by hand with no work behind it, so the wait for quiet further down can
  // still succeed.
  set_import_status(h.app(), h.state(), status::Reviewing{"lv_other_1", "F", 1, 1, 1});
  // The folder is a good one, so the refusal can come only from the busy status.
  const auto busy = h.call("desktop_import_scan", path_args(designs().string()));
  EXPECT_EQ(
      busy.text,
      R"({"code":"busy","message":"Loomvault is already adding a folder. Let it finish, or stop it first."})");
  // The status is still busy here, so this answer also shows that the arguments are read before
  // the status is looked at. It is a plain JSON string, not an object with a code.
  const auto bad_args = h.call("desktop_import_scan", Json::parse(R"({"args":{"folder":"/x"}})"));
  EXPECT_EQ(bad_args.text,
            R"("invalid args `args` for command `desktop_import_scan`: missing field `path`")");
  EXPECT_TRUE(h.wait_quiet());
  EXPECT_TRUE(h.service().requests().empty());
  // A refused call must not create a work folder either, nor a job row, as the last check shows.
  EXPECT_TRUE(std::filesystem::is_empty(h.temp() / "tmp"));
  auto hold = h.store().lock();
  EXPECT_TRUE(list_jobs(hold.db())->empty());
}

// The folder's one file is a .DS_Store, which doesn't count as a design. The problem carries
// neither job id nor retry, since nothing was stored that could be taken up again.
TEST_F(ImportScan, AFolderWithNothingToAddIsAProblemWithoutAJob) {
  h.temp().write("sources/Empty/.DS_Store", "x");
  const std::string id = scan(h.source_dir() / "Empty");
  ASSERT_TRUE(h.wait_quiet());
  EXPECT_EQ(
      h.status_texts().back(),
      R"({"kind":"problem","folder":"Empty","message":"There are no designs in that folder. Choose the folder that holds your design files.","jobId":null,"retry":null})");
  EXPECT_FALSE(std::filesystem::exists(import_temp_dir(id)));
  EXPECT_FALSE(stored(id));
  EXPECT_TRUE(h.service().requests().empty());
}

TEST_F(ImportScan, AFailedSaveIsAProblemAndLeavesTheWorkFolderForTheStartUpCleanUp) {
  {
    // The block gives the lock back before the scan starts, as the scan has to save through the
    // same store.
    auto hold = h.store().lock();
    // A TEMP trigger belongs to the connection that made it, so it acts on the store's own
    // connection and isn't written to the database file. It aborts the first insert into `file`.
    ASSERT_EQ(sqlite3_exec(
                  hold.db().handle(),
                  "CREATE TEMP TRIGGER no_files BEFORE INSERT ON file BEGIN SELECT RAISE(ABORT, 'full'); END",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const std::string id = scan(designs());
  ASSERT_TRUE(h.wait_quiet());
  EXPECT_EQ(
      h.status_texts().back(),
      R"({"kind":"problem","folder":"Designs","message":"Loomvault couldn't keep track of this import on your computer.","jobId":null,"retry":null})");
  // The job row must not outlive the failed insert of its files.
  EXPECT_FALSE(stored(id));
  // Unlike an empty folder or a refusal, a failed save leaves the work folder in place. The call
  // below then removes it.
  EXPECT_TRUE(std::filesystem::is_directory(import_temp_dir(id)));
  EXPECT_TRUE(h.service().requests().empty());
  remove_leftover_import_dirs(system_temp_dir());
  EXPECT_FALSE(std::filesystem::exists(import_temp_dir(id)));
}

TEST_F(ImportScan, ARefusalLeavesNoJobAndALaterReviewIsNotFound) {
  // The scan needs 17 bytes and the service has 3 left, so the review ends in a verdict with `ok`
  // false and not in a problem status.
  h.service().set_available_bytes(3);
  const std::string id = scan(designs());
  ASSERT_TRUE(h.wait_quiet());
  const auto last = Json::parse(h.status_texts().back());
  const auto& result = last["result"];
  ASSERT_EQ(result.size(), 5u);
  std::string keys;
  // Joining the names checks the exact set of keys at once, so a key added to or lost from the
  // refusal fails here.
  for (const auto& [k, v] : result.items()) keys += k + ",";
  EXPECT_EQ(keys, "available,message,needed,ok,plan,");
  EXPECT_EQ(result["available"], 3);
  EXPECT_EQ(result["needed"], 17);
  EXPECT_EQ(result["ok"], false);
  EXPECT_FALSE(stored(id));
  EXPECT_FALSE(std::filesystem::exists(import_temp_dir(id)));
  // The refusal removed the job, so its id is well formed but unknown: not_found, not invalid.
  EXPECT_EQ(h.call("desktop_import_review", id_args("scanId", id)).text,
            R"({"code":"not_found","message":"That import was not found. Choose the folder again."})");
}

TEST_F(ImportScan, AServiceFailureKeepsTheJobForAnotherReview) {
  // One fault is scripted, so it hits the review that follows the scan, and the second review
  // reaches a working service.
  h.service().script(Endpoint::CreateJob,
                     {Fault::with_status(503, R"({"code":"maintenance","message":"Back soon."})")});
  const std::string id = scan(designs());
  ASSERT_TRUE(h.wait_quiet());
  // The service's own message is shown word for word. Here the job id and `retry` are filled in,
  // because the job stays stored and can be reviewed again.
  EXPECT_EQ(h.status_texts().back(),
            R"({"kind":"problem","folder":"Designs","message":"Back soon.","jobId":")" + id +
                R"(","retry":"review"})");
  ASSERT_TRUE(stored(id));
  h.app().clear_events();
  // `null` means only that the review was accepted. Its result arrives through the status events.
  EXPECT_EQ(h.call("desktop_import_review", id_args("scanId", id)).text, "null");
  ASSERT_TRUE(h.wait_quiet());
  const auto texts = h.status_texts();
  // Exactly two statuses, reviewing and review: the stored job is used and the folder isn't
  // scanned again.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(
      texts[0].starts_with(R"({"kind":"reviewing","scanId":")" + id + R"(","folder":"Designs","files":2,)"));
  EXPECT_EQ(Json::parse(texts[1])["result"]["ok"], true);
}

TEST_F(ImportScan, ReviewRefusesBadIdsOtherStatesAndASecondClick) {
  const std::string id = scan(designs());
  ASSERT_TRUE(h.wait_quiet());
  // The first id has seven characters where eight are the least, and the other two hold a dot and
  // a space.
  for (const char* bad : {"lv_1234", "lv_12.4567", "lv 1234567"})
    EXPECT_EQ(h.call("desktop_import_review", id_args("scanId", bad)).text,
              R"({"code":"invalid","message":"That request isn't valid."})");
  {
    auto hold = h.store().lock();
    // The id is valid and the job exists, but a paused job can't be reviewed.
    ASSERT_TRUE(set_job_state(hold.db(), id, JobState::Paused));
  }
  EXPECT_EQ(h.call("desktop_import_review", id_args("scanId", id)).text,
            R"({"code":"invalid","message":"That request isn't valid."})");
  {
    auto hold = h.store().lock();
    ASSERT_TRUE(set_job_state(hold.db(), id, JobState::Review));
  }
  // The hanging request keeps the first review running, so the second click is sure to meet a busy
  // status.
  h.service().script(Endpoint::CreateJob, {Fault::hang()});
  EXPECT_EQ(h.call("desktop_import_review", id_args("scanId", id)).text, "null");
  EXPECT_EQ(
      h.call("desktop_import_review", id_args("scanId", id)).text,
      R"({"code":"busy","message":"Loomvault is already adding a folder. Let it finish, or stop it first."})");
  // The scan's own review made the first request, so the one that hangs is the second. It has to
  // arrive before the stalls are released.
  ASSERT_TRUE(h.service().wait_for_requests(Endpoint::CreateJob, 2, std::chrono::seconds(10)));
  h.service().release_stalls();
  ASSERT_TRUE(h.wait_quiet());
}

TEST_F(ImportScan, ACancelAfterTheScannerReturnedStillCancelsAndALateWriterLeavesANewerScanAlone) {
  h.service().script(Endpoint::CreateJob, {Fault::hang()});
  const std::string first = scan(designs("A"));
  // A CreateJob request shows that the scanner has returned and the review has begun, which is the
  // moment this cancel is meant to hit.
  ASSERT_TRUE(h.service().wait_for_requests(Endpoint::CreateJob, 1, std::chrono::seconds(10)));
  // The cancel command names its argument `jobId`, but takes the id that the scan returned.
  EXPECT_EQ(h.call("desktop_import_cancel", id_args("jobId", first)).text, "null");
  EXPECT_EQ(h.status_texts().back(), R"({"kind":"idle"})");
  EXPECT_TRUE(std::filesystem::exists(import_temp_dir(first)));  // the live scan still owns it
  // The cancel made the status idle, so a new scan is accepted while the first one's request still
  // hangs. The single fault is used up, and this scan runs through.
  const std::string second = scan(designs("B"));
  ASSERT_TRUE(h.wait_for_event(
      "import:status", [&](const Json& p) { return kind_is(p, "review") && p["scan"]["scanId"] == second; }));
  // Only now does the first scan's worker go on. It must clear away its own job and folder without
  // writing over the second scan's verdict.
  h.service().release_stalls();
  ASSERT_TRUE(h.wait_quiet());
  EXPECT_EQ(Json::parse(h.status_texts().back())["scan"]["scanId"], second);
  EXPECT_FALSE(stored(first));
  EXPECT_FALSE(std::filesystem::exists(import_temp_dir(first)));
  EXPECT_TRUE(stored(second));
}

TEST_F(ImportScan, AScanThreadThatCannotStartLeavesNoBusyStatus) {
  // The thread is refused after the command has passed its checks. The failure shows twice, as the
  // call's error and as a problem status, and the scan's entry must be taken out again.
  h.state().runtime->refuse_threads = true;
  const auto a = h.call("desktop_import_scan", path_args(designs().string()));
  EXPECT_EQ(a.text,
            R"({"code":"error","message":"Loomvault couldn't keep track of this import on your computer."})");
  EXPECT_FALSE(h.state().status.busy());
  EXPECT_EQ(Json::parse(h.status_texts().back())["kind"], "problem");
  EXPECT_TRUE(h.state().scans.empty());
}

// Once the quit is raised no scan or review starts: each answers `stopped`, asks nothing of the
// service and leaves the status idle, so the quit waits for nothing.
TEST_F(ImportScan, NoScanOrReviewStartsOnceTheQuitIsRaised) {
  const std::string reviewed = scan(designs("A"));
  ASSERT_TRUE(h.wait_quiet());
  ASSERT_TRUE(stored(reviewed));
  {
    auto hold = h.store().lock();
    // Sets the state the review needs, so that the refusal below can come only from the quit.
    ASSERT_TRUE(set_job_state(hold.db(), reviewed, JobState::Review));
  }
  // Drops the requests of the first scan, so that the count of zero below covers only what follows
  // the quit.
  h.service().clear_requests();
  ASSERT_TRUE(stop_all_work(h.state(), std::chrono::seconds(10)));
  h.app().clear_events();
  const std::string stopped = R"({"code":"stopped","message":"The import was stopped."})";
  EXPECT_EQ(h.call("desktop_import_scan", path_args(designs("B").string())).text, stopped);
  EXPECT_EQ(h.call("desktop_import_review", id_args("scanId", reviewed)).text, stopped);
  ASSERT_TRUE(h.wait_quiet());
  EXPECT_TRUE(h.state().scans.empty());
  EXPECT_FALSE(h.state().status.busy());
  // The events were cleared after the quit, so this idle status was sent again by a call that was
  // refused.
  EXPECT_EQ(h.status_texts().back(), R"({"kind":"idle"})");
  EXPECT_EQ(h.service().requests().size(), 0u);
  EXPECT_EQ(stored(reviewed)->state, job_state_text(JobState::Review));
}

// The throttle passes at 0 ms, refuses at 150 and passes at 200. The limit itself counts as
// passed, and the refused call at 150 doesn't start a new wait.
TEST(ScanProgress, OneReportPer200MsAndOnlyOnItsOwnScanningStatus) {
  auto clock = std::make_shared<FakeClock>();
  ScanThrottle t(clock);
  EXPECT_TRUE(t.pass());
  clock->advance(std::chrono::milliseconds(150));
  EXPECT_FALSE(t.pass());
  clock->advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(t.pass());

  test::BridgeHarness h(test::without_service());
  set_import_status(h.app(), h.state(), status::Scanning{"lv_scan_a1", "F", "finding", 0, 0, 0, 5});
  // While finding, the first number is taken as `found`. In the checking report below, {2, 10, 9}
  // gives checked 2 and total 9, and `found` keeps its 7.
  apply_scan_progress(h.app(), h.state(), "lv_scan_a1", {7, 0, 0, ScanPhase::finding});
  apply_scan_progress(h.app(), h.state(), "lv_scan_a1", {2, 10, 9, ScanPhase::checking});
  apply_scan_progress(h.app(), h.state(), "lv_scan_b1", {3, 10, 4, ScanPhase::finished});
  set_import_status(h.app(), h.state(), status::Idle{});
  // A late report after the end must not bring the scanning status back. The idle status is sent
  // once more instead.
  apply_scan_progress(h.app(), h.state(), "lv_scan_a1", {9, 9, 9, ScanPhase::finished});
  const auto texts = h.status_texts();
  // Two statuses set and four reports applied make six events, as a report that changes nothing
  // still sends the status.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(
      texts[1],
      R"({"kind":"scanning","scanId":"lv_scan_a1","folder":"F","phase":"finding","found":7,"checked":0,"total":0,"startedAt":5})");
  EXPECT_EQ(
      texts[2],
      R"({"kind":"scanning","scanId":"lv_scan_a1","folder":"F","phase":"checking","found":7,"checked":2,"total":9,"startedAt":5})");
  EXPECT_EQ(texts[3], texts[2]);  // another scan's report changes nothing, the status is sent again
  EXPECT_EQ(texts[5], R"({"kind":"idle"})");
}

TEST(ImportNames, FolderTextAndJobIdRule) {
  // The last named part of the path counts, with a trailing slash or "." ignored. A path that ends
  // in ".." or is only the root has no name and gives an empty text.
  const std::pair<const char*, const char*> folders[] = {
      {"/", ""}, {"/x/Designs.ZIP", "Designs.ZIP"}, {"/x/y/", "y"}, {"/x/y/.", "y"}, {"/x/..", ""}};
  for (const auto& [path, want] : folders) EXPECT_EQ(source_folder_text(path), want) << path;
  EXPECT_TRUE(valid_job_id("lv_0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(valid_job_id("Ab-_1234"));
  EXPECT_TRUE(valid_job_id(std::string(64, 'a')));
  // Seven and 65 characters lie just outside the range of 8 to 64. The rest have a fitting length
  // but hold a dot, a space or a letter outside ASCII.
  for (const std::string& bad : {std::string("abcdefg"), std::string(65, 'a'), std::string("abc.defgh"),
                                 std::string("abc defgh"), std::string("abcdéfgh")})
    EXPECT_FALSE(valid_job_id(bad)) << bad;
  EXPECT_EQ(skipped_counts_json({{"executable", 3}, {"psd", 2}, {"system", 1}}).dump(),
            R"([{"count":3,"kind":"executable"},{"count":2,"kind":"psd"},{"count":1,"kind":"system"}])");
}

}  // namespace
}  // namespace lv::bridge
