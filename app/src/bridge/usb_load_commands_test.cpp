/*
 * Tests the argument checks on their own, then both USB commands through a bridge harness with a
 * fake service and a fake drive. Most command tests compare the exact answer text and count the
 * listing requests the service saw, which tells a reused listing from a fresh one. Others hold
 * back downloads to look at queue order, or read the captured log for the cause of a failure. The
 * last test runs a separate program to change the drive in the middle of a load.
 */
#include "bridge/usb_load_commands.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include "bridge_harness.hpp"
#include "fake_drive_backend.hpp"
#include "log_capture.hpp"

namespace lv::bridge {
namespace {

using shell::Json;
using test::Endpoint;

TEST(UsbLoadArgs, DriveIdsAndFormats) {
  // The accepted ids show that one plus sign and leading zeros are fine and that 63 is the last
  // number allowed. The refused ones cover no digits, a minus sign, spaces, a capital letter in
  // the prefix, a second plus and a number too big for 32 bits.
  const std::pair<const char*, std::optional<std::uint32_t>> ids[] = {
      {"disk:3", 3},  {"disk:+7", 7},           {"disk:007", 7},  {"disk:63", 63}, {"disk:", {}},
      {"disk:+", {}}, {"disk:-1", {}},          {"disk:64", {}},  {"disk: 3", {}}, {"disk:3 ", {}},
      {"Disk:3", {}}, {"disk:99999999999", {}}, {"disk:++3", {}},
  };
  for (auto [id, n] : ids) EXPECT_EQ(usb_disk_number(id), n) << id;

  using F = std::optional<std::vector<std::string>>;
  // No list and an empty list are different values, and both are valid.
  EXPECT_TRUE(are_valid_formats(F{}));
  EXPECT_TRUE(are_valid_formats(F{std::vector<std::string>{}}));
  // One bad entry spoils the whole list: "x12345678" has nine characters, one over the limit. The
  // next line has the longest allowed, eight.
  EXPECT_TRUE(are_valid_formats(F{{"PES", "dst", "x12345678"}}) == false);
  EXPECT_TRUE(are_valid_formats(F{{"PES", "dst", "12345678"}}));
  // The accented letter fails because its bytes are not ASCII letters or digits.
  for (const char* bad : {"", "p-s", "p s", "é"}) EXPECT_FALSE(are_valid_formats(F{{bad}})) << bad;
  EXPECT_TRUE(are_valid_formats(F{std::vector<std::string>(64, "pes")}));
  EXPECT_FALSE(are_valid_formats(F{std::vector<std::string>(65, "pes")}));
}

TEST(UsbLoadArgs, PlanBytesDoNotWrap) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<UsbItem> items(2);
  // One below the largest value, so adding 5 would wrap round to a small number without the cap.
  items[0].size = max - 1;
  items[1].size = 5;
  UsbPlan plan;
  // The last number of an entry is its index into the items. The sum goes max - 1, then max, and
  // the third entry must leave it at max.
  plan.entries = {{"", "a", 0}, {"", "b", 1}, {"", "c", 1}};
  EXPECT_EQ(plan_bytes(plan, items), max);
  // Two entries may point at the same item and its size counts twice: 5 + 5 = 10.
  plan.entries = {{"", "b", 1}, {"", "c", 1}};
  EXPECT_EQ(plan_bytes(plan, items), 10u);
}

TEST(UsbLoadCommands, BadArgumentsTouchNeitherDriveNorService) {
  test::BridgeHarness h;
  // Each record can be read but breaks one rule: a disk number over 63, a space in the id, an
  // empty selection, "all" together with "after", a selection that is an array, and a format with
  // a hyphen.
  const char* bad[] = {
      R"({"driveId":"disk:64","profileId":"brother","selection":{"all":true}})",
      R"({"driveId":"disk: 3","profileId":"brother","selection":{"all":true}})",
      R"({"driveId":"disk:3","profileId":"brother","selection":{}})",
      R"({"driveId":"disk:3","profileId":"brother","selection":{"all":true,"after":"x"}})",
      R"({"driveId":"disk:3","profileId":"brother","selection":["all"]})",
      R"({"driveId":"disk:3","profileId":"brother","selection":{"all":true},"formats":["p-s"]})",
  };
  for (const char* command : {"desktop_usb_plan_load", "desktop_usb_load"}) {
    for (const char* args : bad) {
      const auto a = h.call(command, Json{{"args", Json::parse(args)}});
      ASSERT_TRUE(a.answered) << command << args;
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, R"({"code":"invalid","message":"That request isn't valid."})") << command << args;
    }
  }
  // Only the plan refuses a profile id that names no profile before anything else.
  const auto plan = h.call(
      "desktop_usb_plan_load",
      Json{{"args", Json::parse(R"({"driveId":"disk:3","profileId":"Brother","selection":{"all":true}})")}});
  // The id differs from "brother" only in its capital letter, so profile ids are matched with
  // case.
  EXPECT_EQ(plan.text, R"({"code":"invalid","message":"That request isn't valid."})");
  // Checked after all the calls above, so it covers both commands: none of them got as far as
  // asking for a listing.
  EXPECT_TRUE(h.service().requests(Endpoint::UsbFiles).empty());
  // Refused loads must not stay registered as USB work.
  EXPECT_EQ(h.state().gate->snapshot().usb_work, 0u);
  // A record that cannot be read is the dispatcher's argument error.
  const auto unread = h.call("desktop_usb_load", Json{{"args", Json::parse(R"({"driveId":"disk:3"})")}});
  // The driveId alone isn't enough to build the arguments, so the command's own checks don't run.
  // The error is then a plain string and not the object with a code and a message.
  EXPECT_FALSE(unread.ok);
  EXPECT_TRUE(unread.value.is_string());
}

// Gives each test a fake drive and seven designs whose sizes are all different, so totals show
// which files were counted. The listing counter is how the tests see whether a load used the kept
// listing.
class UsbLoadCommandsTest : public ::testing::Test {
 protected:
  UsbLoadCommandsTest() {
    // The state shares the backend with the fixture, so failures and drives set on the fixture's
    // pointer are what the commands see.
    h.state().drives = drives;
    const std::tuple<const char*, const char*, const char*, std::size_t> designs[] = {
        {"0", "Rose.EXP", "Spring", 100}, {"1", "rose.inf", "Spring", 20},  {"2", "Rose.bmp", "Spring", 30},
        {"3", "Tulip.art", "Spring", 40}, {"4", "Guide.pdf", "Spring", 50}, {"5", "Leaf.pes", "Spring", 60},
        {"6", "Rose.inf", "Summer", 70}};
    // The content is the first letter of the name repeated to the given size, so a file read back
    // shows which design it came from: Rose.EXP is 100 times "R".
    for (const auto& [id, name, project, size] : designs)
      h.service().add_design({.file_id = id,
                              .name = name,
                              .designer = "Ann",
                              .project = project,
                              .folder = "Flowers",
                              .content = std::string(size, name[0]),
                              .collections = {}});
    // Clashes with Rose.EXP if case is ignored, as the tests expect of a drive, so the load has to
    // choose another name.
    std::ofstream(drives->mount_dir() / "ROSE.exp") << "on the drive";
  }

  // Builds the record both commands take. The defaults of plan and load agree, which is what lets
  // a load find the listing kept by a plan; changing one argument makes it a different request.
  // The extras are switched on.
  static Json args(const char* drive = "disk:2", const char* profile = "bernina",
                   Json selection = Json::parse(R"({"all":true})")) {
    Json a = Json::object();
    a["driveId"] = drive;
    a["profileId"] = profile;
    a["selection"] = std::move(selection);
    a["extras"] = true;
    return Json{{"args", a}};
  }

  std::size_t listings() { return h.service().requests(Endpoint::UsbFiles).size(); }

  test::BridgeHarness h;
  std::shared_ptr<test::FakeDriveBackend> drives = std::make_shared<test::FakeDriveBackend>();
};

TEST_F(UsbLoadCommandsTest, PlanThenLoadUsesTheCachedListingOnce) {
  const auto plan = h.call("desktop_usb_plan_load", args());
  ASSERT_TRUE(plan.ok) << plan.text;
  // The seven designs add up to 370 bytes. Leaf.pes, with 60, is left out for this profile, which
  // leaves 6 files and 310 bytes. Four go in the top folder, and the other two are the extras,
  // Guide.pdf and the Summer Rose.inf, which are counted apart from the folders.
  EXPECT_EQ(
      plan.text,
      R"({"files":6,"bytes":310,"leftOut":1,"extras":2,"folders":[{"path":"","count":4}],"overLimit":false,"canSplit":true})");
  EXPECT_EQ(listings(), 1u);
  EXPECT_FALSE(std::filesystem::exists(drives->mount_dir() / "Tulip.art"));  // the plan writes nothing

  // Keys in another order are the same selection.
  const auto load = h.call("desktop_usb_load", args("disk:2", "bernina", Json::parse(R"({"all":true})")));
  ASSERT_TRUE(load.ok) << load.text;
  EXPECT_EQ(load.text, "null");
  // Still one request, so the load used the listing fetched by the plan.
  EXPECT_EQ(listings(), 1u);
  // The file already on the drive keeps its name and the design gets "-2", with its extension in
  // lower case.
  EXPECT_EQ(test::read_file(drives->mount_dir() / "Rose-2.exp"), std::string(100, 'R'));
  // The Summer file has the same name as the Spring one apart from case, but lies in a folder of
  // its own and so keeps its name. Its 70 bytes tell it from the 20 of the other.
  EXPECT_EQ(test::read_file(drives->mount_dir() / "Instructions/Summer/Rose.inf"), std::string(70, 'R'));
  const auto done = h.wait_for_event("usb:done");
  ASSERT_TRUE(done);
  // Three of the six files were renamed: the Spring Rose set of .exp, .inf and .bmp, though only
  // the .exp name was taken on the drive. The set stays together under one new name.
  EXPECT_EQ(done->payload.dump(), R"({"written":6,"renamed":3,"verified":6})");
  EXPECT_EQ(h.state().gate->snapshot().usb_work, 0u);

  // The listing served one load: the next one asks the service again.
  ASSERT_TRUE(h.call("desktop_usb_load", args()).ok);
  EXPECT_EQ(listings(), 2u);
}

// Follows one kept listing through a failed plan and then a change of sign-in, counting requests
// all the way.
TEST_F(UsbLoadCommandsTest, CachedListingBelongsToItsPlanItsDriveAndItsSignIn) {
  ASSERT_TRUE(h.call("desktop_usb_plan_load", args()).ok);
  // A failed plan leaves the cached listing in place.
  drives->fail("drive_mount_path", DriveError::of(DriveError::Kind::Gone));
  EXPECT_EQ(h.call("desktop_usb_plan_load", args()).text,
            R"({"code":"gone","message":"That drive isn't plugged in any more."})");
  drives->clear_failures();
  ASSERT_TRUE(h.call("desktop_usb_load", args()).ok);
  // The one request is the first plan's. The failed plan added none, and the load found the kept
  // listing.
  EXPECT_EQ(listings(), 1u);

  // Another sign-in never uses the listing fetched for the previous one.
  ASSERT_TRUE(h.call("desktop_usb_plan_load", args()).ok);
  // The token has to change on both sides: in the fake service, so that it accepts the new one,
  // and in the client, where the sign-in digest gets it from.
  h.service().set_token("other-token");
  store_api_setting(*h.core().api, std::string("other-token"), std::nullopt);
  ASSERT_TRUE(h.call("desktop_usb_load", args()).ok);
  // One for the first plan, one for the second, and one for the load, which didn't match the
  // listing kept under the old token.
  EXPECT_EQ(listings(), 3u);
}

TEST_F(UsbLoadCommandsTest, LoadFailuresAreUserErrors) {
  // An unknown profile is found after the listing was fetched; the cached listing of another
  // profile stays for the load it matches.
  ASSERT_TRUE(h.call("desktop_usb_plan_load", args()).ok);
  // Differs from the kept plan's profile only by its capital letter, which is enough both to miss
  // the kept listing and to be unknown.
  EXPECT_EQ(h.call("desktop_usb_load", args("disk:2", "Bernina")).text,
            R"({"code":"invalid","message":"That machine type isn't known."})");
  // The second request is the failed load's own. The kept listing wasn't used up by it.
  EXPECT_EQ(listings(), 2u);
  EXPECT_TRUE(h.call("desktop_usb_load", args("disk:2", "bernina")).ok);
  // No third request: the matching load took the listing the plan had kept.
  EXPECT_EQ(listings(), 2u);

  // The service now sends other bytes for Tulip.art than the listing describes, so the copy fails
  // its check.
  h.service().set_design_object("3", "short");
  EXPECT_EQ(h.call("desktop_usb_load", args()).text,
            R"({"code":"verify","message":"A design didn't copy correctly. Try again."})");
  // The failing download belongs to Rose.EXP. The service's sentence reaches the page, but the
  // code becomes "offline", as the USB mapper does for server errors.
  h.service().script(Endpoint::Get, {test::Fault::with_status(404)}, "0");
  EXPECT_EQ(h.call("desktop_usb_load", args()).text,
            R"({"code":"offline","message":"A design couldn't be downloaded."})");
  // Three loads have failed by now, and each must have given up its registration.
  EXPECT_EQ(h.state().gate->snapshot().usb_work, 0u);
}

// Loads waiting for their disk, and a plan waiting for its listing, leave the command pool free;
// the loads then run one after another in the order they were asked for.
TEST_F(UsbLoadCommandsTest, WaitingLoadsAndASlowListingHoldNoWorkerOfThePool) {
  constexpr int kLoads = 10;
  for (int i = 0; i < kLoads; ++i)
    h.service().add_design({.file_id = "q" + std::to_string(i),
                            .name = "q" + std::to_string(i) + ".pes",
                            .designer = "",
                            .project = "",
                            .folder = "",
                            .content = "stitches",
                            .collections = {}});
  // Holds the plan's listing request open, so the plan can't finish until the stalls are released.
  h.service().script(Endpoint::UsbFiles, {test::Fault::hold()});
  auto plan = h.call_async("desktop_usb_plan_load", args());
  // Waits until the plan has used up the held answer. A load started sooner could have its own
  // listing request held instead.
  ASSERT_TRUE(h.service().wait_for_requests(Endpoint::UsbFiles, 1, std::chrono::seconds(20)));
  // Stops the first load in the middle of its download, while it has the disk, so the other nine
  // have to wait in the queue.
  h.service().script(Endpoint::Get, {test::Fault::hold()}, "q0");
  std::vector<std::shared_ptr<test::Answer>> loads;
  for (int i = 0; i < kLoads; ++i) {
    Json selection = Json::object();
    // Each load asks for a single design of its own, so the download path shows which load made
    // the request.
    selection["fileIds"] = Json::array({"q" + std::to_string(i)});
    loads.push_back(h.call_async("desktop_usb_load", args("disk:2", "brother", selection)));
  }
  // One download has begun, so the first load is past the queue and holding the disk when the
  // checks below run.
  ASSERT_TRUE(h.service().wait_for_requests(Endpoint::Get, 1, std::chrono::seconds(20)));

  // Two ordinary commands must still be answered while the plan and ten loads hang. They would
  // time out if those took up the pool's workers.
  for (const char* command : {"desktop_import_jobs", "desktop_app_info"}) {
    const auto a = h.call(command, Json::object(), std::chrono::seconds(10));
    EXPECT_TRUE(a.answered && a.ok) << command;
  }
  EXPECT_FALSE(plan->answered);
  // No load may have finished yet. Otherwise the two commands above would have proved less than
  // they seem to.
  for (const auto& load : loads) EXPECT_FALSE(load->answered);

  h.service().release_stalls();
  ASSERT_TRUE(h.wait_answer(plan));
  EXPECT_TRUE(plan->ok) << plan->text;
  // The expected paths, q0 to q9, in the order of the calls.
  std::vector<std::string> order;
  for (int i = 0; i < kLoads; ++i) {
    ASSERT_TRUE(h.wait_answer(loads[i])) << i;
    EXPECT_EQ(loads[i]->text, "null") << i;
    order.push_back("/storage/get/q" + std::to_string(i));
  }
  std::vector<std::string> got;
  for (const auto& r : h.service().requests(Endpoint::Get)) got.push_back(r.path);
  // Comparing the whole list checks the order and also that each design was downloaded just once.
  EXPECT_EQ(got, order);
  EXPECT_EQ(h.state().gate->snapshot().usb_work, 0u);
}

// The page sees the same codes and sentences as ever; the log says what failed, where on the
// drive and why, without an address's query or the token.
TEST_F(UsbLoadCommandsTest, AFailedLoadSaysWhyInTheLog) {
  // An address that refuses the connection, with a signature in its query that the log must not
  // show.
  const std::string refused = h.service().refused_url() + "/storage/get/3?X-Amz-Signature=secret-signature";
  // The stage function sets up the fault just before the load. The cause is looked for as part of
  // the log line, while the answer must match in full.
  struct Case {
    const char* what;
    std::function<void()> stage;
    const char* file_id;
    const char* answer;
    const char* cause;
  };
  // Changes the mount path and device of the first listed drive. With no device there is nothing
  // to compare the opened folder with; a made-up number makes the comparison fail.
  const auto drive_at = [this](const std::filesystem::path& mount, std::optional<dev_t> device) {
    auto list = drives->drives();
    list[0].mount_path = mount;
    list[0].mount_device = device;
    drives->set_drives(list);
  };
  const std::filesystem::path not_a_folder = h.temp().path() / "not-a-folder";
  std::ofstream(not_a_folder) << "x";
  // The order matters, since some of what a stage sets up stays behind. The file called
  // Instructions is still on the drive in the last two cases, but those fail on opening the top
  // folder, before any folder inside it is needed.
  const Case cases[] = {
      {"no connection",
       [&] {
         test::DesignOverride o;
         o.get_url = refused;
         h.service().override_design("3", o);
       },
       "3", R"({"code":"offline","message":"Loomvault can't reach the internet right now."})",
       "cause=download Tulip.art: offline: connect"},
      {"status 404", [&] { h.service().script(Endpoint::Get, {test::Fault::with_status(404)}, "3"); }, "3",
       R"({"code":"offline","message":"A design couldn't be downloaded."})",
       "cause=download Tulip.art: status 404 (storage)"},
      {"a file where a folder goes", [&] { std::ofstream(drives->mount_dir() / "Instructions") << "x"; }, "4",
       R"({"code":"gone","message":"The drive was unplugged or stopped answering."})",
       "cause=make folder Instructions/Spring: Not a directory"},
      {"a mount path that is no folder", [&] { drive_at(not_a_folder, std::nullopt); }, "3",
       R"({"code":"gone","message":"The drive was unplugged or stopped answering."})",
       "cause=open the drive's top folder: Not a directory"},
      {"another partition at the mount path", [&] { drive_at(drives->mount_dir(), 12345); }, "3",
       R"({"code":"gone","message":"The drive was unplugged or stopped answering."})",
       "cause=open the drive's top folder: No such device"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the line count and the search for secrets cover this load
    // alone.
    test::LogCapture log;
    // Takes away the refused address set by the first case. The cases after it would otherwise
    // fail to connect instead of meeting their own fault.
    h.service().override_design("3", {});
    c.stage();
    Json selection = Json::object();
    selection["fileIds"] = Json::array({c.file_id});
    const auto a = h.call("desktop_usb_load", args("disk:2", "bernina", selection));
    EXPECT_EQ(a.text, c.answer) << c.what;
    const auto lines = log.lines_of("usb action failed");
    // One failed load gives one warning, even though the failure passes through several layers.
    ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << log.text();
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << c.what << ": " << lines[0];
    // The whole log is searched here, not only the warning, so a leak in any other line fails too.
    EXPECT_EQ(log.text().find("secret-signature"), std::string::npos) << c.what;
    EXPECT_EQ(log.text().find("test-token"), std::string::npos) << c.what;
  }
  // Tulip.art was asked for in four of the five cases, and none of them may leave it on the drive,
  // even in part.
  EXPECT_FALSE(std::filesystem::exists(drives->mount_dir() / "Tulip.art"));
}

// Both loads ask for the same files on the same disk. The second finds the first one's files there
// and writes its own beside them, so Tulip.art and Tulip-2.art both exist with the full 40 bytes.
TEST_F(UsbLoadCommandsTest, TwoLoadsOnOneDriveBothFinish) {
  auto first = h.call_async("desktop_usb_load", args());
  auto second = h.call_async("desktop_usb_load", args());
  ASSERT_TRUE(h.wait_answer(first));
  ASSERT_TRUE(h.wait_answer(second));
  EXPECT_EQ(first->text, "null");
  EXPECT_EQ(second->text, "null");
  EXPECT_EQ(test::read_file(drives->mount_dir() / "Tulip.art"), std::string(40, 'T'));
  EXPECT_EQ(test::read_file(drives->mount_dir() / "Tulip-2.art"), std::string(40, 'T'));
}

#ifdef LV_USB_DRIVE_CHILD
// A drive unplugged, or replaced by another volume at the same folder, while the load fetches its
// listing (so before the first file): the load is gone, the page hears of no file, and nothing
// lands anywhere. Runs in a child of its own (a private mount namespace).
TEST(UsbLoadDriveChanges, ADriveThatChangesBeforeTheFirstFileIsGone) {
  const std::string gone = R"({"code":"gone","message":"The drive was unplugged or stopped answering."})";
  // The expected output has an empty list of events and empty folders: the page heard of no file
  // and nothing was written. The second case also looks at the drive underneath, which the other
  // volume covers.
  const std::pair<const char*, std::string> cases[] = {
      {"unplug", gone + "\nevents: \nmount folder: \n"},
      {"other-volume", gone + "\nevents: \nmount folder: \ndrive underneath: \n"},
  };
  for (const auto& [mode, want] : cases) {
    FILE* p = ::popen((std::string(LV_USB_DRIVE_CHILD) + " " + mode).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    // Exit status 77 is the child's way of saying that it can't make its mount namespace. The skip
    // returns from the test, so the remaining case doesn't run either.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    // Checked before the text is compared, and prints the output, so a child that crashed or
    // failed can be told from one that gave the wrong answer.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << " " << status << "\n" << out;
    EXPECT_EQ(out, want) << mode;
  }
}
#endif

}  // namespace
}  // namespace lv::bridge
