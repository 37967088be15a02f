#pragma once
// A fixture that runs a test once per side of the Redis-or-memory facilities: in process
// (no RdsPool), against a redis-server without a password and against one with
// requirepass. The pool it installs is cleared again after each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/redis_server.h"
#include "utils/redis_pool.h"

namespace vireon::utils {

enum class Side { kMemory, kRedis, kRedisWithPassword };

class RedisSideTest : public ::testing::TestWithParam<Side> {
 protected:
  void SetUp() override {
    ClearRdsPool();
    if (GetParam() == Side::kMemory) return;
    std::string password = GetParam() == Side::kRedisWithPassword ? "s3cret pass" : "";
    server_ = std::make_unique<testing::RedisServer>(password);
    RedisConnectOptions opts{"127.0.0.1", server_->port(), password, 2000, 2000};
    pool_ = std::make_shared<RedisPool>(RedisPoolOptions{.max_idle = 4}, MakeRedisConnect(opts));
    SetRdsPool(pool_);
  }
  void TearDown() override { ClearRdsPool(); }

  bool OnRedis() const { return GetParam() != Side::kMemory; }
  // A command on the test's server, outside the facility under test.
  RedisReply Redis(std::initializer_list<std::string_view> args) {
    auto r = pool_->Borrow().Command(args);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : RedisReply{};
  }

  std::unique_ptr<testing::RedisServer> server_;
  std::shared_ptr<RedisPool> pool_;
};

inline std::string SideName(const ::testing::TestParamInfo<Side>& info) {
  switch (info.param) {
    case Side::kMemory: return "Memory";
    case Side::kRedis: return "Redis";
    case Side::kRedisWithPassword: return "RedisWithPassword";
  }
  return "";
}

#define VIREON_ALL_SIDES(Suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Sides, Suite,                                                   \
                           ::testing::Values(Side::kMemory, Side::kRedis,                  \
                                             Side::kRedisWithPassword),                    \
                           SideName)

}  // namespace vireon::utils
