/*
 * Builds the store in layers: OpenStoreDatabase makes a database with the registered models'
 * tables, OpenDefaultDatabase hands it to the database registry, and OpenStore adds the queues and
 * Redis. The model registry, databases, queues and Redis pool are process-wide, so OpenStore
 * clears what an earlier test left before installing its own.
 */
#include "testing/store_fixture.h"

#include "env/settings.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/fast_execution_log.h"
#include "storage/model.h"
#include "utils/concurrent_maps.h"
#include "utils/queue.h"

namespace vireon::testing {

std::string StoreSideName(const ::testing::TestParamInfo<StoreSide>& info) {
  return std::string(info.param.mysql ? "MariaDB" : "SQLite") +
         (info.param.redis ? "Redis" : "Memory");
}

// Two engines times three names: six queues are taken out of the map.
void ResetQueues() {
  for (std::string_view engine : {"standard", "fast"}) {
    for (std::string_view name :
         {models::kExecutionQueue, models::kAppInstQueue, models::kAsyncApiExecutionQueue}) {
      (void)utils::QueueCMap().Remove(utils::QueueId(engine, name));
    }
  }
  models::ResetFastExecutionLogs();
}

std::unique_ptr<storage::Database> OpenStoreDatabase(bool mysql, const TempDir& dir,
                                                     const StoreOptions& options) {
  storage::Models().Clear();
  // An empty function is allowed and leaves the registry empty; calling it would throw.
  if (options.register_models) {
    Status st = options.register_models();
    EXPECT_TRUE(st.ok()) << st.message();
    if (!st.ok()) return nullptr;
  }
  std::unique_ptr<storage::Database> db = storage::testing::OpenTestDatabase(
      mysql, dir, options.db_prefix, options.multi_statements);
  EXPECT_NE(db, nullptr);
  if (!db) return nullptr;
  Status st = storage::testing::CreateRegisteredSchema(*db);
  EXPECT_TRUE(st.ok()) << st.message();
  return st.ok() ? std::move(db) : nullptr;
}

storage::Database* OpenDefaultDatabase(bool mysql, const TempDir& dir, const StoreOptions& options) {
  storage::ResetDatabases();
  std::unique_ptr<storage::Database> db = OpenStoreDatabase(mysql, dir, options);
  if (!db) return nullptr;
  // Taken before the move below, which leaves db null.
  storage::Database* raw = db.get();
  Status st = storage::RegisterDataBase("default", std::move(db));
  EXPECT_TRUE(st.ok()) << st.message();
  return st.ok() ? raw : nullptr;
}

void StoreFixture::OpenStore(StoreSide side, const StoreOptions& options) {
  utils::ClearRdsPool();
  env::RunTimeCmdFlag.EnableSplitTable = false;
  db_ = OpenDefaultDatabase(side.mysql, dir_, options);
  ASSERT_NE(db_, nullptr);
  ResetQueues();
  if (side.redis) {
    utils::RedisConnectOptions o{"127.0.0.1", SharedRedis().port(), "", 2000, 2000};
    pool_ = std::make_shared<utils::RedisPool>(options.redis_pool, utils::MakeRedisConnect(o));
    // Emptied before SetRdsPool installs the pool, as the server is shared by the process's tests
    // and may still hold their keys.
    auto flushed = pool_->Borrow().Command({"FLUSHALL"});
    ASSERT_TRUE(flushed.ok()) << flushed.status().message();
    utils::SetRdsPool(pool_);
    if (options.redis_locks) {
      utils::SetRdbSync(std::make_shared<utils::RedisSync>(pool_));
      // Remembered so that CloseStore resets the locks only when this fixture replaced them.
      redis_locks_ = true;
    }
  }
}

void StoreFixture::CloseStore() {
  if (redis_locks_) utils::SetRdbSync(nullptr);
  redis_locks_ = false;
  utils::ClearRdsPool();
  storage::ResetDatabases();
  storage::Models().Clear();
  db_ = nullptr;
}

// Needs a store opened on the Redis side, since pool_ is null otherwise. A failed command fails
// the test without stopping it and answers a default reply.
utils::RedisReply StoreFixture::Redis(std::initializer_list<std::string_view> args) {
  auto r = pool_->Borrow().Command(args);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : utils::RedisReply{};
}

}  // namespace vireon::testing
