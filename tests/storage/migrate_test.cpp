/*
 * Runs folders of SQL files against a MySQL database created for each test, then checks which
 * versions were recorded in schema_version and which tables exist. A MigrateTest case writes its
 * files into dir_, calls HandleDBMigrate or Migrate on the same DSN, and looks at the outcome
 * through db_, a connection of its own. The last test uses neither folder nor fixture: it takes
 * the database-backed lock on SQLite and MySQL in turn and checks who may take and release it.
 */
#include "storage/migrate.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "testing/databases.h"

namespace vireon::storage {
namespace {

using vireon::testing::TempDir;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The DSN has to carry multiStatements=true, because File() puts two statements into each
    // file.
    dsn_ = testing::CreateMysqlDatabase("migrate", true);
    ASSERT_FALSE(dsn_.empty());
    auto db = Database::OpenMysql(*ParseMysqlDsn(dsn_));
    ASSERT_TRUE(db.ok());
    db_ = std::move(db.value());
  }
  Status Run() { return HandleDBMigrate(2, 4, "default", dsn_, dir_.path()); }
  // Sorted by id, so the result shows the order in which files were applied, not their name order.
  // Call it after a run, because it reads the rows without checking the query.
  std::vector<std::string> Applied() {
    std::vector<std::string> v;
    auto rows = db_->Query("SELECT version FROM schema_version ORDER BY id");
    for (auto& r : *rows) v.push_back(r.Text("version"));
    return v;
  }
  // CREATE TABLE has no IF NOT EXISTS, so applying the same file twice fails. A second Run() that
  // succeeds therefore shows that recorded files were skipped.
  void File(const std::string& name, const std::string& table) {
    dir_.Write(name, "CREATE TABLE `" + table + "` (x INT); INSERT INTO `" + table + "` VALUES (1);");
  }

  TempDir dir_;
  std::string dsn_;
  std::unique_ptr<Database> db_;
};

TEST_F(MigrateTest, AppliesNewFilesInTextOrder) {
  File("001.sql", "a");
  File("002.sql", "b");
  File("9.sql", "c");
  File("10.sql", "d");
  ASSERT_TRUE(Run().ok());
  // "10.sql" sorts before "9.sql".
  EXPECT_EQ(Applied(), (std::vector<std::string>{"001.sql", "002.sql", "10.sql", "9.sql"}));
  // One row means the second statement of the file ran too, and ran once.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) AS c FROM d")->Int("c"), 1);

  // Only what sorts after the newest version runs; an older newcomer never does.
  File("003.sql", "e");
  // The newest version is now "9.sql". "95.sql" sorts after it because '5' is greater than '.',
  // while "003.sql" sorts before it.
  File("95.sql", "f");
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(Applied().back(), "95.sql");
  EXPECT_TRUE(testing::HasTable(*db_, "f"));
  EXPECT_FALSE(testing::HasTable(*db_, "e"));
}

TEST_F(MigrateTest, NamesBeginningWithVCountAndOthersAreSkipped) {
  File("version5.txt", "v5");
  // This text would fail as SQL, so the successful run shows that it was never executed.
  dir_.Write("notes.txt", "not sql at all");
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(Applied(), (std::vector<std::string>{"version5.txt"}));
}

TEST_F(MigrateTest, AFolderNamedLikeAVersionFailsAtTheRead) {
  // Writing the inner file creates the folder vnext. Its name begins with v, so it is taken for a
  // version and only the attempt to read it fails.
  dir_.Write("vnext/inner.sql", "");
  Status st = Run();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("[Migrate] default db =>ReadFile vnext, err:"), std::string::npos)
      << st.message();
}

TEST_F(MigrateTest, AFailedFileIsNotRecordedAndStopsTheRest) {
  File("001.sql", "a");
  dir_.Write("002.sql", "INSERT INTO no_such_table VALUES (1);");
  File("003.sql", "c");
  Status st = Run();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("[Migrate] default db =>exec 002.sql, err:"), std::string::npos);
  // The files before the failing one stay applied and recorded, so the next run would begin at
  // 002.sql.
  EXPECT_EQ(Applied(), (std::vector<std::string>{"001.sql"}));
  EXPECT_FALSE(testing::HasTable(*db_, "c"));
}

TEST_F(MigrateTest, MissingFolderAppliesNothing) {
  EXPECT_TRUE(HandleDBMigrate(2, 4, "default", dsn_, dir_.File("absent")).ok());
  EXPECT_TRUE(Applied().empty());
}

TEST_F(MigrateTest, UnreadableVersionStopsInsteadOfRerunningEverything) {
  File("001.sql", "a");
  // A schema_version without the version column: the read fails.
  ASSERT_TRUE(db_->Exec("CREATE TABLE schema_version (id INT)").ok());
  // If the failed read counted as "no version yet", 001.sql would run here and table a would
  // exist.
  Status st = Run();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("read current version"), std::string::npos) << st.message();
  EXPECT_FALSE(testing::HasTable(*db_, "a"));
}

TEST_F(MigrateTest, TwoStatementsNeedMultiStatementsInTheDsn) {
  File("001.sql", "a");
  // Cuts the DSN at the parameter. The connection still opens, but the server then refuses a text
  // of two statements.
  std::string single = dsn_.substr(0, dsn_.find("&multiStatements=true"));
  EXPECT_FALSE(HandleDBMigrate(2, 4, "shard", single, dir_.path()).ok());
  EXPECT_TRUE(Applied().empty());
}

TEST_F(MigrateTest, BadConnectionTextFailsToOpen) {
  Status st = HandleDBMigrate(2, 4, "x", "not a dsn", dir_.path());
  // rfind with position 0 matches only at the start, so this checks the prefix of the message.
  EXPECT_EQ(st.message().rfind("[Migrate]=>db(x) Open , err:", 0), 0u) << st.message();
}

// Plays a node that does not get the lock, and counts UnLock calls to show that a lock never taken
// is not released either.
class RefusingLock : public MigrateLock {
 public:
  bool TryLock() override { return false; }
  void UnLock() override { ++unlocks; }
  int unlocks = 0;
};

TEST_F(MigrateTest, ANodeWithoutTheLockMigratesNothing) {
  File("001.sql", "a");
  // Migrate gets no DSN, so the process settings must point at this test's database first.
  testing::UseMysqlSettings(dsn_);
  RefusingLock lock;
  EXPECT_TRUE(Migrate(2, 4, MigrateOptions{dir_.path(), &lock, "10.0.0.1"}).ok());
  EXPECT_FALSE(testing::HasTable(*db_, "a"));
  EXPECT_EQ(lock.unlocks, 0);
  // Without a lock (no Redis) the default database is migrated.
  EXPECT_TRUE(Migrate(2, 4, MigrateOptions{dir_.path(), nullptr, ""}).ok());
  EXPECT_TRUE(testing::HasTable(*db_, "a"));
}

TEST(DatabaseLockTest, OneHolderAtATimeWithLongNames) {
  TempDir dir;
  auto db = testing::OpenTestSqlite(dir);
  ModelRegistry r;
  ASSERT_TRUE(r.Register(DatabaseLockModel()).ok());
  ASSERT_TRUE(r.SyncSchema(*db).ok());
  // SyncSchema does not create unique indexes on SQLite, so they need this separate call.
  r.CreateSqliteUniqueIndexes(*db);
  auto mysql = testing::OpenTestMysql("lock");
  ASSERT_TRUE(mysql);
  ASSERT_TRUE(r.SyncSchema(*mysql).ok());

  const std::string name = "rdl#1234567890#node-with-a-long-id-0123456789abcdef";
  ASSERT_GT(name.size(), 32u);
  for (Database* d : {db.get(), mysql.get()}) {
    ASSERT_TRUE(TryDatabaseLock(*d, name, "me").ok());
    EXPECT_FALSE(TryDatabaseLock(*d, name, "other").ok());
    // A release by someone else finds nothing and leaves the lock in place, as the owner's
    // successful release on the next line shows.
    EXPECT_TRUE(ReleaseDatabaseLock(*d, name, "other").IsNotFound());
    EXPECT_TRUE(ReleaseDatabaseLock(*d, name, "me").ok());
    EXPECT_TRUE(TryDatabaseLock(*d, name, "other").ok());
    EXPECT_EQ(d->QueryRow("SELECT resource FROM database_lock")->Text("resource"), name);
  }
}

}  // namespace
}  // namespace vireon::storage
