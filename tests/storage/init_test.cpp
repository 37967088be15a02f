/*
 * Runs InitStorage against real SQLite files and MySQL databases and checks what it leaves behind:
 * registered databases, their tables, and the session provider and config it returns. Settings,
 * the database registry and the sharding store are process-wide, so the fixture resets them around
 * each test. A test sets its options and flags first, calls InitStorage, then reaches the
 * databases through the registry.
 */
#include "storage/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/fake_kv.h"
#include "storage/model.h"
#include "storage/sharding.h"
#include "testing/databases.h"
#include "utils/redis_pool.h"
#include "utils/snowflake.h"

namespace vireon::storage {
namespace {

using vireon::testing::TempDir;

class InitStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag = {};
    ResetDatabases();
    SetShardingKv(nullptr);
    options_.sqlite_path = dir_.File("vireon.db");
    options_.session_dir = dir_.File("session");
    options_.sql_dir = dir_.File("sql");
  }
  // Runs before the fixture's members are destroyed, so the registry is emptied while dir_ still
  // exists.
  void TearDown() override {
    ResetDatabases();
    SetShardingKv(nullptr);
    env::RunTimeCmdFlag = {};
  }
  TempDir dir_;
  StorageOptions options_;
};

TEST_F(InitStorageTest, SqliteFileSchemaAndSessionFolder) {
  auto r = InitStorage(options_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->provider, "file");
  EXPECT_EQ(r->config, options_.session_dir);
  EXPECT_TRUE(std::filesystem::is_directory(options_.session_dir));

  struct stat st {};
  ASSERT_EQ(::stat(options_.sqlite_path.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file that was opened

  Database* db = DefaultDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(testing::HasTable(*db, "database_lock"));
  EXPECT_TRUE(db->QueryRow("SELECT name FROM sqlite_master WHERE type='index' AND name=?",
                           {"database_lock_uniq"})
                  .ok());

  // A later start on the same file: the index statements fail and are ignored.
  ResetDatabases();
  auto again = InitStorage(options_);
  ASSERT_TRUE(again.ok()) << again.status().message();
}

// A new file gives deleted rows' pages back; a file made before that could be (auto_vacuum
// off) is switched once at start-up, keeping its rows.
TEST_F(InitStorageTest, SqliteFileGivesFreedPagesBack) {
  {
    // The enclosing block ends the life of both databases before InitStorage opens the old file
    // itself.
    auto made = Database::OpenSqlite(SqliteConfig{dir_.File("new.db")});
    ASSERT_TRUE(made.ok());
    EXPECT_EQ((*made)->QueryRow("PRAGMA auto_vacuum")->Int("auto_vacuum"), 2);  // incremental
    auto old = Database::OpenSqlite(SqliteConfig{options_.sqlite_path});
    ASSERT_TRUE(old.ok());
    // Declared after old, so the session is destroyed before the database it was borrowed from.
    auto s = (*old)->Borrow();
    ASSERT_TRUE(s.ok());
    // SQLite applies a switch to or from NONE on an existing file only when VACUUM rebuilds it, so
    // both statements run on one session. The table comes afterwards, to be the data that must
    // survive the switch back.
    ASSERT_TRUE(s->ExecScript("PRAGMA auto_vacuum=NONE; VACUUM; CREATE TABLE kept (v TEXT);"
                              "INSERT INTO kept (v) VALUES ('row');")
                    .ok());
    ASSERT_EQ(s->QueryRow("PRAGMA auto_vacuum")->Int("auto_vacuum"), 0);
  }
  auto r = InitStorage(options_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  Database* db = DefaultDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->QueryRow("PRAGMA auto_vacuum")->Int("auto_vacuum"), 2);
  EXPECT_EQ(db->QueryRow("SELECT v FROM kept")->Text("v"), "row");
}

TEST_F(InitStorageTest, UnusableSqliteFileFails) {
  // SQLite can create a missing file but not the folders above it.
  options_.sqlite_path = dir_.File("no/such/folder/vireon.db");
  EXPECT_FALSE(InitStorage(options_).ok());
}

TEST_F(InitStorageTest, MysqlWithTwoShards) {
  std::string def = testing::CreateMysqlDatabase("init");
  std::string s0 = testing::CreateMysqlDatabase("shard", true);
  std::string s1 = testing::CreateMysqlDatabase("shard", true);
  ASSERT_FALSE(def.empty() || s0.empty() || s1.empty());
  auto& f = env::RunTimeCmdFlag;
  testing::UseMysqlSettings(def);
  f.DbDriver = "mysql";
  f.EnableSharding = true;
  f.EnableSplitTable = true;
  auto kv = std::make_shared<testing::FakeKv>();
  // Each entry's Name becomes a registry name, so these two entries plus the main database give
  // default, s0 and s1.
  kv->values["sharding_dsn"] = R"([{"Index":0,"Name":"s0","DSN":")" + s0 +
                               R"("},{"Index":1,"Name":"s1","DSN":")" + s1 + R"("}])";
  SetShardingKv(kv);
  dir_.Write("sql/001.sql", "CREATE TABLE t1 (x INT); CREATE TABLE t2 (y INT);");

  auto r = InitStorage(options_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->provider, "mysql");
  // Must hold before the loop, which dereferences the result of GetDatabase for each name.
  ASSERT_EQ(RegisteredDatabaseNames(), (std::vector<std::string>{"default", "s0", "s1"}));
  std::string week = utils::GetExecutionTable();
  for (auto& name : RegisteredDatabaseNames()) {
    Database& db = *GetDatabase(name);
    // t2 is the second statement of 001.sql, so finding it shows the script ran past its first
    // one.
    EXPECT_TRUE(testing::HasTable(db, "t2")) << name;
    EXPECT_TRUE(testing::HasTable(db, "database_lock")) << name;
    EXPECT_EQ(db.QueryRow("SELECT version FROM schema_version")->Text("version"), "001.sql");
    EXPECT_TRUE(testing::HasTable(db, week)) << name << " " << week;
  }
  // Users land on their shards, and their rows stay there.
  auto admin = GetDBOrmByUser("admin");
  auto alice = GetDBOrmByUser("alice");
  ASSERT_TRUE(admin.ok() && alice.ok());
  // Compares pointers: the lookup must return the registered database itself, not another handle
  // to the same DSN.
  EXPECT_EQ(*admin, GetDatabase("s0"));
  EXPECT_EQ(*alice, GetDatabase("s1"));
  ASSERT_TRUE((*alice)->Exec("INSERT INTO t1 VALUES (?)", {7}).ok());
  // NotFound means t1 exists on s0 but has no rows; the 7 went to s1 only.
  EXPECT_TRUE(GetDatabase("s0")->QueryRow("SELECT x FROM t1").status().IsNotFound());

  // The Redis session store when Redis is there.
  ResetDatabases();
  // A pool that is never dialled here: the session store only needs to know Redis is in use.
  utils::RedisConnectOptions ro;
  ro.host = "127.0.0.1";
  ro.port = 6390;
  utils::SetRdsPool(std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{},
                                                       utils::MakeRedisConnect(ro)));
  // The expected config is built from these flags: host and port joined by a colon, then 10000,
  // then the password, separated by commas.
  f.RedisIp = "127.0.0.1";
  f.RedisPort = "6390";
  f.RedisPassword = "pw";
  auto again = InitStorage(options_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->provider, "redis");
  EXPECT_EQ(again->config, "127.0.0.1:6390,10000,pw");
  // The pool is process-wide and TearDown leaves it alone, so it is dropped here to keep later
  // tests from seeing Redis in use.
  utils::ClearRdsPool();
}

TEST_F(InitStorageTest, OtherDriverRegistersMysqlWithoutSchemaSteps) {
  std::string def = testing::CreateMysqlDatabase("other");
  testing::UseMysqlSettings(def);
  env::RunTimeCmdFlag.DbDriver = "postgres";
  // The script is there to be skipped: without it, a missing t1 would prove nothing.
  dir_.Write("sql/001.sql", "CREATE TABLE t1 (x INT);");
  auto r = InitStorage(options_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_NE(DefaultDatabase(), nullptr);
  EXPECT_FALSE(testing::HasTable(*DefaultDatabase(), "t1"));
  EXPECT_FALSE(testing::HasTable(*DefaultDatabase(), "database_lock"));
}

TEST_F(InitStorageTest, UnreachableMysqlOrShardFails) {
  std::string def = testing::CreateMysqlDatabase("unreach");
  testing::UseMysqlSettings(def);
  env::RunTimeCmdFlag.DbDriver = "mysql";
  env::RunTimeCmdFlag.EnableSharding = true;
  auto kv = std::make_shared<testing::FakeKv>();
  // The main database is reachable here, so the failure has to come from the shard, whose DSN
  // points at a free port where nothing should be listening.
  kv->values["sharding_dsn"] =
      R"([{"Index":0,"Name":"s0","DSN":"root@tcp(127.0.0.1:)" +
      std::to_string(vireon::testing::FreePort()) + R"()/x"}])";
  SetShardingKv(kv);
  EXPECT_FALSE(InitStorage(options_).ok());

  ResetDatabases();
  // Now the main connection is pointed at a free port as well, after the registry has been
  // emptied.
  env::RunTimeCmdFlag.MysqlPort = std::to_string(vireon::testing::FreePort());
  EXPECT_FALSE(InitStorage(options_).ok());
}

}  // namespace
}  // namespace vireon::storage
