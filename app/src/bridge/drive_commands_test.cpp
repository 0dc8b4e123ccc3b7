/*
 * Runs the four drive commands through the bridge harness against a fake drive backend and
 * compares the JSON answers, the backend's recorded calls, the log lines and the count of running
 * USB work. The fixture puts the fake into the app state and a capturing sink into the logger, and
 * takes the sink out again once the harness is quiet. Tests steer the fake by making operations
 * fail, throw or wait. Answers are mostly compared as whole text, so a changed message, key or key
 * order breaks them.
 */
#include "bridge/drive_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "bridge_harness.hpp"
#include "fake_drive_backend.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "util/log.hpp"

namespace lv::bridge {
namespace {

using shell::Json;

// The sink is a plain function without a fixture to write to, so the captured lines live in
// globals. The mutex is needed because commands log from the blocking task as well as from the
// calling thread.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// The line is built before the lock is taken, which keeps the locked part down to the append.
void capture(log::Level, std::string_view message, std::span<const log::Field> fields) {
  std::string line = test::log_line(message, fields);
  std::lock_guard lock(g_log_mutex);
  g_log.push_back(std::move(line));
}

// Gives each test a fresh harness and fake backend, with an empty log.
class DriveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The log is global and outlives a fixture, so lines from the test before must go before the
      // sink is set.
      std::lock_guard lock(g_log_mutex);
      g_log.clear();
    }
    log::set_sink(&capture);
    // The state and the fixture share one fake, so what a test sets on `drives` is what the
    // commands meet.
    h.state().drives = drives;
  }
  void TearDown() override {
    // Tasks may still be logging, so the harness has to be quiet before the sink is removed.
    h.wait_quiet();
    log::set_sink(nullptr);
  }
  // Returns a copy made under the lock, so a test can walk the lines while tasks go on logging.
  std::vector<std::string> logged() {
    std::lock_guard lock(g_log_mutex);
    return g_log;
  }
  // Wraps the record in the outer "args" key that the commands expect. A test about a missing key
  // has to use h.call directly.
  test::Answer call(const std::string& command, const char* args) {
    return h.call(command, Json::parse(std::string(R"({"args":)") + args + "}"));
  }
  // Reads the same gate that format, clean and eject count their work on; 0 means none is running.
  std::uint64_t usb_work() { return h.state().gate->snapshot().usb_work; }

  test::BridgeHarness h{test::without_service()};
  std::shared_ptr<test::FakeDriveBackend> drives = std::make_shared<test::FakeDriveBackend>();
};

// The temporary stream closes at the end of the statement, so the bytes are in the file when this
// returns.
void put(const std::filesystem::path& p, const char* bytes) { std::ofstream(p, std::ios::binary) << bytes; }

constexpr const char* kInvalid = R"({"code":"invalid","message":"That request isn't valid."})";

// Pins the keys and their order as text. The mount path differs from run to run, so it is taken
// from the fake and escaped as JSON before it is spliced in.
TEST_F(DriveCommands, ListsDrivesWithTheTenKeys) {
  auto a = h.call("desktop_usb_drives");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"([{"id":"disk:2","diskNumber":2,"name":"Flash Disk","serial":"Flash Disk|8004304896",)"
                    R"("sizeBytes":8004304896,"fileSystem":"FAT32","label":"LOOMVAULT","mountPath":)" +
                        Json(drives->mount_dir().native()).dump() +
                        R"(,"singleMbrPartition":true,"verdict":"ready"}])");
  // With no drives the answer is an empty array, not null or an error.
  drives->set_drives({});
  EXPECT_EQ(h.call("desktop_usb_drives").text, "[]");
  drives->fail("list_drives", DriveError::io("diskutil list failed"));
  auto failed = h.call("desktop_usb_drives");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, R"({"code":"io","message":"The drive couldn't be read."})");
  EXPECT_EQ(usb_work(), 0u);  // listing is not counted
}

TEST_F(DriveCommands, DriveIdsOutsideTheRuleRunNothing) {
  // Each id breaks the rule in its own way: one past the highest number, no number, a sign, a
  // space, a capital letter, no prefix, nothing at all. 4294967296 is 2^32, which would wrap to
  // disk 0 if it were cut to 32 bits.
  for (const char* id : {"disk:64", "disk:", "disk:-1", "disk: 4", "Disk:4", "disk:4294967296", "4", ""}) {
    const std::string quoted = Json(id).dump();
    const std::string format =
        R"({"driveId":)" + quoted + R"(,"profileId":"janome","label":"x","serial":"s","sizeBytes":1})";
    for (auto [command, args] :
         {std::pair<std::string, std::string>{"desktop_usb_format", format},
          {"desktop_usb_clean", R"({"driveId":)" + quoted + R"(,"removeNonDesigns":false})"},
          {"desktop_usb_eject", R"({"driveId":)" + quoted + "}"}}) {
      auto a = call(command, args.c_str());
      EXPECT_FALSE(a.ok) << command << " " << id;
      EXPECT_EQ(a.text, kInvalid) << command << " " << id;
    }
  }
  // The drive id is good here, so the refusal can only come from the profile.
  auto unknown =
      call("desktop_usb_format",
           R"({"driveId":"disk:2","profileId":"nope","serial":"Flash Disk|8004304896","sizeBytes":1})");
  EXPECT_EQ(unknown.text, kInvalid);
  // The refusals above must all come before the backend, the log and the count.
  EXPECT_TRUE(drives->calls().empty());
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(usb_work(), 0u);
  // Ids that pass the rule but are not written as the listing writes them are not found.
  for (const char* id : {R"("disk:+2")", R"("disk:02")", R"("disk:63")"}) {
    // The answer is `gone` and not `invalid`, which shows that the id passed the number check and
    // was turned down by the backend. 63 is the highest number that passes.
    auto a = call("desktop_usb_eject", (std::string(R"({"driveId":)") + id + "}").c_str());
    EXPECT_EQ(a.text, R"({"code":"gone","message":"That drive isn't plugged in any more."})") << id;
  }
}

// The gate works one way here: while an install is held, commands that would change a drive, and
// folder scans, are refused at once.
TEST_F(DriveCommands, NoScanAndNoDriveWorkStartWhileAnUpdateInstalls) {
  test::TempDir dir;
  // Must stay in scope to the end of the test, as it stands for the running install.
  auto installing = h.state().gate->begin_install();
  ASSERT_TRUE(installing);
  const std::string busy =
      R"({"code":"busy","message":"The drive is in use. Close any windows showing the drive and try again."})";
  for (auto [command, args] : {std::pair<const char*, const char*>{
                                   "desktop_usb_format", R"({"driveId":"disk:2","profileId":"janome",)"
                                                         R"("serial":"s","sizeBytes":1})"},
                               {"desktop_usb_clean", R"({"driveId":"disk:2"})"},
                               {"desktop_usb_eject", R"({"driveId":"disk:2"})"}})
    EXPECT_EQ(call(command, args).text, busy) << command;
  // `busy` came from the gate, so the backend was never asked.
  EXPECT_TRUE(drives->calls().empty());
  EXPECT_EQ(usb_work(), 0u);
  // A scan is refused as well, but with the wording for imports rather than the one for drives.
  const auto scan = h.call("desktop_import_scan", Json{{"args", {{"path", dir.path().string()}}}});
  EXPECT_EQ(
      scan.text,
      R"({"code":"busy","message":"Loomvault is already adding a folder. Let it finish, or stop it first."})");
  // A refused scan must not leave the import status marked as busy.
  EXPECT_FALSE(h.state().status.busy());
}

// Records that don't parse are answered with a plain string, not with the code and message object
// of a drive error.
TEST_F(DriveCommands, ArgumentRecordsAreChecked) {
  auto missing = call("desktop_usb_format", R"({"driveId":"disk:2","profileId":"janome","serial":"s"})");
  EXPECT_EQ(missing.value, "invalid args `args` for command `desktop_usb_format`: missing field `sizeBytes`");
  auto wrong = call("desktop_usb_clean", R"({"driveId":2})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.is_string());
  // Only the start is compared; the rest is the parser's own wording for a number where text
  // belongs.
  EXPECT_TRUE(
      wrong.value.get<std::string>().starts_with("invalid args `args` for command `desktop_usb_clean`: "));
  // Here the outer "args" key itself is missing, which has a message of its own.
  auto none = h.call("desktop_usb_eject", Json::object());
  EXPECT_EQ(none.value,
            "invalid args `args` for command `desktop_usb_eject`: command desktop_usb_eject missing "
            "required key args");
  EXPECT_TRUE(drives->calls().empty());
}

// Follows one request to the backend call and back: the label is cleaned before the call, and the
// reply repeats the cleaned label with the partition size the backend gave. The drive of
// 64023257088 bytes gets a partition of 34359738368 bytes, which is 32 GiB, while the smaller one
// is used whole.
TEST_F(DriveCommands, FormatCleansTheLabelAndPassesTheProfile) {
  struct Case {
    const char* label;  // JSON value, or nullptr for a missing key
    std::uint64_t size;
    const char* reply;
    const char* call;
  };
  const Case cases[] = {
      {R"("my drive")", 64023257088ULL, R"({"partitionBytes":34359738368,"label":"MY_DRIVE"})",
       "format_drive 2 S 64023257088 MY_DRIVE EMB,EMB/Embf"},
      {"null", 8004304896ULL, R"({"partitionBytes":8004304896,"label":"LOOMVAULT"})",
       "format_drive 2 S 8004304896 LOOMVAULT EMB,EMB/Embf"},
      {nullptr, 8004304896ULL, R"({"partitionBytes":8004304896,"label":"LOOMVAULT"})",
       "format_drive 2 S 8004304896 LOOMVAULT EMB,EMB/Embf"},
  };
  for (const auto& c : cases) {
    std::string args =
        R"({"driveId":"disk:2","profileId":"janome","serial":"S","sizeBytes":)" + std::to_string(c.size);
    // A missing key and a JSON null are separate cases in the input but must give the same default
    // label.
    if (c.label != nullptr) args += std::string(R"(,"label":)") + c.label;
    args += "}";
    auto a = call("desktop_usb_format", args.c_str());
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, c.reply);
    // The fake's list of calls grows over the cases, so only the newest belongs to this one.
    EXPECT_EQ(drives->calls().back(), c.call);
  }
  auto log = logged();
  // Stops the test before the lines below index into a log that is too short.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "format requested disk=2 size=64023257088 profile=janome");
  EXPECT_EQ(log[1], "format finished disk=2 part=34359738368");
  EXPECT_EQ(usb_work(), 0u);
}

// Sends the same error through format and eject and expects the same text, since both go through
// run_operation.
TEST_F(DriveCommands, BackendFailuresBecomeUserErrors) {
  const std::pair<DriveError, const char*> cases[] = {
      {DriveError::of(DriveError::Kind::Changed),
       R"({"code":"changed","message":"That drive changed since you chose it. Choose it again."})"},
      {DriveError::of(DriveError::Kind::PermissionDenied),
       R"({"code":"permission_denied","message":"Permission to set up the drive wasn't given."})"},
      {DriveError::of(DriveError::Kind::Busy),
       R"({"code":"busy","message":"The drive is in use. Close any windows showing the drive and try again."})"},
  };
  for (const auto& [error, text] : cases) {
    drives->fail("format_drive", error);
    auto a = call("desktop_usb_format",
                  R"({"driveId":"disk:2","profileId":"janome","label":"x","serial":"S","sizeBytes":5})");
    EXPECT_EQ(a.text, text);
    drives->fail("eject_drive", error);
    EXPECT_EQ(call("desktop_usb_eject", R"({"driveId":"disk:2"})").text, text);
  }
  auto log = logged();
  // Two lines, one from format and one from eject in the `busy` case. "format finished" must not
  // appear, because the failure returns before that line.
  EXPECT_EQ(std::count(log.begin(), log.end(), "drive action failed code=busy"), 2);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("format finished"); }),
            0);
  // Without a backend the operation is never called, and the command answers `not_available`.
  h.state().drives = nullptr;
  EXPECT_EQ(h.call("desktop_usb_drives").value["code"], "not_available");
  EXPECT_EQ(usb_work(), 0u);
}

// The first sweep takes only .DS_Store and the second, with removeNonDesigns set, only notes.pdf,
// so each reports 1. The design file outlives both.
TEST_F(DriveCommands, CleanAndEject) {
  put(drives->mount_dir() / ".DS_Store", "x");
  put(drives->mount_dir() / "design.pes", "x");
  put(drives->mount_dir() / "notes.pdf", "x");
  auto a = call("desktop_usb_clean", R"({"driveId":"disk:2","removeNonDesigns":false})");
  EXPECT_EQ(a.text, R"({"removed":1})");
  EXPECT_EQ(call("desktop_usb_clean", R"({"driveId":"disk:2","removeNonDesigns":true})").text,
            R"({"removed":1})");
  EXPECT_TRUE(std::filesystem::exists(drives->mount_dir() / "design.pes"));
  auto e = call("desktop_usb_eject", R"({"driveId":"disk:2"})");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.text, "null");
  auto log = logged();
  EXPECT_EQ(
      log, (std::vector<std::string>{"drive cleaned removed=1", "drive cleaned removed=1", "drive ejected"}));
  // disk:5 passes the number check, but the fake has no such drive.
  EXPECT_EQ(call("desktop_usb_clean", R"({"driveId":"disk:5","removeNonDesigns":false})").value["code"],
            "gone");
}

// Six runs, three commands that each succeed once and fail once, show that the count is 1 during
// the work and 0 once the answer is there.
TEST_F(DriveCommands, UsbWorkCountsWhileFormatCleanAndEjectRun) {
  for (auto [command, args] :
       {std::pair<const char*, const char*>{
            "desktop_usb_format", R"({"driveId":"disk:2","profileId":"janome","serial":"S","sizeBytes":5})"},
        {"desktop_usb_clean", R"({"driveId":"disk:2","removeNonDesigns":false})"},
        {"desktop_usb_eject", R"({"driveId":"disk:2"})"}}) {
    for (bool failing : {false, true}) {
      // Failures set for the run before would otherwise carry over into the next command's
      // successful run.
      drives->clear_failures();
      if (failing) {
        drives->fail("format_drive", DriveError::of(DriveError::Kind::Busy));
        drives->fail("clean_drive", DriveError::io("x"));
        drives->fail("eject_drive", DriveError::of(DriveError::Kind::Gone));
      }
      drives->hold();
      auto a = h.call_async(command, Json::parse(std::string(R"({"args":)") + args + "}"));
      // Waits until the operation is inside the backend, so the count below is read in the middle
      // of the work.
      drives->wait_for_waiting(1);
      EXPECT_EQ(usb_work(), 1u) << command;
      drives->release();
      // The count is read only after the answer, because it must drop no later than that.
      ASSERT_TRUE(h.wait_answer(a));
      EXPECT_EQ(a->ok, !failing) << command << " " << a->text;
      EXPECT_EQ(usb_work(), 0u) << command;
    }
  }
  // The listing is not counted.
  drives->hold();
  auto list = h.call_async("desktop_usb_drives");
  drives->wait_for_waiting(1);
  EXPECT_EQ(usb_work(), 0u);
  drives->release();
  ASSERT_TRUE(h.wait_answer(list));
}

// An exception from the backend must end as an `invalid` answer and still bring the count back to
// 0.
TEST_F(DriveCommands, WorkThatEndsWithoutAResultIsInvalid) {
  for (const char* op : {"list_drives", "format_drive", "clean_drive", "eject_drive"}) drives->throw_in(op);
  EXPECT_EQ(h.call("desktop_usb_drives").text, kInvalid);
  EXPECT_EQ(
      call("desktop_usb_format", R"({"driveId":"disk:2","profileId":"janome","serial":"S","sizeBytes":5})")
          .text,
      kInvalid);
  EXPECT_EQ(call("desktop_usb_clean", R"({"driveId":"disk:2","removeNonDesigns":false})").text, kInvalid);
  EXPECT_EQ(call("desktop_usb_eject", R"({"driveId":"disk:2"})").text, kInvalid);
  EXPECT_EQ(usb_work(), 0u);
  drives->clear_failures();
  // The same command works again once the fake stops throwing, so nothing stayed taken.
  EXPECT_TRUE(call("desktop_usb_eject", R"({"driveId":"disk:2"})").ok);
}

// This `busy` comes from the backend's slot for the disk and not from the install gate, though the
// user reads the same text.
TEST_F(DriveCommands, OneOperationAtATimeOnADisk) {
  auto slot = drives->disk_slots().try_take(2);  // as a running load holds it
  const char* busy =
      R"({"code":"busy","message":"The drive is in use. Close any windows showing the drive and try again."})";
  EXPECT_EQ(call("desktop_usb_eject", R"({"driveId":"disk:2"})").text, busy);
  EXPECT_EQ(call("desktop_usb_clean", R"({"driveId":"disk:2","removeNonDesigns":false})").text, busy);
  EXPECT_EQ(
      call("desktop_usb_format", R"({"driveId":"disk:2","profileId":"janome","serial":"S","sizeBytes":5})")
          .text,
      busy);
  // Giving the slot back is enough for the next command to run.
  slot.reset();
  EXPECT_TRUE(call("desktop_usb_eject", R"({"driveId":"disk:2"})").ok);
}

}  // namespace
}  // namespace lv::bridge
