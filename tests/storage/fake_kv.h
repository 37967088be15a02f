/*
 * Serves sharding keys from a locked map, and can be switched to fail so that callers' error paths
 * run.
 */
#pragma once
// An in-memory stand-in for the Redis keys of the shard routing.

#include <map>
#include <mutex>
#include <string>

#include "storage/sharding.h"

namespace vireon::storage::testing {

class FakeKv : public ShardingKv {
 public:
  Result<std::string> Get(const std::string& key) override {
    std::lock_guard lk(mu_);
    ++gets;
    if (fail) return Status::Error("connection refused");
    auto it = values.find(key);
    // A missing key gives an ok result holding an empty string, the same as a stored empty value.
    return it == values.end() ? std::string() : it->second;
  }
  Status Set(const std::string& key, const std::string& value) override {
    std::lock_guard lk(mu_);
    if (fail) return Status::Error("connection refused");
    values[key] = value;
    return Status();
  }

  std::map<std::string, std::string> values;
  bool fail = false;
  int gets = 0;

 private:
  std::mutex mu_;
};

}  // namespace vireon::storage::testing
