#include "import/state_writes.hpp"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "util/log.hpp"

namespace lv {

struct FileStateWrites::Entry {
  std::string job;
  std::int64_t idx = 0;
  FileState state = FileState::Pending;
  bool posted = false;  // nobody waits: the entry is the committer's to log and delete
  std::optional<DbResult<std::int64_t>> result;
};

void log_file_state_not_saved(std::string_view client_job_id, std::int64_t idx, FileState state,
                              const DbError& error) {
  log::warn("file state not saved",
            {log::field("job", client_job_id), log::field("idx", idx),
             log::field("state", file_state_text(state)), log::field("cause", error.text())});
}

FileStateWrites::~FileStateWrites() { flush(); }

void FileStateWrites::post(std::string_view client_job_id, std::int64_t idx, FileState state) {
  auto entry = std::make_unique<Entry>(Entry{std::string(client_job_id), idx, state, true, std::nullopt});
  std::lock_guard lock(mutex_);
  queue_.push_back(entry.get());
  (void)entry.release();  // the committer's now
}

DbResult<std::int64_t> FileStateWrites::write(std::string_view client_job_id, std::int64_t idx,
                                              FileState state) {
  Entry me{std::string(client_job_id), idx, state, false, std::nullopt};
  std::unique_lock lock(mutex_);
  queue_.push_back(&me);
  while (!me.result) {
    if (committing_)
      done_.wait(lock);
    else
      commit_queued(lock);  // nobody is committing: this write takes every write queued, its own too
  }
  return std::move(*me.result);
}

void FileStateWrites::flush() {
  std::unique_lock lock(mutex_);
  while (committing_) done_.wait(lock);
  if (!queue_.empty()) commit_queued(lock);
}

void FileStateWrites::commit_queued(std::unique_lock<std::mutex>& lock) {
  committing_ = true;
  std::vector<Entry*> batch;
  batch.swap(queue_);
  lock.unlock();
  std::vector<DbResult<std::int64_t>> results;
  try {
    results = commit(batch);
  } catch (const std::exception& e) {
    results.assign(batch.size(), std::unexpected(DbError{DbError::Kind::Sqlite, 0, e.what()}));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i]->posted) continue;
    const std::unique_ptr<Entry> posted(std::exchange(batch[i], nullptr));
    if (!results[i]) log_file_state_not_saved(posted->job, posted->idx, posted->state, results[i].error());
  }
  lock.lock();
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (batch[i] != nullptr) batch[i]->result = std::move(results[i]);
  committing_ = false;
  done_.notify_all();
}

std::vector<DbResult<std::int64_t>> FileStateWrites::commit(const std::vector<Entry*>& batch) {
  std::vector<DbResult<std::int64_t>> results;
  results.reserve(batch.size());
  // A posted write that a later write of the same file follows in the batch is not made: both
  // would land in one transaction, so the file ends the same, and nobody waits for the first.
  // (An upload posts "uploading" and then "uploaded", mostly between the same two commits. Should
  // the later write fail, the file keeps its state from before, which the next run treats as it
  // treats "uploading": as still to send.)
  std::vector<bool> superseded(batch.size(), false);
  if (batch.size() > 1) {
    std::set<std::pair<std::string_view, std::int64_t>> later;  // files written later in the batch
    for (std::size_t i = batch.size(); i-- > 0;)
      if (!later.emplace(batch[i]->job, batch[i]->idx).second) superseded[i] = batch[i]->posted;
  }
  auto hold = store_->lock();
  JobDb& db = hold.db();
  if (batch.size() > 1 && !db.in_transaction()) {
    // A write that fails fails alone, unless SQLite gave up the whole transaction.
    auto together = in_transaction(db, [&]() -> DbResult<void> {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const Entry* e = batch[i];
        if (superseded[i]) {
          results.push_back(0);
          continue;
        }
        auto r = set_file_state(db, e->job, e->idx, e->state);
        if (!r && !db.in_transaction()) return std::unexpected(r.error());
        results.push_back(std::move(r));
      }
      return {};
    });
    if (together) return results;
    // Nothing of the batch was kept: each write again, on its own.
    results.clear();
  }
  for (const Entry* e : batch) results.push_back(set_file_state(db, e->job, e->idx, e->state));
  return results;
}

}  // namespace lv
