/*
 * Checks the planner against plans worked out by hand, and the drive walk against real temporary
 * folders. Most planning cases hand build_usb_plan a made-up map of the drive, so they need no
 * files on disk; the walk and taken_names_at are run on folders, links and files created for the
 * test. The expected names and counts rest on the profile tables of "bernina", "brother" and
 * "janome", so a change to those tables can break these tests without any change to the planner.
 */
#include "usb/plan.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace lv {
namespace {

// Inputs share designer, project and folder unless told otherwise, so they have one group key and
// pair up as design and companion by default. Passing another project is enough to keep them
// apart.
PlanInput input(std::string name, std::string project = "Spring", std::string folder = "Flowers") {
  return plan_input_of(UsbItem{.file_id = "f",
                               .name = std::move(name),
                               .designer = "Ann",
                               .project = std::move(project),
                               .folder = std::move(folder),
                               .size = 1,
                               .sha256 = {},
                               .aad_object_id = {},
                               .get_url = {}});
}

// Keeps plan order, which the comparisons rely on; an entry in the top folder gets no leading
// slash.
std::vector<std::string> names_of(const UsbPlan& plan) {
  std::vector<std::string> out;
  for (const PlanEntry& e : plan.entries) out.push_back(e.folder.empty() ? e.name : e.folder + "/" + e.name);
  return out;
}

TEST(UsbPlan, WorkedExample) {
  // "rose.exp" on the drive moves the whole Rose group to "Rose-2", with the design's capitals and
  // lower-case extensions. Leaf.pes is embroidery outside this profile's formats, so it is the one
  // left out. The Summer Rose.inf has another group key, so it becomes an extra and keeps its
  // plain name in a folder of its own.
  const std::vector<PlanInput> inputs{input("Rose.EXP"),          input("rose.inf"),  input("Rose.bmp"),
                                      input("Tulip.art"),         input("Guide.pdf"), input("Leaf.pes"),
                                      input("Rose.inf", "Summer")};
  const DriveContents drive{{"", {"rose.exp"}}};
  auto plan = build_usb_plan("bernina", inputs, false, drive, plan_options_from_args(std::nullopt, true));
  ASSERT_TRUE(plan);
  const std::vector<PlanEntry> expected{{"", "Rose-2.exp", 0},
                                        {"", "Rose-2.inf", 1, true},
                                        {"", "Rose-2.bmp", 2, true},
                                        {"", "Tulip.art", 3},
                                        {"Instructions/Spring", "Guide.pdf", 4},
                                        {"Instructions/Summer", "Rose.inf", 6}};
  EXPECT_EQ(plan->entries, expected);
  // Four are the Rose group and Tulip.art; neither the two extras nor the file already on the
  // drive are in this count.
  EXPECT_EQ(plan->folders, (std::vector<FolderCount>{{"", 4}}));
  EXPECT_EQ(plan->left_out, 1u);
  EXPECT_EQ(plan->extras, 2u);
  EXPECT_FALSE(plan->over_limit);
  EXPECT_TRUE(plan->can_split);
}

TEST(UsbPlan, ProfileMustMatchExactly) {
  EXPECT_FALSE(build_usb_plan("Bernina", {input("a.exp")}, false, {}, {}));
  // The id is looked up before the inputs matter, so an empty list fails as well.
  EXPECT_FALSE(build_usb_plan("nobody", {}, false, {}, {}));
  // The path cannot be opened, which reads as an empty drive, so the error that comes back is the
  // one about the profile.
  auto unknown = plan_usb_load({}, "nobody", false, "/nonexistent", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, UsbError::Kind::UnknownProfile);
}

struct Case {
  const char* what;
  std::string profile;
  std::vector<PlanInput> inputs;
  DriveContents drive;
  PlanOptions options;
  std::vector<std::string> names;  // "folder/name" of every entry, in plan order
  std::size_t left_out;
};

TEST(UsbPlan, NamesAndChoicesTable) {
  // Longer than the 40 characters a stem may have here. Both inputs are cut to the same 40, so the
  // second clashes, is cut again to 36 and ends in "-2", 38 characters in all.
  const std::string stem50(50, 'x');
  const std::string stem40(40, 'x');
  // In the row with the shared companion, a.exp and A.EXP clash once lower-cased, so the second
  // group becomes "A-2" and brings its own copy of a.inf. That makes four entries from three
  // inputs, with nothing left out.
  const std::vector<Case> cases{
      {"formats given as an empty list: every embroidery format",
       "bernina",
       {input("a.pes"), input("b.exp"), input("c.pdf")},
       {},
       plan_options_from_args(std::vector<std::string>{}, false),
       {"a.pes", "b.exp"},
       1},
      {"formats are lower-cased and matched ignoring case",
       "bernina",
       {input("x.PES"), input("y.pes"), input("z.exp")},
       {},
       plan_options_from_args(std::vector<std::string>{"PES"}, false),
       {"x.pes", "y.pes"},
       1},
      {"companion found ignoring capitals, not from another project",
       "bernina",
       {input("Rose.exp"), input("ROSE.INF", "Other"), input("ROSE.INF")},
       {},
       {},
       {"Rose.exp", "Rose.inf"},
       1},
      {"a companion carried by two groups is planned twice",
       "bernina",
       {input("a.exp"), input("A.EXP"), input("a.inf")},
       {},
       {},
       {"a.exp", "a.inf", "A-2.exp", "A-2.inf"},
       0},
      {"a clash of one companion moves the whole group on",
       "bernina",
       {input("Rose.exp"), input("Rose.inf")},
       {{"", {"rose.inf"}}},
       {},
       {"Rose-2.exp", "Rose-2.inf"},
       0},
      {"a long stem is cut, then cut shorter for the suffix",
       "brother",
       {input(stem50 + ".pes"), input(stem50 + ".PES")},
       {},
       {},
       {stem40 + ".pes", std::string(36, 'x') + "-2.pes"},
       0},
      {"extras: blank project, no extension, unknown type",
       "brother",
       {input("notes", "  "), input("Guide.pdf", "Spring"), input("x.weird", "")},
       {},
       plan_options_from_args(std::nullopt, true),
       {"Instructions/notes", "Instructions/Spring/Guide.pdf", "Instructions/x.weird"},
       0},
      {"without extras other files are left out; embroidery never is an extra",
       "brother",
       {input("Guide.pdf"), input("Leaf.exp")},
       {},
       {},
       {},
       2},
      {"an extension from the service is made safe for a name",
       "brother",
       {input("Guide.P\\D/F"), input("x.abcdefghijklmnopqrstuvwxyz")},
       {},
       plan_options_from_args(std::nullopt, true),
       {"Instructions/Spring/Guide.p_d_f", "Instructions/Spring/x.abcdefghijklmnop"},
       0},
      {"folder keys differing only in case are one folder for taken names",
       "janome",
       {input("rose.jef")},
       {{"emb/embf", {"rose.jef"}}},
       {},
       {"EMB/Embf/rose-2.jef"},
       0},
  };
  for (const Case& c : cases) {
    // No map of occupied entries is passed, so in this table only regular files block a name.
    auto plan = build_usb_plan(c.profile, c.inputs, false, c.drive, c.options);
    // Stops before the plan is dereferenced and names the row that failed.
    ASSERT_TRUE(plan) << c.what;
    EXPECT_EQ(names_of(*plan), c.names) << c.what;
    EXPECT_EQ(plan->left_out, c.left_out) << c.what;
  }
}

TEST(UsbPlan, OverLimitCountsTheDesignFolderAsTheTablesDefineIt) {
  // An Instructions folder holding files (any capitals) suppresses the new one; one without does not.
  std::vector<PlanInput> inputs(99, input("d.pes"));
  inputs.push_back(input("Guide.pdf"));
  const PlanOptions extras = plan_options_from_args(std::nullopt, true);
  EXPECT_FALSE(build_usb_plan("brother", inputs, false, {}, extras)->over_limit);  // 99 + the new folder
  // Swaps the guide for a hundredth design and adds it again: 100 designs and a new Instructions
  // folder make 101, over the limit of 100.
  inputs.pop_back();
  inputs.push_back(input("e.pes"));
  inputs.push_back(input("Guide.pdf"));
  EXPECT_TRUE(build_usb_plan("brother", inputs, false, {}, extras)->over_limit);
  // The key's first part matches "Instructions" whatever its capitals, so no new folder is counted
  // and the sum stays at 100.
  EXPECT_FALSE(build_usb_plan("brother", inputs, false, {{"instructions/x", {"a.pdf"}}}, extras)->over_limit);
  // A design folder that already holds more than the limit is over it with nothing planned.
  std::set<std::string> full;
  for (int i = 0; i < 101; ++i) full.insert("f" + std::to_string(i) + ".jef");
  // There are no inputs, so the sum is just the 101 files already in the design folder.
  EXPECT_TRUE(build_usb_plan("janome", {}, false, {{"EMB/Embf", full}}, {})->over_limit);
  // A FAT drive holds one folder whatever the capitals of its keys: 99 files under emb/embf and
  // two designs planned for EMB/Embf are 101 in the machine's folder.
  std::set<std::string> held;
  for (int i = 0; i < 99; ++i) held.insert("f" + std::to_string(i) + ".jef");
  const std::vector<PlanInput> two{input("a.jef"), input("b.jef")};
  // With the two designs the sums are 101, 102, 101 and 2. In the third drive f1 and f2 stand
  // under both spellings and count once; in the last the files lie in a subfolder, which has a key
  // of its own.
  const std::pair<DriveContents, bool> drives[] = {
      {{{"emb/embf", held}}, true},
      {{{"EMB/EMBF", {"x.jef"}}, {"emb/embf", held}}, true},
      {{{"emb/embf", {"f1.jef", "f2.jef"}}, {"EMB/Embf", held}}, true},  // the same names once
      {{{"emb/embf/sub", held}}, false},
  };
  for (const auto& [drive, over] : drives)
    EXPECT_EQ(build_usb_plan("janome", two, false, drive, {})->over_limit, over);
}

TEST(UsbPlan, SplitPlacement) {
  std::vector<PlanInput> designs;
  for (int i = 0; i < 150; ++i) designs.push_back(input("d" + std::to_string(i) + ".pes"));
  auto split = build_usb_plan("brother", designs, true, {}, {});
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->over_limit);
  EXPECT_EQ(split->folders, (std::vector<FolderCount>{{"Designs 1", 100}, {"Designs 2", 50}}));
  // Without the limit crossed, or with a profile without subfolders, everything stays together.
  EXPECT_EQ(build_usb_plan("brother", {designs.begin(), designs.begin() + 100}, true, {}, {})->folders,
            (std::vector<FolderCount>{{"", 100}}));
  std::vector<PlanInput> jef;
  for (int i = 0; i < 150; ++i) jef.push_back(input("d" + std::to_string(i) + ".jef"));
  EXPECT_EQ(build_usb_plan("janome", jef, true, {}, {})->folders,
            (std::vector<FolderCount>{{"EMB/Embf", 150}}));

  // Designs 1 holds 98 files: a group of three goes on to Designs 2 and later groups never go back.
  std::set<std::string> held;
  // Two places remain in Designs 1, too few for the group of three: 98 + 3 is 101.
  for (int i = 0; i < 98; ++i) held.insert("h" + std::to_string(i) + ".exp");
  std::vector<PlanInput> bernina{input("Rose.exp"), input("Rose.inf"), input("Rose.bmp")};
  // 98 single designs and the Rose group make 101 entries, just enough for the split to take
  // effect. The files in Designs 1 do not add to that sum, because the design folder here is the
  // top.
  for (int i = 0; i < 98; ++i) bernina.push_back(input("s" + std::to_string(i) + ".exp"));
  auto moved = build_usb_plan("bernina", bernina, true, {{"Designs 1", held}}, {});
  ASSERT_TRUE(moved && moved->over_limit);
  EXPECT_EQ(moved->entries.front().folder, "Designs 2");
  EXPECT_EQ(moved->entries.back().folder, "Designs 3");  // Designs 2 filled up with 3 + 97
  EXPECT_EQ(moved->folders, (std::vector<FolderCount>{{"Designs 2", 100}, {"Designs 3", 1}}));

  // Folders are listed in byte order.
  std::vector<PlanInput> many;
  // More than ten folders are needed for byte order to differ from number order; 1001 designs fill
  // ten and put one in an eleventh.
  for (int i = 0; i < 1001; ++i) many.push_back(input("m" + std::to_string(i) + ".pes"));
  auto ten = build_usb_plan("brother", many, true, {}, {});
  ASSERT_EQ(ten->folders.size(), 11u);
  EXPECT_EQ(ten->folders[1].path, "Designs 10");
  EXPECT_EQ(ten->folders[2].path, "Designs 11");
  EXPECT_EQ(ten->folders[3].path, "Designs 2");
}

TEST(UsbPlan, DriveWalkSeesFilesToDepthFourWithoutFollowingLinks) {
  test::TempDir outside;
  // Would turn up in the scan if the walk followed either of the links made below.
  outside.write("inside-link.pes", "x");
  test::TempDir drive;
  drive.write("Top.PES", "x");
  drive.write("a/b/c/deep3.pes", "x");
  // One level too deep: the folder "d" is noted as an entry of a/b/c, but its file is not seen.
  drive.write("a/b/c/d/deep4.pes", "x");
  std::filesystem::create_directory(drive / "Tulip.pes");
  std::filesystem::create_directory_symlink(outside.path(), drive / "linked");
  std::filesystem::create_symlink(outside / "inside-link.pes", drive / "Leaf.pes");

  const DriveScan scan = read_drive_contents(drive.path());
  // Comparing the whole map also shows that "a" and "a/b", which hold only folders, get no key.
  EXPECT_EQ(scan.files, (DriveContents{{"", {"top.pes"}}, {"a/b/c", {"deep3.pes"}}}));
  EXPECT_TRUE(scan.occupied.at("").contains("tulip.pes"));
  EXPECT_TRUE(scan.occupied.at("").contains("leaf.pes"));
  // The link itself takes a name in the top folder, but nothing behind it is listed.
  EXPECT_FALSE(scan.occupied.contains("linked"));
  EXPECT_TRUE(read_drive_contents(drive / "missing").files.empty());

  // Folders and links with a planned name are taken too.
  std::vector<UsbItem> items;
  // Each name meets another kind of entry: a file with other capitals, a folder and a link. All
  // three must move on to "-2".
  for (const char* name : {"Top.pes", "Tulip.pes", "Leaf.pes"})
    items.push_back({.file_id = "f",
                     .name = name,
                     .designer = "",
                     .project = "",
                     .folder = "",
                     .size = 0,
                     .sha256 = {},
                     .aad_object_id = {},
                     .get_url = {}});
  auto plan = plan_usb_load(items, "brother", false, drive.path(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(names_of(*plan), (std::vector<std::string>{"Top-2.pes", "Tulip-2.pes", "Leaf-2.pes"}));
}

// The names an open folder holds, as the load reads them when a name was taken meanwhile: a
// folder that cannot be listed is an error, never a folder that holds nothing.
TEST(UsbPlan, TakenNamesAtListsTheFolderOrFails) {
  test::TempDir drive;
  drive.write("Rose.PES", "x");
  drive.write("a.pes.part", "x");
  std::filesystem::create_directory(drive / "Designs");
  const UniqueFd top(::open(drive.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A descriptor of a regular file makes opening "." relative to it fail with ENOTDIR, whatever
  // rights the test runs with.
  const UniqueFd file(::open((drive / "a.pes.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(top && file);
  // Names come back lower-cased, with the folder and the ".part" file among them, since any entry
  // takes its name.
  EXPECT_EQ(taken_names_at(top.get()), (std::set<std::string>{"a.pes.part", "designs", "rose.pes"}));
  EXPECT_EQ(taken_names_at(file.get()), std::unexpected(ENOTDIR));
}

}  // namespace
}  // namespace lv
