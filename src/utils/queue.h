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

// The push of a run's work (a run, a node instance) onto its queue: a failed RPush is tried
// again, with growing pauses, for up to QueuePushRetryMs, since a run whose push is lost stays
// unfinished for good (an answer a repeat would get too, such as WRONGTYPE, is not retried). A push that timed out may have reached Redis all the same: before it is
// tried again, an element already in the list counts as pushed. The error, when every try
// failed, names the queue and the last cause; the caller ends the run (or its instance) with it.
Status PushRunElement(std::string_view value, std::string_view name, std::string_view engine);

// The queued count of one run's work ("execution#inqueue#appInst#cnt#<uid>"), and the one
// owner of its rule: the count is raised before an element of the run is pushed (or reaches its
// queue another way, as a delay), and lowered once that element was popped or will never be, so
// the run never looks ended while work of it waits. Each call answers the count's new value.
class QueuedWork {
 public:
  QueuedWork(std::string_view uid, std::string_view engine);
  struct Pushed {
    Result<int64_t> count;  // after the raise
    Status status;          // the push's, as PushRunElement answers it
  };
  // Raises the count, then pushes the element (PushRunElement). A push that failed every try
  // leaves the count raised: the caller lowers it when it ends that branch, or leaves the run,
  // still counted, to the repair.
  Pushed Push(std::string_view element, std::string_view queue) const;
  // For work that reaches its queue later or another way (a start, a delay).
  Result<int64_t> Raise() const;
  Result<int64_t> Lower() const;

 private:
  std::string key_;
  std::string engine_;
};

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
