#include "tasks/consumers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "env/settings.h"
#include "global/execution_log.h"
#include "models/app_inst.h"
#include "utils/fifo.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"
#include "utils/vocabulary.h"

namespace vireon::tasks {

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    queue_ = std::move(o.queue_);
  }
  return *this;
}

void Slot::Release() {
  if (auto q = std::move(queue_)) q->Give();
}

// A free slot is taken with one compare-and-swap: every job of a queue takes and gives one,
// on every thread, and a lock there was a line all of them fought over.
bool ConsumerSlots::TryIncrement() {
  size_t n = in_use_.load();
  while (n < capacity_) {
    if (in_use_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

Slot ConsumerSlots::TryTake() {
  if (!TryIncrement()) return Slot();
  return Slot(shared_from_this());
}

Slot ConsumerSlots::Take(std::stop_token stop) {
  if (TryIncrement()) return Slot(shared_from_this());
  std::unique_lock l(mu_);
  // Counted before the count is looked at again, so that a slot given meanwhile either is seen
  // here or sees a waiter to wake (both sides sequentially consistent).
  waiters_.fetch_add(1);
  const bool got = cv_.wait(l, stop, [this] { return TryIncrement(); });
  waiters_.fetch_sub(1);
  if (!got) return Slot();
  return Slot(shared_from_this());
}

size_t ConsumerSlots::InUse() const { return in_use_.load(std::memory_order_relaxed); }

void ConsumerSlots::Give() {
  size_t n = in_use_.load(std::memory_order_relaxed);
  while (n > 0 && !in_use_.compare_exchange_weak(n, n - 1)) {
  }
  if (waiters_.load() == 0) return;
  // Under the lock: a waiter between its look at the count and its sleep holds it.
  { std::lock_guard l(mu_); }
  cv_.notify_one();
}

namespace {

bool IsFastEngine(std::string_view engine) { return engine == utils::kEngineFast; }

// The setting ConsumerStartDelayMs (tests of the executable shorten it).
std::chrono::milliseconds StartDelay() {
  const int64_t ms = env::RunTimeCmdFlag.ConsumerStartDelayMs;
  return ms >= 0 ? std::chrono::milliseconds(ms) : kConsumerStartDelay;
}

// False when the stop came first.
bool Wait(const ConsumerOptions& o, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return !o.stop.stop_requested();
  return utils::SleepFor(d, o.stop);
}

// The threads that run one consumer's jobs. The slots bound the jobs that are queued or run at
// once, so at most that many workers ever exist; a worker is added only when none is idle, and
// then runs job after job, sparing each job a thread's start and end. An idle worker spins
// briefly before it sleeps (one at a time, as the in-process queues' consumers do): a job
// handed to a spinning worker costs no wake-up, which under a flood of fast runs cost more
// than the job. Going away runs what was queued and joins every worker.
class JobPool {
 public:
  explicit JobPool(size_t max_workers) : max_workers_(max_workers) {}
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  ~JobPool() {
    {
      std::lock_guard l(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();  // only the loop's thread adds workers
  }

  void Submit(std::function<void()> job) {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
      pending_.store(jobs_.size(), std::memory_order_relaxed);
      // A spinning worker looks at the queue under the lock before it sleeps, so it takes
      // this job or one before it: a sleeper is woken only for the jobs beyond it.
      const size_t spinner = spinning_.load(std::memory_order_relaxed) ? 1 : 0;
      if (idle_ + spinner >= jobs_.size()) {
        wake = jobs_.size() > spinner;
      } else if (workers_.size() < max_workers_) {
        try {
          workers_.emplace_back([this] { Work(); });
          return;
        } catch (const std::system_error&) {
          if (workers_.empty()) throw;  // else a busy worker takes it when done
        }
      }
    }
    // When every worker is busy, the first one done takes the job.
    if (wake) cv_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock l(mu_);
    for (;;) {
      if (jobs_.empty() && !ending_ && !spinning_.exchange(true, std::memory_order_acquire)) {
        l.unlock();
        for (int i = 0; i < utils::kSpinPauses && pending_.load(std::memory_order_relaxed) == 0; ++i)
          utils::SpinPause();
        spinning_.store(false, std::memory_order_release);
        l.lock();
      }
      ++idle_;
      cv_.wait(l, [this] { return !jobs_.empty() || ending_; });
      --idle_;
      if (jobs_.empty()) return;  // ending, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      pending_.store(jobs_.size(), std::memory_order_relaxed);
      l.unlock();
      job();
      job = nullptr;  // the job's state (its slot among it) goes before the worker waits again
      l.lock();
    }
  }

  const size_t max_workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;  // workers asleep on cv_
  bool ending_ = false;
  std::atomic<size_t> pending_{0};     // jobs_.size(), a lock-free hint for the spin only
  std::atomic<bool> spinning_{false};  // set while a worker spins; read by Submit under mu_
};

// Runs f; whatever escapes it is logged, never the process's end.
template <class F>
void RunGuarded(std::string_view consumer, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::Error(consumer, "=>job failed: ", e.what());
  } catch (...) {
    log::Error(consumer, "=>job failed");
  }
}

// The loop shared by the three consumers; T is what a pop yields.
template <class T>
struct Loop {
  std::string_view name;  // the consumer's name, for its logs
  std::string engine;
  std::chrono::milliseconds start_delay;
  std::string start_line;
  int64_t parallel;  // the setting; ten times that for the fast engine
  std::string redis_error_prefix;
  // Fills the lease when it takes an element of a shared queue under one (utils/lease.h).
  std::function<Result<T>(std::stop_token, utils::Lease*)> pop;
  std::function<void(const Status&)> log_failure;
  std::function<void(const T&)> note;  // logs the element as it is taken
  std::function<void(T, Slot)> run;    // the element's job
  // For a fast queue whose jobs may run on their producer's thread (utils::DirectRuns): reads a
  // pushed element, the queue's name, and which elements may (nullptr: all). The first of the
  // loops then runs those while it has a slot free.
  std::function<Result<T>(const std::string&)> read = nullptr;
  std::string_view queue = {};
  bool (*may_run_directly)(std::string_view element) = nullptr;

  void Run(const ConsumerOptions& o) {
    if (!Wait(o, start_delay)) return;
    if (o.share == 0) log::Info(start_line);
    const int64_t n = parallel * (IsFastEngine(engine) ? 10 : 1);
    const int64_t shares = static_cast<int64_t>(std::max<size_t>(o.shares, 1));
    const int64_t mine = n / shares + (static_cast<int64_t>(o.share) < n % shares ? 1 : 0);
    auto slots = std::make_shared<ConsumerSlots>(static_cast<size_t>(std::max<int64_t>(mine, 1)));
    if (auto pool = utils::RdsPool()) {
      // Redis must be reachable now; the pops borrow their own connections afterwards.
      auto h = pool->Borrow();
      if (!h.ok()) {
        log::Error(redis_error_prefix, h.status());
        return;
      }
      RunWithPool(o, *slots);
      return;
    }
    std::shared_ptr<Direct> direct;
    if (read && IsFastEngine(engine) && o.share == 0) direct = ServeDirectly(slots);
    RunCrew(o, *slots);
    if (direct) StopServingDirectly(*direct);
  }

  // The direct runs: counted, so that the loop ends only after the last one. The count is an
  // atomic that every push of the queue, on every thread, steps twice: a lock there was shared by
  // them all. The lock is the closing's only, for its wait.
  struct Direct {
    std::atomic<size_t> running{0};
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Direct> ServeDirectly(std::shared_ptr<ConsumerSlots> slots) {
    auto direct = std::make_shared<Direct>();
    utils::SetDirectConsumer(queue, engine, [this, d = direct, slots](const std::string& element) {
      // Counted before the closing is looked at, as the closing looks at the count after it
      // closed (both sequentially consistent): the run is either seen by the wait or refused.
      struct Done {
        Direct& d;
        ~Done() {
          if (d.running.fetch_sub(1) == 1 && d.closed.load()) {
            { std::lock_guard l(d.mu); }
            d.cv.notify_all();
          }
        }
      };
      d->running.fetch_add(1);
      Done done{*d};
      if (d->closed.load()) return false;
      if (may_run_directly && !may_run_directly(element)) return false;
      Slot slot = slots->TryTake();
      if (!slot.held()) return false;
      Result<T> got = read(element);
      if (!got.ok()) {
        log_failure(got.status());  // as a popped element that cannot be read: taken, logged
        return true;
      }
      note(*got);
      RunGuarded(name, [&] { run(std::move(*got), std::move(slot)); });
      return true;
    });
    return direct;
  }

  void StopServingDirectly(Direct& d) {
    utils::SetDirectConsumer(queue, engine, nullptr);
    std::unique_lock l(d.mu);
    d.closed.store(true);
    d.cv.wait(l, [&] { return d.running.load() == 0; });
  }

  // Takes a slot and pops; false once the loop ends. A failed pop gives its slot (and its
  // lease) back and pauses.
  bool Next(const ConsumerOptions& o, ConsumerSlots& slots, Slot& slot, std::optional<T>& got,
            utils::Lease* lease = nullptr) {
    while (!o.stop.stop_requested()) {
      slot = slots.TryTake();
      if (!slot.held()) {
        utils::SettleReturningConsumer();  // the pop may be a while: whoever is idle takes it
        slot = slots.Take(o.stop);
        if (!slot.held()) return false;
      }
      Result<T> r = pop(o.stop, lease);
      if (r.ok()) {
        got.emplace(std::move(*r));
        return true;
      }
      if (lease) lease->Release();
      if (o.stop.stop_requested()) return false;  // the pop was woken by the stop
      log_failure(r.status());
      slot.Release();
      Wait(o, kPopFailurePause);
    }
    return false;
  }

  // With Redis: one thread pops (each pop borrows a connection, so the pops stay one at a time)
  // and hands every element to a worker of the pool.
  void RunWithPool(const ConsumerOptions& o, ConsumerSlots& slots) {
    // The jobs of this loop, one worker per slot at most: it returns once they have ended.
    JobPool jobs(slots.capacity());
    struct Taken {
      T element;
      Slot slot;
      utils::Lease lease;
    };
    Slot slot;
    std::optional<T> got;
    utils::Lease lease;
    while (Next(o, slots, slot, got, &lease)) {
      note(*got);
      auto state = std::make_shared<Taken>(Taken{std::move(*got), std::move(slot), std::move(lease)});
      got.reset();
      jobs.Submit([this, state] {
        RunGuarded(name, [&] { run(std::move(state->element), std::move(state->slot)); });
        state->lease.Release();  // the job's work is stored or handed on
      });
    }
  }

  // In process: the threads that pop run the jobs themselves, so an element is never handed
  // from the thread that took it to another (each hand-off cost a wake-up, and under a flood
  // of fast runs those cost more than the jobs), and a job that queues its successor often
  // takes it itself next. A thread that takes an element while no other waits for the next one
  // adds a thread first, up to one per slot; threads stay until the loop ends. The loop's own
  // thread is one of them and joins the others at the end; each ends after its job.
  void RunCrew(const ConsumerOptions& o, ConsumerSlots& slots) {
    std::mutex mu;
    std::vector<std::thread> threads;  // besides the loop's own
    bool ending = false;
    std::atomic<size_t> waiting{0};  // threads between a job and the next element
    std::function<void()> work = [&] {
      Slot slot;
      std::optional<T> got;
      // A fast job ends soon after it queues its successor, and this thread then takes the
      // next element itself: no other consumer is woken for it. A standard job still writes
      // its records for a while after that push, so its successor goes to a woken consumer.
      std::optional<utils::ReturningConsumer> returning;
      if (IsFastEngine(engine)) returning.emplace();
      for (;;) {
        waiting.fetch_add(1, std::memory_order_relaxed);
        const bool more = Next(o, slots, slot, got);
        if (waiting.fetch_sub(1, std::memory_order_acq_rel) == 1 && more) {
          std::lock_guard l(mu);
          if (!ending && threads.size() + 1 < slots.capacity()) {
            try {
              threads.emplace_back(work);
            } catch (const std::system_error&) {
              // The threads there are take the next elements when done.
            }
          }
        }
        if (!more) return;
        note(*got);
        RunGuarded(name, [&] { run(std::move(*got), std::move(slot)); });
        got.reset();
        slot.Release();  // the job's, when it kept it
      }
    };
    work();
    std::vector<std::thread> others;
    {
      std::lock_guard l(mu);
      ending = true;
      others.swap(threads);
    }
    for (std::thread& t : others) t.join();
  }
};

}  // namespace

void consumeExecution(std::string engine, ExecutionJob job, ConsumerOptions options) {
  Loop<base::WorkflowData> loop{
      "consumeExecution",
      engine,
      IsFastEngine(engine) ? std::chrono::milliseconds::zero() : StartDelay(),
      "start consume execution, engine:" + engine,
      env::RunTimeCmdFlag.MaxExecutionParallel,
      "consumeExecution=>get redis client error",
      [engine](std::stop_token stop, utils::Lease* lease) {
        return models::GetTodoExecutionData(engine, stop, lease);
      },
      [](const Status& st) { log::Error("consumeExecution=>GetTodoExecutionData  error:", st); },
      [](const base::WorkflowData& data) {
        log::Info("consumeExecution=>GetTodoExecution success, ExecutionId:", data.uid,
                  ", Name:", data.name);
      },
      [engine, job](base::WorkflowData data, Slot slot) {
        (void)job(std::move(data), engine, std::move(slot));
      },
      [engine](const std::string& element) { return models::ReadTodoExecutionData(engine, element); },
      models::kExecutionQueue};
  loop.Run(options);
}

void consumeAppInst(std::string engine, AppInstJob job, ConsumerOptions options) {
  Loop<models::TodoAppInst> loop{
      "consumeAppInst",
      engine,
      IsFastEngine(engine) ? std::chrono::milliseconds::zero() : StartDelay(),
      "start consume appinst, engine:" + engine,
      env::RunTimeCmdFlag.MaxAppInstParallel,
      "consumeAppInst=>get redis client error",
      [engine](std::stop_token stop, utils::Lease* lease) { return models::GetTodoAppInst(engine, stop, lease); },
      [](const Status& st) { log::Error("consumeAppInst=>GetTodoAppInst  error:", st); },
      [](const models::TodoAppInst& todo) {
        const base::AppData& a = todo.app;
        global::WorkflowInfo(
            todo.element.ExecutionUid,
            log::Sprint({"<<< blpop from appinst queue(", models::kAppInstQueue,
                         ") success: AppInst(name:", a.name, ", instid:", a.inst_id,
                         ", template:", a.template_, ", index:", a.index, "-", a.loop_index,
                         ")"}));
      },
      // Taken by reference: the loop hands its element over, the node's description moves once.
      [engine, job](models::TodoAppInst&& todo, Slot slot) {
        (void)job(std::move(todo.element.User), std::move(todo.element.ExecutionUid), engine,
                  std::move(todo.app), todo.rows ? &*todo.rows : nullptr, std::move(slot));
      },
      [engine](const std::string& element) { return models::ReadTodoAppInst(engine, element); },
      models::kAppInstQueue,
      &models::IsQuickFastInstance};
  loop.Run(options);
}

void consumeAsyncAPIExecution(std::string engine, AsyncExecutionJob job, ConsumerOptions options) {
  Loop<models::Execution> loop{
      "consumeAsyncAPIExecution",
      engine,
      StartDelay(),
      "start consumeAsyncAPIExecution " + engine,
      env::RunTimeCmdFlag.MaxAppInstParallel,
      "consumeAsyncAPIExecution=>get redis client error:",
      // Not leased: its element is the whole call, which becomes a run only in its job.
      [engine](std::stop_token stop, utils::Lease*) { return models::PopAsyncAPIExecutionQueue(engine, stop); },
      [](const Status& st) {
        log::Error("consumeAsyncAPIExecution=>GetTodoExecutionData v:<nil>, error:", st);
      },
      [](const models::Execution&) {},
      [engine, job](models::Execution record, Slot slot) {
        (void)job(engine, std::move(record), std::move(slot));
      }};
  loop.Run(options);
}

namespace {

template <class Job>
void StartBoth(void (*consume)(std::string, Job, ConsumerOptions), const Job& job,
               utils::ThreadGroup& group, bool shared) {
  for (std::string_view engine : {utils::kEngineFast, utils::kEngineStandard}) {
    const size_t shares = shared ? LoopsPerQueue(engine) : 1;
    for (size_t share = 0; share < shares; ++share) {
      group.Start([consume, job, engine = std::string(engine), share, shares](std::stop_token stop) {
        consume(engine, job, ConsumerOptions{stop, share, shares});
      });
    }
  }
}

}  // namespace

size_t LoopsPerQueue(std::string_view engine) {
  if (!IsFastEngine(engine)) return 1;
  // Half the processors, the others run the HTTP side and the jobs; four already take
  // several times what the HTTP side can hand over.
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

void ExecutionConsumer(ExecutionJob job, utils::ThreadGroup& group) {
  StartBoth(&consumeExecution, job, group, true);
}
void AppInstConsumer(AppInstJob job, utils::ThreadGroup& group) {
  StartBoth(&consumeAppInst, job, group, true);
}
void HandleAsyncAPIExecution(AsyncExecutionJob job, utils::ThreadGroup& group) {
  StartBoth(&consumeAsyncAPIExecution, job, group, false);
}

}  // namespace vireon::tasks
