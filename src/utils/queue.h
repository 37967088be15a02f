#pragma once
// Named queues of text elements and a few Redis helpers. A queue id is "engine/name"; it
// is a Redis list while Redis is in use and the engine is "standard", and an in-process
// FIFO of QueueCMap when Redis is not in use or the engine is "fast".

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/lease.h"
#include "utils/status.h"

namespace vireon::utils {

std::string QueueId(std::string_view engine, std::string_view name);

// Appends to the queue of the engine. With Redis in use and an engine other than
// "standard" and "fast", nothing is queued and no error is reported. A value that cannot
// reach its store is an error.
Status RPush(std::string_view value, std::string_view name, std::string_view engine);

// Takes the first element of the queue, or nullopt when it is empty.
Result<std::optional<std::string>> LPopQueue(std::string_view name, std::string_view engine);
// Waits up to timeout_ms (0: without limit) for the first element; nullopt when none came
// or the stop was requested. In process the stop wakes the wait at once; on Redis the wait
// is a BLPOP, in rounds of at most half a second when a stop can be requested.
// With a lease to fill, on Redis and with a lease holder set (utils/lease.h), the element is
// moved onto the holder's list by the same command (BLMOVE; on a server without it, BLPOP
// and then RPUSH) and *lease holds it until the caller's work on it has ended.
Result<std::optional<std::string>> BLPopQueue(std::string_view name, std::string_view engine,
                                              int64_t timeout_ms, std::stop_token stop = {},
                                              Lease* lease = nullptr);

// Held by a thread that pops an in-process queue, runs the element's job and pops again at
// once (a consumer crew's thread): the job's first push to the queue the thread popped last
// then wakes no other consumer, because the thread itself takes an element there next. Waking
// one cost the producer a system call, and the woken consumer mostly found the element taken.
// The wake is owed until the thread pops that queue again; it is paid (a sleeper woken while
// elements wait) when the thread pops another queue first, at SettleReturningConsumer (before
// any other wait) and when the scope ends. One per thread; not for jobs that wait on the
// elements they push.
class ReturningConsumer {
 public:
  ReturningConsumer();
  ~ReturningConsumer();
  ReturningConsumer(const ReturningConsumer&) = delete;
  ReturningConsumer& operator=(const ReturningConsumer&) = delete;
};
void SettleReturningConsumer();

// A consumer that runs an element of an in-process queue on its producer's thread instead of
// having it queued, for jobs that are short and wait for nothing (the fast engine's execution
// job sets a run up in memory; a quick node's job runs in memory): true when it took the
// element; false and the element is queued as usual (its slots all taken, a node that may
// wait, the consumer stopping). Asked only under a DirectRuns.
using DirectConsumer = std::function<bool(const std::string& element)>;
// Sets the direct consumer of the queue, or with an empty function removes it; a push that
// began before a removal may still call the one removed.
void SetDirectConsumer(std::string_view name, std::string_view engine, DirectConsumer consumer);

// Held by a producer that waits for what it queues (the synchronous API's handler): while it
// is held, the thread's pushes to queues with a direct consumer run there, so a run whose nodes
// are all quick goes from its start to its end on this thread, without the hand-offs to the
// consumers' threads and back. A push made inside a direct job runs after that job has ended,
// in order, so jobs never nest; after kDirectRunBudget jobs per outermost scope the pushes are
// queued, so a long run does not hold the producer's thread.
class DirectRuns {
 public:
  DirectRuns();
  ~DirectRuns();
  DirectRuns(const DirectRuns&) = delete;
  DirectRuns& operator=(const DirectRuns&) = delete;
};
inline constexpr int kDirectRunBudget = 16;

// SET key value EX seconds on Redis; an error without Redis.
Status SetKeyEx(const std::string& key, std::string_view value, int64_t seconds);

inline constexpr int64_t kStoredFileSeconds = 864000;  // 10 days
// Stores a file's bytes in base64 under "uid#path" for 10 days and lists the key in the
// standard queue GetFilesQueueKey(uid).
Status SaveFileBytesToRedis(const std::string& uid, const std::string& path,
                            std::string_view bytes);
Result<std::string> GetFileFromRedis(const std::string& uid, const std::string& path);

std::string GetExecutionKey(std::string_view uid);
std::string GetExecutionStatusKey(std::string_view uid);
std::string GetExecutionInQueueAppInstCountKey(std::string_view uid);
std::string GetExecutionRunningAppInstCountKey(std::string_view uid);
std::string GetFilesQueueKey(std::string_view uid);
std::string GetAppInstKey(std::string_view user, std::string_view uid, std::string_view node_id,
                          int64_t index, int64_t loop_index);

// "redis" while Redis is in use, else "db".
std::string GetDistributedLockType();

}  // namespace vireon::utils
