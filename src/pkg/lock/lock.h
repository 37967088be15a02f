#pragma once
// Named locks for work that must not run twice at once, within a process or across the
// processes of a cluster. Kind "redis" is a key in Redis with an expiry; kind "db" is a row
// of table database_lock. Both expire after their time-out unless their holder keeps them
// alive: a lock made with keep-alive is renewed by a watchdog from the successful TryLock
// until UnLock, and only while it is still ours.
//
// Thread-safety: a lock object belongs to one task (its watchdog runs beside it and is
// stopped by UnLock or the destructor). Exclusion holds between lock objects, since each
// has its own owner text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::lock {

inline constexpr std::string_view kLockKindRedis = "redis";
inline constexpr std::string_view kLockKindDb = "db";

// The answer of one attempt: held, or not held with the reason.
struct LockAttempt {
  bool held = false;
  Status error;
};

class IDistributedLock {
 public:
  virtual ~IDistributedLock() = default;
  // One attempt; never waits.
  virtual LockAttempt TryLock() = 0;
  // Releases what this lock object holds; never another holder's lock.
  virtual Status UnLock() = 0;
  // Keeps a held lock alive: renews its expiry every period until UnLock. TryLock of a lock
  // made with keep-alive starts it by itself.
  virtual void watchDog(std::chrono::milliseconds period) = 0;
  // One renewal: extends the expiry to a full time-out from now while the lock is still
  // held by this object. False when it is no longer ours (or was never taken).
  virtual Result<bool> Renew() = 0;
};

// Per-lock choices a caller rarely makes; tests shorten the renewal period.
struct LockOptions {
  // 0: a third of the time-out.
  std::chrono::milliseconds renew_period{0};
};

// kind "db" or "redis"; any other kind gives nullptr. A time-out of 0 or less never expires.
std::unique_ptr<IDistributedLock> NewDistributedLock(std::string_view kind, std::string key,
                                                     std::string token, int timeout_seconds,
                                                     bool keep_alive, LockOptions options = {});

// "redis" while Redis is in use, else "db".
std::string_view DefaultLockKind();
// A new owner text "<LocalIp>-<UUID>".
std::string NewLockToken();

// Tries up to attempts times, pausing between attempts (through sleep_ms when given, else on
// this thread); logs when it gives up. The last attempt's error when the lock was not had.
Status LockWithRetry(IDistributedLock& lock, int attempts, std::chrono::milliseconds pause,
                     void (*sleep_ms)(int64_t ms) = nullptr);

}  // namespace vireon::lock
