/*
 * Wraps hiredis in connections that answer plain values, lends them out through pools, and holds
 * the pools the whole process shares. A borrower gets a handle from Borrow, runs commands through
 * it, and the handle's destructor passes the connection to Return, which keeps or closes it.
 * SetupRedisPools must run before the shared holders hold a pool; it builds two pools around one
 * dialer, and that dialer dials only when a borrow finds no usable idle connection. Pool counts
 * and the idle list change only under the pool's mutex, while dialling and PING happen outside it.
 */
#include "utils/redis_pool.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>

#include "env/settings.h"
#include "utils/logger.h"
#include "utils/time_source.h"

namespace vireon::utils {

namespace {

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 becomes 1 s and 500000
// us.
timeval ToTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// Copies the reply tree into values that own their memory, so the caller can free the hiredis
// reply straight away. Arrays recurse, element by element. Reply types without a case of their own
// come out as kNil.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      // The length is passed because Redis strings are binary and may hold zero bytes.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::kNil;
  }
  return out;
}

std::string ContextError(const redisContext* c) {
  // A socket time-out surfaces as EAGAIN; say what it means.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) return "i/o timeout";
  return c->errstr[0] ? std::string(c->errstr) : "connection error";
}

}  // namespace

RedisConnection::~RedisConnection() {
  if (ctx_) redisFree(ctx_);
}

Result<std::unique_ptr<RedisConnection>> RedisConnection::Dial(const std::string& host, int port,
                                                               int dial_timeout_ms,
                                                               int command_timeout_ms) {
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, ToTimeval(dial_timeout_ms));
  if (c == nullptr) return Status::Error("cannot allocate redis context");
  // hiredis reports a failed dial through a non-null context with err set. That context still has
  // to be freed, and its message must be read before that.
  if (c->err) {
    std::string err = "dial tcp " + host + ":" + std::to_string(port) + ": " + ContextError(c);
    redisFree(c);
    return Status::Error(err);
  }
  // A dead peer must not leave a task blocked on a command without time limit.
  redisEnableKeepAlive(c);
  // From here the connection owns the context and its destructor frees it.
  std::unique_ptr<RedisConnection> conn(new RedisConnection(c, command_timeout_ms));
  conn->SetTimeout(command_timeout_ms);
  return conn;
}

void RedisConnection::SetTimeout(int timeout_ms) {
  // 0 means no limit for the socket options.
  redisSetTimeout(ctx_, ToTimeval(timeout_ms > 0 ? timeout_ms : 0));
}

bool RedisConnection::broken() const { return ctx_->err != 0; }

Result<RedisReply> RedisConnection::Command(std::initializer_list<std::string_view> args) {
  return Command(std::vector<std::string_view>(args));
}

// Pointers and lengths go to hiredis side by side, so arguments may hold spaces or zero bytes and
// need no terminator. The views only have to stay valid during the call. A connection already
// broken answers its error without touching the socket.
Result<RedisReply> RedisConnection::Command(const std::vector<std::string_view>& args) {
  if (broken()) return Status::Error(ContextError(ctx_));
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // A null reply means the context has failed, so broken() is true from now on. An error reply
  // from Redis takes the other path below and leaves the connection usable.
  if (r == nullptr) return Status::Error(ContextError(ctx_));
  RedisReply out = Convert(r);
  freeReplyObject(r);
  if (out.type == RedisReply::Type::kError) return Status::Error(out.str);
  return out;
}

Result<RedisReply> RedisConnection::CommandWithTimeout(const std::vector<std::string_view>& args,
                                                       int timeout_ms) {
  SetTimeout(timeout_ms);
  auto r = Command(args);
  // The time-out belongs to the socket, not to one command, so it must be put back or the next
  // borrower would inherit the longer wait.
  if (!broken()) SetTimeout(command_timeout_ms_);
  return r;
}

Result<RedisReply> RedisConnection::Receive(int timeout_ms) {
  if (broken()) return Status::Error(ContextError(ctx_));
  SetTimeout(timeout_ms);
  void* raw = nullptr;
  int rc = redisGetReply(ctx_, &raw);
  if (!broken()) SetTimeout(command_timeout_ms_);
  if (rc != REDIS_OK || raw == nullptr) return Status::Error(ContextError(ctx_));
  RedisReply out = Convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  if (out.type == RedisReply::Type::kError) return Status::Error(out.str);
  return out;
}

void RedisConnection::Interrupt() {
  // shutdown wakes a blocked read but leaves the descriptor open; the context still owns it, and
  // redisFree closes it later.
  if (ctx_ && ctx_->fd >= 0) ::shutdown(ctx_->fd, SHUT_RDWR);
}

// ---- handle ----

RedisHandle::RedisHandle(RedisHandle&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), status_(std::move(o.status_)) {}

RedisHandle::~RedisHandle() {
  // A moved-from handle and a failed borrow both have no connection, so nothing is returned for
  // them and the pool's count is not touched twice.
  if (conn_ && pool_) pool_->Return(std::move(conn_));
}

Result<RedisReply> RedisHandle::Command(std::initializer_list<std::string_view> args) {
  return Command(std::vector<std::string_view>(args));
}

Result<RedisReply> RedisHandle::Command(const std::vector<std::string_view>& args) {
  if (!conn_) return status_;
  return conn_->Command(args);
}

Result<RedisReply> RedisHandle::CommandWithTimeout(const std::vector<std::string_view>& args,
                                                   int timeout_ms) {
  if (!conn_) return status_;
  return conn_->CommandWithTimeout(args, timeout_ms);
}

Result<RedisReply> RedisHandle::Receive(int timeout_ms) {
  if (!conn_) return status_;
  return conn_->Receive(timeout_ms);
}

void RedisHandle::Interrupt() {
  if (conn_) conn_->Interrupt();
}

// ---- pool ----

RedisPool::RedisPool(RedisPoolOptions options, RedisDialer dialer)
    : options_(std::move(options)), dialer_(std::move(dialer)) {}

// Each pass either takes an idle connection or reserves a slot in active_ and dials. The slot is
// counted before the dial, so parallel borrowers cannot overshoot max_active: with a limit of
// 10000 and 9999 open, one more may dial and the next gets the exhausted error. Every path that
// yields no connection after that must give its slot back.
RedisHandle RedisPool::Borrow() {
  auto self = shared_from_this();
  for (;;) {
    std::unique_ptr<RedisConnection> conn;
    std::vector<std::unique_ptr<RedisConnection>> expired;  // closed outside the lock
    {
      std::lock_guard lock(mu_);
      if (options_.idle_timeout_ms > 0) {
        int64_t now = MonotonicMs();
        // Return pushes to the front with the current time, so the back is the oldest entry and
        // the scan can stop at the first one still fresh.
        while (!idle_.empty() && now - idle_.back().since_ms >= options_.idle_timeout_ms) {
          expired.push_back(std::move(idle_.back().conn));
          idle_.pop_back();
          --active_;
        }
      }
      if (!idle_.empty()) {
        conn = std::move(idle_.front().conn);
        idle_.pop_front();
      } else if (options_.max_active > 0 && active_ >= options_.max_active) {
        return RedisHandle(self, nullptr, Status::Error("connection pool exhausted"));
      } else {
        ++active_;
      }
    }
    if (conn) {
      // The lock is not held here, as PING may wait for the full command time-out. An idle
      // connection keeps its slot while it is tested, so only a failed test lowers the count.
      if (options_.test_on_borrow && !conn->Command({"PING"}).ok()) {
        std::lock_guard lock(mu_);
        --active_;
        continue;  // discarded; try the next idle one or dial
      }
      return RedisHandle(self, std::move(conn), Status());
    }
    auto dialed = dialer_();
    if (!dialed.ok()) {
      std::lock_guard lock(mu_);
      --active_;
      return RedisHandle(self, nullptr, dialed.status());
    }
    return RedisHandle(self, std::move(dialed).value(), Status());
  }
}

void RedisPool::Return(std::unique_ptr<RedisConnection> conn) {
  // Declared before the lock so that it is destroyed after it: the socket closes once the mutex is
  // free.
  std::unique_ptr<RedisConnection> dropped;
  std::lock_guard lock(mu_);
  if (conn->broken() || options_.max_idle <= 0) {
    dropped = std::move(conn);
    --active_;
    return;
  }
  idle_.push_front({std::move(conn), MonotonicMs()});
  // The new entry goes in first and the oldest leaves: with max_idle 3, a fourth return closes the
  // one idle longest.
  if (static_cast<int>(idle_.size()) > options_.max_idle) {
    dropped = std::move(idle_.back().conn);
    idle_.pop_back();
    --active_;
  }
}

int RedisPool::ActiveCount() const {
  std::lock_guard lock(mu_);
  return active_;
}

int RedisPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

// ---- process-wide holders ----

namespace {
std::atomic<std::shared_ptr<RedisPool>> g_rds_pool;
std::atomic<std::shared_ptr<RedisSync>> g_rdb_sync;
}  // namespace

// Every task asks many times whether Redis is in use; the shared pointer's atomic load takes
// a lock word shared by all threads, so a process without Redis answers from a flag.
std::atomic<bool> g_rds_pool_set{false};

std::shared_ptr<RedisPool> RdsPool() {
  // A true flag read with acquire guarantees that the pool stored before it is visible. The load
  // may still answer null if the pool is cleared in between, so callers must check the pointer
  // they get.
  if (!g_rds_pool_set.load(std::memory_order_acquire)) return nullptr;
  return g_rds_pool.load();
}
void SetRdsPool(std::shared_ptr<RedisPool> pool) {
  static std::mutex writers;  // the flag follows the last pool stored
  std::lock_guard lock(writers);
  const bool set = pool != nullptr;
  g_rds_pool.store(std::move(pool));
  g_rds_pool_set.store(set, std::memory_order_release);
}
void ClearRdsPool() { SetRdsPool(nullptr); }
std::shared_ptr<RedisSync> RdbSync() { return g_rdb_sync.load(); }
void SetRdbSync(std::shared_ptr<RedisSync> sync) { g_rdb_sync.store(std::move(sync)); }

RedisDialer MakeRedisConnect(RedisConnectOptions options) {
  // Shared by all copies of the returned function, so a success through one pool also counts for
  // the other.
  auto served = std::make_shared<std::atomic<bool>>(false);
  return [options = std::move(options), served]() -> Result<std::unique_ptr<RedisConnection>> {
    auto fail = [&](const Status& st) -> Status {
      // Only a Redis that never answered us may be given up: after that, memory would
      // hide what is queued and counted in Redis.
      if (!served->load() && RdsPool()) {
        // Drops only the global reference. The pool whose Borrow is running survives, because
        // Borrow holds its own shared pointer.
        ClearRdsPool();
        log::Error("Redis unreachable at start, running in process without Redis:", st);
      }
      return st;
    };
    if (options.port <= 0 || options.port > 65535) {
      log::Error("Dial error:", "invalid redis port");
      return fail(Status::Error("invalid redis port"));
    }
    auto conn = RedisConnection::Dial(options.host, options.port, options.dial_timeout_ms,
                                      options.command_timeout_ms);
    if (!conn.ok()) {
      log::Error("Dial error:", conn.status());
      return fail(conn.status());
    }
    // A server without a password answers AUTH with an error, so send it only when set.
    if (!options.password.empty()) {
      auto r = (*conn)->Command({"AUTH", options.password});
      if (!r.ok()) {
        log::Error("Auth error:", r.status());
        return fail(r.status());  // the connection closes with its owner
      }
    }
    // Set only after AUTH has passed or was not needed; a bare TCP connection does not count as
    // served.
    served->store(true);
    return conn;
  };
}

void SetupRedisPools(const env::IniFile& ini, const env::EnvLookup& env) {
  auto& f = env::RunTimeCmdFlag;
  if (!f.RedisConfigured()) return;
  env::RereadPortAndPublicHost(ini, env);
  log::Info("Mode=>", f.Mode);
  log::Info("DbDriver=>", f.DbDriver);
  log::Info("MySqlIp=>", f.MysqlHost);
  log::Info("MySqlPort=>", f.MysqlPort);
  log::Info("RedisIp=>", f.RedisIp);
  log::Info("RedisPort=>", f.RedisPort);
  log::Info("Visit=>", f.PublicHost);

  RedisConnectOptions connect;
  connect.host = f.RedisIp;
  int port = 0;
  auto [p, ec] = std::from_chars(f.RedisPort.data(), f.RedisPort.data() + f.RedisPort.size(), port);
  // The whole text must be a number: "6379" gives 6379, while "6379x" stops early and gives 0,
  // which the dialer rejects as an invalid port.
  connect.port = (ec == std::errc() && p == f.RedisPort.data() + f.RedisPort.size()) ? port : 0;
  connect.password = f.RedisPassword;
  auto dial = MakeRedisConnect(connect);

  constexpr int64_t kIdleMs = 240 * 1000;
  RedisPoolOptions lock_opts;
  lock_opts.max_idle = 3;
  lock_opts.idle_timeout_ms = kIdleMs;
  lock_opts.test_on_borrow = true;
  // max_active stays 0 here, so lock connections have no upper limit; only the idle ones are
  // capped.
  SetRdbSync(std::make_shared<RedisSync>(std::make_shared<RedisPool>(lock_opts, dial)));

  RedisPoolOptions main_opts;
  main_opts.max_idle = 500;
  main_opts.max_active = 10000;
  main_opts.idle_timeout_ms = kIdleMs;
  // This pool does not test on borrow, so a connection that died while idle shows up as an error
  // of the first command sent on it.
  auto pool = std::make_shared<RedisPool>(main_opts, dial);
  SetRdsPool(pool);
  log::Info("Redis status=>", pool->ActiveCount(), pool->IdleCount());
}

Result<std::string> RedisGetText(RedisPool& pool, const std::string& key) {
  // The temporary handle ends with this statement, so the connection is back in the pool before
  // the reply is examined. A failed borrow arrives here as an error reply.
  auto r = pool.Borrow().Command({"GET", key});
  if (!r.ok()) return r.status();
  if (r->IsNil()) return Status::NotFound(std::string(kRedisNil));
  if (r->type == RedisReply::Type::kInteger) return std::to_string(r->integer);
  return std::move(r->str);
}

// any_cast matches the exact type and never converts, so each integer type needs its own line; a
// short, for example, ends in the error. A null const char* becomes an empty text.
Result<std::string> RedisValueText(const std::any& v) {
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* s = std::any_cast<std::string_view>(&v)) return std::string(*s);
  if (auto* s = std::any_cast<const char*>(&v)) return std::string(*s ? *s : "");
  if (auto* b = std::any_cast<bool>(&v)) return std::string(*b ? "1" : "0");
  if (auto* d = std::any_cast<double>(&v)) return RedisNumberText(*d);
  // The float widens to double first, so 0.1f is written as 0.10000000149011612.
  if (auto* f = std::any_cast<float>(&v)) return RedisNumberText(*f);
  if (auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<long>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<long long>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<unsigned>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<unsigned long>(&v)) return std::to_string(*i);
  return Status::Error("value of this type cannot be stored in redis");
}

std::string RedisNumberText(double v) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, so
  // 0.1 gives "0.1". It adds no terminator, hence the string is built from the end pointer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

}  // namespace vireon::utils
