#include "pkg/lock/lock.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "global/identity.h"
#include "storage/database.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/timefmt.h"

namespace vireon::lock {

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
}

// Renews a held lock every period from its own thread until stopped. Declared last in a
// lock, so it is stopped before the rest of the lock goes away.
class WatchDog {
 public:
  WatchDog() = default;
  WatchDog(const WatchDog&) = delete;
  WatchDog& operator=(const WatchDog&) = delete;
  ~WatchDog() { Stop(); }

  void Start(std::string key, std::chrono::milliseconds period,
             std::function<Result<bool>()> renew) {
    Stop();
    if (period <= std::chrono::milliseconds::zero()) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = false;
    }
    thread_ = std::thread([this, key = std::move(key), period, renew = std::move(renew)] {
      std::unique_lock<std::mutex> l(mu_);
      while (!cv_.wait_for(l, period, [this] { return stop_; })) {
        l.unlock();
        auto r = renew();
        l.lock();
        if (!r.ok()) {
          // A passing database or Redis failure: the next period tries again.
          log::Warn("lock ", key, " renewal failed: ", r.status());
        } else if (!*r) {
          log::Warn("lock ", key, " is no longer held; renewal stops");
          return;
        }
      }
    });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = true;
  std::thread thread_;
};

std::chrono::milliseconds RenewPeriod(const LockOptions& o, int timeout_seconds) {
  if (o.renew_period > std::chrono::milliseconds::zero()) return o.renew_period;
  return std::chrono::milliseconds(int64_t{timeout_seconds} * 1000 / 3);
}

// Kind "db": one row of database_lock per held lock. The row carries its expiry
// (expire_at, Unix seconds; 0 never expires), so a row left behind by a holder that died
// is taken over once its time-out has passed.
class dbDistributedLock final : public IDistributedLock {
 public:
  dbDistributedLock(std::string key, std::string token, int timeout, bool keep_alive,
                    LockOptions options)
      : Key(std::move(key)),
        Token(std::move(token)),
        Timeout(timeout),
        keep_alive_(keep_alive),
        options_(options) {}

  LockAttempt TryLock() override {
    storage::Database* db = storage::DefaultDatabase();
    if (!db) return {false, Status::Error("lock: the default database is not open")};
    const int64_t now = NowUnix();
    Status inserted = Insert(*db, now);
    if (!inserted.ok()) {
      // Only a row whose expiry has passed is removed, and only one taker's delete
      // removes it, so two takers never both succeed.
      auto stale =
          db->Exec("delete from database_lock where resource=? and expire_at>0 and expire_at<=?",
                   {Key, now});
      if (!stale.ok() || stale->affected_rows != 1) return {false, inserted};
      log::Warn("lock ", Key, " taken over from a holder whose time-out had passed");
      inserted = Insert(*db, now);
      if (!inserted.ok()) return {false, inserted};
    }
    if (keep_alive_) watchDog(RenewPeriod(options_, Timeout));
    return {true, {}};
  }

  Status UnLock() override {
    dog_.Stop();
    storage::Database* db = storage::DefaultDatabase();
    if (!db) return Status::Error("lock: the default database is not open");
    return db->Exec("delete from database_lock where resource=? and description=?", {Key, Token})
        .status();
  }

  void watchDog(std::chrono::milliseconds period) override {
    dog_.Start(Key, period, [this] { return Renew(); });
  }

  Result<bool> Renew() override {
    storage::Database* db = storage::DefaultDatabase();
    if (!db) return Status::Error("lock: the default database is not open");
    auto r = db->Exec("update database_lock set expire_at=? where resource=? and description=?",
                      {ExpireAt(NowUnix()), Key, Token});
    if (!r.ok()) return r.status();
    if (r->affected_rows > 0) return true;
    // MySQL counts only changed rows: an unchanged expiry is still ours.
    auto still =
        db->QueryRow("select count(*) as cnt from database_lock where resource=? and description=?",
                     {Key, Token});
    if (!still.ok()) return still.status();
    return still->Int("cnt") > 0;
  }

 private:
  int64_t ExpireAt(int64_t now) const { return Timeout > 0 ? now + Timeout : 0; }

  Status Insert(storage::Database& db, int64_t now) {
    return db
        .Exec("insert into database_lock(resource,description,create_at,expire_at) values(?,?,?,?)",
              {Key, Token, utils::FormatLocalTime(utils::Now()), ExpireAt(now)})
        .status();
  }

  std::string Key;
  std::string Token;
  int Timeout;
  bool keep_alive_;
  LockOptions options_;
  WatchDog dog_;
};

// Deletes the key only while it holds our value.
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) "
    "else return 0 end";
// Extends the expiry only while the key holds our value.
constexpr std::string_view kExtendScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], "
    "ARGV[2]) else return 0 end";

// A mutex on one Redis key of the lock pool: each attempt sets a new random value with the
// expiry when the key is absent.
class RedisMutex {
 public:
  RedisMutex(std::string key, int expiry_seconds)
      : key_(std::move(key)), expiry_ms_(int64_t{expiry_seconds} * 1000) {}

  LockAttempt TryLock() {
    auto sync = utils::RdbSync();
    if (!sync) return {false, Status::Error("lock: redis is not in use")};
    std::string value = utils::HexEncode(RandomValue());
    std::string px = std::to_string(expiry_ms_);
    std::vector<std::string_view> args{"SET", key_, value, "NX"};
    if (expiry_ms_ > 0) {
      args.push_back("PX");
      args.push_back(px);
    }
    auto r = sync->pool().Borrow().Command(args);
    if (!r.ok()) return {false, r.status()};
    if (r->IsNil()) return {false, Status::Error("lock: " + key_ + " is already taken")};
    value_ = std::move(value);
    return {true, {}};
  }

  void Unlock() {
    if (value_.empty()) return;
    auto sync = utils::RdbSync();
    if (sync) {
      auto r = sync->pool().Borrow().Command({"EVAL", kReleaseScript, "1", key_, value_});
      if (!r.ok()) log::Warn("lock ", key_, " release failed: ", r.status());
    }
    value_.clear();
  }

  Result<bool> Extend() {
    if (value_.empty()) return false;
    auto sync = utils::RdbSync();
    if (!sync) return Status::Error("lock: redis is not in use");
    std::string px = std::to_string(expiry_ms_);
    auto r = sync->pool().Borrow().Command({"EVAL", kExtendScript, "1", key_, value_, px});
    if (!r.ok()) return r.status();
    return r->integer == 1;
  }

 private:
  static std::string RandomValue() {
    std::string b(16, '\0');
    utils::RandomBytes(b.data(), b.size());
    return b;
  }

  std::string key_;
  int64_t expiry_ms_;
  std::string value_;  // of the attempt that set the key; "" while not held
};

// Kind "redis": the key named like the lock holds a random value with the time-out as its
// expiry.
class redisDistributedLock final : public IDistributedLock {
 public:
  redisDistributedLock(std::string key, std::string token, int timeout, bool keep_alive,
                       LockOptions options)
      : Key(key),
        Token(std::move(token)),
        RdbMutex(std::move(key), timeout),
        Timeout(timeout),
        KeepAlive(keep_alive),
        options_(options) {}

  LockAttempt TryLock() override {
    LockAttempt a = RdbMutex.TryLock();
    // A lock without an expiry needs no renewal.
    if (a.held && KeepAlive && Timeout > 0) watchDog(RenewPeriod(options_, Timeout));
    return a;
  }

  Status UnLock() override {
    dog_.Stop();  // the cancel of the keep-alive
    RdbMutex.Unlock();
    return {};
  }

  void watchDog(std::chrono::milliseconds period) override {
    dog_.Start(Key, period, [this] { return Renew(); });
  }

  Result<bool> Renew() override { return RdbMutex.Extend(); }

 private:
  std::string Key;
  std::string Token;
  RedisMutex RdbMutex;
  int Timeout;
  bool KeepAlive;
  LockOptions options_;
  WatchDog dog_;
};

}  // namespace

std::unique_ptr<IDistributedLock> NewDistributedLock(std::string_view kind, std::string key,
                                                     std::string token, int timeout_seconds,
                                                     bool keep_alive, LockOptions options) {
  if (kind == kLockKindDb) {
    return std::make_unique<dbDistributedLock>(std::move(key), std::move(token), timeout_seconds,
                                               keep_alive, options);
  }
  if (kind == kLockKindRedis) {
    return std::make_unique<redisDistributedLock>(std::move(key), std::move(token), timeout_seconds,
                                                  keep_alive, options);
  }
  return nullptr;
}

std::string_view DefaultLockKind() { return utils::RdsPool() ? kLockKindRedis : kLockKindDb; }

std::string NewLockToken() { return global::LocalIp + "-" + utils::UUID(); }

Status LockWithRetry(IDistributedLock& lock, int attempts, std::chrono::milliseconds pause,
                     void (*sleep_ms)(int64_t ms)) {
  Status last = Status::Error("lock: no attempt made");
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && pause > std::chrono::milliseconds::zero()) {
      if (sleep_ms) {
        sleep_ms(pause.count());
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    LockAttempt a = lock.TryLock();
    if (a.held) return {};
    last = a.error;
  }
  log::Warn("lock not had after ", attempts, " attempts: ", last);
  return last;
}

}  // namespace vireon::lock
