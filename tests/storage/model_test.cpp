/*
 * Checks how declared models become tables, columns and indexes. Widgets() is the shared
 * declaration: it is registered in a ModelRegistry, turned into MySQL text by CreateTableSql, or
 * applied to a database by SyncSchema. The SchemaTest cases run on SQLite and MySQL and imitate an
 * upgrade, syncing a reduced model first and the fuller one afterwards on the same database.
 * Unique indexes on SQLite come from a separate call, tested last.
 */
#include "storage/model.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "testing/databases.h"

namespace vireon::storage {
namespace {

using vireon::testing::TempDir;

// The column names include `index`, a keyword in SQL, so statements work only if names are quoted.
// The order matters as well: the upgrade test removes columns by position.
Model Widgets() {
  return Model("widget",
               {BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""),
                Int("index").Default("0"), Text("note").Null(), Timestamp("create_at").AutoNowAdd()},
               {Key({"user"}), UniqueKey("widget_uniq", {"user", "index"})});
}

TEST(ModelRegistryTest, RejectsBadDeclarations) {
  ModelRegistry r;
  ASSERT_TRUE(r.Register(Widgets()).ok());
  EXPECT_FALSE(r.Register(Widgets()).ok());  // twice
  // A table or column name that is not a plain identifier is refused at registration, before it
  // can reach a statement.
  EXPECT_FALSE(r.Register(Model("x; drop", {Int("a")})).ok());
  EXPECT_FALSE(r.Register(Model("y", {Int("a b")})).ok());
  // The key names column b, which the model does not have.
  EXPECT_FALSE(r.Register(Model("z", {Int("a")}, {Key({"b"})})).ok());
}

TEST(ModelRegistryTest, MysqlStatementCarriesKeysAndDefaults) {
  std::string sql = CreateTableSql(Widgets(), Dialect::kMysql);
  EXPECT_NE(sql.find("`id` bigint(20) NOT NULL AUTO_INCREMENT"), std::string::npos) << sql;
  EXPECT_NE(sql.find("`user` varchar(100) NOT NULL DEFAULT ''"), std::string::npos) << sql;
  EXPECT_NE(sql.find("`create_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP"), std::string::npos);
  EXPECT_NE(sql.find("PRIMARY KEY (`id`)"), std::string::npos);
  EXPECT_NE(sql.find("UNIQUE KEY `widget_uniq` (`user`, `index`)"), std::string::npos);
  // A key declared without a name is called after its table and columns: widget and user give
  // widget_user.
  EXPECT_NE(sql.find("KEY `widget_user` (`user`)"), std::string::npos);
}

// Runs each case once per engine. The database is a local of the test and dir_ a member of the
// fixture, so the SQLite file is closed before its folder goes away.
class SchemaTest : public ::testing::TestWithParam<Dialect> {
 protected:
  std::unique_ptr<Database> Open() {
    return GetParam() == Dialect::kSqlite ? testing::OpenTestSqlite(dir_)
                                          : testing::OpenTestMysql("schema");
  }
  TempDir dir_;
};

TEST_P(SchemaTest, CreatesTablesThenAddsNewColumns) {
  auto db = Open();
  ASSERT_TRUE(db);
  ModelRegistry v1;
  Model old = Widgets();
  old.columns.pop_back();  // no create_at yet
  // Positions in Widgets() are id 0, user 1, index 2, note 3 and create_at 4, so begin() + 3 is
  // note.
  old.columns.erase(old.columns.begin() + 3);  // no note yet
  ASSERT_TRUE(v1.Register(old).ok());
  ASSERT_TRUE(v1.SyncSchema(*db).ok());
  // Stored before the new columns exist, so that the later sync has to add them to a table with
  // data. index is left out and takes its default.
  ASSERT_TRUE(db->Exec("INSERT INTO widget (user) VALUES (?)", {"ann"}).ok());
  ASSERT_TRUE(v1.SyncSchema(*db).ok());  // again: nothing to do

  ModelRegistry v2;
  ASSERT_TRUE(v2.Register(Widgets()).ok());
  Status st = v2.SyncSchema(*db);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(db->Exec("INSERT INTO widget (user, `index`) VALUES (?, ?)", {"bob", 2}).ok());
  // Naming note and create_at makes the query fail if the second sync did not add them.
  auto rows = db->Query("SELECT user, `index`, note, create_at FROM widget ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text("user"), "ann");  // the old row survives
  EXPECT_TRUE((*rows)[0].Get("note").IsNull());
  EXPECT_EQ((*rows)[1].Int("index"), 2);
  // SQLite cannot give an added column the current time as default.
  if (GetParam() == Dialect::kMysql) {
    EXPECT_FALSE((*rows)[1].Text("create_at").empty());
  }
}

// An index declared after its table was made reaches the existing table, once; an index of
// the same columns under another name counts as there.
TEST_P(SchemaTest, AddsNewIndexesToExistingTables) {
  auto db = Open();
  ASSERT_TRUE(db);
  ModelRegistry v1;
  Model old = Widgets();
  old.indexes.clear();
  ASSERT_TRUE(v1.Register(old).ok());
  ASSERT_TRUE(v1.SyncSchema(*db).ok());
  // Covers the same column as the first key of the new model, under a name the registry would not
  // choose.
  ASSERT_TRUE(db->Exec("CREATE INDEX by_hand ON widget (`user`)").ok());

  ModelRegistry v2;
  Model with = Widgets();
  // Without names of their own these become widget_user and widget_user_index.
  with.indexes = {Key({"user"}), Key({"user", "index"})};
  ASSERT_TRUE(v2.Register(with).ok());
  // The second round must find everything in place. An index created again would raise an error or
  // show up in the list below.
  for (int round = 0; round < 2; ++round) {
    Status st = v2.SyncSchema(*db);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // information_schema.STATISTICS holds one row per indexed column, so an index on user and index
  // appears twice and needs DISTINCT.
  auto names = GetParam() == Dialect::kSqlite
                   ? db->Query("SELECT name FROM pragma_index_list('widget') ORDER BY name")
                   : db->Query("SELECT DISTINCT INDEX_NAME AS name FROM information_schema.STATISTICS "
                               "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'widget' "
                               "AND INDEX_NAME <> 'PRIMARY' ORDER BY name");
  ASSERT_TRUE(names.ok()) << names.status().message();
  std::vector<std::string> got;
  for (auto& r : *names) got.push_back(r.Text("name"));
  if (GetParam() == Dialect::kSqlite) {  // by name: IF NOT EXISTS
    EXPECT_EQ(got, (std::vector<std::string>{"by_hand", "widget_user", "widget_user_index"}));
  } else {
    // MySQL compares columns: by_hand already covers user, so widget_user is not made. The index
    // on both columns has no match and is added.
    EXPECT_EQ(got, (std::vector<std::string>{"by_hand", "widget_user_index"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, ::testing::Values(Dialect::kSqlite, Dialect::kMysql),
                         [](const auto& info) {
                           // Becomes the last part of the test name, where googletest accepts only
                           // letters, digits and underscores.
                           return info.param == Dialect::kSqlite ? "Sqlite" : "Mysql";
                         });

TEST(SqliteUniqueIndexTest, ErrorsAreIgnoredAndTheIndexHolds) {
  TempDir dir;
  auto db = testing::OpenTestSqlite(dir);
  ModelRegistry r;
  ASSERT_TRUE(r.Register(Widgets()).ok());
  // A declared table that was never created: its index statement fails quietly.
  ASSERT_TRUE(
      r.Register(Model("absent", {Varchar("k", 10)}, {UniqueKey("absent_uniq", {"k"})})).ok());
  // A second registry without the absent model creates only the widget table, while r still knows
  // both and tries both indexes.
  ModelRegistry only_widget;
  ASSERT_TRUE(only_widget.Register(Widgets()).ok());
  ASSERT_TRUE(only_widget.SyncSchema(*db).ok());

  auto failed = r.CreateSqliteUniqueIndexes(*db);
  // widget_uniq was created, and only the statement on the absent table failed. On the next call
  // that one fails again and widget_uniq fails as a duplicate, which makes two.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "CREATE UNIQUE INDEX absent_uniq ON absent (`k`)");
  // Reopened: the existing index makes the statement fail, which is fine.
  EXPECT_EQ(r.CreateSqliteUniqueIndexes(*db).size(), 2u);

  ASSERT_TRUE(db->Exec("INSERT INTO widget (user, `index`) VALUES ('a', 1)").ok());
  EXPECT_FALSE(db->Exec("INSERT INTO widget (user, `index`) VALUES ('a', 1)").ok());
}

}  // namespace
}  // namespace vireon::storage
