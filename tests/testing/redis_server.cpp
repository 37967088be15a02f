#include "testing/redis_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vireon::testing {

// The port is free when picked, but another test process may take it before the server
// binds it: then a port that answers belongs to someone else. Only the server's own line
// "Ready to accept connections" says it listens; a server that lost the race exits, and the
// next free port is tried.
RedisServer::RedisServer(std::string password) : password_(std::move(password)) {
  std::string log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (Launch(&log)) return;
  }
  throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ": " + log);
}

std::vector<std::string> RedisServer::Argv() const {
  std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port_), "--bind",
                                   "127.0.0.1", "--save", "", "--appendonly", "no",
                                   "--dir", dir_.path()};
  if (!password_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password_);
  }
  return argv;
}

bool RedisServer::Launch(std::string* log) {
  const std::string log_path = dir_.File("redis-" + std::to_string(starts_++) + ".log");
  process_ = std::make_unique<Subprocess>(Argv(), log_path);
  for (int waited_ms = 0; waited_ms < 10000 && process_->running(); waited_ms += 5) {
    *log = ReadFile(log_path);
    if (log->find("Ready to accept connections") != std::string::npos && WaitForPort(port_, 1000)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  process_->Stop();
  return false;
}

bool RedisServer::StartAgain() {
  process_->Stop();
  std::string log;
  return Launch(&log);
}

RedisServer& SharedRedis() {
  static RedisServer server;
  return server;
}

}  // namespace vireon::testing
