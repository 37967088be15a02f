/*
 * Checks two sorts of variables: environment variables, kept per user in a table and in the cache
 * that workflows read, and local variables, declared per workflow and given a value per execution.
 * The store tests run on both databases, while EnvCacheSideTest repeats the environment write path
 * with the cache in process or in Redis. Environment tests use a fresh user or one built from the
 * test parameter, which keeps their cache keys apart.
 */
#include "models/variable.h"

#include <gtest/gtest.h>

#include <thread>

#include "models/workflow_store_fixture.h"
#include "testing/log_capture.h"
#include "utils/cache.h"
#include "utils/redis_side.h"

namespace vireon::models {
namespace {

using testing::DbKind;

class VariableTest : public testing::StoreTest {};

TEST_P(VariableTest, EnvMissIsCachedEmptyUntilTheVariableIsAdded) {
  const std::string user = FreshUser();
  // A variable missing from both cache and table is cached as an empty string. Adding it must
  // therefore replace that entry, or readers would go on seeing "".
  EXPECT_EQ(GetEnvVarFromCache(user, "TOKEN"), "");
  auto cached = utils::GetCacheValue(EnvVarCacheKey(user, "TOKEN"));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(std::any_cast<std::string>(*cached), "");
  ASSERT_TRUE(AddEnvVariable({0, user, "TOKEN", "string", "abc", "", ""}).ok());
  EXPECT_EQ(GetEnvVarFromCache(user, "TOKEN"), "abc");
}

TEST_P(VariableTest, EnvValuesNeverReachTheLog) {
  const std::string user = FreshUser();
  vireon::testing::LogCapture capture;
  auto id = AddEnvVariable({0, user, "API_KEY", "string", "sk-secret-value", "", ""});
  ASSERT_TRUE(id.ok());
  // Dropping the entry sends the next read to the database and the one after it to the cache, so
  // both paths get a chance to log.
  utils::DeleteCacheValue(EnvVarCacheKey(user, "API_KEY"));
  EXPECT_EQ(GetEnvVarFromCache(user, "API_KEY"), "sk-secret-value");  // miss: read and cached
  EXPECT_EQ(GetEnvVarFromCache(user, "API_KEY"), "sk-secret-value");  // hit
  EXPECT_EQ(GetAllEnvVariableList(user, "", 10, 0).second, 1);       // refresh from the cache
  ASSERT_TRUE(DeleteEnvVariables(user, {"API_KEY"}).ok());
  bool named = false;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("sk-secret-value"), std::string::npos) << line;
    named = named || line.find("API_KEY") != std::string::npos;
  }
  // Without this the test would also pass if nothing were logged: the key must appear in some
  // line, the value in none.
  EXPECT_TRUE(named);
}

TEST_P(VariableTest, EnvListFiltersIgnoringCaseAndPagesNewestFirst) {
  const std::string user = FreshUser();
  for (const char* k : {"A", "B", "MY_API_KEY", "D", "E"})
    ASSERT_TRUE(AddEnvVariable({0, user, k, "string", std::string("v") + k, "", ""}).ok());
  auto hit = GetAllEnvVariableList(user, "api", 10, 0);
  ASSERT_EQ(hit.first.size(), 1u);
  EXPECT_EQ(hit.first[0].Key, "MY_API_KEY");
  // Newest first the rows are E, D, MY_API_KEY, B, A. Skipping two and taking two gives the middle
  // pair, while the total stays 5.
  auto page = GetAllEnvVariableList(user, "", 2, 2);
  EXPECT_EQ(page.second, 5);
  ASSERT_EQ(page.first.size(), 2u);
  EXPECT_EQ(page.first[0].Key, "MY_API_KEY");
  EXPECT_EQ(page.first[1].Key, "B");
  // The cache is what workflows read: the listed row takes the cached value.
  ASSERT_TRUE(utils::SetCacheValue(EnvVarCacheKey(user, "B"), std::string("changed"), 0).ok());
  // Only the cache was changed, so a value read from the row itself would be "vB".
  EXPECT_EQ(GetAllEnvVariableList(user, "", 2, 2).first[1].Value, "changed");
  EXPECT_EQ(GetEnvVariableByUser("B", user)->Value, "changed");
}

TEST_P(VariableTest, EnvDeleteRemovesRowsAndCache) {
  const std::string user = FreshUser();
  // An empty key list means nothing to delete, not everything.
  EXPECT_EQ(*DeleteEnvVariables(user, {}), 0);
  ASSERT_TRUE(AddEnvVariable({0, user, "X", "number", "1", "", ""}).ok());
  // The result counts removed rows: X is one, and the unknown Y is no error.
  EXPECT_EQ(*DeleteEnvVariables(user, {"X", "Y"}), 1);
  EXPECT_TRUE(GetEnvVariableByUser("X", user).status().IsNotFound());
  EXPECT_FALSE(utils::GetCacheValue(EnvVarCacheKey(user, "X")).ok());
}

TEST_P(VariableTest, SettingTwiceKeepsOneRowWithTheDefaultOfTheFirstSet) {
  // The "0" is VariableValue, the declared default, and 7 is the workflow id that is read back
  // through the execution below.
  LocalVariable decl{0, 7, "u", "count", "number", "0", "", "", ""};
  ASSERT_TRUE(AddLocalVariable(decl).ok());
  ASSERT_TRUE(CreateOrUpdateLocalVariableInst(decl, "exec1", "5").ok());
  decl.VariableValue = "100";  // the default changed meanwhile
  // The second set finds the row of exec1 and changes only its RuntimeValue; the default stays the
  // "0" copied at the first set.
  ASSERT_TRUE(CreateOrUpdateLocalVariableInst(decl, "exec1", "6").ok());
  auto list = GetAllLocalVariableInstList("u", "exec1");
  ASSERT_EQ(list.second, 1);
  EXPECT_EQ(list.first[0].RuntimeValue, "6");
  EXPECT_EQ(list.first[0].VariableValue, "0");
  EXPECT_EQ(GetLocalVariableRunValue("exec1", "count"), "6");
  EXPECT_EQ(*GetWorkflowIdByExecutionUid("u", "exec1"), 7);
  EXPECT_TRUE(GetWorkflowIdByExecutionUid("u", "none").status().IsNotFound());
}

TEST_P(VariableTest, EachExecutionReadsItsOwnValue) {
  LocalVariable decl{0, 8, "u", "name", "string", "dflt", "", "", ""};
  ASSERT_TRUE(CreateOrUpdateLocalVariableInst(decl, "e1", "one").ok());
  ASSERT_TRUE(CreateOrUpdateLocalVariableInst(decl, "e2", "two").ok());
  EXPECT_EQ(GetLocalVariable("e1", "name").RuntimeValue, "one");
  EXPECT_EQ(GetLocalVariable("e2", "name").RuntimeValue, "two");
  // Nothing was set for e3, and each reader says so differently: an empty string, a record with Id
  // 0, or NotFound. Only the latter two tell an absent value from an empty one.
  EXPECT_EQ(GetLocalVariableRunValue("e3", "name"), "");
  EXPECT_EQ(GetLocalVariable("e3", "name").Id, 0);
  EXPECT_TRUE(GetLocalVariableInst("e3", "name").status().IsNotFound());
}

TEST_P(VariableTest, ConcurrentSetsOfOneVariableLeaveOneRowAndNeverBlock) {
  // The mode is process-wide, so it is switched before the writers start and restored only after
  // they are joined.
  env::RunTimeCmdFlag.Mode = "cluster";
  LocalVariable decl{0, 9, "u", "n", "number", "0", "", "", ""};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      // Four threads make five sets each, all on the same execution and key. Every one of the 20
      // must succeed, so losing a race to insert may not surface as an error.
      for (int j = 0; j < 5; ++j)
        EXPECT_TRUE(CreateOrUpdateLocalVariableInst(decl, "e", std::to_string(i)).ok());
    });
  for (auto& t : writers) t.join();
  env::RunTimeCmdFlag.Mode = "standalone";
  EXPECT_EQ(GetAllLocalVariableInstList("u", "e").second, 1);
}

TEST_P(VariableTest, DeclarationsListDeleteAndLookup) {
  for (const char* k : {"b", "a"})
    ASSERT_TRUE(AddLocalVariable({0, 3, "u", k, "string", "", "", "", ""}).ok());
  // Declaring twice is refused, unlike setting a value twice, which updates the row.
  EXPECT_FALSE(AddLocalVariable({0, 3, "u", "a", "string", "", "", "", ""}).ok());  // unique
  auto list = GetAllLocalVariableList("u", 3);
  ASSERT_EQ(list.second, 2);
  EXPECT_EQ(list.first[0].VariableKey, "a");
  EXPECT_EQ(*DeleteLocalVariables("u", 3, {}), 0);
  // Workflow and key fit but the user does not, so nothing is deleted.
  EXPECT_EQ(*DeleteLocalVariables("other", 3, {"a"}), 0);
  EXPECT_EQ(*DeleteLocalVariables("u", 3, {"a"}), 1);
  EXPECT_TRUE(GetLocalVariableByUser(3, "a", "u").status().IsNotFound());
  EXPECT_EQ(GetLocalVariableByUser(3, "b", "u")->VariableKey, "b");
  EXPECT_TRUE(GetLocalVariableList(3)->empty());
}

VIREON_BOTH_DATABASES(VariableTest);

// The environment cache on each side of the cache facade.
class EnvCacheSideTest : public utils::RedisSideTest {
 protected:
  void SetUp() override {
    RedisSideTest::SetUp();
    // Databases left registered are dropped first, so that "default" can be registered for this
    // test's own store.
    storage::ResetDatabases();
    auto db = testing::OpenStoreDatabase(DbKind::kSqlite, dir_);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(db)).ok());
  }
  void TearDown() override {
    storage::ResetDatabases();
    storage::Models().Clear();
    RedisSideTest::TearDown();
  }
  vireon::testing::TempDir dir_;
};

TEST_P(EnvCacheSideTest, WritesReachTheCacheWorkflowsRead) {
  // The parameter becomes part of the name, giving each cache side its own user and key.
  const std::string user = "side" + std::to_string(static_cast<int>(GetParam()));
  const std::string key = EnvVarCacheKey(user, "K");
  auto id = AddEnvVariable({0, user, "K", "string", "v1", "", ""});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(GetEnvVarFromCache(user, "K"), "v1");
  ASSERT_TRUE(UpdateEnvVariable({*id, user, "K", "string", "v2", "", ""}).ok());
  EXPECT_EQ(GetEnvVarFromCache(user, "K"), "v2");
  if (OnRedis()) {
    EXPECT_EQ(Redis({"GET", key}).str, "v2");
    // Redis answers -1 for a key that exists without an expiry, and -2 for one that does not
    // exist.
    EXPECT_EQ(Redis({"TTL", key}).integer, -1);  // lifetime 0: no expiry in Redis
  }
  ASSERT_EQ(*DeleteEnvVariables(user, {"K"}), 1);
  EXPECT_EQ(GetEnvVarFromCache(user, "K"), "");
}

using utils::Side;
using utils::SideName;
VIREON_ALL_SIDES(EnvCacheSideTest);

}  // namespace
}  // namespace vireon::models
