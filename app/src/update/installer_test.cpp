/*
 * Runs the installer on a small installation in a temporary folder, with real files and links and
 * with archives built in memory. One test follows a good install and the switch back, one feeds in
 * packages that must be refused and checks that the old version is untouched, and one tries
 * programs inside and outside a replaceable layout. Installation gives each test its starting
 * state: version 1.1.1, reached through `current`.
 */
#include "update/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

// Archive entries below name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "tar_builder.hpp"
#include "temp_dir.hpp"

namespace lv::update {
namespace {

namespace fs = std::filesystem;
using test::Entry;
using test::make_tar;

// <root>/versions/1.1.1/loomvault with <root>/current pointing at its folder.
struct Installation {
  // Declared before root, which is built from its path: members are initialised in this order.
  test::TempDir dir;
  InstallRoot root{dir.path() / "app", "loomvault"};
  Installation() {
    dir.write("app/versions/1.1.1/loomvault", "#!/bin/sh\necho old\n");
    fs::permissions(root.versions() / "1.1.1/loomvault", fs::perms::owner_all);
    // Relative, like the target install_package gives to switch_current, so the tests can compare
    // the link texts directly.
    fs::create_directory_symlink("versions/1.1.1", root.current_link());
  }
  fs::path current_target() const { return fs::read_symlink(root.current_link()); }
  // Sorted, because a directory iterator gives no fixed order. Names with a leading dot are listed
  // too, so a staging folder left behind shows up.
  std::vector<std::string> versions() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.versions()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

const Entry kProgram{"loomvault", AE_IFREG, 0755, "#!/bin/sh\necho new\n"};

TEST(Installer, InstallsAndSwitchesCurrent) {
  Installation inst;
  // The link's target is relative to lib, its own folder, so it passes the link check and leads to
  // libx.so.1.
  const auto package = make_tar({{"./", AE_IFDIR, 0755},
                                 kProgram,
                                 {"lib", AE_IFDIR, 0755},
                                 {"lib/libx.so.1", AE_IFREG, 0644, "lib"},
                                 {"lib/libx.so", AE_IFLNK, 0777, "", "libx.so.1"}});
  bool asked = false;
  auto r = install_package(inst.root, "1.2.0", package, [&] {
    asked = true;
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(asked);
  // The old target comes back as the link's text, ready to be handed to switch_current below.
  EXPECT_EQ(*r, fs::path("versions/1.1.1"));
  EXPECT_EQ(inst.current_target(), fs::path("versions/1.2.0"));
  EXPECT_EQ(test::read_file(inst.root.current_program()), "#!/bin/sh\necho new\n");
  EXPECT_EQ(test::read_file(inst.root.current_link() / "lib/libx.so"), "lib");
  EXPECT_EQ(inst.versions(), (std::vector<std::string>{"1.1.1", "1.2.0"}));
  EXPECT_EQ(fs::status(inst.root.current_program()).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // Switching back, as after a failed start of the new version.
  ASSERT_TRUE(switch_current(inst.root, *r));
  EXPECT_EQ(inst.current_target(), fs::path("versions/1.1.1"));
}

TEST(Installer, RefusedPackagesLeaveTheRunningVersion) {
  struct Case {
    const char* name;
    std::string package;
    std::string error;
    bool may_switch = true;
  };
  // Where a bad entry stands beside kProgram, the program itself is in order, so the error must
  // come from that entry. The last package is sound and fails only through may_switch.
  const Case cases[] = {
      {"absolute name", make_tar({kProgram, {"/tmp/lv-evil", AE_IFREG, 0644, "x"}}),
       "the package holds an absolute name"},
      {"dot-dot", make_tar({kProgram, {"../evil", AE_IFREG, 0644, "x"}}),
       "the package holds a name with \"..\""},
      {"inner dot-dot", make_tar({kProgram, {"a/../../evil", AE_IFREG, 0644, "x"}}),
       "the package holds a name with \"..\""},
      {"absolute link", make_tar({kProgram, {"etc", AE_IFLNK, 0777, "", "/etc"}}),
       "the package holds a link leading out"},
      {"climbing link", make_tar({kProgram, {"up", AE_IFLNK, 0777, "", "lib/../.."}}),
       "the package holds a link leading out"},
      {"hard link", make_tar({kProgram, {"copy", AE_IFREG, 0755, "", "loomvault", true}}),
       "the package holds a hard link"},
      {"fifo", make_tar({kProgram, {"pipe", AE_IFIFO, 0644}}), "the package holds a device, FIFO or socket"},
      {"device", make_tar({kProgram, {"dev", AE_IFCHR, 0644}}), "the package holds a device, FIFO or socket"},
      {"set-user-id", make_tar({{"loomvault", AE_IFREG, 04755, "x"}}), "the package holds a set-id file"},
      {"set-group-id", make_tar({kProgram, {"tool", AE_IFREG, 02755, "x"}}),
       "the package holds a set-id file"},
      {"no program", make_tar({{"other", AE_IFREG, 0755, "x"}}), "the package does not hold the program"},
      {"program is a folder", make_tar({{"loomvault", AE_IFDIR, 0755}}),
       "the package does not hold the program"},
      {"program not executable", make_tar({{"loomvault", AE_IFREG, 0644, "x"}}),
       "the package does not hold the program"},
      {"not an archive", std::string(4096, 'z'), "the package is not a readable archive"},
      {"truncated", make_tar({kProgram, {"big", AE_IFREG, 0644, std::string(100000, 'b')}}).substr(0, 200),
       "the package is not a readable archive"},
      {"work started", make_tar({kProgram}), "work started while the update was being installed", false},
  };
  for (const auto& c : cases) {
    // A fresh installation for each case, so that one which did change something cannot affect the
    // next.
    Installation inst;
    auto r = install_package(inst.root, "1.2.0", c.package, [&] { return c.may_switch; });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "the update could not be installed: " + c.error) << c.name;
    EXPECT_EQ(inst.current_target(), fs::path("versions/1.1.1")) << c.name;
    // Also shows that the staging folder is gone and that "../evil" did not land in versions, one
    // level above staging.
    EXPECT_EQ(inst.versions(), std::vector<std::string>{"1.1.1"}) << c.name;
    EXPECT_EQ(test::read_file(inst.root.current_program()), "#!/bin/sh\necho old\n") << c.name;
    // These two look further up: beside the root folder, then beside versions.
    EXPECT_FALSE(fs::exists(inst.dir / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(inst.dir / "app/evil")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/lv-evil"));
}

TEST(Installer, OnlyASelfContainedInstallationCanUpdateItself) {
  Installation inst;
  auto found = find_install_root(inst.root.current_program());
  ASSERT_TRUE(found) << found.error();
  // find_install_root resolves links, so the expected path is resolved too: the temporary folder
  // may itself lie behind a link.
  EXPECT_EQ(found->root, fs::canonical(inst.root.root));
  EXPECT_EQ(found->program, "loomvault");

  // A build tree: the program outside any versions folder.
  const auto loose = inst.dir.write("build/loomvault", "x");
  // A version folder that `current` does not point at.
  const auto stale = inst.dir.write("app/versions/1.0.0/loomvault", "x");
  // Each stops at another check: build/loomvault has no folder named versions above its own, 1.0.0
  // is not where `current` leads, and the missing file cannot be resolved.
  for (const auto& exe : {loose, stale, inst.dir / "missing"}) {
    auto r = find_install_root(exe);
    ASSERT_FALSE(r) << exe;
    EXPECT_EQ(r.error(), "this installation cannot update itself");
  }
}

}  // namespace
}  // namespace lv::update
