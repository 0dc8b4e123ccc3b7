#include "bridge/running_work.hpp"

#include <gtest/gtest.h>

namespace lv::bridge {
namespace {

TEST(RunningImports, OneLiveRunPerJobAndACancelledRunTakesItsFolderOnlyWhileCurrent) {
  RunningImports runs;
  const std::string job = "lv_job_1";
  auto first = std::make_shared<ImportRun>();
  auto claimed = runs.claim(job, first);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, nullptr);
  EXPECT_EQ(runs.find(job), first);
  // A live run keeps the job.
  EXPECT_FALSE(runs.claim(job, std::make_shared<ImportRun>()));
  EXPECT_TRUE(runs.is_current(job, first.get()));

  // A stopped run is replaced; a claim given back restores it.
  first->control->stopped.store(true);
  auto second = std::make_shared<ImportRun>();
  claimed = runs.claim(job, second);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, first);
  runs.give_back(job, second, first);
  EXPECT_EQ(runs.find(job), first);

  // Cancel reaches the current run; it is live until it ends, and its end takes the folder.
  EXPECT_TRUE(runs.cancel(job));
  EXPECT_TRUE(first->cancelled.load());
  EXPECT_TRUE(runs.end(job, first));
  EXPECT_TRUE(first->ended.load());
  EXPECT_FALSE(runs.cancel(job));  // still registered, but ended

  // A cancelled run that a newer run replaced leaves the folder to the newer one.
  auto third = std::make_shared<ImportRun>();
  ASSERT_TRUE(runs.claim(job, third));
  EXPECT_FALSE(runs.end(job, first));
  EXPECT_FALSE(runs.end(job, third));  // not cancelled
  EXPECT_TRUE(third->control->stopped.load());

  // Giving back a claim with nothing before it removes the entry.
  const std::string other = "lv_job_2";
  auto lone = std::make_shared<ImportRun>();
  ASSERT_TRUE(runs.claim(other, lone));
  runs.give_back(other, lone, nullptr);
  EXPECT_EQ(runs.find(other), nullptr);
  EXPECT_FALSE(runs.cancel(other));
}

TEST(RunningScans, AnEndingScanRemovesOnlyItsOwnEntry) {
  RunningScans scans;
  auto old_stop = std::make_shared<std::atomic<bool>>(false);
  auto new_stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(scans.add("lv_scan_1", old_stop));
  ASSERT_TRUE(scans.add("lv_scan_1", new_stop));
  scans.end("lv_scan_1", old_stop);
  EXPECT_FALSE(scans.empty());
  EXPECT_TRUE(scans.cancel("lv_scan_1"));
  EXPECT_TRUE(new_stop->load());
  EXPECT_FALSE(old_stop->load());
  scans.end("lv_scan_1", new_stop);
  EXPECT_TRUE(scans.empty());
  EXPECT_FALSE(scans.cancel("lv_scan_1"));
}

TEST(RunningScans, OnceAllAreStoppedNoScanIsAdded) {
  RunningScans scans;
  auto running = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(scans.add("lv_scan_1", running));
  scans.stop_all();
  EXPECT_TRUE(running->load());
  auto late = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(scans.add("lv_scan_2", late));
  EXPECT_FALSE(scans.cancel("lv_scan_2"));  // never registered
  scans.end("lv_scan_1", running);
  EXPECT_TRUE(scans.empty());
}

}  // namespace
}  // namespace lv::bridge
