/*
 * Runs the sweep on real temporary folders and checks both the counts and what is left on disk. A
 * table covers the name rules with the flag on and off. Separate tests cover links, the top folder
 * and the depth limit, and a folder without permissions, where a child process does the sweeping
 * so that root's rights do not hide the failure.
 */
#include "drive/sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;

// Starts from zero counts and expects success, so tests of a failing top folder call
// `sweep_volume` directly.
SweepCounts sweep(const fs::path& top, bool flag) {
  SweepCounts c;
  EXPECT_TRUE(sweep_volume(top, flag, c).has_value());
  return c;
}

TEST(Sweep, HiddenFilesAndFolders) {
  struct Case {
    std::vector<std::string> files;  // created (a trailing "/" makes a folder)
    bool flag;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    SweepCounts counts;
  };
  // File rules and folder rules are separate: a folder named `.DS_Store` stays, and so does a
  // plain file named `.Trashes` unless the flag removes it as a non-design. The three files under
  // `.Trashes` give a count of 1 because the folder goes whole, while `System Volume Information`
  // gives 3, for `a`, `b` and `d`, and stays. A name must match in full, so extra bytes before or
  // after `.DS_Store` keep the file.
  const Case cases[] = {
      {{".DS_Store", "sub/.DS_Store", "sub/a.pes"},
       false,
       {".DS_Store", "sub/.DS_Store"},
       {"sub/a.pes"},
       {2, 0}},
      {{".DS_STORE", "THUMBS.DB"}, true, {".DS_STORE", "THUMBS.DB"}, {}, {2, 0}},
      {{"._design.pes", "design.pes"}, false, {"._design.pes"}, {"design.pes"}, {1, 0}},
      {{".Trashes/1", ".Trashes/2", ".Trashes/deep/3"}, false, {".Trashes"}, {}, {1, 0}},
      {{"System Volume Information/a", "System Volume Information/b", "System Volume Information/d/c"},
       false,
       {"System Volume Information/a", "System Volume Information/d"},
       {"System Volume Information/"},
       {3, 0}},
      {{".DS_Store/x.pes"}, false, {}, {".DS_Store/x.pes"}, {0, 0}},
      {{".Trashes"}, false, {}, {".Trashes"}, {0, 0}},
      {{".Trashes"}, true, {".Trashes"}, {}, {1, 0}},
      {{"design.PES", "design.inf", "design.bmp"},
       true,
       {},
       {"design.PES", "design.inf", "design.bmp"},
       {0, 0}},
      {{"notes.pdf", "photo.jpg", "README", "sub/x.zip"},
       true,
       {"notes.pdf", "photo.jpg", "README", "sub/x.zip"},
       {"sub/"},
       {4, 0}},
      {{"notes.pdf"}, false, {}, {"notes.pdf"}, {0, 0}},
      {{"\xC3\x84.DS_Store", ".ds_store\xFF"}, false, {}, {"\xC3\x84.DS_Store", ".ds_store\xFF"}, {0, 0}},
      {{}, true, {}, {}, {0, 0}},
  };
  for (const auto& c : cases) {
    test::TempDir top;
    for (const auto& f : c.files) {
      if (f.ends_with('/'))
        fs::create_directories(top / f);
      else
        top.write(f, "x");
    }
    EXPECT_EQ(sweep(top.path(), c.flag), c.counts) << c.files.front();
    // `symlink_status` looks at the entry itself, so a link left behind with a missing target
    // would still be noticed.
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(top / g))) << g;
    for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(top / k)) << k;
  }
}

TEST(Sweep, LinksAreNeverFollowed) {
  // Every link below points into this tree, which holds a `.DS_Store` as bait: a sweep that
  // followed a link would delete it.
  test::TempDir outside;
  outside.write("keep.txt", "x");
  outside.write(".DS_Store", "x");
  outside.write("inner/a.txt", "x");
  test::TempDir top;
  fs::create_symlink(outside.path(), top / ".DS_Store");  // a link named like a hidden file
  fs::create_symlink(outside.path(), top / "linked");     // a link to a folder, other name
  fs::create_symlink(outside.path(), top / ".Trashes");   // a link named like a hidden folder
  fs::create_directories(top / "System Volume Information");
  fs::create_symlink(outside.path(), top / "System Volume Information" / "tracking");
  fs::create_symlink(outside.path() / "inner", top / "System Volume Information" / "inner");
  auto c = sweep(top.path(), true);
  // .DS_Store, "linked" and ".Trashes" (flag set: a non-design file) and both links inside.
  EXPECT_EQ(c, (SweepCounts{5, 0}));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / ".DS_Store"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "a.txt"));
  EXPECT_TRUE(fs::is_directory(top / "System Volume Information"));

  // With the flag off, a link whose name is on no list is neither entered nor removed, so both
  // counts stay at zero.
  test::TempDir top2;
  fs::create_symlink(outside.path(), top2 / "folder");
  EXPECT_EQ(sweep(top2.path(), false), (SweepCounts{0, 0}));
  EXPECT_TRUE(fs::is_symlink(top2 / "folder"));
  EXPECT_TRUE(fs::exists(outside / ".DS_Store"));
}

TEST(Sweep, TheTopFolderAndDepth) {
  test::TempDir parent;
  fs::create_directories(parent / ".Trashes");
  parent.write(".Trashes/.DS_Store", "x");
  // The folder's own name would match the list, but only entries below the top are compared, so
  // just the file inside is counted.
  EXPECT_EQ(sweep(parent / ".Trashes", false), (SweepCounts{1, 0}));  // the top itself stays
  EXPECT_TRUE(fs::is_directory(parent / ".Trashes"));

  SweepCounts c;
  // The system's error for the top folder reaches the caller unchanged.
  auto missing = sweep_volume(parent / "missing", false, c);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
  // The top is opened with `O_NOFOLLOW` as well, so a link to a good folder is refused. Only the
  // failure is checked here, not its code.
  fs::create_symlink(parent / ".Trashes", parent / "link");
  EXPECT_FALSE(sweep_volume(parent / "link", false, c).has_value());

  // Past the depth limit a folder is not entered and counts as failed.
  test::TempDir deep;
  fs::path p = deep.path();
  // This makes 133 nested folders. The sweep enters the first 127, and the one at level 128 gives
  // the single failure. The file in `d` is the single removal, while the one at the bottom is
  // never reached.
  for (int i = 0; i < kSweepDepthLimit + 5; ++i) p /= "d";
  fs::create_directories(p);
  deep.write(fs::relative(p / ".DS_Store", deep.path()).string(), "x");
  deep.write("d/.DS_Store", "x");
  EXPECT_EQ(sweep(deep.path(), false), (SweepCounts{1, 1}));
  EXPECT_TRUE(fs::exists(p / ".DS_Store"));
  // A hidden folder that deep is removed whole only when it can be walked.
  // (The load's sweep, through the drive's open top folder.)
  const int top = ::open(deep.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The sweep above already took `d/.DS_Store`, so only the failure at the depth limit is left to
  // count.
  EXPECT_EQ(sweep_mount(top).value(), (SweepCounts{0, 1}));
  ::close(top);
}

// Root reads every folder whatever its bits: the sweep then runs as nobody.
TEST(Sweep, AnUnreadableFolderCountsAsFailed) {
  test::TempDir top;
  top.write("ok/.DS_Store", "x");
  top.write("locked/.DS_Store", "x");
  top.write(".DS_Store", "x");
  const bool root = ::geteuid() == 0;
  if (root) {
    // After the switch of user the child must still be able to list the temporary folder, whatever
    // mode it was created with.
    fs::permissions(top.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const auto& e : fs::recursive_directory_iterator(top.path()))
      if (::lchown(e.path().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand the tree to nobody";
    // The iterator yields only what is below the top folder, so the top is handed over separately.
    // Deleting its entries needs write permission on it.
    if (::lchown(top.path().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand the tree to nobody";
  }
  // Done after the change of owner: the new owner has no rights to the folder either, so opening
  // it fails.
  fs::permissions(top / "locked", fs::perms::none);
  // The child's counts live in its own memory and come back through this pipe. It leaves with
  // `_exit`, which runs no destructors, so the parent's `TempDir` is not cleaned up by the child.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    SweepCounts c;
    auto r = sweep_volume(top.path(), false, c);
    std::uint32_t out[3] = {r.has_value() ? 1u : 0u, c.removed, c.failed};
    ::_exit(::write(fds[1], out, sizeof out) == sizeof out ? 0 : 3);
  }
  ::close(fds[1]);
  std::uint32_t got[3] = {};
  // The parent's write end is closed by now, so if the child exits without writing, this read
  // returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The sweep itself succeeds, with two files removed (at the top and in `ok`) and `locked` as the
  // one failure.
  EXPECT_EQ(got[0], 1u);
  EXPECT_EQ(got[1], 2u);
  EXPECT_EQ(got[2], 1u);
  // Access is given back so that the check below can look inside the folder when the test does not
  // run as root.
  fs::permissions(top / "locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(top / "locked" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(top / "ok" / ".DS_Store"));
}

}  // namespace
}  // namespace lv
