#pragma once
// The consumers of the three work queues, each once per engine: "execution#queue",
// "appInst#queue" and "async#api#execution#queue". A consumer takes a slot, pops one
// element (blocking) and hands its job to a worker of its own; the job gives the slot back
// when it ends, so at most n jobs of one consumer run at once.
//
// Redis: every pop borrows a connection of RdsPool for itself, and a connection that failed
// is closed instead of going back to the pool, so a consumer whose connection Redis dropped
// gets a new one on its next pop instead of failing on the dead one for ever.
//
// Thread-safety: the slot queue is shared by a consumer and its jobs and is safe for
// concurrent use; nothing else is shared.
//
// Ownership: a consumer's jobs run on worker threads the consumer owns, at most one per slot,
// started as they are needed and kept for the next jobs; a stopped consumer returns once its
// jobs have ended and its workers are joined. The pauses wait on the process time source.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/workflow.h"
#include "models/execution.h"
#include "utils/status.h"

namespace vireon::utils {
class ThreadGroup;
}  // namespace vireon::utils

namespace vireon::tasks {

class ConsumerSlots;

// One taken slot. Move-only; gives the slot back when it goes away (or at Release), so a
// job gives it back on every way out.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& o) noexcept : queue_(std::move(o.queue_)) {}
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { Release(); }

  void Release();
  bool held() const { return queue_ != nullptr; }

 private:
  friend class ConsumerSlots;
  explicit Slot(std::shared_ptr<ConsumerSlots> q) : queue_(std::move(q)) {}
  std::shared_ptr<ConsumerSlots> queue_;
};

// The slot queue: a bounded queue of empty tokens, the parallelism of one consumer. Make it with
// std::make_shared; slots keep it alive.
class ConsumerSlots : public std::enable_shared_from_this<ConsumerSlots> {
 public:
  explicit ConsumerSlots(size_t capacity) : capacity_(capacity) {}
  ConsumerSlots(const ConsumerSlots&) = delete;
  ConsumerSlots& operator=(const ConsumerSlots&) = delete;

  // Adds a token; waits while the queue is full. An empty slot when stop was requested.
  Slot Take(std::stop_token stop = {});
  // An empty slot at once when all are taken.
  Slot TryTake();
  size_t InUse() const;
  size_t capacity() const { return capacity_; }

 private:
  friend class Slot;
  void Give();
  bool TryIncrement();  // takes a slot when one is free

  const size_t capacity_;
  std::atomic<size_t> in_use_{0};
  std::atomic<size_t> waiters_{0};  // callers of Take asleep or about to be
  std::mutex mu_;                   // for the sleepers only
  std::condition_variable_any cv_;
};

// The jobs a consumer starts, one per element, each on a worker of the consumer.
using ExecutionJob = std::function<Status(base::WorkflowData data, std::string engine, Slot slot)>;
// rows: a standard run's instance rows read with the instance (models::TodoAppInst), else null.
using AppInstJob = std::function<Status(std::string user, std::string execution_uid, std::string engine,
                                        base::AppData app, models::RunInstanceRows* rows, Slot slot)>;
using AsyncExecutionJob =
    std::function<Status(std::string engine, models::Execution record, Slot slot)>;

// A taken slot behind an interface whose Release gives it back (the form in which the
// execution and node-instance jobs take their slot). Released at the latest when it goes away.
template <class Interface>
class SlotAs final : public Interface {
 public:
  explicit SlotAs(Slot slot) : slot_(std::move(slot)) {}
  void Release() override { slot_.Release(); }

 private:
  Slot slot_;
};

struct ConsumerOptions {
  // Ends the loop: the start delay, a wait for a slot, a blocking pop and the pause after a
  // failed pop all wake on it. The loop then waits for its running jobs and returns.
  std::stop_token stop;
  // This loop is `share` of `shares` loops popping the same queue: it takes that part of the
  // consumer's slots (the slots of all of them add up to the setting's bound).
  size_t share = 0;
  size_t shares = 1;
};

// How many loops pop one queue of the engine: several for the fast engine, whose elements
// cost so little that one loop's pop, read and hand-off of each would bound the engine.
size_t LoopsPerQueue(std::string_view engine);

// The default of the setting ConsumerStartDelayMs.
inline constexpr std::chrono::milliseconds kConsumerStartDelay{5000};
inline constexpr std::chrono::milliseconds kPopFailurePause{200};

// The consumer loops for one engine ("fast" or "standard"). They return only when the
// Redis connection cannot be had at their start or when options.stop is requested.
void consumeExecution(std::string engine, ExecutionJob job, ConsumerOptions options = {});
void consumeAppInst(std::string engine, AppInstJob job, ConsumerOptions options = {});
void consumeAsyncAPIExecution(std::string engine, AsyncExecutionJob job,
                              ConsumerOptions options = {});

// Each starts the consumer with "fast" and with "standard" in threads of the group (whose
// stop ends them) and returns.
void ExecutionConsumer(ExecutionJob job, utils::ThreadGroup& group);
void AppInstConsumer(AppInstJob job, utils::ThreadGroup& group);
void HandleAsyncAPIExecution(AsyncExecutionJob job, utils::ThreadGroup& group);

}  // namespace vireon::tasks
