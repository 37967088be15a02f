#pragma once
// Redis connections and their pools, and the process-wide pools `RdsPool` and `RdbSync`.
//
// "Redis in use" means RdsPool() answers a pool. Every Redis-or-memory facility reads it
// once per call and takes the Redis side for the whole call when it is there. The pool is
// cleared (for the rest of the process) only when Redis could not be reached before it
// ever served this process; later failures are errors for the caller.

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

struct redisContext;

namespace vireon::env {
class IniFile;
}

namespace vireon::utils {

// One answer of Redis as plain values.
struct RedisReply {
  enum class Type { kNil, kString, kInteger, kArray, kStatus, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool IsNil() const { return type == Type::kNil; }
};

// One open connection. Not safe for concurrent use; owned by a pool or a single task.
class RedisConnection {
 public:
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Dials host:port within dial_timeout_ms; every later command gives up after
  // command_timeout_ms without an answer.
  static Result<std::unique_ptr<RedisConnection>> Dial(const std::string& host, int port,
                                                       int dial_timeout_ms, int command_timeout_ms);

  // Sends one command. An error answer of Redis is an error Status (the connection stays
  // usable); an I/O error or time-out also breaks the connection.
  Result<RedisReply> Command(std::initializer_list<std::string_view> args);
  Result<RedisReply> Command(const std::vector<std::string_view>& args);
  // The same with a longer time-out, for commands that block on the server (BLPOP).
  Result<RedisReply> CommandWithTimeout(const std::vector<std::string_view>& args, int timeout_ms);
  // Reads the next reply without sending anything (what a subscriber is pushed);
  // timeout_ms 0 waits without limit. A time-out breaks the connection.
  Result<RedisReply> Receive(int timeout_ms);
  // Shuts the socket down, so that a Receive blocked in another thread returns an error.
  // The only call that may come from another thread than the owner's.
  void Interrupt();

  bool broken() const;

 private:
  RedisConnection(redisContext* ctx, int command_timeout_ms)
      : ctx_(ctx), command_timeout_ms_(command_timeout_ms) {}
  void SetTimeout(int timeout_ms);

  redisContext* ctx_;
  int command_timeout_ms_;
};

// Makes a new connection for a pool.
using RedisDialer = std::function<Result<std::unique_ptr<RedisConnection>>()>;

struct RedisPoolOptions {
  int max_idle = 0;
  int max_active = 0;               // 0: no limit; when reached a borrow fails at once
  int64_t idle_timeout_ms = 0;      // 0: idle connections never expire
  bool test_on_borrow = false;      // PING idle connections before handing them out
};

class RedisPool;

// A borrowed connection; goes back to its pool (or is closed when broken) when the handle
// ends, on every path. A handle whose borrow failed carries the error in status().
class RedisHandle {
 public:
  RedisHandle(RedisHandle&& o) noexcept;
  RedisHandle& operator=(RedisHandle&&) = delete;
  RedisHandle(const RedisHandle&) = delete;
  ~RedisHandle();

  const Status& status() const { return status_; }
  bool ok() const { return status_.ok(); }
  // Commands on a failed handle answer the borrow error.
  Result<RedisReply> Command(std::initializer_list<std::string_view> args);
  Result<RedisReply> Command(const std::vector<std::string_view>& args);
  Result<RedisReply> CommandWithTimeout(const std::vector<std::string_view>& args, int timeout_ms);
  // As RedisConnection::Receive and Interrupt. A subscribed connection must be broken
  // (Interrupt, then Receive) before the handle ends, so it never goes back to the pool.
  Result<RedisReply> Receive(int timeout_ms);
  void Interrupt();

 private:
  friend class RedisPool;
  RedisHandle(std::shared_ptr<RedisPool> pool, std::unique_ptr<RedisConnection> conn, Status st)
      : pool_(std::move(pool)), conn_(std::move(conn)), status_(std::move(st)) {}

  std::shared_ptr<RedisPool> pool_;
  std::unique_ptr<RedisConnection> conn_;
  Status status_;
};

// Thread-safe. Connections are dialled lazily; the most recently returned idle connection
// is reused first. Make it with std::make_shared: handles keep the pool alive.
class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  // Idle time is measured on the process time source's monotonic reading.
  RedisPool(RedisPoolOptions options, RedisDialer dialer);
  ~RedisPool() = default;
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Never blocks waiting for a connection: an exhausted pool or a failed dial gives a
  // handle in error.
  RedisHandle Borrow();

  int ActiveCount() const;  // open connections, borrowed or idle
  int IdleCount() const;

 private:
  friend class RedisHandle;
  struct Idle {
    std::unique_ptr<RedisConnection> conn;
    int64_t since_ms;
  };
  void Return(std::unique_ptr<RedisConnection> conn);
  const RedisPoolOptions options_;
  const RedisDialer dialer_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // front: most recently returned
  int active_ = 0;
};

// The process-wide main pool; nullptr when Redis is not in use.
std::shared_ptr<RedisPool> RdsPool();
void SetRdsPool(std::shared_ptr<RedisPool> pool);
void ClearRdsPool();

// The pool the distributed locks use (at most 3 idle connections, tested with PING).
class RedisSync {
 public:
  explicit RedisSync(std::shared_ptr<RedisPool> pool) : pool_(std::move(pool)) {}
  RedisPool& pool() const { return *pool_; }

 private:
  std::shared_ptr<RedisPool> pool_;
};
std::shared_ptr<RedisSync> RdbSync();
void SetRdbSync(std::shared_ptr<RedisSync> sync);

// Where and how to connect; shared by both pools.
struct RedisConnectOptions {
  std::string host;
  int port = 0;
  std::string password;  // AUTH is sent only when not empty
  int dial_timeout_ms = 5000;
  int command_timeout_ms = 5000;
};

// The connect rule of both pools. A dial or AUTH failure is logged ("Dial error:",
// "Auth error:") and returned. Until some connection of this process has succeeded, such
// a failure also clears RdsPool: Redis unreachable at start means running in process.
// Once Redis has served, failures only reach the caller, so nothing queued in Redis is
// stranded and no counter silently restarts at 0.
RedisDialer MakeRedisConnect(RedisConnectOptions options);

// Start-up step: when RedisIp and RedisPort are both set, reads httpport and PublicHost
// again from the settings file, logs the settings in use (never a password) and makes
// RdsPool and RdbSync. Nothing is dialled yet.
// env is an env::EnvLookup, spelled out so that this header need not include the settings.
void SetupRedisPools(const env::IniFile& ini,
                     const std::function<std::optional<std::string>(const std::string&)>& env);

// The error of a reply that is nil where a value was needed (a missing key).
inline constexpr std::string_view kRedisNil = "redis: nil returned";
// GET key on a connection of the pool; a missing key is Status::NotFound(kRedisNil).
Result<std::string> RedisGetText(RedisPool& pool, const std::string& key);
// The text Redis stores for a value: texts unchanged, numbers in decimal, booleans as
// 1 or 0; other values are an error.
Result<std::string> RedisValueText(const std::any& v);

// The Redis client's text form of a number: integers in decimal, doubles in their
// shortest round-tripping decimal form.
std::string RedisNumberText(double v);

}  // namespace vireon::utils
