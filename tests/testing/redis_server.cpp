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
    std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port_), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--dir", dir_.path()};
    if (!password_.empty()) {
      argv.push_back("--requirepass");
      argv.push_back(password_);
    }
    const std::string log_path = dir_.File("redis-" + std::to_string(attempt) + ".log");
    process_ = std::make_unique<Subprocess>(argv, log_path);
    for (int waited_ms = 0; waited_ms < 10000 && process_->running(); waited_ms += 5) {
      log = ReadFile(log_path);
      if (log.find("Ready to accept connections") != std::string::npos && WaitForPort(port_, 1000)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    process_->Stop();
  }
  throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ": " + log);
}

RedisServer& SharedRedis() {
  static RedisServer server;
  return server;
}

}  // namespace vireon::testing
