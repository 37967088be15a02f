#pragma once
// A private redis-server on a free loopback port with its own data folder; no
// persistence. Stopped by pid when the object goes away (or earlier with Stop).

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::testing {

class RedisServer {
 public:
  // Starts the server (with requirepass when a password is given) and waits until it says it
  // listens; throws when it does not come up.
  explicit RedisServer(std::string password = "");
  ~RedisServer() = default;
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  void Stop() { process_->Stop(); }
  // Stops the server if it runs and starts a fresh one on the same port: what was stored is
  // gone (no persistence). False when it does not come up.
  bool StartAgain();

 private:
  TempDir dir_;
  std::string password_;
  int port_ = 0;
  std::unique_ptr<Subprocess> process_;
  int starts_ = 0;

  std::vector<std::string> Argv() const;
  // Starts a server on port_ and waits until it says it listens; false when it ends first.
  bool Launch(std::string* log);
};

// The process's redis-server without a password, started on first use and stopped when the
// process exits. Each test process has its own, so emptying it never touches another test.
RedisServer& SharedRedis();

}  // namespace vireon::testing
