/*
 * Runs FileStateWrites against a job store in a temporary directory: the tests queue state changes
 * through `post` and `write`, then read the rows back to see what was kept. The fixture stores one
 * job, "j", with files at idx 0 to 39, anew for each test. Failures are provoked in the database
 * by a piece of SQL text, and captured log lines show which posted write was lost.
 */
#include "import/state_writes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace lv {
namespace {

constexpr int kFiles = 40;

class FileStateWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = JobStore::open_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    std::vector<NewFile> files;
    for (int i = 0; i < kFiles; ++i)
      files.push_back({"f" + std::to_string(i) + ".pes",
                       10,
                       std::string(64, 'a'),
                       {StoredOrigin::Kind::File, "/d/f" + std::to_string(i) + ".pes", ""}});
    auto hold = store_->lock();
    ASSERT_TRUE(store_scan(hold.db(), {"j", "/d", "d", 1700000000, "{}"}, files));
  }
  std::vector<FileState> states() {
    auto hold = store_->lock();
    std::vector<FileState> out;
    const auto rows = list_job_files(hold.db(), "j");
    for (const FileRow& f : *rows) out.push_back(f.state);
    return out;
  }

  // Declared before `store_`, so it is destroyed after it: the store is let go while the directory
  // still stands.
  test::TempDir dir_;
  std::shared_ptr<JobStore> store_;
};

TEST_F(FileStateWritesTest, WritesFromManyThreadsAllLandInTheOrderOfEachFile) {
  {
    FileStateWrites writes(store_);
    // Declared after `writes`, so the threads are joined before the writer they use is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Thread 3 takes 3, 11, 19, 27 and 35: no two threads share a file, so each file's order
        // is set by one thread.
        for (int idx = t; idx < kFiles; idx += 8) {
          writes.post("j", idx, FileState::Uploading);
          ASSERT_TRUE(writes.write("j", idx, idx % 2 == 0 ? FileState::Uploaded : FileState::Failed));
        }
      });
  }
  const auto got = states();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFiles));
  for (int idx = 0; idx < kFiles; ++idx)
    EXPECT_EQ(got[static_cast<std::size_t>(idx)], idx % 2 == 0 ? FileState::Uploaded : FileState::Failed)
        << idx;
}

TEST_F(FileStateWritesTest, AWriteThatFailsInABatchFailsAloneAndIsLogged) {
  test::LogCapture logs;
  FileStateWrites writes(store_);
  writes.post("j", 0, FileState::Uploading);
  writes.post("j", 1, FileState::Uploading);
  writes.post("j", 2, FileState::Uploading);
  // `post` only queues, so no statement has run yet. The store's lock is a temporary released at
  // the end of this line, before `write` needs it.
  store_->lock().db().fail_statements("WHERE client_job_id = 'j' AND idx = 1", 1);
  // One transaction takes the three posted writes and this one.
  ASSERT_TRUE(writes.write("j", 3, FileState::Uploaded));
  const auto got = states();
  EXPECT_EQ(got[0], FileState::Uploading);
  EXPECT_EQ(got[1], FileState::Pending);
  EXPECT_EQ(got[2], FileState::Uploading);
  EXPECT_EQ(got[3], FileState::Uploaded);
  const auto lost = logs.lines_of("file state not saved");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("idx=1"), std::string::npos) << lost[0];
  EXPECT_NE(lost[0].find("state=uploading"), std::string::npos) << lost[0];
}

TEST_F(FileStateWritesTest, APostedWriteThatALaterOneOfTheFileFollowsIsNotMade) {
  test::LogCapture logs;
  FileStateWrites writes(store_);
  writes.post("j", 4, FileState::Uploading);
  writes.post("j", 5, FileState::Uploading);
  // Walking the batch from its end, `commit` meets idx 4 here first and so skips the earlier
  // "uploading". Were that one made, it would match the failure below and be logged as idx 4.
  writes.post("j", 4, FileState::Uploaded);
  // Only the write of "uploading" that nothing follows meets the failure.
  store_->lock().db().fail_statements("SET state = 'uploading'", 1);
  writes.flush();
  const auto got = states();
  EXPECT_EQ(got[4], FileState::Uploaded);
  EXPECT_EQ(got[5], FileState::Pending);
  const auto lost = logs.lines_of("file state not saved");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("idx=5"), std::string::npos) << lost[0];
}

TEST_F(FileStateWritesTest, AWaitedWriteThatFailsReturnsItsError) {
  FileStateWrites writes(store_);
  store_->lock().db().fail_statements("SET state = 'failed'", 1);
  // A batch of one goes straight to `set_file_state`, without the shared transaction; the error is
  // returned, not logged.
  auto r = writes.write("j", 5, FileState::Failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_IOERR);
  EXPECT_EQ(states()[5], FileState::Pending);
}

TEST_F(FileStateWritesTest, PostedWritesNobodyWaitedForLandWhenTheWriterGoes) {
  {
    // The inner scope runs the destructor, whose `flush` commits the post, before the states are
    // read.
    FileStateWrites writes(store_);
    writes.post("j", 7, FileState::Uploading);
  }
  EXPECT_EQ(states()[7], FileState::Uploading);
}

}  // namespace
}  // namespace lv
