/*
 * Runs the job store's functions against a real SQLite file in a temporary directory. The fixture
 * opens the store, takes its lock on first use and keeps that hold, so a test's calls share one
 * connection until it calls release() or reopen(). Tests store a scan, change or read it through
 * the store's functions, and then check the result through those functions or by plain SQL. States
 * that the functions themselves refuse to produce come from raw inserts, from triggers that abort
 * a statement, and from failures injected by statement text.
 */
#include "job_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace lv {
namespace {

// Has the length of a SHA-256 in hex but is the digest of nothing. The tests only store it and
// compare it, even for the file that really holds "stitches".
const std::string kSha(64, 'a');

// The skipped_json text is compared verbatim after a round trip, so the store must keep it as it
// was given and not reformat it.
NewJob job(std::string id, std::int64_t created_at = 1700000000) {
  return {std::move(id), "/home/u/Designs", "Designs", created_at, R"({"byKind":{"video":2}})"};
}

// `rel` is copied, not moved, because it also forms the end of the origin path. The empty last
// field is the inner path, which only a zip origin fills.
NewFile plain_file(std::string rel, std::uint64_t size = 10) {
  return {rel, size, kSha, {StoredOrigin::Kind::File, "/home/u/Designs/" + rel, ""}};
}

class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The hold goes before the store it locks. Were it kept, db() would go on handing out the old
  // store's connection after store_ had been replaced.
  void reopen() {
    release();
    store_.reset();
    auto opened = JobStore::open_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
  }
  // Locks the store on the first call and reuses the same hold afterwards, so the reference stays
  // good until release() or reopen(). Asking for a second hold on each call would mean locking
  // again while the first is still held.
  JobDb& db() {
    if (!hold_) hold_.emplace(store_->lock());
    return hold_->db();
  }
  void release() { hold_.reset(); }

  // Runs SQL straight on the store's connection (for fixtures the operations cannot make).
  void sql(const std::string& text) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db().handle(), text.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
  }
  // Gives the first column of the first row, or an empty string when the statement does not
  // compile or yields no row. The text is copied into `out` before sqlite3_finalize because
  // SQLite's pointer dies with the statement. Finalizing a null statement does nothing, so the
  // failed prepare needs no branch of its own.
  std::string query_text(const std::string& text) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db().handle(), text.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  }
  // The argument is pasted in after FROM, so a condition may follow the table name, as in "file
  // WHERE client_job_id = 'j2'". If the query fails, std::stoll throws on the empty text and the
  // test fails instead of reading a zero.
  std::int64_t count(const std::string& table) {
    return std::stoll(query_text("SELECT COUNT(*) FROM " + table));
  }

  // Members are destroyed in reverse order: the hold first, then the store, then the directory
  // object. Moving dir_ below the store would take it away while the database is still open.
  test::TempDir dir_;
  std::shared_ptr<JobStore> store_;
  std::optional<JobStore::Hold> hold_;
};

TEST_F(JobStoreTest, NewFileHasTheSchemaWithWalAndForeignKeys) {
  // WAL mode is recorded in the database file, but foreign_keys and synchronous belong to a
  // connection, so opening has to set those two each time.
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text("PRAGMA synchronous"), "1");  // NORMAL
  // name:type:notnull:default:pk, in column order
  const auto columns = [&](const char* table) {
    // Each column becomes one word: "idx:INTEGER:1::2" is an integer, NOT NULL, without default,
    // second in the primary key. The ifnull matters because joining with NULL gives NULL and
    // group_concat skips NULLs, so a column without a default would vanish from the list.
    // "notnull" is quoted because it is also an SQL keyword.
    return query_text(std::string("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
                                  "ifnull(dflt_value, '') || ':' || pk, ' ') FROM pragma_table_info('") +
                      table + "')");
  };
  EXPECT_EQ(columns("job"),
            "client_job_id:TEXT:0::1 server_job_id:TEXT:0::0 root_path:TEXT:1::0 root_name:TEXT:1::0 "
            "state:TEXT:1::0 created_at:INTEGER:1::0 skipped_json:TEXT:1:'{}':0");
  EXPECT_EQ(columns("file"),
            "client_job_id:TEXT:1::1 idx:INTEGER:1::2 rel_path:TEXT:1::0 size:INTEGER:1::0 sha256:TEXT:1::0 "
            "origin_kind:TEXT:1::0 origin_path:TEXT:1::0 origin_inner:TEXT:0::0 state:TEXT:1::0 "
            "tries:INTEGER:1:0:0");
  // Exactly one foreign key is expected. Its cascade is what lets a bare delete of a job row
  // remove that job's files.
  EXPECT_EQ(query_text("SELECT \"table\" || ' ' || on_delete FROM pragma_foreign_key_list('file')"),
            "job CASCADE");
}

TEST_F(JobStoreTest, ReopeningKeepsJobsAndFiles) {
  const std::vector<NewFile> files = {plain_file("a.pes"), plain_file("b.pes")};
  ASSERT_TRUE(store_scan(db(), job("lv_1"), files));
  release();
  // The file already has its tables and rows by now, so opening it twice more shows that setting
  // up the schema leaves existing data alone.
  reopen();
  reopen();
  auto jobs = list_jobs(db());
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].client_job_id, "lv_1");
  EXPECT_EQ(list_job_files(db(), "lv_1")->size(), 2u);
}

TEST(JobStoreOpen, Failures) {
  test::TempDir dir;
  // The junk needs content: SQLite accepts an empty file as a new database, while 4096 bytes
  // without its header are refused.
  const auto not_a_db = dir.write("junk.sqlite3", std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::filesystem::path path;
    int code;
  };
  for (const Case& c : {Case{"missing folder", dir / "missing/imports.sqlite3", SQLITE_CANTOPEN},
                        Case{"not a database", not_a_db, SQLITE_NOTADB}}) {
    SCOPED_TRACE(c.name);
    auto store = JobStore::open(c.path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, DbError::Kind::Sqlite);
    // The low byte is the primary result code; extended codes add detail above it.
    // SQLITE_CANTOPEN_ISDIR, for instance, is 526, and 526 & 0xff is 14, SQLITE_CANTOPEN.
    EXPECT_EQ(store.error().code & 0xff, c.code);
    EXPECT_FALSE(store.error().text().empty());
  }
}

TEST_F(JobStoreTest, ScanIsStoredAsReviewWithPendingFiles) {
  // The position in this vector becomes the row's idx. The list mixes a plain file, a zip member
  // and an entry with an empty relative path and size 0, which has to be stored like the others.
  const std::vector<NewFile> files = {
      plain_file("a.pes", 5),
      {"box.zip/x.dst", 7, kSha, {StoredOrigin::Kind::Zip, "/home/u/Designs/box.zip", "x.dst"}},
      plain_file("", 0),
  };
  ASSERT_TRUE(store_scan(db(), job("lv_1"), files));
  EXPECT_FALSE(db().in_transaction());

  auto row = load_job(db(), "lv_1");
  // Two layers are checked: the outer one says the query worked, the inner one that a row was
  // found. An unknown id is therefore a success holding nothing, as the last line of this test
  // shows.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "review");
  EXPECT_EQ((*row)->server_job_id, std::nullopt);
  EXPECT_EQ((*row)->root_path, "/home/u/Designs");
  EXPECT_EQ((*row)->root_name, "Designs");
  EXPECT_EQ((*row)->created_at, 1700000000);
  EXPECT_EQ((*row)->skipped_json, R"({"byKind":{"video":2}})");

  auto listed = list_job_files(db(), "lv_1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileRow& f = (*listed)[i];
    EXPECT_EQ(f.idx, static_cast<std::int64_t>(i));
    EXPECT_EQ(f.rel_path, files[i].rel_path);
    EXPECT_EQ(f.size, files[i].size);
    EXPECT_EQ(f.sha256, kSha);
    EXPECT_EQ(f.origin, files[i].origin);
    EXPECT_EQ(f.state, FileState::Pending);
    EXPECT_EQ(f.tries, 0u);
  }
  // An empty inner path is stored as SQL NULL, yet it reads back equal to the original origin. The
  // ifnull turns it into text, since query_text reads the column as a C string.
  EXPECT_EQ(query_text("SELECT ifnull(origin_inner, 'NULL') FROM file WHERE idx = 0"), "NULL");
  EXPECT_EQ(load_job(db(), "lv_other").value(), std::nullopt);
}

// A file name need not be UTF-8: the stored origin keeps the exact bytes, so the upload can
// still open the file; what is shown stays text.
TEST_F(JobStoreTest, NonUtf8PathKeepsItsBytes) {
  // The byte 0xe9 followed by '.' is not valid UTF-8. The relative path below carries U+FFFD (ef
  // bf bd) in its place, so the shown name and the name on disk differ on purpose.
  const std::string name = "caf\xe9.pes";
  const auto path = dir_.write(name, "stitches");
  const std::vector<NewFile> files = {
      {"caf\xef\xbf\xbd.pes", 8, kSha, {StoredOrigin::Kind::File, path, ""}},
      {"old.zip/a.pes",
       1,
       kSha,
       {StoredOrigin::Kind::Zip,
        dir_ / "\xff"
               "old.zip",
        "a.pes"}},
  };
  ASSERT_TRUE(store_scan(db(), job("lv_1"), files));
  release();
  reopen();
  auto listed = list_job_files(db(), "lv_1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // native() compares the raw bytes. Opening the file through the stored path then proves that
  // they still lead to the real one.
  EXPECT_EQ((*listed)[0].origin.path.native(), path.native());
  EXPECT_EQ((*listed)[1].origin, files[1].origin);
  EXPECT_EQ(test::read_file((*listed)[0].origin.path), "stitches");
  EXPECT_EQ((*listed)[0].rel_path, "caf\xef\xbf\xbd.pes");
  // Valid UTF-8 paths stay text, as before.
  ASSERT_TRUE(store_scan(db(), job("lv_2"), std::vector{plain_file("a.pes")}));
  // The two origins of lv_1 are not UTF-8 and are kept as blobs; the one of lv_2 is valid and
  // stays text.
  EXPECT_EQ(query_text("SELECT group_concat(typeof(origin_path), ' ') FROM file ORDER BY client_job_id, idx"),
            "blob blob text");
}

TEST_F(JobStoreTest, FailedScanLeavesNothing) {
  // Row 0 passes and row 1 is refused, so the job and one file are already written when the scan
  // fails. RAISE(ABORT) undoes only its own statement and leaves the transaction open, so the zero
  // counts below depend on store_scan rolling back.
  sql("CREATE TRIGGER refuse_second BEFORE INSERT ON file WHEN NEW.idx = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<NewFile> files = {plain_file("a.pes"), plain_file("b.pes"), plain_file("c.pes")};
  auto stored = store_scan(db(), job("lv_1"), files);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, DbError::Kind::Sqlite);
  EXPECT_EQ(stored.error().code & 0xff, SQLITE_CONSTRAINT);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("job"), 0);
  EXPECT_EQ(count("file"), 0);

  // The same id can be stored again afterwards, and a duplicate id fails as a whole.
  sql("DROP TRIGGER refuse_second");
  ASSERT_TRUE(store_scan(db(), job("lv_1"), files));
  EXPECT_FALSE(store_scan(db(), job("lv_1"), files));
  // Still 3 and not 6: the second scan with the same id added no file.
  EXPECT_EQ(count("file"), 3);
}

TEST_F(JobStoreTest, DeletingAJobIsAllOrNothing) {
  ASSERT_TRUE(store_scan(db(), job("lv_1"), std::vector{plain_file("a.pes"), plain_file("b.pes")}));
  ASSERT_TRUE(store_scan(db(), job("lv_2"), std::vector{plain_file("a.pes")}));
  // The trigger refuses to delete the job row itself, which makes delete_job fail as a whole. All
  // three files, two of lv_1 and one of lv_2, must then still be there.
  sql("CREATE TRIGGER keep_jobs BEFORE DELETE ON job BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_FALSE(delete_job(db(), "lv_1"));
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("file"), 3);  // the file rows came back with the rollback

  sql("DROP TRIGGER keep_jobs");
  ASSERT_TRUE(delete_job(db(), "lv_1"));
  EXPECT_EQ(load_job(db(), "lv_1").value(), std::nullopt);
  EXPECT_EQ(count("file"), 1);
  // Deleting a job that does not exist counts as success, so a repeated delete is no error.
  EXPECT_TRUE(delete_job(db(), "lv_missing"));

  // The job row alone takes its files with it.
  EXPECT_EQ(delete_job_row(db(), "lv_2").value(), 1);
  EXPECT_EQ(count("file"), 0);
}

// Rows as another program version or a hand edit may have left them.
TEST_F(JobStoreTest, ReadingFileRows) {
  // Foreign keys are enforced, so the job must exist before any of the hand-written file rows can
  // refer to it.
  sql("INSERT INTO job VALUES ('j', NULL, '/r', 'r', 'review', 1, '{}')");
  struct Case {
    const char* name;
    std::string values;  // idx, rel_path, size, sha256, origin_kind, origin_path, origin_inner, state, tries
    std::optional<FileRow> row;  // none: the read fails with a conversion error
  };
  // Fills in the fields that the readable cases have in common, so that a case states only its
  // origin, state and tries.
  const auto row = [](StoredOrigin o, FileState s, std::uint32_t tries = 0) {
    return FileRow{0, "a", 1, "h", std::move(o), s, tries};
  };
  const StoredOrigin file{StoredOrigin::Kind::File, "/p", ""};
  // Unknown text is tolerated: an odd origin kind reads as a plain file with its inner path
  // dropped, and an odd state reads as pending. Tries keep their low 32 bits, so 4294967299, which
  // is 2^32 + 3, gives 3. A wrong storage type or a negative size is an error instead. SQLite's
  // INTEGER columns let such values in, because 'one', 1.5 and a blob cannot be turned into
  // integers and are stored as they are.
  for (const Case& c : {
           Case{"zip without inner", "0,'a',1,'h','zip','/p',NULL,'pending',0",
                row({StoredOrigin::Kind::Zip, "/p", ""}, FileState::Pending)},
           Case{"unknown kind", "0,'a',1,'h','folder','/p','x','pending',0", row(file, FileState::Pending)},
           Case{"kind in capitals", "0,'a',1,'h','ZIP','/p','x','pending',0", row(file, FileState::Pending)},
           Case{"skipped", "0,'a',1,'h','file','/p',NULL,'skipped',0", row(file, FileState::Skipped)},
           Case{"Pending", "0,'a',1,'h','file','/p',NULL,'Pending',0", row(file, FileState::Pending)},
           Case{"done", "0,'a',1,'h','file','/p',NULL,'done',0", row(file, FileState::Pending)},
           Case{"empty state", "0,'a',1,'h','file','/p',NULL,'',0", row(file, FileState::Pending)},
           Case{"tries beyond 32 bits", "0,'a',1,'h','file','/p',NULL,'failed',4294967299",
                row(file, FileState::Failed, 3)},
           Case{"size as text", "0,'a','one','h','file','/p',NULL,'pending',0", std::nullopt},
           Case{"negative size", "0,'a',-1,'h','file','/p',NULL,'pending',0", std::nullopt},
           Case{"size as real", "0,'a',1.5,'h','file','/p',NULL,'pending',0", std::nullopt},
           Case{"sha256 as blob", "0,'a',1,x'41','file','/p',NULL,'pending',0", std::nullopt},
           Case{"inner as blob", "0,'a',1,'h','zip','/p',x'41','pending',0", std::nullopt},
           Case{"tries as text", "0,'a',1,'h','file','/p',NULL,'pending','x'", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM file");
    sql("INSERT INTO file VALUES ('j'," + c.values + ")");
    sql("INSERT INTO file VALUES ('j',1,'b',2,'h','file','/q',NULL,'pending',0)");  // a good row after it
    auto rows = list_job_files(db(), "j");
    if (!c.row) {
      // One unreadable row fails the whole list, although the row after it is good; it is not
      // skipped silently.
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().kind, DbError::Kind::Conversion);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    // The case under test has idx 0 and the good row idx 1, so it comes first in the list.
    const FileRow& got = (*rows)[0];
    EXPECT_EQ(got.origin, c.row->origin);
    EXPECT_EQ(got.state, c.row->state);
    EXPECT_EQ(got.tries, c.row->tries);
    EXPECT_EQ(got.size, 1u);
  }
}

TEST_F(JobStoreTest, ReadingJobRows) {
  sql("INSERT INTO job VALUES ('old', 'srv-1', '/r', 'r', 'finished', 100, '{}')");
  sql("INSERT INTO job VALUES ('new', NULL, '/r', 'r', 'paused', 200, '{}')");
  auto jobs = list_jobs(db());
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  // The older job was inserted first but is listed second: the order is by created_at, newest
  // first, here 200 before 100.
  EXPECT_EQ((*jobs)[0].client_job_id, "new");
  EXPECT_EQ((*jobs)[0].server_job_id, std::nullopt);
  EXPECT_EQ((*jobs)[1].server_job_id, "srv-1");
  EXPECT_EQ((*jobs)[1].state, "finished");

  // 'soon' cannot become an integer, so the INTEGER column keeps it as text and reading it fails.
  sql("INSERT INTO job VALUES ('bad', NULL, '/r', 'r', 'review', 'soon', '{}')");
  auto listed = list_jobs(db());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, DbError::Kind::Conversion);
  EXPECT_NE(listed.error().text().find("created_at"), std::string::npos);
  // The bad row spoils the list and its own load, but another job can still be loaded by id.
  EXPECT_FALSE(load_job(db(), "bad"));
  EXPECT_TRUE(load_job(db(), "old"));
}

TEST_F(JobStoreTest, CountsByState) {
  // Five files with the same relative path are allowed, because a file row is identified by job
  // and idx.
  std::vector<NewFile> files(5, plain_file("a.pes"));
  ASSERT_TRUE(store_scan(db(), job("lv_1"), files));
  ASSERT_TRUE(store_scan(db(), job("lv_empty"), {}));
  // A job without files gives an empty map, not a zero for each state.
  EXPECT_TRUE(count_files_by_state(db(), "lv_empty")->empty());
  for (int idx : {0, 2, 4}) ASSERT_EQ(set_file_state(db(), "lv_1", idx, FileState::Verified).value(), 1);
  using Counts = std::map<std::string, std::int64_t>;
  EXPECT_EQ(count_files_by_state(db(), "lv_1").value(), (Counts{{"pending", 2}, {"verified", 3}}));
  // Texts that are no state are counted as they stand, in byte order.
  sql("UPDATE file SET state = 'Weird' WHERE idx = 1");
  auto counts = count_files_by_state(db(), "lv_1");
  ASSERT_TRUE(counts);
  // File 1 was one of the two pending files, so one pending file remains, number 3. 'W' (0x57)
  // sorts before 'p' (0x70), which puts "Weird" first.
  EXPECT_EQ(*counts, (Counts{{"Weird", 1}, {"pending", 1}, {"verified", 3}}));
  EXPECT_EQ(counts->begin()->first, "Weird");
}

TEST_F(JobStoreTest, Updates) {
  ASSERT_TRUE(store_scan(db(), job("lv_1"), std::vector<NewFile>(4, plain_file("a.pes"))));
  // Writes each file as state/tries in idx order, so one string shows that an update touched its
  // target and left the neighbours alone.
  const auto states = [&] {
    std::string out;
    const auto rows = list_job_files(db(), "lv_1");
    for (const FileRow& f : rows.value())
      out += std::string(file_state_text(f.state)) + "/" + std::to_string(f.tries) + " ";
    return out;
  };

  // The call returns the count after the increase, so the first bump gives 1.
  EXPECT_EQ(bump_file_tries(db(), "lv_1", 1).value(), 1u);
  EXPECT_EQ(bump_file_tries(db(), "lv_1", 1).value(), 2u);
  EXPECT_EQ(bump_file_tries(db(), "lv_1", 2).value(), 1u);
  EXPECT_EQ(bump_file_tries(db(), "lv_1", 3).value(), 1u);
  // Bumping a file that does not exist is an error, since there is no new count to return. The
  // state setters report 0 changed rows in that situation.
  auto missing = bump_file_tries(db(), "lv_1", 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DbError::Kind::NoRows);

  ASSERT_EQ(set_file_state(db(), "lv_1", 0, FileState::Uploading).value(), 1);
  ASSERT_EQ(set_file_state(db(), "lv_1", 1, FileState::Failed).value(), 1);
  ASSERT_EQ(set_file_state(db(), "lv_1", 2, FileState::Uploaded).value(), 1);
  EXPECT_EQ(set_file_state(db(), "lv_1", 9, FileState::Failed).value(), 0);
  // Skipped can be read from a row but is refused here as a new state, and file 3 stays pending
  // with its one try.
  EXPECT_FALSE(set_file_state(db(), "lv_1", 3, FileState::Skipped));
  EXPECT_EQ(states(), "uploading/0 failed/2 uploaded/1 pending/1 ");

  // Only failed files are reset, and their tries go back to zero: file 1 goes from failed/2 to
  // pending/0, while files 2 and 3 keep their single try.
  EXPECT_EQ(reset_failed_files(db(), "lv_1").value(), 1);
  EXPECT_EQ(states(), "uploading/0 pending/0 uploaded/1 pending/1 ");
  EXPECT_EQ(reset_uploading_files(db(), "lv_1").value(), 1);
  EXPECT_EQ(states(), "pending/0 pending/0 uploaded/1 pending/1 ");

  EXPECT_EQ(set_job_state(db(), "lv_1", JobState::NeedsRetry).value(), 1);
  EXPECT_EQ(set_server_job_id(db(), "lv_1", "srv-9").value(), 1);
  EXPECT_EQ(set_job_state(db(), "lv_missing", JobState::Paused).value(), 0);
  auto row = load_job(db(), "lv_1").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "needs_retry");
  EXPECT_EQ(row->server_job_id, "srv-9");
}

TEST_F(JobStoreTest, InjectedFailuresHitTheMatchingStatementsOnly) {
  const std::vector<NewFile> files{plain_file("a.pes"), plain_file("b.pes")};
  ASSERT_TRUE(store_scan(db(), job("j1"), files));
  // The text is looked for in the statement with its values written in, and the number says how
  // many matches fail. Rewording the UPDATE in the store would leave this pattern without a match,
  // so the two have to change together.
  db().fail_statements("'verified' WHERE client_job_id = 'j1' AND idx = 1", 1);
  EXPECT_TRUE(set_file_state(db(), "j1", 0, FileState::Verified));  // another value: runs
  auto failed = set_file_state(db(), "j1", 1, FileState::Verified);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, SQLITE_IOERR);
  EXPECT_TRUE(set_file_state(db(), "j1", 1, FileState::Verified));  // the count is used up

  // Inside a transaction: the commit fails and nothing of it stays.
  db().fail_statements("COMMIT", 1);
  // Both deletes have run by the time COMMIT fails, so the two files counted below are back only
  // because of the rollback.
  EXPECT_FALSE(delete_job(db(), "j1"));
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("file"), 2);
  db().fail_statements("", 2);  // any statement
  // Two failures were set up; the load and the list use up one each, and the third call runs
  // normally.
  EXPECT_FALSE(load_job(db(), "j1"));
  EXPECT_FALSE(list_jobs(db()));
  EXPECT_TRUE(load_job(db(), "j1"));

  // Each file row of a scan is its own statement: a failure on the third row leaves nothing,
  // and the next scan stores every row with its own values.
  const std::vector<NewFile> three{plain_file("a.pes"), plain_file("b.pes"), plain_file("c.pes", 30)};
  // This matches only the insert of the third file, after the job row and two file rows have gone
  // in. The size of 30 in that file differs from the others, so a value carried over from an
  // earlier row would show.
  db().fail_statements("'j2', 2, 'c.pes'", 1);
  auto scan = store_scan(db(), job("j2"), three);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().code, SQLITE_IOERR);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("file WHERE client_job_id = 'j2'"), 0);
  ASSERT_TRUE(store_scan(db(), job("j2"), three));
  // The inner query sorts the rows first, because group_concat joins them in the order in which it
  // receives them.
  EXPECT_EQ(query_text("SELECT group_concat(idx || ':' || rel_path || ':' || size, ' ') FROM "
                       "(SELECT * FROM file WHERE client_job_id = 'j2' ORDER BY idx)"),
            "0:a.pes:10 1:b.pes:10 2:c.pes:30");
}

TEST(JobStoreStates, Texts) {
  struct Case {
    const char* text;
    FileState state;
  };
  // The last two cases are no known texts, since matching is case-sensitive. They fall back to
  // Pending, whereas parse_job_state returns nothing for the same kind of input.
  for (const Case& c : {Case{"pending", FileState::Pending}, Case{"uploading", FileState::Uploading},
                        Case{"uploaded", FileState::Uploaded}, Case{"verified", FileState::Verified},
                        Case{"failed", FileState::Failed}, Case{"skipped", FileState::Skipped},
                        Case{"Failed", FileState::Pending}, Case{"", FileState::Pending}}) {
    EXPECT_EQ(parse_file_state(c.text), c.state) << c.text;
  }
  EXPECT_EQ(job_state_text(JobState::Review), "review");
  EXPECT_EQ(job_state_text(JobState::Importing), "importing");
  EXPECT_EQ(job_state_text(JobState::Paused), "paused");
  EXPECT_EQ(job_state_text(JobState::Finished), "finished");
  EXPECT_EQ(job_state_text(JobState::NeedsRetry), "needs_retry");
  // Each job state has to survive being written as text and parsed again, so a new state needs an
  // entry in both directions.
  for (JobState s :
       {JobState::Review, JobState::Importing, JobState::Paused, JobState::Finished, JobState::NeedsRetry})
    EXPECT_EQ(parse_job_state(job_state_text(s)), s);
  EXPECT_EQ(parse_job_state("Paused"), std::nullopt);
  EXPECT_EQ(parse_job_state(""), std::nullopt);
}

}  // namespace
}  // namespace lv
