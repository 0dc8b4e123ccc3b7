/*
 * Checks job ids, private folders, leftover cleanup and repeated ZIP extraction against real files
 * in temporary folders. The tests on the TmpdirEnv fixture point TMPDIR at a folder of their own,
 * so the per-user folder is made inside it. The extraction tests pass their job folder in directly
 * and need no environment; they build file rows by hand, run stage_zip_sources and judge it by
 * what then stands on disk.
 */
#include "import/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "temp_dir.hpp"
#include "zip.hpp"
#include "zip_builder.hpp"

namespace lv {
namespace {

TEST(Staging, ClientJobIdsAreVersion4UuidsBehindLv) {
  // The digits add up to 12 + 1 + 3 + 1 + 15 = 32, which with the three characters of "lv_" gives
  // the 35 checked below.
  const std::regex form("lv_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_client_job_id();
    EXPECT_EQ(id.size(), 35u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would make the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

// The order of the members matters: dir_ is built first because tmpdir_ takes its path, and
// tmpdir_ is destroyed first, while the folder still exists.
class TmpdirEnv : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
};

TEST_F(TmpdirEnv, TempDirsLiveUnderTmpdirAndArePrivate) {
  // This call already creates the per-user folder through system_temp_dir, which is why it can be
  // examined below without another step.
  const auto dir = import_temp_dir("lv_abc");
  const auto own = dir_.path() / ("loomvault-" + std::to_string(::geteuid()));
  EXPECT_EQ(dir, own / "loomvault-import-lv_abc");
  struct stat own_st {};
  ASSERT_EQ(::lstat(own.c_str(), &own_st), 0);
  EXPECT_EQ(own_st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir));  // only computed
  ASSERT_TRUE(ensure_private_dir(dir));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Here mkdir reports EEXIST, and the owner and mode checks accept the folder made before.
  EXPECT_TRUE(ensure_private_dir(dir));  // again: fine

  // Something that is not our private folder is refused.
  std::filesystem::create_symlink(dir_.path(), dir_ / "link");
  // The link leads to a real folder, but it is the link itself that gets examined.
  EXPECT_FALSE(ensure_private_dir(dir_ / "link"));
  std::filesystem::create_directory(dir_ / "open");
  // The mode is set explicitly because create_directory is subject to the umask: under 077 the
  // folder would come out as 0700 and be accepted.
  std::filesystem::permissions(dir_ / "open", std::filesystem::perms::all);
  EXPECT_FALSE(ensure_private_dir(dir_ / "open"));
}

TEST_F(TmpdirEnv, LeftoverCleanupRemovesOnlyOurFoldersAndNeverFollowsLinks) {
  test::TempDir outside;
  outside.write("keep.txt", "precious");
  dir_.write("loomvault-import-lv_1/a/b.pes", "x");
  // The shortest name that matches: the prefix with no id after it.
  std::filesystem::create_directory(dir_ / "loomvault-import-");
  dir_.write("loomvault-import-notes", "a plain file stays");
  dir_.write("Loomvault-import-x/a.pes", "the case differs");
  // One of the near misses: 15 characters, two short of the prefix.
  dir_.write("loomvault-impor", "not ours");
  dir_.write("loomvault-export-lv_9", "not ours either");
  dir_.write("other/loomvault-import-lv_3", "not at the top");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "loomvault-import-lv_link");

  // The three are lv_1, the bare prefix and the link; lv_1 counts once although a folder and a
  // file inside it go too.
  EXPECT_EQ(remove_leftover_import_dirs(dir_.path()), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "loomvault-import-lv_1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "loomvault-import-"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "loomvault-import-lv_link"));
  EXPECT_EQ(test::read_file(dir_ / "loomvault-import-notes"), "a plain file stays");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Loomvault-import-x/a.pes"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "loomvault-impor"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "loomvault-export-lv_9"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "other/loomvault-import-lv_3"));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "precious");
  // A folder that cannot be listed ends the loop before its first round, so the count stays 0.
  EXPECT_EQ(remove_leftover_import_dirs(dir_ / "missing"), 0u);
}

// Fills in what staging looks at, the origin and the state, plus the index; the other fields keep
// their defaults.
FileRow zip_row(std::int64_t idx, const std::filesystem::path& archive, std::string inner, FileState state) {
  FileRow r;
  r.idx = idx;
  r.origin = {StoredOrigin::Kind::Zip, archive, std::move(inner)};
  r.state = state;
  return r;
}

TEST(Staging, ExtractsArchivesWithFilesToSendOnce) {
  test::TempDir src, temp;
  const auto a = test::ZipBuilder().add("x.pes", "xx").add("d/y.pes", "yyy").write(src / "a.zip");
  const auto b = test::ZipBuilder().add("z.pes", "z").write(src / "b.zip");
  const auto c = test::ZipBuilder().add("w.pes", "w").write(src / "c.zip");
  FileRow plain;
  plain.idx = 5;
  plain.origin = {StoredOrigin::Kind::File, src / "plain.pes", ""};
  const std::map<std::int64_t, FileRow> files{
      {0, zip_row(0, a, "x.pes", FileState::Pending)},
      {1, zip_row(1, a, "d/y.pes", FileState::Verified)},
      {2, zip_row(2, b, "z.pes", FileState::Verified)},  // everything of b is verified
      {3, zip_row(3, c, "w.pes", FileState::Failed)},    // failed files count
      {5, plain},
  };
  const auto job_dir = temp / "loomvault-import-lv_x";
  const SourceRoot root(src.path().string());
  stage_zip_sources(files, job_dir, root);
  EXPECT_EQ(test::read_file(zip_extract_dir(job_dir, a) / "x.pes"), "xx");
  // This member is verified, yet it comes back as well: one unsent member is enough to have the
  // whole archive extracted.
  EXPECT_EQ(test::read_file(zip_extract_dir(job_dir, a) / "d/y.pes"), "yyy");
  EXPECT_FALSE(std::filesystem::exists(zip_extract_dir(job_dir, b)));
  EXPECT_EQ(test::read_file(zip_extract_dir(job_dir, c) / "w.pes"), "w");

  // An existing extraction folder is left alone; a half-made one is redone from scratch.
  test::write_bytes(zip_extract_dir(job_dir, a) / "x.pes", "kept");
  auto partial = zip_extract_dir(job_dir, c);
  std::filesystem::remove_all(partial);
  partial += ".partial";
  test::write_bytes(partial / "stale.pes", "half");
  stage_zip_sources(files, job_dir, root);
  // The archive holds "xx" for this member, so a second extraction would have overwritten "kept".
  EXPECT_EQ(test::read_file(zip_extract_dir(job_dir, a) / "x.pes"), "kept");
  EXPECT_EQ(test::read_file(zip_extract_dir(job_dir, c) / "w.pes"), "w");
  // Had the partial folder not been emptied first, the rename would have carried this file into
  // the final one.
  EXPECT_FALSE(std::filesystem::exists(zip_extract_dir(job_dir, c) / "stale.pes"));
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(Staging, NothingToExtractMakesNothing) {
  test::TempDir temp;
  FileRow plain;
  plain.origin = {StoredOrigin::Kind::File, "/x/plain.pes", ""};
  // "/x" need not exist: SourceRoot only records that it could not be opened, and with no archive
  // to stage the function returns before it creates the job folder or uses the root.
  stage_zip_sources({{0, plain}}, temp / "job", SourceRoot("/x"));
  EXPECT_FALSE(std::filesystem::exists(temp / "job"));
}

}  // namespace
}  // namespace lv
