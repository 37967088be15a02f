#include "storage/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "storage/sqlite_wal_buffer.h"
#include "storage/sqlite_writer.h"

#include "testing/databases.h"
#include "testing/eventually.h"

// As SOCI includes it.
namespace sqlite_api {
#include <sqlite3.h>
}

namespace vireon::storage {
namespace {

using testing::OpenTestMysql;
using testing::OpenTestSqlite;
using vireon::testing::TempDir;

TEST(RewritePlaceholdersTest, SkipsQuotedText) {
  int n = 0;
  EXPECT_EQ(RewritePlaceholders("SELECT ? , '?', \"a?\", `b?`, 'it\\'s ?', ?", &n),
            "SELECT :p1 , '?', \"a?\", `b?`, 'it\\'s ?', :p2");
  EXPECT_EQ(n, 2);
}

TEST(ParseMysqlDsnTest, ReadsTheParts) {
  auto c = ParseMysqlDsn("u:p@ss@tcp(db.local:3307)/vireon?charset=utf8&multiStatements=true");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->user, "u");
  EXPECT_EQ(c->password, "p@ss");
  EXPECT_EQ(c->host, "db.local");
  EXPECT_EQ(c->port, "3307");
  EXPECT_EQ(c->db, "vireon");
  EXPECT_EQ(c->charset, "utf8");
  EXPECT_TRUE(c->multi_statements);
  EXPECT_FALSE(ParseMysqlDsn("u:p@tcp(h:1)/d")->multi_statements);
  EXPECT_EQ(c->read_timeout_s, 30);  // the defaults bound a call to a frozen server
  EXPECT_EQ(c->write_timeout_s, 30);
  EXPECT_EQ(c->connect_timeout_s, 10);
  auto timed = ParseMysqlDsn("u:p@tcp(h:1)/d?timeout=3s&readTimeout=4&writeTimeout=5s");
  ASSERT_TRUE(timed.ok()) << timed.status().message();
  EXPECT_EQ(timed->connect_timeout_s, 3);
  EXPECT_EQ(timed->read_timeout_s, 4);
  EXPECT_EQ(timed->write_timeout_s, 5);
  for (const char* bad : {"readTimeout=", "readTimeout=0", "readTimeout=1m", "timeout=-2"}) {
    EXPECT_FALSE(ParseMysqlDsn(std::string("u:p@tcp(h:1)/d?") + bad).ok()) << bad;
  }
  EXPECT_FALSE(ParseMysqlDsn("no-at-sign").ok());
  EXPECT_FALSE(ParseMysqlDsn("u@unix(/sock)/d").ok());
}

TEST(SqliteDatabaseTest, OpensInWalModeWithNormalSync) {
  TempDir dir;
  auto db = OpenTestSqlite(dir);
  ASSERT_TRUE(db);
  auto s = db->Borrow();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->QueryRow("PRAGMA journal_mode")->Text("journal_mode"), "wal");
  EXPECT_EQ(s->QueryRow("PRAGMA synchronous")->Int("synchronous"), 1);  // NORMAL
  EXPECT_EQ(s->QueryRow("PRAGMA busy_timeout")->Int("timeout"), 5000);
  // Statement journals in memory: never a temporary file per statement.
  EXPECT_EQ(s->QueryRow("PRAGMA temp_store")->Int("temp_store"), 2);  // MEMORY
}

// The process's writers of one file take turns in process: a write waits for another
// session's transaction (and says "database is locked" once the busy time-out has passed,
// instead of waiting for ever), then lands; a failed write leaves the others working, and
// a table made again after a write was prepared against the old one takes the next write.
TEST(SqliteDatabaseTest, WritesTakeTurnsWithTransactions) {
  TempDir dir;
  auto opened = Database::OpenSqlite(SqliteConfig{dir.File("w.db"), 100});
  ASSERT_TRUE(opened.ok());
  auto& db = **opened;
  const std::string create = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)";
  ASSERT_TRUE(db.Exec(create).ok());
  ASSERT_TRUE(db.Exec("INSERT INTO t (name) VALUES (?)", {"a"}).ok());
  {
    auto holder = db.Borrow();
    ASSERT_TRUE(holder->Begin().ok());
    ASSERT_TRUE(holder->Exec("INSERT INTO t (name) VALUES (?)", {"in tx"}).ok());
    // Another thread waits for the time-out; this one, which holds the lock, is refused at once.
    Result<ExecResult> waited = Status::Error("not run");
    std::thread([&] { waited = db.Exec("INSERT INTO t (name) VALUES (?)", {"b"}); }).join();
    EXPECT_EQ(waited.status().message(), "database is locked");
    EXPECT_EQ(db.Exec("INSERT INTO t (name) VALUES (?)", {"b"}).status().message(),
              "database is locked");
    EXPECT_TRUE(db.Query("SELECT name FROM t").ok()) << "readers do not wait";
    ASSERT_TRUE(holder->Commit().ok());
  }
  ASSERT_TRUE(db.Exec("INSERT INTO t (name) VALUES (?)", {"b"}).ok());
  auto dup = db.Exec("INSERT INTO t (name) VALUES (?)", {"b"});
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.status().message().find("UNIQUE"), std::string::npos) << dup.status().message();
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) AS c FROM t")->Int("c"), 3);

  ASSERT_TRUE(db.Exec("DROP TABLE t").ok());
  ASSERT_TRUE(db.Exec(create).ok());
  auto again = db.Exec("INSERT INTO t (name) VALUES (?)", {"a"});
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->last_insert_id, 1);
}

// Writes that arrive together are committed together, yet each caller gets its own
// statement's outcome: a broken constraint fails that statement alone, and the id of an
// insert is that row's.
TEST(SqliteDatabaseTest, ConcurrentWritesKeepTheirOwnOutcomes) {
  TempDir dir;
  auto db = OpenTestSqlite(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)").ok());
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> ok{0}, duplicate{0}, wrong_id{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every name is written by two threads: one of the two inserts must fail.
        const std::string name = std::string("n").append(std::to_string((t / 2) * kEach + i));
        auto r = db->Exec("INSERT INTO t (name) VALUES (?)", {name});
        if (!r.ok()) {
          if (r.status().message().find("UNIQUE") != std::string::npos) ++duplicate;
          continue;
        }
        ++ok;
        auto row = db->QueryRow("SELECT id FROM t WHERE name = ?", {name});
        if (!row.ok() || row->Int("id") != r->last_insert_id) ++wrong_id;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach / 2);
  EXPECT_EQ(duplicate.load(), kThreads * kEach / 2);
  EXPECT_EQ(wrong_id.load(), 0);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) AS c FROM t")->Int("c"), kThreads * kEach / 2);
}

// A connection keeps its reads prepared: asked again, a read answers its new parameters
// (a null among them), a column added to its table since, and a table made again.
TEST(SqliteDatabaseTest, ReadsAskedAgainAnswerTheirNewValues) {
  TempDir dir;
  auto db = OpenTestSqlite(dir);
  ASSERT_TRUE(db);
  auto s = db->Borrow();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                            "INSERT INTO t (id, name) VALUES (1, 'a'), (2, NULL);").ok());
  const std::string by_id = "SELECT * FROM t WHERE id=?";
  const std::string by_name = "SELECT id FROM t WHERE name IS ?";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(s->QueryRow(by_id, {1})->Text("name"), "a");
    EXPECT_TRUE(s->QueryRow(by_id, {2})->Get("name").IsNull());
    EXPECT_TRUE(s->QueryRow(by_id, {3}).status().IsNotFound());
    EXPECT_EQ(s->QueryRow(by_name, {"a"})->Int("id"), 1);
    EXPECT_EQ(s->QueryRow(by_name, {nullptr})->Int("id"), 2);
    EXPECT_EQ(s->QueryRow(by_id, {"1"})->Text("name"), "a") << "a text where a number was";
  }
  ASSERT_TRUE(s->ExecScript("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x';").ok());
  auto row = s->QueryRow(by_id, {1});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->size(), 3u);
  EXPECT_EQ(row->Text("extra"), "x");
  ASSERT_TRUE(s->ExecScript("DROP TABLE t; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                            "INSERT INTO t (id, name) VALUES (1, 'b');").ok());
  row = s->QueryRow(by_id, {1});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->size(), 2u);
  EXPECT_EQ(row->Text("name"), "b");
}

// A column's value takes the kind its declared type names (an INTEGER as 32 bits, a DATETIME
// as its date and time to the second, a type of no known name as the kind of the first row the
// statement read), asked once or again, and a date that cannot be read fails the read.
TEST(SqliteDatabaseTest, ReadsColumnsByTheirDeclaredTypes) {
  TempDir dir;
  auto db = OpenTestSqlite(dir);
  ASSERT_TRUE(db);
  for (const char* sql :
       {"CREATE TABLE t (k INTEGER PRIMARY KEY, i INTEGER, b BIGINT, v VARCHAR(20), d DATETIME, "
        "r DOUBLE, bl BLOB, u INT UNSIGNED, e, n NUMERIC)",
        "INSERT INTO t VALUES (1, 5000000000, 5000000000, 123, '2026-12-17 06:28:30.949', 2.5, "
        "X'6869', 7, 'z', '12')",
        "INSERT INTO t VALUES (2, NULL, -3, 'w', '2026-12-17', 1, 'text', 'q', 4, 1.5)",
        "INSERT INTO t VALUES (3, 1, 1, '', 'nope', 0, NULL, 1, 1, 1)"}) {
    ASSERT_TRUE(db->Exec(sql).ok()) << sql;
  }
  // One connection, so that the statement is the one kept from the first read on.
  auto s = db->Borrow();
  ASSERT_TRUE(s.ok());
  using V = Value::Variant;
  struct Case {
    int64_t key;
    std::vector<V> want;  // i, b, v, d, r, bl, u, e, n, count
  };
  const std::vector<Case> cases = {
      {1,
       {V(int64_t{705032704}), V(int64_t{5000000000}), V(std::string("123")),
        V(std::string("2026-12-17 06:28:30")), V(2.5), V(std::string("hi")), V(int64_t{7}),
        V(std::string("z")), V(12.0), V(std::string("1"))}},
      {2,
       {V(), V(int64_t{-3}), V(std::string("w")), V(std::string("2026-12-17 00:00:00")), V(1.0),
        V(std::string("text")), V(int64_t{0}), V(std::string("4")), V(1.5), V(std::string("1"))}},
  };
  const std::string sql =
      "SELECT i, b, v, d, r, bl, u, e, n, (SELECT count(*) FROM t WHERE k=?) AS c FROM t WHERE k=?";
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto row = s->QueryRow(sql, {c.key, c.key});
      ASSERT_TRUE(row.ok()) << row.status().message();
      ASSERT_EQ(row->size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ((*row)[i].value(), c.want[i])
            << "row " << c.key << ", column " << row->names()[i];
      }
    }
    auto bad = s->QueryRow(sql, {3, 3});
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), "Cannot parse date/time field component.");
  }
}

// Checkpoints complete, under light use as under a steady stream of writes while readers come
// and go and one borrowed connection that has read sits idle: the database file takes the rows,
// the log stays under its bound, and its file is cut back once the log starts over.
TEST(SqliteDatabaseTest, WriteAheadLogIsCheckpointedAndCutBack) {
  TempDir dir;
  auto db = OpenTestSqlite(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)").ok());
  auto idle = db->Borrow();
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle->Query("SELECT count(*) AS n FROM t").ok());
  EXPECT_EQ(idle->QueryRow("PRAGMA journal_size_limit")->Int("journal_size_limit"),
            SqliteWriter::kJournalSizeLimitBytes);
  auto size_of = [](const std::string& path) -> int64_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  };
  const std::string file = dir.File("test.db");
  const std::string wal = dir.File("test.db-wal");
  const std::string body(3000, 'x');

  // Light use: far fewer pages than a checkpoint waits for, taken in once the writers are quiet.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->Exec("INSERT INTO t (body) VALUES (?)", {body}).ok());
  EXPECT_TRUE(vireon::testing::Eventually([&] { return size_of(file) > 50 * 3000; }))
      << "the database file stayed at " << size_of(file) << " bytes";

  // A steady stream with a reader all along: well over 100 MB of log.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)db->Query("SELECT id FROM t ORDER BY id DESC LIMIT 5");
  });
  int64_t largest = 0;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(db->Exec("INSERT INTO t (body) VALUES (?)", {body}).ok());
    if (i % 100 == 0) largest = std::max(largest, size_of(wal));
  }
  done = true;
  reader.join();
  largest = std::max(largest, size_of(wal));
  EXPECT_LT(largest, int64_t{SqliteWriter::kTruncatePages} * 4096 + (int64_t{16} << 20))
      << "the log reached " << largest << " bytes";
  // Once quiet, the log is checkpointed whole and the next write starts it over, cut back.
  EXPECT_TRUE(vireon::testing::Eventually(
      [&] {
        EXPECT_TRUE(db->Exec("INSERT INTO t (body) VALUES (?)", {body}).ok());
        return size_of(wal) <= SqliteWriter::kJournalSizeLimitBytes + (int64_t{1} << 20);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1200)))
      << "the log's file stayed at " << size_of(wal) << " bytes";
  EXPECT_GT(size_of(file), int64_t{10000} * 3000) << "the rows reached the file";
}

// A connection as the server's pool sets it up, with checkpoints by hand only (so the database
// file is not written between commits); the tests of the log layer begin with it.
const std::string kLogged =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;";

// Runs the statements on a connection of the SQLite library's own, expecting success.
void ExecOn(sqlite_api::sqlite3* on, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite_api::sqlite3_exec(on, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite_api::sqlite3_free(err);
}

// The first column of a query's first row; -1 when it fails, its error reported (or, given
// error, answered there).
int64_t ValueOn(sqlite_api::sqlite3* on, const std::string& sql, std::string* error = nullptr) {
  sqlite_api::sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite_api::sqlite3_prepare_v2(on, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite_api::sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite_api::sqlite3_column_int64(st, 0);
  } else if (error) {
    *error = sqlite_api::sqlite3_errmsg(on);
  } else {
    ADD_FAILURE() << sql << ": " << sqlite_api::sqlite3_errmsg(on);
  }
  sqlite_api::sqlite3_finalize(st);
  return n;
}

// The same query on a copy of the database and its log as they are in the files now, opened
// anew: what a process that died now would find at its next start. Read only, so that its close
// does not checkpoint the copy (and wait for the disk).
int64_t ValueOfACopy(const std::string& path, const std::string& sql,
                     std::string* error = nullptr) {
  TempDir copy;
  for (const char* suffix : {"", "-wal"}) {
    if (!std::filesystem::exists(path + suffix)) continue;
    std::filesystem::copy_file(path + suffix, copy.File(std::string("t.db") + suffix));
  }
  sqlite_api::sqlite3* c = nullptr;
  EXPECT_EQ(sqlite_api::sqlite3_open_v2(copy.File("t.db").c_str(), &c, SQLITE_OPEN_READONLY,
                                        nullptr),
            SQLITE_OK);
  const int64_t n = ValueOn(c, sql, error);
  sqlite_api::sqlite3_close(c);
  return n;
}

// One of the unix file system's system calls (the 64-bit form where it has one) replaced
// through its hook for the scope; real is the call replaced, for the replacement to go on to.
class SwappedSystemCall {
 public:
  SwappedSystemCall(const char* name, sqlite_api::sqlite3_syscall_ptr with,
                    sqlite_api::sqlite3_syscall_ptr* real)
      : vfs_(sqlite_api::sqlite3_vfs_find(nullptr)) {
    const std::string wide = std::string(name) + "64";
    name_ = vfs_->xGetSystemCall(vfs_, wide.c_str()) ? wide : name;
    *real = real_ = vfs_->xGetSystemCall(vfs_, name_.c_str());
    ok_ = real_ && vfs_->xSetSystemCall(vfs_, name_.c_str(), with) == SQLITE_OK;
  }
  ~SwappedSystemCall() {
    if (ok_) vfs_->xSetSystemCall(vfs_, name_.c_str(), real_);
  }
  SwappedSystemCall(const SwappedSystemCall&) = delete;
  SwappedSystemCall& operator=(const SwappedSystemCall&) = delete;
  bool ok() const { return ok_; }

 private:
  sqlite_api::sqlite3_vfs* vfs_;
  std::string name_;
  sqlite_api::sqlite3_syscall_ptr real_ = nullptr;
  bool ok_ = false;
};

// The unix file system's pwrite, counted (installed through its system-call hook).
std::atomic<int> log_writes{0};
sqlite_api::sqlite3_syscall_ptr real_pwrite = nullptr;
ssize_t CountedPwrite(int fd, const void* buf, size_t n, off_t at) {
  ++log_writes;
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  return reinterpret_cast<Pwrite>(real_pwrite)(fd, buf, n, at);
}

// The write-ahead log's writes of a transaction reach the file as one write, and all of them by
// the time the commit returns: a copy of the files taken then holds every committed row, also
// one whose transaction spilled pages before its commit, and none of one rolled back.
TEST(SqliteDatabaseTest, EachCommitsLogFramesAreInTheFileInOneWriteWhenItReturns) {
  UseWalWriteBuffer();
  sqlite_api::sqlite3_vfs* vfs = sqlite_api::sqlite3_vfs_find(nullptr);
  ASSERT_STREQ(vfs->zName, "vireon-wal-buffer");
  TempDir dir;
  const std::string path = dir.File("t.db");
  sqlite_api::sqlite3* db = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ExecOn(db, kLogged +
                 " PRAGMA cache_size=-64;"
                 " CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)");
  auto rows = [](sqlite_api::sqlite3* on) { return ValueOn(on, "SELECT count(*) FROM t"); };
  auto rows_of_a_copy = [&] { return ValueOfACopy(path, "SELECT count(*) FROM t"); };

  SwappedSystemCall counted("pwrite", reinterpret_cast<sqlite_api::sqlite3_syscall_ptr>(CountedPwrite),
                            &real_pwrite);
  ASSERT_TRUE(counted.ok());

  int committed = 0;
  for (int i = 0; i < 5; ++i) {
    log_writes = 0;
    ExecOn(db, "INSERT INTO t (body) VALUES (zeroblob(40000))");  // ten pages and more
    ++committed;
    EXPECT_EQ(log_writes.load(), 1) << "commit " << i;
    EXPECT_EQ(rows_of_a_copy(), committed);
  }
  // Commits of 26 to 40 pages: one of them has its last frame's page past what one write takes.
  for (int kb = 100; kb <= 160; kb += 4) {
    ExecOn(db, "INSERT INTO t (body) VALUES (zeroblob(" + std::to_string(kb * 1000) + "))");
    EXPECT_EQ(rows_of_a_copy(), ++committed) << kb << " kB";
  }
  // A transaction larger than the page cache spills frames before its commit.
  ExecOn(db, "BEGIN; INSERT INTO t (body) SELECT zeroblob(2000) FROM t, t AS u; COMMIT");
  committed += committed * committed;
  EXPECT_EQ(rows_of_a_copy(), committed);
  ExecOn(db, "BEGIN; INSERT INTO t (body) SELECT zeroblob(2000) FROM t; ROLLBACK");
  ExecOn(db, "INSERT INTO t (body) VALUES (zeroblob(40000))");
  EXPECT_EQ(rows_of_a_copy(), ++committed);

  // Another connection reads each commit, and a checkpoint takes them all into the file.
  sqlite_api::sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ExecOn(db, "INSERT INTO t (body) VALUES (zeroblob(40000))");
  ++committed;
  EXPECT_EQ(rows(reader), committed);
  ExecOn(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  sqlite_api::sqlite3_close(reader);
  sqlite_api::sqlite3_close(db);
  EXPECT_EQ(rows_of_a_copy(), committed);
}

// A transaction larger than the page cache that changes its spilled pages again rewrites their
// frames in place and then the checksums of every frame from the first one rewritten, the
// commit frame's last: its header comes alone, with no page after it. That commit, and the next
// one (a single frame), are in the file when they return, for another connection and for a
// process that starts after this one died.
TEST(SqliteDatabaseTest, CommitsAfterPagesWrittenTwiceInOneTransactionReachTheFile) {
  UseWalWriteBuffer();
  TempDir dir;
  const std::string path = dir.File("t.db");
  sqlite_api::sqlite3 *db = nullptr, *reader = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ExecOn(db, kLogged +
                 " PRAGMA cache_size=-64;"
                 " CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, body BLOB)");
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  const std::string total = "SELECT sum(n) FROM t";
  ExecOn(db, "BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300)"
             " INSERT INTO t (n, body) SELECT 1, zeroblob(2000) FROM k;"
             " UPDATE t SET n = 2; COMMIT");
  EXPECT_EQ(ValueOn(reader, total), 600);
  EXPECT_EQ(ValueOfACopy(path, total), 600);
  // The last row's page is still in the writer's cache: the commit reads nothing first.
  ExecOn(db, "UPDATE t SET n = 7 WHERE id = 300");
  EXPECT_EQ(ValueOn(reader, total), 605);
  EXPECT_EQ(ValueOfACopy(path, total), 605);
  sqlite_api::sqlite3_close(reader);
  sqlite_api::sqlite3_close(db);
}

// The unix file system's pwrite, failing the write of a frame header alone that ends a commit
// (its second word, the database's size, is not 0): the checksums' rewrite of the test above.
std::atomic<int> failed_headers{0};
ssize_t CommitHeaderFailingPwrite(int fd, const void* buf, size_t n, off_t at) {
  const auto* b = static_cast<const unsigned char*>(buf);
  if (n == 24 && (b[4] | b[5] | b[6] | b[7]) != 0) {
    ++failed_headers;
    errno = EIO;
    return -1;
  }
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  return reinterpret_cast<Pwrite>(real_pwrite)(fd, buf, n, at);
}

// That rewrite's commit frame header failing to reach the file fails the commit, as it does on
// the default VFS: neither another connection nor a copy of the files then has the transaction.
TEST(SqliteDatabaseTest, ACommitWhoseRewrittenHeaderCannotBeWrittenFails) {
  UseWalWriteBuffer();
  TempDir dir;
  const std::string path = dir.File("t.db");
  sqlite_api::sqlite3 *db = nullptr, *reader = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ExecOn(db, kLogged +
                 " PRAGMA cache_size=-64;"
                 " CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, body BLOB)");
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  {
    SwappedSystemCall failing(
        "pwrite", reinterpret_cast<sqlite_api::sqlite3_syscall_ptr>(CommitHeaderFailingPwrite),
        &real_pwrite);
    ASSERT_TRUE(failing.ok());
    const int rc = sqlite_api::sqlite3_exec(
        db,
        "BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300)"
        " INSERT INTO t (n, body) SELECT 1, zeroblob(2000) FROM k; UPDATE t SET n = 2; COMMIT",
        nullptr, nullptr, nullptr);
    EXPECT_NE(rc, SQLITE_OK);
    EXPECT_GT(failed_headers.load(), 0);
  }
  (void)sqlite_api::sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  const std::string rows = "SELECT count(*) FROM t";
  EXPECT_EQ(ValueOn(reader, rows), 0);
  EXPECT_EQ(ValueOfACopy(path, rows), 0);
  sqlite_api::sqlite3_close(reader);
  sqlite_api::sqlite3_close(db);
}

// A transaction that spilled frames and then rolled back leaves them past the log's end, where
// the next writer's commits go: another connection's here. The frames the layer still kept for
// the rolled-back one must not reach the file after those commits (when the first connection
// reads again), for the readers, for a process that starts after this one died, and for the
// database once a checkpoint has copied the log into it.
TEST(SqliteDatabaseTest, ARolledBackTransactionsFramesNeverOverwriteLaterCommits) {
  UseWalWriteBuffer();
  TempDir dir;
  const std::string path = dir.File("t.db");
  sqlite_api::sqlite3 *a = nullptr, *b = nullptr, *reader = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &a), SQLITE_OK);
  ExecOn(a,
         kLogged +
             " PRAGMA cache_size=-64;"
             " CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, body BLOB);"
             " WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200)"
             " INSERT INTO t SELECT i, 1, zeroblob(1000) FROM k; PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &b), SQLITE_OK);
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ExecOn(b, "PRAGMA synchronous=NORMAL");
  ExecOn(a, "BEGIN; WITH RECURSIVE k(i) AS"
            " (SELECT 1001 UNION ALL SELECT i + 1 FROM k WHERE i < 1040)"
            " INSERT INTO t SELECT i, 1, zeroblob(3000) FROM k; ROLLBACK");
  for (int i = 1; i <= 20; ++i) {
    ExecOn(b, "UPDATE t SET n = n + 1 WHERE id = " + std::to_string(10 * i));
  }
  const std::string total = "SELECT sum(n) FROM t";
  EXPECT_EQ(ValueOn(a, total), 220);
  EXPECT_EQ(ValueOn(reader, total), 220);
  EXPECT_EQ(ValueOfACopy(path, total), 220);
  ExecOn(b, "UPDATE t SET n = n + 1 WHERE id = 1; PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(ValueOn(reader, total), 221);
  EXPECT_EQ(ValueOn(reader, "SELECT count(*) FROM pragma_integrity_check"
                            " WHERE integrity_check <> 'ok'"),
            0);
  sqlite_api::sqlite3_close(reader);
  sqlite_api::sqlite3_close(b);
  sqlite_api::sqlite3_close(a);
}

// After a crash the next process's first connection recovers the log, reading up to its first
// frame that is not valid: where the next commit's frame goes. That commit's page reaches the
// file too.
TEST(SqliteDatabaseTest, TheFirstCommitAfterTheLogsRecoveryReachesTheFile) {
  UseWalWriteBuffer();
  TempDir dir, restarted;
  const std::string path = dir.File("t.db");
  sqlite_api::sqlite3* db = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // A checkpoint, then one commit: the log starts over, with the older frames after the new one.
  ExecOn(db, kLogged +
                 " CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, body BLOB);"
                 " CREATE TABLE u (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO u VALUES (1, 1);"
                 " WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100)"
                 " INSERT INTO t SELECT i, 1, zeroblob(1000) FROM k;"
                 " PRAGMA wal_checkpoint(PASSIVE); UPDATE u SET n = 2 WHERE id = 1");
  // The files as a process that died now leaves them, opened by the next one.
  const std::string copy = restarted.File("t.db");
  for (const char* suffix : {"", "-wal"}) std::filesystem::copy_file(path + suffix, copy + suffix);
  sqlite_api::sqlite3_close(db);
  sqlite_api::sqlite3 *writer = nullptr, *reader = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(copy.c_str(), &writer), SQLITE_OK);
  ExecOn(writer, "PRAGMA synchronous=NORMAL; UPDATE t SET n = 5 WHERE id = 50");
  ASSERT_EQ(sqlite_api::sqlite3_open(copy.c_str(), &reader), SQLITE_OK);
  const std::string total = "SELECT sum(n) FROM t";
  EXPECT_EQ(ValueOn(reader, total), 104);
  EXPECT_EQ(ValueOfACopy(copy, total), 104);
  sqlite_api::sqlite3_close(reader);
  sqlite_api::sqlite3_close(writer);
}

// Random runs of the writes a server makes, each step checked once it returns: another
// connection reads what a model of the table holds, and a copy of the files (what a process that
// died then would find) holds it too, or else what a copy holds of the same steps written through
// the default VFS alone. The steps: single-row writes; transactions larger than the page cache,
// so that they spill frames before their commit, that change rows they wrote already (pages
// written twice), some rolled back, some to a savepoint; checkpoints, so that the log starts over
// from its start, cut back to the size limit set at the time; restarts, a new process's
// connections on the files a dead one left, which recover the log.
// The default VFS's copy is the measure where the model's rows are missing: SQLite itself (3.40)
// leaves files that lose a transaction that rolled back to a savepoint after it had rewritten a
// frame written since (the frames written after the rollback keep blank checksums), and every
// later one, until the log starts over.
TEST(SqliteDatabaseTest, RandomWritesAreInTheFileAndSeenByAReaderWhenTheyReturn) {
  UseWalWriteBuffer();
  constexpr uint32_t kSeed = 20261218;
  std::mt19937 rng(kSeed);
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  TempDir dir;
  // Two writers and a reader through the layer, each step on one of the writers, and the same
  // steps on two writers through the default VFS alone. A restart takes each process's files to
  // new names and opens new connections there: the old ones stay open, as a process that died
  // closes nothing (they are closed at the end).
  int generation = 0;
  std::string path, plain_path;
  sqlite_api::sqlite3 *db[2] = {}, *plain[2] = {}, *reader = nullptr;
  std::vector<sqlite_api::sqlite3*> dead;
  auto open_all = [&] {
    for (int w = 0; w < 2; ++w) {
      ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &db[w]), SQLITE_OK);
      ASSERT_EQ(sqlite_api::sqlite3_open_v2(plain_path.c_str(), &plain[w],
                                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
                SQLITE_OK);
      for (auto* on : {db[w], plain[w]}) {
        ExecOn(on, kLogged + " PRAGMA cache_size=-64");
      }
    }
    ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  };
  auto name_files = [&] {
    path = dir.File("t" + std::to_string(generation) + ".db");
    plain_path = dir.File("plain" + std::to_string(generation) + ".db");
  };
  name_files();
  open_all();
  for (auto* on : {db[0], plain[0]}) {
    ExecOn(on, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, body BLOB)");
  }
  // The rows' count and a sum over their ids and values (each below 1000) as one number: a copy
  // answers one query.
  const std::string state =
      "SELECT count(*) * 1000000000000 + coalesce(sum(id * 1000 + n), 0) FROM t";
  std::map<int64_t, int64_t> rows;  // id -> n, as committed
  auto expected = [&] {
    int64_t sum = 0;
    for (const auto& [id, n] : rows) sum += id * 1000 + n;
    return static_cast<int64_t>(rows.size()) * 1000000000000 + sum;
  };
  // A change of `count` rows from id `from` on, in SQL and in the model m: rows written anew, or
  // updated, or deleted; half the updates and deletes are of the rows written last (in a
  // transaction, often its own). The ids are reused, so that the table stays small.
  int64_t written_last = 1;
  auto change = [&](std::map<int64_t, int64_t>& m, int64_t count) {
    const std::string body = "zeroblob(" + std::to_string(pick(100, 1000)) + ")";
    const int64_t kind = pick(0, 4), v = pick(1, 999);
    const int64_t from = kind >= 2 && pick(0, 1) ? written_last : pick(1, 600);
    const int64_t to = from + count - 1;
    const std::string ids = std::to_string(from) + " AND " + std::to_string(to) + "; ";
    if (kind < 2) {
      written_last = from;
      for (int64_t id = from; id <= to; ++id) m[id] = (id + v) % 1000;
      return "WITH RECURSIVE k(i) AS (SELECT " + std::to_string(from) +
             " UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(to) +
             ") INSERT OR REPLACE INTO t SELECT i, (i + " + std::to_string(v) + ") % 1000, " +
             body + " FROM k; ";
    }
    const auto first = m.lower_bound(from), last = m.upper_bound(to);
    if (kind == 4) {
      m.erase(first, last);
      return "DELETE FROM t WHERE id BETWEEN " + ids;
    }
    for (auto it = first; it != last; ++it) it->second = (it->second + v) % 1000;
    return "UPDATE t SET n = (n + " + std::to_string(v) + ") % 1000, body = " + body +
           " WHERE id BETWEEN " + ids;
  };

  // The rows a connection reads, for the model.
  auto rows_of = [](sqlite_api::sqlite3* on) {
    std::map<int64_t, int64_t> out;
    sqlite_api::sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite_api::sqlite3_prepare_v2(on, "SELECT id, n FROM t", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite_api::sqlite3_step(st) == SQLITE_ROW) {
      out[sqlite_api::sqlite3_column_int64(st, 0)] = sqlite_api::sqlite3_column_int64(st, 1);
    }
    sqlite_api::sqlite3_finalize(st);
    return out;
  };

  for (int step = 0; step < 300 && !::testing::Test::HasFailure(); ++step) {
    std::string sql;
    const int64_t kind = pick(0, 19);
    if (kind == 19) {
      SCOPED_TRACE("seed " + std::to_string(kSeed) + ", step " + std::to_string(step) +
                   ": restart");
      for (auto* on : {db[0], db[1], plain[0], plain[1], reader}) dead.push_back(on);
      const std::string from = path, plain_from = plain_path;
      ++generation;
      name_files();
      for (const char* suffix : {"", "-wal"}) {
        for (const auto& [a, b] : {std::pair{from, path}, std::pair{plain_from, plain_path}}) {
          if (!std::filesystem::exists(a + suffix)) continue;
          std::filesystem::copy_file(a + suffix, b + suffix);
        }
      }
      open_all();
      // The new process finds in the layer's files what it finds in the default VFS's; what
      // SQLite itself lost there (see above) is the model's from now on.
      const int64_t found = ValueOn(reader, state), plain_found = ValueOn(plain[0], state);
      EXPECT_EQ(found, plain_found) << "the model's: " << expected();
      if (plain_found != expected()) rows = rows_of(plain[0]);
      continue;
    }
    if (kind < 10) {
      sql = change(rows, 1);
    } else if (kind < 16) {
      // Up to 600 rows of up to 1 kB against a cache of 16 pages: nearly all of these spill. The
      // savepoint, if any, is set before one of the changes and rolled back to after some.
      std::map<int64_t, int64_t> m = rows, saved;
      const int64_t changes = pick(2, 6), savepoint = pick(0, changes + 2);
      sql = "BEGIN; ";
      for (int64_t i = 0; i < changes; ++i) {
        if (i == savepoint) {
          saved = m;
          sql += "SAVEPOINT s; ";
        }
        sql += change(m, pick(5, 100));
        if (i > savepoint && pick(0, 2) == 0) {
          m = saved;
          sql += "ROLLBACK TO s; ";
        }
      }
      const bool commit = pick(0, 3) > 0;
      if (commit) rows = m;
      sql += commit ? "COMMIT" : "ROLLBACK";
    } else if (kind < 18) {
      sql = pick(0, 1) ? "PRAGMA wal_checkpoint(PASSIVE)" : "PRAGMA wal_checkpoint(TRUNCATE)";
    } else {
      const int64_t limits[] = {-1, 0, 16 << 10, 256 << 10, 1 << 20};
      sql = "PRAGMA journal_size_limit=" + std::to_string(limits[pick(0, 4)]);
    }
    const int w = static_cast<int>(pick(0, 1));
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", step " + std::to_string(step) + ", writer " +
                 std::to_string(w) + ": " + sql);
    ExecOn(db[w], sql);
    ExecOn(plain[w], sql);
    EXPECT_EQ(ValueOn(reader, state), expected());
    // A copy costs some milliseconds: one after each transaction and checkpoint, and after every
    // fourth step.
    if (step % 4 == 0 || (kind >= 10 && kind < 18)) {
      std::string error, plain_error;
      if (const int64_t copied = ValueOfACopy(path, state, &error); copied != expected()) {
        const int64_t plain_copied = ValueOfACopy(plain_path, state, &plain_error);
        EXPECT_EQ(std::make_pair(copied, error), std::make_pair(plain_copied, plain_error))
            << "the model's: " << expected();
      }
    }
  }
  for (auto* on : {plain[0], plain[1], db[0], db[1], reader}) dead.push_back(on);
  for (auto* on : dead) sqlite_api::sqlite3_close(on);
}

// The unix file system's pread of one file (by its inode), counted while counting is set.
std::atomic<bool> counting_log_reads{false};
std::atomic<ino_t> counted_inode{0};
std::atomic<int> log_reads{0};
sqlite_api::sqlite3_syscall_ptr real_pread = nullptr;
ssize_t CountedPread(int fd, void* buf, size_t n, off_t at) {
  struct stat st;
  if (counting_log_reads && fstat(fd, &st) == 0 && st.st_ino == counted_inode) ++log_reads;
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  return reinterpret_cast<Pread>(real_pread)(fd, buf, n, at);
}

// A connection reads the log from memory, and what it reads is what the file holds: also the
// frames a writer outside the layer added (another process's, as the default VFS writes them),
// and after that writer cut the log back to nothing and the layer's writer filled it again.
TEST(SqliteDatabaseTest, LogReadsComeFromMemoryAndShowEveryWritersFrames) {
  UseWalWriteBuffer();
  TempDir dir;
  const std::string path = dir.File("t.db");
  sqlite_api::sqlite3 *db = nullptr, *reader = nullptr, *outside = nullptr;
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ExecOn(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
             " CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, body BLOB)");
  ASSERT_EQ(sqlite_api::sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite_api::sqlite3_open_v2(path.c_str(), &outside, SQLITE_OPEN_READWRITE, "unix"),
            SQLITE_OK);
  ExecOn(outside, "PRAGMA wal_autocheckpoint=0");
  auto sum = [&] {
    sqlite_api::sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite_api::sqlite3_prepare_v2(reader, "SELECT count(*), sum(n) FROM t", -1, &st,
                                             nullptr),
              SQLITE_OK);
    counting_log_reads = true;
    std::pair<int64_t, int64_t> out{-1, -1};
    if (sqlite_api::sqlite3_step(st) == SQLITE_ROW)
      out = {sqlite_api::sqlite3_column_int64(st, 0), sqlite_api::sqlite3_column_int64(st, 1)};
    counting_log_reads = false;
    sqlite_api::sqlite3_finalize(st);
    return out;
  };
  struct stat wal;
  ASSERT_EQ(stat((path + "-wal").c_str(), &wal), 0);
  counted_inode = wal.st_ino;
  SwappedSystemCall counted("pread", reinterpret_cast<sqlite_api::sqlite3_syscall_ptr>(CountedPread),
                            &real_pread);
  ASSERT_TRUE(counted.ok());

  int64_t rows = 0, total = 0;
  auto insert = [&](sqlite_api::sqlite3* on, int n) {
    // Pages enough that the reader's cache cannot hold the table between commits.
    ExecOn(on, "INSERT INTO t (n, body) VALUES (" + std::to_string(n) + ", zeroblob(9000))");
    ++rows, total += n;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= 20; ++i) {
      insert(i % 2 ? db : outside, i);
      EXPECT_EQ(sum(), std::make_pair(rows, total)) << "round " << round << ", insert " << i;
    }
    // The writer outside the layer empties the log into the database and cuts it to nothing.
    ExecOn(outside, "PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
    EXPECT_EQ(sum(), std::make_pair(rows, total));
  }
  EXPECT_EQ(log_reads.load(), 0) << "the reader's pages of the log came from the kernel";
  sqlite_api::sqlite3_close(outside);
  sqlite_api::sqlite3_close(reader);
  sqlite_api::sqlite3_close(db);
}

TEST(SqliteDatabaseTest, UnusableFileFails) {
  TempDir dir;
  EXPECT_FALSE(Database::OpenSqlite(SqliteConfig{dir.File("missing/folder/x.db")}).ok());
}

// The same behaviour on both engines.
class DatabaseTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    db_ = GetParam() == Dialect::kSqlite ? OpenTestSqlite(dir_) : OpenTestMysql("dbtest");
    ASSERT_TRUE(db_);
  }
  std::string Create() {
    return GetParam() == Dialect::kSqlite
               ? "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(50) NOT "
                 "NULL, n BIGINT, f DOUBLE, note TEXT)"
               : "CREATE TABLE t (id BIGINT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(50) NOT "
                 "NULL, n BIGINT, f DOUBLE, note TEXT)";
  }
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_P(DatabaseTest, BindsParametersAndReadsRows) {
  ASSERT_TRUE(db_->Exec(Create()).ok());
  // A value with quotes and a placeholder mark stays a value.
  const std::string tricky = "x'); DROP TABLE t; -- ?";
  auto ins = db_->Exec("INSERT INTO t (name, n, f, note) VALUES (?, ?, ?, ?)",
                       {tricky, int64_t{1} << 40, 2.5, nullptr});
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  EXPECT_EQ(ins->affected_rows, 1);
  EXPECT_EQ(ins->last_insert_id, 1);

  auto row = db_->QueryRow("SELECT id, name, n, f, note FROM t WHERE name = ?", {tricky});
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->Int("id"), 1);
  EXPECT_EQ(row->Text("NAME"), tricky);
  EXPECT_EQ(row->Int("n"), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(row->Get("f").Double(), 2.5);
  EXPECT_TRUE(row->Get("note").IsNull());

  auto upd = db_->Exec("UPDATE t SET n = ? WHERE id = ?", {7, 1});
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->affected_rows, 1);
  EXPECT_EQ(upd->last_insert_id, 0);

  auto none = db_->QueryRow("SELECT id FROM t WHERE id = ?", {99});
  EXPECT_TRUE(none.status().IsNotFound());
  auto bad = db_->Query("SELECT nope FROM t");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.status().IsNotFound());
}

TEST_P(DatabaseTest, TransactionsCommitOrRollBack) {
  ASSERT_TRUE(db_->Exec(Create()).ok());
  {
    auto s = db_->Borrow();
    ASSERT_TRUE(s.ok());
    auto tx = Transaction::Begin(*s);
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    ASSERT_TRUE(s->Exec("INSERT INTO t (name) VALUES (?)", {"kept"}).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  {
    auto s = db_->Borrow();
    auto tx = Transaction::Begin(*s);
    ASSERT_TRUE(s->Exec("INSERT INTO t (name) VALUES (?)", {"dropped"}).ok());
    // Leaving the scope without a commit rolls back.
  }
  {
    auto s = db_->Borrow();
    ASSERT_TRUE(s->Begin().ok());
    ASSERT_TRUE(s->Exec("INSERT INTO t (name) VALUES (?)", {"returned open"}).ok());
    // The session goes back to the pool with its transaction open: rolled back.
  }
  auto rows = db_->Query("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text("name"), "kept");
}

TEST_P(DatabaseTest, ScriptRunsSeveralStatements) {
  ASSERT_TRUE(db_->Exec(Create()).ok());
  auto s = db_->Borrow();
  Status st = s->ExecScript("INSERT INTO t (name) VALUES ('a'); INSERT INTO t (name) VALUES ('b');");
  if (GetParam() == Dialect::kMysql) {
    // Without multiStatements MySQL refuses the second statement.
    EXPECT_FALSE(st.ok());
  } else {
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(s->QueryRow("SELECT COUNT(*) AS c FROM t")->Int("c"), 2);
  }
  EXPECT_FALSE(s->ExecScript("NOT SQL AT ALL").ok());
  // The connection stays usable after a failed script.
  EXPECT_TRUE(s->QueryRow("SELECT 1 AS one").ok());
}

TEST_P(DatabaseTest, ConcurrentBorrowersGetTheirOwnConnections) {
  ASSERT_TRUE(db_->Exec(Create()).ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!db_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {"w", t * 100 + i}).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS c FROM t")->Int("c"), 160);
  EXPECT_LE(db_->idle_count(), 8);
  EXPECT_EQ(db_->open_count(), db_->idle_count());
}

// Deferred writes: outside a scope one runs at once; inside, SQLite queues it and hands its
// outcome over when the scope settles, MySQL runs it at once. Either way the writes keep their
// order with the writes that wait, the thread's reads see them, and a broken constraint fails
// that write alone. A nested scope settles its own writes.
TEST_P(DatabaseTest, DeferredWritesKeepTheirOrderAndReportWhenTheySettle) {
  const bool sqlite = GetParam() == Dialect::kSqlite;
  ASSERT_TRUE(db_->Exec("CREATE TABLE d (name VARCHAR(20) PRIMARY KEY, n BIGINT)").ok());
  std::vector<std::string> outcomes;  // in the order the handlers ran
  auto noted = [&](std::string what) {
    return [&outcomes, what](const Status& st) { outcomes.push_back(what + (st.ok() ? ":ok" : ":failed")); };
  };
  EXPECT_FALSE(db_->Defers());
  db_->ExecDeferred("INSERT INTO d (name, n) VALUES (?, ?)", {"a", 1}, noted("alone"));
  EXPECT_EQ(outcomes, std::vector<std::string>{"alone:ok"}) << "outside a scope it runs at once";
  outcomes.clear();
  {
    DeferredWrites scope;
    EXPECT_EQ(db_->Defers(), sqlite);
    db_->ExecDeferred("INSERT INTO d (name, n) VALUES (?, ?)", {"b", 1}, noted("b"));
    db_->ExecDeferred("INSERT INTO d (name, n) VALUES (?, ?)", {"a", 9}, noted("a again"));
    db_->ExecDeferred("UPDATE d SET n = ? WHERE name = ?", {2, "b"}, noted("b to 2"));
    EXPECT_EQ(outcomes.size(), sqlite ? 0u : 3u);
    ASSERT_TRUE(db_->Exec("UPDATE d SET n = n * 10 WHERE name = ?", {"b"}).ok());
    {
      DeferredWrites inner;
      db_->ExecDeferred("INSERT INTO d (name, n) VALUES (?, ?)", {"c", 3}, noted("c"));
    }
    EXPECT_EQ(outcomes.size(), sqlite ? 1u : 4u) << "the inner scope settled its own";
    auto b = db_->QueryRow("SELECT n FROM d WHERE name = ?", {"b"});
    ASSERT_TRUE(b.ok()) << b.status().message();
    EXPECT_EQ(b->Int("n"), 20) << "the waited write came after the deferred ones";
    scope.Settle();
    EXPECT_TRUE(DeferredWrites::Current() == &scope);
  }
  EXPECT_EQ(DeferredWrites::Current(), nullptr);
  std::vector<std::string> expected = {"b:ok", "a again:failed", "b to 2:ok", "c:ok"};
  if (sqlite) std::rotate(expected.begin(), expected.begin() + 3, expected.end());  // the inner one first
  EXPECT_EQ(outcomes, expected);
  EXPECT_EQ(db_->QueryRow("SELECT n FROM d WHERE name = ?", {"a"})->Int("n"), 1);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS c FROM d")->Int("c"), 3);
}

// Callers that defer and callers that wait, on many threads at once: every write is committed
// once and every deferred one reports, however the batches fall (writes left with no caller
// waiting for them are run by the batch's runner).
TEST(SqliteDatabaseTest, DeferredAndWaitedWritesFromManyThreadsAllCommit) {
  TempDir dir;
  auto db = OpenTestSqlite(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)").ok());
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> reported{0}, failed{0}, unseen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DeferredWrites scope;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::to_string(t) + "." + std::to_string(i);
        if (i % 3 == 2) {
          if (!db->Exec("INSERT INTO t (name) VALUES (?)", {name}).ok()) ++failed;
        } else {
          db->ExecDeferred("INSERT INTO t (name) VALUES (?)", {name}, [&](const Status& st) {
            ++reported;
            if (!st.ok()) ++failed;
          });
        }
        if (i % 25 == 24 && !db->QueryRow("SELECT id FROM t WHERE name = ?", {name}).ok()) ++unseen;
        if (i % 50 == 49) scope.Settle();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unseen.load(), 0) << "a thread reads its own deferred writes";
  EXPECT_EQ(reported.load(), kThreads * (kEach - kEach / 3));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) AS c FROM t")->Int("c"), kThreads * kEach);
}

TEST(SqliteDatabaseTest, KeepsEveryConnectionItOpened) {
  TempDir dir;
  auto db = OpenTestSqlite(dir);
  ASSERT_TRUE(db);
  std::vector<Session> lent;
  for (int i = 0; i < 20; ++i) {
    auto s = db->Borrow();
    ASSERT_TRUE(s.ok()) << s.status().message();
    lent.push_back(std::move(s.value()));
  }
  lent.clear();
  EXPECT_EQ(db->open_count(), 20);
  EXPECT_EQ(db->idle_count(), 20);
  for (int i = 0; i < 20; ++i) lent.push_back(std::move(db->Borrow().value()));
  EXPECT_EQ(db->open_count(), 20);  // reused, none opened
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest,
                         ::testing::Values(Dialect::kSqlite, Dialect::kMysql),
                         [](const auto& info) {
                           return info.param == Dialect::kSqlite ? "Sqlite" : "Mysql";
                         });

TEST(MysqlDatabaseTest, MultiStatementsWhenTheDsnAsksForThem) {
  auto db = OpenTestMysql("multi", true);
  ASSERT_TRUE(db);
  auto s = db->Borrow();
  ASSERT_TRUE(s->ExecScript("CREATE TABLE a (x INT); INSERT INTO a VALUES (1); SELECT 1;").ok());
  EXPECT_EQ(s->QueryRow("SELECT COUNT(*) AS c FROM a")->Int("c"), 1);
}

TEST(MysqlDatabaseTest, UnreachableServerFails) {
  MysqlConfig c;
  c.port = std::to_string(vireon::testing::FreePort());
  c.user = "root";
  c.connect_timeout_s = 2;
  EXPECT_FALSE(Database::OpenMysql(c).ok());
}

TEST(RegistryTest, NamesAreUnique) {
  ResetDatabases();
  TempDir dir;
  ASSERT_TRUE(RegisterDataBase("default", OpenTestSqlite(dir, "a.db")).ok());
  EXPECT_FALSE(RegisterDataBase("default", OpenTestSqlite(dir, "b.db")).ok());
  EXPECT_NE(DefaultDatabase(), nullptr);
  EXPECT_EQ(GetDatabase("shard1"), nullptr);
  ResetDatabases();
  EXPECT_EQ(DefaultDatabase(), nullptr);
}

}  // namespace
}  // namespace vireon::storage
