#include "import/sources.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "openat2_filter.hpp"
#include "temp_dir.hpp"
#include "util/text.hpp"
#include "zip_builder.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;

// The bytes left to read at `fd`.
std::string rest_of(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Only a regular file of the scanned length, reached below the chosen folder without a link, is
// opened; whatever stands in its place is named. The same whichever way the files are reached:
// with openat2, or one folder at a time where it is refused.
TEST(SourceRoot, OpensOnlyRegularFilesOfTheScannedLengthBelowTheChosenFolder) {
  test::TempDir tmp;
  const fs::path root = tmp / "chosen";
  tmp.write("chosen/a.pes", "abc");
  tmp.write("chosen/d/e/b.pes", "bbbb");
  tmp.write("outside/x.pes", "abc");
  tmp.write("outside/d/c.pes", "cc");
  fs::create_directory(root / "folder.pes");
  ASSERT_EQ(::mkfifo((root / "fifo.pes").c_str(), 0600), 0);
  // A device where the system lets this test make one (/dev/null's numbers): it is not read.
  const bool device = ::mknod((root / "device.pes").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  fs::create_symlink(tmp / "outside/x.pes", root / "link.pes");
  fs::create_directory_symlink(tmp / "outside/d", root / "ld");
  fs::create_directory_symlink(tmp / "outside/d", root / "d/e/ld");
  const std::string changed = "changed since the scan: ";
  const std::string linked = changed + "not reached as the scan found it";
  const std::string not_below = "the file could not be opened: not below the chosen folder";
  struct Row {
    std::string path;  // below the chosen folder, unless absolute
    std::optional<std::uint64_t> size;
    std::string error;  // the error's text, or its start; empty: opened, and `bytes` read
    std::string bytes;
  };
  std::vector<Row> rows{
      {"a.pes", 3, "", "abc"},
      {"a.pes", std::nullopt, "", "abc"},
      {"d/e/b.pes", 4, "", "bbbb"},
      {"a.pes", 4, changed + "another length", ""},
      {"gone.pes", 3, changed + "No such file or directory", ""},
      {"gone/b.pes", 3, changed + "No such file or directory", ""},  // a folder gone on the way
      {"fifo.pes", 0, changed + "a pipe", ""},
      {"folder.pes", std::nullopt, changed + "a folder", ""},
      {"a.pes/b.pes", 3, linked, ""},   // a file where a folder was
      {"link.pes", 3, linked, ""},      // a link at the end
      {"ld/c.pes", 2, linked, ""},      // a link on the way
      {"d/e/ld/c.pes", 2, linked, ""},  // deeper down
      {"d/../a.pes", 3, not_below, ""},
      {"d//e/b.pes", 4, not_below, ""},
      {(tmp / "outside/x.pes").string(), 3, not_below, ""},
      {(tmp / "chosen2/a.pes").string(), 3, not_below, ""},
  };
  if (device) rows.push_back({"device.pes", 0, changed + "a device", ""});
  for (const int error : test::kOpenat2Modes) {
    const int status = test::in_child(false, [&] {
      if (!test::refuse_openat2(error)) return test::kCannotSetUp;
      const SourceRoot source(root.string());
      FolderChain folders;
      int failed = 0;
      for (const auto& row : rows) {
        const std::string path = row.path.starts_with('/') ? row.path : (root / row.path).string();
        const auto fd = source.open(path, row.size, folders);
        const std::string got = fd ? "opened: " + rest_of(fd->get()) : fd.error().text();
        const bool ok = row.error.empty() ? got == "opened: " + row.bytes : got.starts_with(row.error);
        if (!ok) {
          std::fprintf(stderr, "%s, %s: %s\n", test::openat2_mode(error).c_str(), row.path.c_str(),
                       got.c_str());
          ++failed;
        }
      }
      return failed == 0 ? 0 : 1;
    });
    if (status == test::kCannotSetUp) GTEST_SKIP() << "no seccomp filter can be set here";
    EXPECT_EQ(status, 0) << test::openat2_mode(error);
  }
}

// A ZIP chosen as the root is opened by its path; nothing else can be opened below it.
TEST(SourceRoot, AZipChosenAsTheRootIsOpenedByItsPath) {
  test::TempDir tmp;
  const auto zip = test::ZipBuilder().add("m.pes", "member").write(tmp / "set.zip");
  const SourceRoot source(zip.string());
  FolderChain folders;
  const auto fd = source.open(zip.string(), fs::file_size(zip), folders);
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_EQ(rest_of(fd->get()), test::read_file(zip));
  const auto below = source.open((zip / "m.pes").string(), 6, folders);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().cause, "the chosen folder cannot be opened (Not a directory)");
}

// An error in opening a file that is no change (no descriptor left, an input/output error, a
// refused permission, no memory) fails it with its own cause, never as a change: the file may be
// read as the scan found it at a retry. Each error as the system gives it, where one can be made
// here, and as a filter of system calls makes the opens fail, whichever way files are reached.
TEST(SourceRoot, AnErrorInOpeningThatIsNoChangeKeepsItsCause) {
  test::TempDir tmp;
  const fs::path root = tmp / "chosen";
  tmp.write("chosen/a.pes", "abc");
  tmp.write("chosen/shut/b.pes", "bb");
  fs::permissions(tmp.write("chosen/locked.pes", "xyz"), fs::perms::none);
  fs::permissions(root / "shut", fs::perms::none);
  const auto could_not = [](int e) {
    return "the file could not be opened: " + std::string(std::strerror(e));
  };
  // Each opens what it names in a child process; `set_up` makes the error before the opens.
  const struct {
    const char* name;
    std::function<bool()> set_up;
    std::vector<std::pair<std::string, int>> opens;  // below the chosen folder, and the error
  } rows[] = {
      {"no descriptor left",
       [] {
         const rlimit limit{16, 16};
         if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
         while (::dup(0) >= 0) {
         }
         return errno == EMFILE;
       },
       {{"a.pes", EMFILE}}},
      {"a refused permission",
       [] { return test::drop_file_access_override(); },
       {{"locked.pes", EACCES}, {"shut/b.pes", EACCES}}},
  };
  std::vector<std::string> not_made;
  for (const int mode : test::kOpenat2Modes) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + test::openat2_mode(mode));
      const int status = test::in_child(false, [&] {
        if (!test::refuse_openat2(mode)) return test::kCannotSetUp;
        const SourceRoot source(root.string());
        if (!row.set_up()) return test::kCannotSetUp;
        FolderChain folders;
        int failed = 0;
        for (const auto& [path, error] : row.opens) {
          const auto fd = source.open((root / path).string(), std::nullopt, folders);
          const std::string got = fd ? "opened" : fd.error().text();
          if (got != could_not(error) || (!fd && fd.error().changed)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), got.c_str());
            ++failed;
          }
        }
        return failed == 0 ? 0 : 1;
      });
      if (status == test::kCannotSetUp) {
        not_made.push_back(std::string(row.name) + ", " + test::openat2_mode(mode));
        continue;
      }
      EXPECT_EQ(status, 0);
    }
  }
  for (const int mode : test::kOpenat2Modes) {
    for (const int error : {EMFILE, ENFILE, EIO, ENOMEM, EACCES, EPERM}) {
      SCOPED_TRACE(std::string(std::strerror(error)) + " from a filter, " + test::openat2_mode(mode));
      const int status = test::in_child(false, [&] {
        if (!test::refuse_openat2(mode)) return test::kCannotSetUp;
        const SourceRoot source(root.string());
        if (!test::fail_opens_with_flags(kBeneathFileFlags, error)) return test::kCannotSetUp;
        FolderChain folders;
        const auto fd = source.open((root / "a.pes").string(), 3, folders);
        const std::string got = fd ? "opened" : fd.error().text();
        if (got == could_not(error) && !fd.error().changed) return 0;
        std::fprintf(stderr, "a.pes: %s\n", got.c_str());
        return 1;
      });
      if (status == test::kCannotSetUp) {
        not_made.push_back(std::string(std::strerror(error)) + " from a filter, " + test::openat2_mode(mode));
        continue;
      }
      EXPECT_EQ(status, 0);
    }
  }
  fs::permissions(root / "shut", fs::perms::owner_all);
  // What this machine cannot make is skipped alone; the rest has run.
  if (!not_made.empty()) GTEST_SKIP() << "cannot be made here: " << testing::PrintToString(not_made);
}

// The job keeps the chosen path as text; the files' paths keep its bytes, and give them back.
TEST(SourceRoot, TheChosenPathIsTakenFromTheFilesPathsWhereItsTextLostBytes) {
  const struct {
    std::string root_text;
    std::string listed;
    std::string root;
  } rows[] = {
      {"/home/u/D", "/home/u/D/a.pes", "/home/u/D"},
      {"/home/u/D/", "/home/u/D/a.pes", "/home/u/D/"},
      {"/", "/a.pes", "/"},
      {utf8::lossy("/home/caf\xE9"), "/home/caf\xE9/x/a.pes", "/home/caf\xE9"},
      {utf8::lossy("/z/caf\xE9.zip"), "/z/caf\xE9.zip", "/z/caf\xE9.zip"},  // a ZIP chosen
      {utf8::lossy("/a\xFF/b\xFE/"), "/a\xFF/b\xFE/c\xFD.pes", "/a\xFF/b\xFE/"},
      {"/home/u/D", "/home/u/Dx/a.pes", "/home/u/D"},  // not below it: the text as it is
      {"/other", "/home/u/D/a.pes", "/other"},
  };
  for (const auto& row : rows) EXPECT_EQ(chosen_root_path(row.root_text, row.listed), row.root) << row.listed;

  // Random paths of any bytes but NUL, slashes among them.
  std::mt19937 random(54);
  const auto bytes = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = static_cast<char>(1 + random() % 255);
      out += random() % 5 == 0 ? '/' : b;
    }
    return out;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string root = "/" + bytes(1 + random() % 12);
    const std::string listed = root + "/" + bytes(random() % 12) + "x";
    EXPECT_EQ(chosen_root_path(utf8::lossy(root), listed), root) << i;
  }
}

}  // namespace
}  // namespace lv
