#pragma once
// The job store: the local memory of bulk imports in "imports.sqlite3". One SQLite connection
// for the whole application behind one lock; every statement the application runs against the
// file lives here.
//
//   auto store = JobStore::open_in(data_dir);          // at set-up
//   { auto hold = (*store)->lock();                     // one hold, several statements
//     auto job = load_job(hold.db(), id); ... }
//
// Every operation takes the connection, which only a held lock hands out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;

namespace lv {

inline constexpr std::string_view kJobStoreFileName = "imports.sqlite3";

// A failed statement: SQLite's own error (extended result code and message), a column holding
// a value of another type than the one read, or a query that was to give a row and gave none.
struct DbError {
  enum class Kind { Sqlite, Conversion, NoRows };
  Kind kind = Kind::Sqlite;
  int code = 0;  // SQLite's extended result code (Sqlite only)
  std::string message;

  std::string text() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;

enum class JobState { Review, Importing, Paused, Finished, NeedsRetry };
// "review", "importing", "paused", "finished", "needs_retry". Stored job rows keep the state as
// text (JobRow::state, handed on unchanged); `parse_job_state` reads it into the enum.
std::string_view job_state_text(JobState s);
// Exact comparison; nullopt for a text that names no state.
std::optional<JobState> parse_job_state(std::string_view text);

// Skipped is recognised when read and never written.
enum class FileState { Pending, Uploading, Uploaded, Verified, Failed, Skipped };
std::string_view file_state_text(FileState s);
// Exact comparison; every text that names no other state, "pending" included, is Pending.
FileState parse_file_state(std::string_view text);

// Where the bytes of a file come from. `path` keeps the exact bytes of the file system's path
// (a file name need not be UTF-8): the file itself, or for a ZIP member its top-level archive.
// `inner` is a member's path below the archive's extraction folder (empty for a plain file).
struct StoredOrigin {
  enum class Kind { File, Zip };
  Kind kind = Kind::File;
  std::filesystem::path path;
  std::string inner;

  friend bool operator==(const StoredOrigin&, const StoredOrigin&) = default;
};

struct JobRow {
  std::string client_job_id;
  std::optional<std::string> server_job_id;
  std::string root_path;
  std::string root_name;
  std::string state;  // a JobState text, handed back unchanged
  std::optional<JobState> job_state() const { return parse_job_state(state); }
  std::int64_t created_at = 0;
  std::string skipped_json;
};

struct FileRow {
  std::int64_t idx = 0;
  std::string rel_path;
  std::uint64_t size = 0;
  std::string sha256;
  StoredOrigin origin;
  FileState state = FileState::Pending;
  std::uint32_t tries = 0;
};

// What a scan stores: the job (state review) and its files in scan order.
struct NewJob {
  std::string client_job_id;
  std::string root_path;  // the chosen path as text
  std::string root_name;
  std::int64_t created_at = 0;
  std::string skipped_json;
};

struct NewFile {
  std::string rel_path;  // text shown and sent
  std::uint64_t size = 0;
  std::string sha256;
  StoredOrigin origin;
};

// The connection. Only a JobStore::Hold gives one out, so whoever holds it holds the lock.
class JobDb {
 public:
  JobDb(const JobDb&) = delete;
  JobDb& operator=(const JobDb&) = delete;
  ~JobDb();

  sqlite3* handle() const { return db_; }
  // Inside a transaction (not in autocommit mode).
  bool in_transaction() const;

  // Prepared statements by fixed text, prepared once per connection and kept.
  enum class Sql : int;

  // For tests, like a disk that fills up: the next `count` statements whose text (with the
  // values bound written in) contains `text` fail with SQLite's I/O error before they run.
  // An empty `text` matches every statement; a count of 0 ends it.
  void fail_statements(std::string text, std::size_t count);
  // The injected failure for this statement text, counted, or nullopt.
  std::optional<DbError> injected_failure(std::string_view sql);

 private:
  friend class JobStore;
  friend class StmtUse;
  explicit JobDb(sqlite3* db) : db_(db) {}
  sqlite3_stmt* prepared(Sql which, std::optional<DbError>& error);

  sqlite3* db_;
  std::vector<sqlite3_stmt*> cache_;
  std::string fail_text_;
  std::size_t fail_count_ = 0;
};

class JobStore {
 public:
  // Opens (creating when missing) read-write, URI names allowed, without SQLite's own mutex,
  // extended result codes on, a busy time-out of 5000 ms, then runs the schema batch.
  static DbResult<std::shared_ptr<JobStore>> open(const std::filesystem::path& file);
  // "imports.sqlite3" in the data folder, which must exist.
  static DbResult<std::shared_ptr<JobStore>> open_in(const std::filesystem::path& data_dir);

  class Hold {
   public:
    JobDb& db() const { return *db_; }
    JobDb* operator->() const { return db_; }

   private:
    friend class JobStore;
    Hold(std::mutex& m, JobDb& db) : lock_(m), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    JobDb* db_;
  };
  Hold lock() { return Hold(mutex_, db_); }

  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

 private:
  explicit JobStore(sqlite3* db) : db_(db) {}
  std::mutex mutex_;
  JobDb db_;
};

// --- Operations; each returns the rows changed, its rows, or the error. -----------------------

DbResult<std::int64_t> insert_job_row(JobDb& db, const NewJob& job);
DbResult<std::int64_t> delete_job_files(JobDb& db, std::string_view client_job_id);
DbResult<std::int64_t> delete_job_row(JobDb& db, std::string_view client_job_id);
DbResult<std::int64_t> reset_failed_files(JobDb& db, std::string_view client_job_id);
DbResult<std::int64_t> reset_uploading_files(JobDb& db, std::string_view client_job_id);
// Files uploaded under a registration the service has since replaced go back to pending.
DbResult<std::int64_t> reset_uploaded_files(JobDb& db, std::string_view client_job_id);
// At the end of a run: files still pending, uploading or uploaded become verified (failed and
// verified files keep their state).
DbResult<std::int64_t> promote_unfinished_files(JobDb& db, std::string_view client_job_id);
DbResult<std::int64_t> set_job_state(JobDb& db, std::string_view client_job_id, JobState state);
// Skipped is never written: asking for it is a Conversion error and changes nothing.
DbResult<std::int64_t> set_file_state(JobDb& db, std::string_view client_job_id, std::int64_t idx,
                                      FileState state);
DbResult<std::int64_t> set_server_job_id(JobDb& db, std::string_view client_job_id,
                                         std::string_view server_job_id);
// The new try count; NoRows when the file has no row.
DbResult<std::uint32_t> bump_file_tries(JobDb& db, std::string_view client_job_id, std::int64_t idx);

DbResult<std::optional<JobRow>> load_job(JobDb& db, std::string_view client_job_id);
// Newest created_at first.
DbResult<std::vector<JobRow>> list_jobs(JobDb& db);
// In idx order.
DbResult<std::vector<FileRow>> list_job_files(JobDb& db, std::string_view client_job_id);
// State text -> number of the job's files in it, keys in byte order; the texts are not parsed.
DbResult<std::map<std::string, std::int64_t>> count_files_by_state(JobDb& db, std::string_view client_job_id);

// --- Transactions ------------------------------------------------------------------------------

// Runs `body` inside "BEGIN DEFERRED" .. "COMMIT". When any step fails (the commit included) and
// the connection is still inside the transaction, it is rolled back; an error of the rollback
// itself is dropped, the first error is returned.
DbResult<void> in_transaction(JobDb& db, const std::function<DbResult<void>()>& body);

// Stores a scan: the job row and one file row per file (idx 0, 1, ... in the given order),
// together or not at all.
DbResult<void> store_scan(JobDb& db, const NewJob& job, std::span<const NewFile> files);
// Deletes a job's file rows and then its row, together or not at all.
DbResult<void> delete_job(JobDb& db, std::string_view client_job_id);

}  // namespace lv
