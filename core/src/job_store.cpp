/*
 * Keeps import jobs and their files in SQLite and turns rows into plain structs. An operation
 * borrows a cached prepared statement through StmtUse, binds its values, steps it and copies the
 * columns out before the use ends. Binding errors are held back and come out of the first step, so
 * a chain of binds needs no checks in between. Since each text has just one cached statement per
 * connection, two uses of the same statement must not overlap. Work that must succeed as a whole
 * goes through in_transaction.
 */
#include "job_store.hpp"

#include <sqlite3.h>

#include <array>
#include <limits>
#include <utility>

#include "util/text.hpp"

namespace lv {

namespace {

// Run at each open, hence IF NOT EXISTS. Foreign key enforcement is a setting of the connection,
// not of the database file, so it has to be switched on every time for the cascade to work.
constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS job ("
    "client_job_id TEXT PRIMARY KEY, "
    "server_job_id TEXT, "
    "root_path TEXT NOT NULL, "
    "root_name TEXT NOT NULL, "
    "state TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "skipped_json TEXT NOT NULL DEFAULT '{}');"
    "CREATE TABLE IF NOT EXISTS file ("
    "client_job_id TEXT NOT NULL REFERENCES job(client_job_id) ON DELETE CASCADE, "
    "idx INTEGER NOT NULL, "
    "rel_path TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "origin_kind TEXT NOT NULL, "
    "origin_path TEXT NOT NULL, "
    "origin_inner TEXT, "
    "state TEXT NOT NULL, "
    "tries INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (client_job_id, idx));"
    "PRAGMA foreign_keys=ON;";

// read_job reads these columns by position, 0 to 6; a change of order here must be made there too.
constexpr const char* kJobColumns =
    "SELECT client_job_id, server_job_id, root_path, root_name, state, created_at, skipped_json FROM job";

// Without a connection the text comes from the code alone. The message is copied into the error at
// once, because later calls on the connection may overwrite SQLite's buffer.
DbError sqlite_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return {DbError::Kind::Sqlite, rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

DbResult<void> exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "null";
  }
}

}  // namespace

// The fixed statements, in the order of kStatements.
enum class JobDb::Sql : int {
  InsertJob,
  InsertFile,
  DeleteJobFiles,
  DeleteJob,
  ResetFailed,
  ResetUploading,
  SetJobState,
  SetFileState,
  SetServerJobId,
  BumpTries,
  SelectTries,
  LoadJob,
  ListJobs,
  ListJobFiles,
  CountByState,
  ResetUploaded,
  PromoteUnfinished,
  // Not a statement: gives kStatements its size. A new enumerator goes before it, with its SQL at
  // the same position in the array.
  Count_
};

namespace {

// Adjacent literals join, so the comma after each statement matters: without it two statements
// merge and all later ones shift by one. ?1 is the client job id wherever a statement has
// parameters. The state words written here must match job_state_text and file_state_text.
const std::array<std::string, static_cast<int>(JobDb::Sql::Count_)> kStatements = {
    "INSERT INTO job (client_job_id, root_path, root_name, state, created_at, skipped_json) "
    "VALUES (?1, ?2, ?3, 'review', ?4, ?5)",
    "INSERT INTO file (client_job_id, idx, rel_path, size, sha256, origin_kind, origin_path, origin_inner, "
    "state) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')",
    "DELETE FROM file WHERE client_job_id = ?1",
    "DELETE FROM job WHERE client_job_id = ?1",
    "UPDATE file SET state = 'pending', tries = 0 WHERE client_job_id = ?1 AND state = 'failed'",
    "UPDATE file SET state = 'pending' WHERE client_job_id = ?1 AND state = 'uploading'",
    "UPDATE job SET state = ?2 WHERE client_job_id = ?1",
    "UPDATE file SET state = ?3 WHERE client_job_id = ?1 AND idx = ?2",
    "UPDATE job SET server_job_id = ?2 WHERE client_job_id = ?1",
    "UPDATE file SET tries = tries + 1 WHERE client_job_id = ?1 AND idx = ?2",
    "SELECT tries FROM file WHERE client_job_id = ?1 AND idx = ?2",
    std::string(kJobColumns) + " WHERE client_job_id = ?1",
    std::string(kJobColumns) + " ORDER BY created_at DESC",
    "SELECT idx, rel_path, size, sha256, origin_kind, origin_path, origin_inner, state, tries "
    "FROM file WHERE client_job_id = ?1 ORDER BY idx",
    "SELECT state, COUNT(*) FROM file WHERE client_job_id = ?1 GROUP BY state",
    "UPDATE file SET state = 'pending' WHERE client_job_id = ?1 AND state = 'uploaded'",
    "UPDATE file SET state = 'verified' WHERE client_job_id = ?1 "
    "AND state IN ('pending', 'uploading', 'uploaded')",
};

}  // namespace

// One use of a kept statement: binds, steps and reads columns; reset and unbound when it ends,
// so no statement stays active between operations.
class StmtUse {
 public:
  // prepared() writes its error into failed_, which must therefore be constructed before stmt_;
  // the other way round its own initialisation would wipe the error out.
  StmtUse(JobDb& db, JobDb::Sql which) : owner_(db), db_(db.db_), stmt_(db.prepared(which, failed_)) {}
  // Clearing the bindings matters as much as the reset, because they point into the caller's
  // memory. stmt_ is null when preparing failed.
  ~StmtUse() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;

  // SQLITE_STATIC means that SQLite keeps the pointer and makes no copy: the text must stay alive
  // and unchanged until it is rebound or the use ends.
  StmtUse& text(int i, std::string_view v) {
    if (failed_) return *this;
    // An empty view may have no data pointer, which SQLite would bind as NULL.
    bound(sqlite3_bind_text64(stmt_, i, v.data() != nullptr ? v.data() : "", v.size(), SQLITE_STATIC,
                              SQLITE_UTF8));
    return *this;
  }
  // Only a missing value becomes NULL; a present but empty one is stored as empty text. After an
  // earlier failure the call goes to text(), which does nothing.
  StmtUse& opt_text(int i, const std::optional<std::string_view>& v) {
    if (failed_ || v) return text(i, v.value_or(std::string_view()));
    bound(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // Valid UTF-8 is stored as text; other bytes as a blob, so they come back exactly.
  StmtUse& path_bytes(int i, std::string_view v) {
    // col_path_bytes is the matching reader and accepts both forms.
    if (failed_ || utf8::is_valid(v)) return text(i, v);
    bound(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_STATIC));
    return *this;
  }
  StmtUse& int64(int i, std::int64_t v) {
    if (failed_) return *this;
    bound(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  // SQLite integers are signed, so the largest value that fits is 9223372036854775807. A larger
  // one is recorded as a failure, and the statement then never runs.
  StmtUse& uint64(int i, std::uint64_t v) {
    if (!failed_ && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      failed_ = DbError{DbError::Kind::Conversion, 0, "an integer too large to be stored"};
      return *this;
    }
    return int64(i, static_cast<std::int64_t>(v));
  }

  // Ready to be bound and run again (for one row after another); the values bound stay until
  // rebound or until the use ends.
  void rearm() {
    // The reset's own result is dropped: it repeats an error which the last step has already
    // returned.
    if (stmt_ != nullptr) sqlite3_reset(stmt_);
  }

  // A statement without rows: the rows it changed.
  DbResult<std::int64_t> run() {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    // Counts the rows changed by this statement directly; rows removed through the foreign key
    // cascade are not included.
    return sqlite3_changes64(db_);
  }

  // The next row (true), the end (false) or the error.
  DbResult<bool> step() {
    // Errors of preparing and binding surface here, before SQLite is asked to run anything.
    if (failed_) return std::unexpected(*failed_);
    // Writing out the bound values costs time and memory, so it is done only while failures are
    // armed. SQLite may return null for it, in which case the text with its placeholders is
    // searched instead.
    if (owner_.fail_count_ > 0) {
      char* expanded = sqlite3_expanded_sql(stmt_);
      auto injected = owner_.injected_failure(expanded != nullptr ? expanded : sqlite3_sql(stmt_));
      sqlite3_free(expanded);
      if (injected) return std::unexpected(*injected);
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_, rc));
  }

  DbResult<std::string> col_text(int i) const {
    if (auto t = expect(i, SQLITE_TEXT); !t) return std::unexpected(t.error());
    return raw(i);
  }
  // NULL is the one extra case allowed; an integer or a blob still fails in col_text.
  DbResult<std::optional<std::string>> col_opt_text(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return col_text(i);
  }
  DbResult<std::int64_t> col_int64(int i) const {
    if (auto t = expect(i, SQLITE_INTEGER); !t) return std::unexpected(t.error());
    return sqlite3_column_int64(stmt_, i);
  }
  // The counterpart of uint64(): what that stores is never negative, so a negative value is
  // reported and not wrapped into a huge one.
  DbResult<std::uint64_t> col_uint64(int i) const {
    auto v = col_int64(i);
    if (!v) return std::unexpected(v.error());
    if (*v < 0) return std::unexpected(conversion(i, "a negative integer"));
    return static_cast<std::uint64_t>(*v);
  }
  // Path bytes: text, or a blob for a path that is not UTF-8.
  DbResult<std::string> col_path_bytes(int i) const {
    // For an empty blob SQLite gives a null pointer and a length of 0, which becomes an empty
    // string.
    if (sqlite3_column_type(stmt_, i) == SQLITE_BLOB) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    return col_text(i);
  }

 private:
  // Callers test failed_ before they bind, so the first error is not replaced by a later one.
  void bound(int rc) {
    if (rc != SQLITE_OK) failed_ = sqlite_error(db_, rc);
  }
  // SQLite would silently convert, for example an integer read as text. Checking the stored type
  // first turns such a row into an error.
  DbResult<void> expect(int i, int type) const {
    const int actual = sqlite3_column_type(stmt_, i);
    if (actual != type) return std::unexpected(conversion(i, type_name(actual)));
    return {};
  }
  // Names the column as the query does: text found in `size` gives "column size holds text".
  DbError conversion(int i, const char* found) const {
    const char* name = sqlite3_column_name(stmt_, i);
    return {DbError::Kind::Conversion, 0,
            std::string("column ") + (name != nullptr ? name : "?") + " holds " + found};
  }
  // The text is fetched before its length, since fetching may convert the value and change the
  // byte count. Passing the length keeps embedded zero bytes.
  std::string raw(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }

  JobDb& owner_;
  sqlite3* db_;
  std::optional<DbError> failed_;  // the first failure of preparing or binding; declared before stmt_
  sqlite3_stmt* stmt_;
};

// ---------------------------------------------------------------------------------------------

std::string DbError::text() const {
  // A Sqlite error with code 5 and message "database is locked" reads "database is locked (code
  // 5)". NoRows has a fixed text and ignores `message`.
  switch (kind) {
    case Kind::Sqlite:
      return message + " (code " + std::to_string(code) + ")";
    case Kind::Conversion:
      return "conversion error: " + message;
    case Kind::NoRows:
      return "query returned no rows";
  }
  return message;
}

// These words are what the job table holds, so changing one would leave existing rows with a state
// that no longer parses.
std::string_view job_state_text(JobState s) {
  switch (s) {
    case JobState::Review:
      return "review";
    case JobState::Importing:
      return "importing";
    case JobState::Paused:
      return "paused";
    case JobState::Finished:
      return "finished";
    case JobState::NeedsRetry:
      return "needs_retry";
  }
  return "review";
}

// Compares with job_state_text so that each word is spelled in one place only. A new state must be
// added to this list too, or its text gives nullopt.
std::optional<JobState> parse_job_state(std::string_view text) {
  for (JobState s :
       {JobState::Review, JobState::Importing, JobState::Paused, JobState::Finished, JobState::NeedsRetry})
    if (text == job_state_text(s)) return s;
  return std::nullopt;
}

std::string_view file_state_text(FileState s) {
  switch (s) {
    case FileState::Pending:
      return "pending";
    case FileState::Uploading:
      return "uploading";
    case FileState::Uploaded:
      return "uploaded";
    case FileState::Verified:
      return "verified";
    case FileState::Failed:
      return "failed";
    case FileState::Skipped:
      return "skipped";
  }
  return "pending";
}

// Pending is absent from the list because the fallback yields it. Any other state left out would
// read back as Pending.
FileState parse_file_state(std::string_view text) {
  for (FileState s : {FileState::Uploading, FileState::Uploaded, FileState::Verified, FileState::Failed,
                      FileState::Skipped})
    if (text == file_state_text(s)) return s;
  return FileState::Pending;
}

// Statements are finalized before the connection closes. Slots never prepared are null, as the
// handle may be after a failed open; SQLite ignores both.
JobDb::~JobDb() {
  for (sqlite3_stmt* s : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

void JobDb::fail_statements(std::string text, std::size_t count) {
  fail_text_ = std::move(text);
  fail_count_ = count;
}

// Only a match uses up the count: with "INSERT INTO file" and 2, the first two file inserts fail
// and the third runs, while other statements pass untouched.
std::optional<DbError> JobDb::injected_failure(std::string_view sql) {
  if (fail_count_ == 0 || sql.find(fail_text_) == std::string_view::npos) return std::nullopt;
  --fail_count_;
  return DbError{DbError::Kind::Sqlite, SQLITE_IOERR, "disk I/O error (injected)"};
}

bool JobDb::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Prepares on first use, so the tables must exist by then, and returns the same statement
// afterwards. On failure it sets `error` and returns null.
sqlite3_stmt* JobDb::prepared(Sql which, std::optional<DbError>& error) {
  if (cache_.empty()) cache_.assign(kStatements.size(), nullptr);
  sqlite3_stmt*& slot = cache_[static_cast<std::size_t>(which)];
  if (slot == nullptr) {
    const std::string& sql = kStatements[static_cast<std::size_t>(which)];
    // The length includes the closing zero byte, which spares SQLite a copy of the text. The
    // persistent flag tells it that the statement will be kept for long.
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size() + 1),
                                      SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    if (rc != SQLITE_OK) {
      error = sqlite_error(db_, rc);
      sqlite3_finalize(slot);
      // Left empty, so the next use tries to prepare again.
      slot = nullptr;
    }
  }
  return slot;
}

DbResult<std::shared_ptr<JobStore>> JobStore::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // With NOMUTEX SQLite does not guard the connection itself; two threads must never use it at
  // once, which the lock of JobStore ensures.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // The store owns the handle from here on, also when the open failed.
  std::shared_ptr<JobStore> store(new JobStore(raw));
  // The error is built while `store` still holds the handle; returning then drops the store and
  // closes the connection.
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  // Set before the schema batch, so that the batch can also wait for a lock held by another
  // connection.
  sqlite3_busy_timeout(raw, 5000);
  if (auto batch = exec(raw, kSchemaBatch); !batch) return std::unexpected(batch.error());
  return store;
}

DbResult<std::shared_ptr<JobStore>> JobStore::open_in(const std::filesystem::path& data_dir) {
  return open(data_dir / kJobStoreFileName);
}

// ---------------------------------------------------------------------------------------------
// Operations

namespace {

using Sql = JobDb::Sql;

// The error of the first failed read among `results`, or null.
template <class... R>
const DbError* first_error(const R&... results) {
  // Goes through the results from left to right and keeps the address of the first error. They are
  // taken by reference, so the pointer stays good as long as the caller's own variables.
  const DbError* e = nullptr;
  ((e == nullptr && !results ? (e = &results.error()) : e), ...);
  return e;
}

// For statements whose only parameter is the job id. An id without rows is no error: the count is
// then 0.
DbResult<std::int64_t> run_for_job(JobDb& db, Sql which, std::string_view id) {
  StmtUse s(db, which);
  return s.text(1, id).run();
}

// Reads all columns first and then reports the leftmost failure. The strings are copies, so the
// row outlives the statement.
DbResult<JobRow> read_job(const StmtUse& s) {
  auto id = s.col_text(0);
  auto server = s.col_opt_text(1);
  auto root_path = s.col_text(2);
  auto root_name = s.col_text(3);
  auto state = s.col_text(4);
  auto created = s.col_int64(5);
  auto skipped = s.col_text(6);
  if (const DbError* e = first_error(id, server, root_path, root_name, state, created, skipped))
    return std::unexpected(*e);
  return JobRow{std::move(*id),    std::move(*server), std::move(*root_path), std::move(*root_name),
                std::move(*state), *created,           std::move(*skipped)};
}

// The positions follow the SELECT of Sql::ListJobFiles, not the column order of the table.
DbResult<FileRow> read_file(const StmtUse& s) {
  auto idx = s.col_int64(0);
  auto rel = s.col_text(1);
  auto size = s.col_uint64(2);
  auto sha = s.col_text(3);
  auto kind = s.col_text(4);
  auto path = s.col_path_bytes(5);
  auto inner = s.col_opt_text(6);
  auto state = s.col_text(7);
  auto tries = s.col_int64(8);
  if (const DbError* e = first_error(idx, rel, size, sha, kind, path, inner, state, tries))
    return std::unexpected(*e);
  StoredOrigin origin;
  origin.path = std::filesystem::path(std::move(*path));
  // Any other kind counts as a plain file, and its inner path is dropped. For a ZIP member a NULL
  // inner path becomes an empty one.
  if (*kind == "zip") {
    origin.kind = StoredOrigin::Kind::Zip;
    origin.inner = inner->value_or(std::string());
  }
  return FileRow{*idx,
                 std::move(*rel),
                 *size,
                 std::move(*sha),
                 std::move(origin),
                 parse_file_state(*state),
                 static_cast<std::uint32_t>(static_cast<std::uint64_t>(*tries))};
}

// Steps to the end and reads one row per step. An error at any row discards those already
// gathered, so callers never get a partial list.
template <class Row, class Read>
DbResult<std::vector<Row>> read_rows(StmtUse& s, Read read) {
  std::vector<Row> rows;
  for (;;) {
    auto more = s.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = read(s);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

}  // namespace

// The SQL itself sets the state to review and leaves server_job_id NULL. An id already stored is a
// constraint error; the old row is not replaced.
DbResult<std::int64_t> insert_job_row(JobDb& db, const NewJob& job) {
  StmtUse s(db, Sql::InsertJob);
  return s.text(1, job.client_job_id)
      .text(2, job.root_path)
      .text(3, job.root_name)
      .int64(4, job.created_at)
      .text(5, job.skipped_json)
      .run();
}

namespace {
// Binds every value of a file row to a use of Sql::InsertFile.
StmtUse& bind_file_row(StmtUse& s, std::string_view client_job_id, std::int64_t idx, const NewFile& file) {
  // Decides both the kind and the inner path: a plain file stores NULL there even if `inner` holds
  // text.
  const bool zip = file.origin.kind == StoredOrigin::Kind::Zip;
  return s.text(1, client_job_id)
      .int64(2, idx)
      .text(3, file.rel_path)
      .uint64(4, file.size)
      .text(5, file.sha256)
      .text(6, zip ? "zip" : "file")
      .path_bytes(7, file.origin.path.native())
      .opt_text(8, zip ? std::optional<std::string_view>(file.origin.inner) : std::nullopt);
}
}  // namespace

DbResult<std::int64_t> delete_job_files(JobDb& db, std::string_view id) {
  return run_for_job(db, Sql::DeleteJobFiles, id);
}
// File rows still present would go too, through the cascade, but would not show in the count.
DbResult<std::int64_t> delete_job_row(JobDb& db, std::string_view id) {
  return run_for_job(db, Sql::DeleteJob, id);
}
// Also sets the tries back to 0, which the other resets leave as they are.
DbResult<std::int64_t> reset_failed_files(JobDb& db, std::string_view id) {
  return run_for_job(db, Sql::ResetFailed, id);
}
DbResult<std::int64_t> reset_uploading_files(JobDb& db, std::string_view id) {
  return run_for_job(db, Sql::ResetUploading, id);
}
DbResult<std::int64_t> reset_uploaded_files(JobDb& db, std::string_view id) {
  return run_for_job(db, Sql::ResetUploaded, id);
}
DbResult<std::int64_t> promote_unfinished_files(JobDb& db, std::string_view id) {
  return run_for_job(db, Sql::PromoteUnfinished, id);
}

DbResult<std::int64_t> set_job_state(JobDb& db, std::string_view id, JobState state) {
  StmtUse s(db, Sql::SetJobState);
  return s.text(1, id).text(2, job_state_text(state)).run();
}

DbResult<std::int64_t> set_file_state(JobDb& db, std::string_view id, std::int64_t idx, FileState state) {
  if (state == FileState::Skipped)
    return std::unexpected(DbError{DbError::Kind::Conversion, 0, "the file state skipped is never written"});
  StmtUse s(db, Sql::SetFileState);
  // Here the state is parameter 3, because idx takes 2; in set_job_state it is parameter 2.
  return s.text(1, id).int64(2, idx).text(3, file_state_text(state)).run();
}

DbResult<std::int64_t> set_server_job_id(JobDb& db, std::string_view id, std::string_view server_job_id) {
  StmtUse s(db, Sql::SetServerJobId);
  return s.text(1, id).text(2, server_job_id).run();
}

// Two statements: the update, then a read of the new value, so a file at 2 tries returns 3. The
// caller's lock keeps other users of the connection from getting in between.
DbResult<std::uint32_t> bump_file_tries(JobDb& db, std::string_view id, std::int64_t idx) {
  {
    StmtUse s(db, Sql::BumpTries);
    if (auto r = s.text(1, id).int64(2, idx).run(); !r) return std::unexpected(r.error());
  }
  StmtUse s(db, Sql::SelectTries);
  auto row = s.text(1, id).int64(2, idx).step();
  if (!row) return std::unexpected(row.error());
  // An update that matches no row still succeeds, so a missing file is noticed only here.
  if (!*row) return std::unexpected(DbError{DbError::Kind::NoRows, 0, {}});
  auto tries = s.col_int64(0);
  if (!tries) return std::unexpected(tries.error());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*tries));
}

DbResult<std::optional<JobRow>> load_job(JobDb& db, std::string_view id) {
  StmtUse s(db, Sql::LoadJob);
  auto row = s.text(1, id).step();
  if (!row) return std::unexpected(row.error());
  // An unknown id is an empty result, not an error.
  if (!*row) return std::nullopt;
  auto job = read_job(s);
  if (!job) return std::unexpected(job.error());
  return std::move(*job);
}

DbResult<std::vector<JobRow>> list_jobs(JobDb& db) {
  StmtUse s(db, Sql::ListJobs);
  return read_rows<JobRow>(s, read_job);
}

DbResult<std::vector<FileRow>> list_job_files(JobDb& db, std::string_view id) {
  StmtUse s(db, Sql::ListJobFiles);
  // The result can be ignored: a failed bind stays in `s` and is returned by the first step in
  // read_rows.
  s.text(1, id);
  return read_rows<FileRow>(s, read_file);
}

// States without files are absent rather than 0, and a job without files gives an empty map. GROUP
// BY yields each state once, so no key is lost when the map is built.
DbResult<std::map<std::string, std::int64_t>> count_files_by_state(JobDb& db, std::string_view id) {
  StmtUse s(db, Sql::CountByState);
  s.text(1, id);
  auto rows = read_rows<std::pair<std::string, std::int64_t>>(
      s, [](const StmtUse& u) -> DbResult<std::pair<std::string, std::int64_t>> {
        auto state = u.col_text(0);
        if (!state) return std::unexpected(state.error());
        auto count = u.col_int64(1);
        if (!count) return std::unexpected(count.error());
        return std::pair{std::move(*state), *count};
      });
  if (!rows) return std::unexpected(rows.error());
  // std::string compares as unsigned bytes, so the map's order is byte order.
  return std::map<std::string, std::int64_t>(std::make_move_iterator(rows->begin()),
                                             std::make_move_iterator(rows->end()));
}

namespace {
// BEGIN and COMMIT bypass StmtUse, so injected failures are checked for here.
DbResult<void> exec_in(JobDb& db, const char* sql) {
  if (auto injected = db.injected_failure(sql)) return std::unexpected(*injected);
  return exec(db.handle(), sql);
}
}  // namespace

// Must not be nested: SQLite refuses BEGIN inside a transaction, and the rollback below would then
// undo the outer one.
DbResult<void> in_transaction(JobDb& db, const std::function<DbResult<void>()>& body) {
  auto done = exec_in(db, "BEGIN DEFERRED");
  if (done) done = body();
  if (done) done = exec_in(db, "COMMIT");
  // A failed COMMIT can leave the transaction open, while some errors make SQLite roll back by
  // itself, hence the check. The rollback uses exec directly, so an injected failure cannot stop
  // it.
  if (!done && db.in_transaction()) (void)exec(db.handle(), "ROLLBACK");
  return done;
}

DbResult<void> store_scan(JobDb& db, const NewJob& job, std::span<const NewFile> files) {
  return in_transaction(db, [&]() -> DbResult<void> {
    // The job row comes first because the file rows refer to it and foreign keys are enforced.
    if (auto r = insert_job_row(db, job); !r) return std::unexpected(r.error());
    // One use of the statement for all rows: each row rebinds every value and runs it.
    StmtUse s(db, Sql::InsertFile);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The next row's texts live apart on the heap: ask for them while this row is stored.
      if (i + 1 < files.size()) {
        // Only a hint to the processor; the rows stored are the same without it.
        const NewFile& next = files[i + 1];
        __builtin_prefetch(next.rel_path.data());
        __builtin_prefetch(next.sha256.data());
        __builtin_prefetch(next.origin.path.native().data());
        __builtin_prefetch(next.origin.inner.data());
      }
      if (auto r = bind_file_row(s, job.client_job_id, static_cast<std::int64_t>(i), files[i]).run(); !r)
        return std::unexpected(r.error());
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the next row
      // would fail without this.
      s.rearm();
    }
    return {};
  });
}

// An unknown id deletes nothing and still succeeds.
DbResult<void> delete_job(JobDb& db, std::string_view id) {
  return in_transaction(db, [&]() -> DbResult<void> {
    if (auto r = delete_job_files(db, id); !r) return std::unexpected(r.error());
    if (auto r = delete_job_row(db, id); !r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace lv
