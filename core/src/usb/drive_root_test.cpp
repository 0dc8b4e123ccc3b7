#include "usb/drive_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>

#include "temp_dir.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;

// Both ways of giving a final name refuse every entry already there, links included, and leave
// it untouched.
TEST(RenameWithoutReplacing, NeverReplacesAnEntry) {
  struct Case {
    const char* what;
    std::function<void(const test::TempDir&)> stage;
    int error;         // 0: renamed
    const char* file;  // what a.pes holds afterwards, when it is a file
  };
  const Case cases[] = {
      {"free name", [](const test::TempDir&) {}, 0, "design"},
      {"a file", [](const test::TempDir& d) { d.write("a.pes", "user"); }, EEXIST, "user"},
      {"a dangling link", [](const test::TempDir& d) { fs::create_symlink("nowhere", d / "a.pes"); }, EEXIST,
       nullptr},
      {"a folder", [](const test::TempDir& d) { fs::create_directory(d / "a.pes"); }, EEXIST, nullptr},
  };
  for (const RenameWay start : {RenameWay::no_replace, RenameWay::check_first}) {
    for (const Case& c : cases) {
      test::TempDir dir;
      dir.write("a.pes.part", "design");
      c.stage(dir);
      UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      RenameWay way = start;
      auto r = rename_without_replacing(fd.get(), "a.pes.part", "a.pes", way);
      EXPECT_EQ(r ? 0 : r.error(), c.error) << c.what;
      EXPECT_EQ(way, start) << c.what;  // this file system takes RENAME_NOREPLACE
      EXPECT_EQ(fs::exists(dir / "a.pes.part"), c.error != 0) << c.what;
      EXPECT_EQ(fs::is_regular_file(fs::symlink_status(dir / "a.pes")), c.file != nullptr) << c.what;
      if (c.file != nullptr) {
        EXPECT_EQ(test::read_file(dir / "a.pes"), c.file) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace lv
