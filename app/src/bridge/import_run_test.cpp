/*
 * Drives the import commands through a bridge harness with a fake service and checks the replies,
 * the events sent to the page and the sequence of statuses. Most tests begin with a scanned and
 * reviewed job, issue commands against it, wait for an event and then for quiet before they look
 * at the end state. Hanging a service request holds a run in the middle, which makes pause, cancel
 * and restart testable at a known point. The last test has no service and feeds progress events
 * straight into the forwarder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "bridge/import_flow.hpp"
#include "bridge_harness.hpp"
#include "import/staging.hpp"
#include "util/text.hpp"
#include "zip_builder.hpp"

namespace lv::bridge {
namespace {

using shell::Json;
using test::Endpoint;
using test::Fault;

// The commands expect their arguments one level down, under "args".
Json job_args(const std::string& id) { return Json{{"args", Json{{"jobId", id}}}}; }
bool kind_is(const Json& p, const char* kind) { return p.value("kind", "") == kind; }
constexpr const char* kInvalid = R"({"code":"invalid","message":"That request isn't valid."})";

// Each test gets its own harness and so starts with its own store, events and service.
class ImportRunTest : public ::testing::Test {
 protected:
  // A scanned and reviewed job of two files.
  std::string reviewed_job() {
    h.temp().write("sources/Designs/rose.pes", "rose stitches");
    h.temp().write("sources/Designs/leaf.dst", "leaf");
    // The scan replies at once with its id; the review follows on its own and is awaited through
    // the status event.
    const auto a =
        h.call("desktop_import_scan", Json{{"args", Json{{"path", (h.source_dir() / "Designs").string()}}}});
    const std::string id = a.value.value("scanId", "");
    EXPECT_TRUE(h.wait_for_event("import:status", [](const Json& p) { return kind_is(p, "review"); }));
    // The review status is sent before the scan thread has finished its clean-up, so the helper
    // also waits until nothing runs.
    EXPECT_TRUE(h.wait_quiet());
    // Drops the events of the scan and review, so that the first status a test sees comes from its
    // own command.
    h.app().clear_events();
    return id;
  }
  // Payloads of the events with this name as JSON text, in the order they were sent.
  std::vector<std::string> events_named(const char* name) {
    std::vector<std::string> out;
    for (const auto& e : h.app().events())
      if (e.event == name) out.push_back(e.payload.dump());
    return out;
  }

  test::BridgeHarness h;
};

// Follows one run from the first status to the last and checks that the service ends up with each
// file verified.
TEST_F(ImportRunTest, StartRunsTheJobToDoneAndForwardsTheRunnersEvents) {
  const std::string id = reviewed_job();
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  ASSERT_TRUE(h.wait_for_event("import:done", [](const Json&) { return true; }));
  ASSERT_TRUE(h.wait_quiet());
  const auto texts = h.status_texts();
  // Compared as a prefix because startedAt, the last field, differs from run to run. Nothing is
  // verified yet, so the claim shows 0 of 2.
  EXPECT_TRUE(texts.front().starts_with(
      R"({"kind":"importing","jobId":")" + id +
      R"(","folder":"Designs","done":0,"total":2,"eta":null,"paused":false,"state":"importing","startedAt":)"));
  const auto done = events_named("import:done");
  ASSERT_EQ(done.size(), 1u);
  // The Done status must hold the very payload of the import:done event as its result.
  EXPECT_EQ(texts.back(), R"({"kind":"done","folder":"Designs","result":)" + done[0] + "}");
  EXPECT_FALSE(events_named("import:progress").empty());
  const auto job = h.service().job_for_client(id);
  ASSERT_TRUE(job);
  for (const auto& f : job->files) EXPECT_EQ(f.state, "verified") << f.rel_path;
  // A start after the run finished starts a new run.
  h.app().clear_events();
  // The finished run must no longer count as running, or this call would answer null without a new
  // importing status.
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  ASSERT_TRUE(h.wait_quiet());
  EXPECT_TRUE(kind_is(Json::parse(h.status_texts().front()), "importing"));
}

// A folder or ZIP picked with a name that is not UTF-8 reaches the page as text, bytes replaced,
// and the page asks for the scan with that text: the scan, the review and the import read the
// path picked, with its own bytes, not a sibling whose name reads the same. UTF-8 names as before.
TEST_F(ImportRunTest, APickedFolderOrZipWhoseNameIsNotUtf8IsReadAsPicked) {
  const auto sources = h.source_dir();
  // A lone E9 or FF byte is not valid UTF-8. The bytes EF BF BD are the replacement character
  // itself, so "a\xFF" and its sibling read the same once converted to text.
  h.temp().write("sources/caf\xE9/rose.pes", "rose stitches");
  h.temp().write("sources/a\xFF/leaf.dst", "leaf");
  h.temp().write("sources/a\xEF\xBF\xBD/other.pes", "a sibling's design");
  h.temp().write("sources/D\xC3\xA9signs/star.pes", "star");
  std::filesystem::create_directories(sources);
  // The same pair of names again for ZIP files, which are told apart by their contents.
  test::ZipBuilder().add("zipped.pes", "zipped design").write(sources / "z\xFF.zip");
  test::ZipBuilder().add("sibling.pes", "zipped sibling").write(sources / "z\xEF\xBF\xBD.zip");
  // Each row is picked, scanned and imported in turn; `sent` names the files that must reach the
  // service.
  const struct {
    const char* command;
    std::string picked;  // below the sources
    std::set<std::string> sent;
  } rows[] = {
      {"desktop_import_choose_folder", "caf\xE9", {"rose.pes"}},
      {"desktop_import_choose_folder", "a\xFF", {"leaf.dst"}},
      {"desktop_import_choose_zip", "z\xFF.zip", {"zipped.pes"}},
      {"desktop_import_choose_folder", "D\xC3\xA9signs", {"star.pes"}},
      // The sibling picked after the other: the latest pick of a text holds.
      {"desktop_import_choose_folder", "a\xEF\xBF\xBD", {"other.pes"}},
  };
  for (const auto& row : rows) {
    const std::string path = (sources / row.picked).string();
    SCOPED_TRACE(utf8::lossy(path));
    // The dialog's answer has to be queued before the command that opens the dialog.
    h.app().fake_dialogs.file_answers.push_back(shell::DialogAnswer::chosen(path));
    const auto picked = h.call(row.command);
    ASSERT_TRUE(picked.ok) << picked.text;
    // The page gets only the converted text, for the path as well as the name.
    EXPECT_EQ(picked.value, Json({{"path", utf8::lossy(path)}, {"name", utf8::lossy(row.picked)}}));
    // Scans with the text from the reply, as the page would, so the command itself has to find its
    // way back to the picked bytes.
    const auto scanned = h.call("desktop_import_scan", Json{{"args", Json{{"path", picked.value["path"]}}}});
    EXPECT_TRUE(scanned.ok) << scanned.text;
    if (!scanned.ok) continue;
    const std::string id = scanned.value.value("scanId", "");
    ASSERT_TRUE(h.wait_for_event("import:status", [](const Json& p) { return kind_is(p, "review"); }));
    ASSERT_TRUE(h.wait_quiet());
    EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
    ASSERT_TRUE(h.wait_for_event("import:done", [](const Json&) { return true; }));
    ASSERT_TRUE(h.wait_quiet());
    const auto job = h.service().job_for_client(id);
    ASSERT_TRUE(job);
    std::set<std::string> sent;
    for (const auto& f : job->files) {
      EXPECT_EQ(f.state, "verified") << f.rel_path;
      EXPECT_EQ(f.check, "ok") << f.rel_path;
      sent.insert(f.rel_path);
    }
    // Reading the sibling by mistake would show up here as its file name, such as other.pes in
    // place of leaf.dst.
    EXPECT_EQ(sent, row.sent);
    // Without this the next row's waits could be met by this row's review and done events.
    h.app().clear_events();
  }
}

TEST_F(ImportRunTest, BadIdsUnknownJobsAndTheCancelOfNothing) {
  // One id per rule: 7 characters is under the minimum of 8, 65 is over the maximum of 64, and the
  // dot and the space are not word characters.
  for (const std::string& bad :
       {std::string("lv_1234"), std::string(65, 'a'), std::string("lv_12.4567"), std::string("lv_12 4567")})
    for (const char* cmd : {"desktop_import_start", "desktop_import_pause", "desktop_import_resume"})
      EXPECT_EQ(h.call(cmd, job_args(bad)).text, kInvalid) << cmd << " " << bad;
  EXPECT_EQ(h.call("desktop_import_pause", job_args("lv_never_started")).text,
            R"({"code":"not_found","message":"That import isn't running."})");
  // Cancel is lenient: neither a malformed nor an unknown id is an error.
  EXPECT_EQ(h.call("desktop_import_cancel", job_args("bad id")).text, "null");
  EXPECT_EQ(h.call("desktop_import_cancel", job_args("lv_never_started")).text, "null");
  // The two cancels send one idle status each; the refused starts, pauses and resumes before them
  // send none.
  EXPECT_EQ(h.status_texts(), (std::vector<std::string>{R"({"kind":"idle"})", R"({"kind":"idle"})"}));
  EXPECT_TRUE(h.service().requests().empty());
}

TEST_F(ImportRunTest, ReviewStartResumeAndRetryAnswerBusyWhileAnUpdateInstalls) {
  const std::string id = reviewed_job();
  // The review in reviewed_job has already spoken to the service, so its requests are cleared for
  // the check below.
  h.service().clear_requests();
  const std::string busy =
      R"({"code":"busy","message":"Loomvault is already adding a folder. Let it finish, or stop it first."})";
  {
    // The install lasts as long as this object, hence the inner scope.
    auto installing = h.state().gate->begin_install();
    ASSERT_TRUE(installing);
    EXPECT_EQ(h.call("desktop_import_review", Json{{"args", {{"scanId", id}}}}).text, busy);
    for (const char* cmd : {"desktop_import_start", "desktop_import_resume", "desktop_import_retry"})
      EXPECT_EQ(h.call(cmd, job_args(id)).text, busy) << cmd;
    ASSERT_TRUE(h.wait_quiet());
    // A refusal must leave no trace: no request, no event and no import marked as busy in the
    // gate.
    EXPECT_TRUE(h.service().requests().empty());
    EXPECT_TRUE(h.app().events().empty());
    EXPECT_FALSE(h.state().gate->snapshot().import_busy);
  }
  // Once the install has ended (it failed: the program runs on), the job starts.
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  ASSERT_TRUE(h.wait_for_event("import:done", [](const Json&) { return true; }));
}

// Resume finds no run for this job and falls through to a start.
TEST_F(ImportRunTest, ResumeOfAJobNeverStartedStartsItFromTheStore) {
  const std::string id = reviewed_job();
  EXPECT_EQ(h.call("desktop_import_resume", job_args(id)).text, "null");
  ASSERT_TRUE(h.wait_for_event("import:done", [](const Json&) { return true; }));
  ASSERT_TRUE(h.wait_quiet());
  EXPECT_TRUE(kind_is(Json::parse(h.status_texts().back()), "done"));
}

TEST_F(ImportRunTest, StartTwicePauseResumeAndAStartRefusedDuringAScan) {
  const std::string id = reviewed_job();
  // The first ticket request hangs, so the run stays alive and in the same place until
  // release_stalls.
  h.service().script(Endpoint::Tickets, {Fault::hang()});
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  // From here on the run is known to be waiting inside the service request.
  ASSERT_TRUE(h.service().wait_for_requests(Endpoint::Tickets, 1, std::chrono::seconds(10)));
  const auto before = h.app().events().size();
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  EXPECT_EQ(h.app().events().size(), before);  // nothing changed, nothing sent

  EXPECT_EQ(h.call("desktop_import_pause", job_args(id)).text, "null");
  EXPECT_NE(h.status_texts().back().find(R"("paused":true,"state":"paused")"), std::string::npos);
  EXPECT_EQ(h.call("desktop_import_resume", job_args(id)).text, "null");
  EXPECT_NE(h.status_texts().back().find(R"("paused":false,"state":"importing")"), std::string::npos);

  // Another job's status: pause still answers and sends the status, which stays as it is.
  set_import_status(h.app(), h.state(),
                    status::Importing{"lv_other_job", "O", 1, 2, std::nullopt, false, "importing", 3});
  EXPECT_EQ(h.call("desktop_import_pause", job_args(id)).text, "null");
  EXPECT_EQ(
      h.status_texts().back(),
      R"({"kind":"importing","jobId":"lv_other_job","folder":"O","done":1,"total":2,"eta":null,"paused":false,"state":"importing","startedAt":3})");

  // Puts a scan's status in place while the import still hangs, to see that the cancelled import
  // can't overwrite it.
  set_import_status(h.app(), h.state(), status::Scanning{"lv_some_scan", "S", "finding", 0, 0, 0, 1});
  ASSERT_TRUE(std::filesystem::exists(import_temp_dir(id)));
  EXPECT_EQ(h.call("desktop_import_cancel", job_args(id)).text, "null");  // status of the scan stays
  EXPECT_TRUE(std::filesystem::exists(import_temp_dir(id)));              // the live run removes it
  EXPECT_TRUE(kind_is(Json::parse(h.status_texts().back()), "scanning"));
  // The cancelled job could be claimed again, but the status belongs to the scan, so the start is
  // refused and its claim given back.
  EXPECT_EQ(
      h.call("desktop_import_start", job_args(id)).text,
      R"({"code":"busy","message":"Loomvault is already adding a folder. Let it finish, or stop it first."})");
  EXPECT_TRUE(h.state().status.busy());
  // Lets the cancelled run finish; its own idle status must not replace the scan's.
  h.service().release_stalls();
  ASSERT_TRUE(h.wait_quiet());
  EXPECT_TRUE(
      kind_is(Json::parse(h.status_texts().back()), "scanning"));  // the run's late write did not land
}

TEST_F(ImportRunTest, ARestartWaitsForTheCancelledRunAndTheRunTakesItsFolderAlong) {
  const std::string id = reviewed_job();
  // Makes sure there is a folder with something in it when the job is cancelled.
  std::filesystem::create_directories(import_temp_dir(id) / "x");
  // Keeps the first run alive past the cancel, so that the restart meets a run that has not ended.
  h.service().script(Endpoint::Tickets, {Fault::hang()});
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  ASSERT_TRUE(h.service().wait_for_requests(Endpoint::Tickets, 1, std::chrono::seconds(10)));
  EXPECT_EQ(h.call("desktop_import_cancel", job_args(id)).text, "null");
  EXPECT_EQ(h.status_texts().back(), R"({"kind":"idle"})");
  EXPECT_TRUE(std::filesystem::exists(import_temp_dir(id)));  // the live run still uses it
  // A new start while the old run winds down: its runner waits for the old one.
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  // Gives the new thread time to send a ticket request if it failed to wait. The count staying at
  // 1 shows that it did wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.service().requests(Endpoint::Tickets).size(), 1u);
  h.service().release_stalls();
  ASSERT_TRUE(h.wait_for_event("import:done", [](const Json&) { return true; }));
  ASSERT_TRUE(h.wait_quiet());
  // The first run ended as cancelled after the second had begun; its idle status must not appear
  // after the second's done.
  EXPECT_TRUE(kind_is(Json::parse(h.status_texts().back()), "done"));
}

TEST_F(ImportRunTest, AFailedRunSendsImportErrorAndAProblemWithRetry) {
  const std::string id = reviewed_job();
  // The run's requests no longer match the token the service expects, which makes the run fail as
  // signed out.
  h.service().set_token("another-token");
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");
  ASSERT_TRUE(h.wait_for_event("import:error", [](const Json&) { return true; }));
  ASSERT_TRUE(h.wait_quiet());
  // Exactly one error event is expected, naming the job it belongs to.
  EXPECT_EQ(events_named("import:error"),
            std::vector<std::string>{R"({"code":"signed_out","jobId":")" + id +
                                     R"(","message":"Please sign in to Loomvault again."})"});
  // The job id and the retry word let the page repeat the import from the problem it shows.
  EXPECT_EQ(
      h.status_texts().back(),
      R"({"kind":"problem","folder":"Designs","message":"Please sign in to Loomvault again.","jobId":")" +
          id + R"(","retry":"import"})");
}

TEST_F(ImportRunTest, ARunThatCannotStartLeavesNoStuckState) {
  const std::string id = reviewed_job();
  // Makes the thread start fail after both the job and the status have been claimed, the latest
  // point at which a start can fail.
  h.state().runtime->refuse_threads = true;
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text,
            R"({"code":"error","message":"Loomvault couldn't keep track of this import on your computer."})");
  // The failure is in the reply and also goes out as an event, once.
  EXPECT_EQ(events_named("import:error").size(), 1u);
  // The Problem status must replace Importing, or later imports would be refused as busy.
  EXPECT_FALSE(h.state().status.busy());
  EXPECT_EQ(
      h.status_texts().back(),
      R"({"kind":"problem","folder":"Designs","message":"Loomvault couldn't keep track of this import on your computer.","jobId":")" +
          id + R"(","retry":"import"})");
  h.state().runtime->refuse_threads = false;
  EXPECT_EQ(h.call("desktop_import_start", job_args(id)).text, "null");  // not seen as running
  ASSERT_TRUE(h.wait_for_event("import:done", [](const Json&) { return true; }));
  ASSERT_TRUE(h.wait_quiet());
}

TEST(ImportProgressEvents, UpdateTheShownJobInPlace) {
  test::BridgeHarness h(test::without_service());
  const std::string id = "lv_progress_1";
  const auto run = std::make_shared<ImportRun>();
  // The forwarder changes the status only for the job's current run, so the run has to be claimed
  // first.
  ASSERT_TRUE(h.state().imports.claim(id, run));
  // Starting point for the cases: 1 of 4 done with 7 as the estimate.
  set_import_status(h.app(), h.state(), status::Importing{id, "F", 1, 4, 7, false, "importing", 2});
  // The sink is reached through a started run in production; here through the same forwarder.
  struct Case {
    const char* payload;
    const char* fields;
  };
  // The cases build on one another in this order. The third, for instance, shows done 5 because
  // its -1 is ignored and 5 is left from the second; the last has no state and is read as
  // "importing".
  const Case cases[] = {
      {R"({"jobId":"x","state":"waiting","done":9,"total":9})",
       R"("done":1,"total":4,"eta":7,"paused":false,"state":"waiting")"},
      {R"({"state":"importing","done":5,"total":9,"etaSeconds":null})",
       R"("done":5,"total":9,"eta":null,"paused":false,"state":"importing")"},
      {R"({"state":"finishing","done":-1,"total":9,"etaSeconds":12})",
       R"("done":5,"total":9,"eta":12,"paused":false,"state":"finishing")"},
      {R"({"state":"paused"})", R"("done":5,"total":9,"eta":12,"paused":true,"state":"paused")"},
      {R"({"done":6,"total":9})", R"("done":6,"total":9,"eta":null,"paused":false,"state":"importing")"},
  };
  for (const auto& c : cases) {
    forward_import_event(h.app(), h.state_handle(), id, "F", run.get(), "import:progress",
                         Json::parse(c.payload));
    // Each call sends two events, the forwarded one and then the status, so the forwarded one is
    // second from the end.
    EXPECT_EQ(h.app().events()[h.app().events().size() - 2].payload.dump(), c.payload);
    EXPECT_EQ(h.status_texts().back(),
              std::string(R"({"kind":"importing","jobId":"lv_progress_1","folder":"F",)") + c.fields +
                  R"(,"startedAt":2})");
  }
  // A replaced run of the job: the event goes out, the status is sent again unchanged.
  ImportRun replaced;
  // `replaced` was never claimed, so it is not the current run even though the job id matches.
  const auto before = h.status_texts().back();
  forward_import_event(h.app(), h.state_handle(), id, "F", &replaced, "import:progress",
                       Json::parse(R"({"state":"importing","done":1,"total":1})"));
  EXPECT_EQ(h.status_texts().back(), before);
  forward_import_event(h.app(), h.state_handle(), id, "F", &replaced, "import:done",
                       Json::parse(R"({"jobId":"x"})"));
  // For import:done a replaced run sends no status at all, so the forwarded event is the last one.
  EXPECT_EQ(h.app().events().back().event, "import:done");
  EXPECT_EQ(h.status_texts().back(), before);
  // Progress that arrives after the status went idle must not bring the import back on show.
  set_import_status(h.app(), h.state(), status::Idle{});
  forward_import_event(h.app(), h.state_handle(), id, "F", run.get(), "import:progress",
                       Json::parse(R"({"state":"importing"})"));
  EXPECT_EQ(h.status_texts().back(), R"({"kind":"idle"})");
}

}  // namespace
}  // namespace lv::bridge
