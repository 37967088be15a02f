#include "testing/redis_server.h"

#include <stdexcept>
#include <vector>

namespace vireon::testing {

RedisServer::RedisServer(std::string password) : password_(std::move(password)), port_(FreePort()) {
  std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port_), "--bind",
                                   "127.0.0.1", "--save", "", "--appendonly", "no",
                                   "--dir", dir_.path()};
  if (!password_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password_);
  }
  process_ = std::make_unique<Subprocess>(argv, dir_.File("redis.log"));
  if (!WaitForPort(port_, 10000)) {
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ": " +
                             ReadFile(dir_.File("redis.log")));
  }
}

RedisServer& SharedRedis() {
  static RedisServer server;
  return server;
}

}  // namespace vireon::testing
