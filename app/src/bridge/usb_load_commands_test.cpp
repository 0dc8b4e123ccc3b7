#include "bridge/usb_load_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "bridge_harness.hpp"
#include "fake_drive_backend.hpp"

namespace lv::bridge {
namespace {

using shell::Json;
using test::Endpoint;

TEST(UsbLoadArgs, DriveIdsAndFormats) {
  const std::pair<const char*, std::optional<std::uint32_t>> ids[] = {
      {"disk:3", 3},  {"disk:+7", 7},           {"disk:007", 7},  {"disk:63", 63}, {"disk:", {}},
      {"disk:+", {}}, {"disk:-1", {}},          {"disk:64", {}},  {"disk: 3", {}}, {"disk:3 ", {}},
      {"Disk:3", {}}, {"disk:99999999999", {}}, {"disk:++3", {}},
  };
  for (auto [id, n] : ids) EXPECT_EQ(usb_disk_number(id), n) << id;

  using F = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(are_valid_formats(F{}));
  EXPECT_TRUE(are_valid_formats(F{std::vector<std::string>{}}));
  EXPECT_TRUE(are_valid_formats(F{{"PES", "dst", "x12345678"}}) == false);
  EXPECT_TRUE(are_valid_formats(F{{"PES", "dst", "12345678"}}));
  for (const char* bad : {"", "p-s", "p s", "é"}) EXPECT_FALSE(are_valid_formats(F{{bad}})) << bad;
  EXPECT_TRUE(are_valid_formats(F{std::vector<std::string>(64, "pes")}));
  EXPECT_FALSE(are_valid_formats(F{std::vector<std::string>(65, "pes")}));
}

TEST(UsbLoadArgs, PlanBytesDoNotWrap) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<UsbItem> items(2);
  items[0].size = max - 1;
  items[1].size = 5;
  UsbPlan plan;
  plan.entries = {{"", "a", 0}, {"", "b", 1}, {"", "c", 1}};
  EXPECT_EQ(plan_bytes(plan, items), max);
  plan.entries = {{"", "b", 1}, {"", "c", 1}};
  EXPECT_EQ(plan_bytes(plan, items), 10u);
}

TEST(UsbLoadCommands, BadArgumentsTouchNeitherDriveNorService) {
  test::BridgeHarness h;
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
  EXPECT_EQ(plan.text, R"({"code":"invalid","message":"That request isn't valid."})");
  EXPECT_TRUE(h.service().requests(Endpoint::UsbFiles).empty());
  EXPECT_EQ(usb_work_running(h.state()), 0u);
  // A record that cannot be read is the dispatcher's argument error.
  const auto unread = h.call("desktop_usb_load", Json{{"args", Json::parse(R"({"driveId":"disk:3"})")}});
  EXPECT_FALSE(unread.ok);
  EXPECT_TRUE(unread.value.is_string());
}

class UsbLoadCommandsTest : public ::testing::Test {
 protected:
  UsbLoadCommandsTest() {
    h.state().drives = drives;
    const std::tuple<const char*, const char*, const char*, std::size_t> designs[] = {
        {"0", "Rose.EXP", "Spring", 100}, {"1", "rose.inf", "Spring", 20},  {"2", "Rose.bmp", "Spring", 30},
        {"3", "Tulip.art", "Spring", 40}, {"4", "Guide.pdf", "Spring", 50}, {"5", "Leaf.pes", "Spring", 60},
        {"6", "Rose.inf", "Summer", 70}};
    for (const auto& [id, name, project, size] : designs)
      h.service().add_design({.file_id = id,
                              .name = name,
                              .designer = "Ann",
                              .project = project,
                              .folder = "Flowers",
                              .content = std::string(size, name[0]),
                              .collections = {}});
    std::ofstream(drives->mount_dir() / "ROSE.exp") << "on the drive";
  }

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
  EXPECT_EQ(
      plan.text,
      R"({"files":6,"bytes":310,"leftOut":1,"extras":2,"folders":[{"path":"","count":4}],"overLimit":false,"canSplit":true})");
  EXPECT_EQ(listings(), 1u);
  EXPECT_FALSE(std::filesystem::exists(drives->mount_dir() / "Tulip.art"));  // the plan writes nothing

  // Keys in another order are the same selection.
  const auto load = h.call("desktop_usb_load", args("disk:2", "bernina", Json::parse(R"({"all":true})")));
  ASSERT_TRUE(load.ok) << load.text;
  EXPECT_EQ(load.text, "null");
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(test::read_file(drives->mount_dir() / "Rose-2.exp"), std::string(100, 'R'));
  EXPECT_EQ(test::read_file(drives->mount_dir() / "Instructions/Summer/Rose.inf"), std::string(70, 'R'));
  const auto done = h.wait_for_event("usb:done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload.dump(), R"({"written":6,"renamed":3,"verified":6})");
  EXPECT_EQ(usb_work_running(h.state()), 0u);

  // The listing served one load: the next one asks the service again.
  ASSERT_TRUE(h.call("desktop_usb_load", args()).ok);
  EXPECT_EQ(listings(), 2u);
}

TEST_F(UsbLoadCommandsTest, CachedListingBelongsToItsPlanItsDriveAndItsSignIn) {
  ASSERT_TRUE(h.call("desktop_usb_plan_load", args()).ok);
  // A failed plan leaves the cached listing in place.
  drives->fail("drive_mount_path", DriveError::of(DriveError::Kind::Gone));
  EXPECT_EQ(h.call("desktop_usb_plan_load", args()).text,
            R"({"code":"gone","message":"That drive isn't plugged in any more."})");
  drives->clear_failures();
  ASSERT_TRUE(h.call("desktop_usb_load", args()).ok);
  EXPECT_EQ(listings(), 1u);

  // Another sign-in never uses the listing fetched for the previous one.
  ASSERT_TRUE(h.call("desktop_usb_plan_load", args()).ok);
  h.service().set_token("other-token");
  store_api_setting(*h.core().api, std::string("other-token"), std::nullopt);
  ASSERT_TRUE(h.call("desktop_usb_load", args()).ok);
  EXPECT_EQ(listings(), 3u);
}

TEST_F(UsbLoadCommandsTest, LoadFailuresAreUserErrors) {
  // An unknown profile is found after the listing was fetched; the cached listing of another
  // profile stays for the load it matches.
  ASSERT_TRUE(h.call("desktop_usb_plan_load", args()).ok);
  EXPECT_EQ(h.call("desktop_usb_load", args("disk:2", "Bernina")).text,
            R"({"code":"invalid","message":"That machine type isn't known."})");
  EXPECT_EQ(listings(), 2u);
  EXPECT_TRUE(h.call("desktop_usb_load", args("disk:2", "bernina")).ok);
  EXPECT_EQ(listings(), 2u);

  h.service().set_design_object("3", "short");
  EXPECT_EQ(h.call("desktop_usb_load", args()).text,
            R"({"code":"verify","message":"A design didn't copy correctly. Try again."})");
  h.service().script(Endpoint::Get, {test::Fault::with_status(404)}, "0");
  EXPECT_EQ(h.call("desktop_usb_load", args()).text,
            R"({"code":"offline","message":"A design couldn't be downloaded."})");
  EXPECT_EQ(usb_work_running(h.state()), 0u);
}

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

}  // namespace
}  // namespace lv::bridge
