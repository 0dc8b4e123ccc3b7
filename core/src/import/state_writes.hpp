#pragma once
// The file-state writes of the uploads running side by side, committed together: a write that
// comes while another is being committed waits, then goes to the store with every write that
// came meanwhile, in one transaction. `write` returns once its write is committed (or has
// failed), as a write of its own would; only the number of commits changes.
//
// `post` queues a write without waiting for it: the next `write` or `flush` from any thread
// commits it, ahead of what comes after, so the writes of one file land in the order given. A
// posted write that fails is logged like any other.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "job_store.hpp"

namespace lv {

class FileStateWrites {
 public:
  explicit FileStateWrites(std::shared_ptr<JobStore> store) : store_(std::move(store)) {}
  FileStateWrites(const FileStateWrites&) = delete;
  FileStateWrites& operator=(const FileStateWrites&) = delete;
  ~FileStateWrites();  // commits what is still posted

  DbResult<std::int64_t> write(std::string_view client_job_id, std::int64_t idx, FileState state);
  void post(std::string_view client_job_id, std::int64_t idx, FileState state);
  // Returns once every write queued before the call is committed (or has failed).
  void flush();

 private:
  struct Entry;
  // Commits a batch; the result of each write, in order. Reads the entries only.
  std::vector<DbResult<std::int64_t>> commit(const std::vector<Entry*>& batch);
  // Takes the writes queued and commits them; called with `lock` held and nobody committing.
  void commit_queued(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<JobStore> store_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Entry*> queue_;
  bool committing_ = false;
};

// The log line of a file state that could not be written: "file state not saved".
void log_file_state_not_saved(std::string_view client_job_id, std::int64_t idx, FileState state,
                              const DbError& error);

}  // namespace lv
