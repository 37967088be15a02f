#include "tasks/consumers.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include "env/settings.h"
#include "global/execution_log.h"
#include "models/app_inst.h"
#include "utils/logger.h"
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

Slot ConsumerSlots::Take(std::stop_token stop) {
  std::unique_lock l(mu_);
  if (!cv_.wait(l, stop, [this] { return in_use_ < capacity_; })) return Slot();
  ++in_use_;
  return Slot(shared_from_this());
}

size_t ConsumerSlots::InUse() const {
  std::lock_guard l(mu_);
  return in_use_;
}

void ConsumerSlots::Give() {
  {
    std::lock_guard l(mu_);
    if (in_use_ > 0) --in_use_;
  }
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

// Runs a job in a thread of the consumer's group; whatever escapes it is logged, never the
// process's end.
template <class F>
void StartTask(utils::ThreadGroup& jobs, std::string_view consumer, F&& f) {
  // std::function wants a copyable callable: the job's state is shared with its one thread.
  auto state = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  jobs.Start([consumer, state](std::stop_token) {
    try {
      (*state)();
    } catch (const std::exception& e) {
      log::Error(consumer, "=>job failed: ", e.what());
    } catch (...) {
      log::Error(consumer, "=>job failed");
    }
  });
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
  std::function<Result<T>(std::stop_token)> pop;
  std::function<void(const Status&)> log_failure;
  std::function<void(utils::ThreadGroup&, T, Slot)> start;  // logs the element, starts its job

  void Run(const ConsumerOptions& o) {
    if (!Wait(o, start_delay)) return;
    log::Info(start_line);
    int64_t n = parallel * (IsFastEngine(engine) ? 10 : 1);
    auto slots = std::make_shared<ConsumerSlots>(static_cast<size_t>(std::max<int64_t>(n, 1)));
    if (auto pool = utils::RdsPool()) {
      // Redis must be reachable now; the pops borrow their own connections afterwards.
      auto h = pool->Borrow();
      if (!h.ok()) {
        log::Error(redis_error_prefix, h.status());
        return;
      }
    }
    // The jobs of this loop: it returns once they have ended.
    utils::ThreadGroup jobs;
    while (!o.stop.stop_requested()) {
      Slot slot = slots->Take(o.stop);
      if (!slot.held()) break;
      Result<T> got = pop(o.stop);
      if (!got.ok()) {
        if (o.stop.stop_requested()) break;  // the pop was woken by the stop
        log_failure(got.status());
        slot.Release();
        Wait(o, kPopFailurePause);
        continue;
      }
      start(jobs, std::move(*got), std::move(slot));
    }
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
      [engine](std::stop_token stop) { return models::GetTodoExecutionData(engine, stop); },
      [](const Status& st) { log::Error("consumeExecution=>GetTodoExecutionData  error:", st); },
      [engine, job](utils::ThreadGroup& jobs, base::WorkflowData data, Slot slot) {
        log::Info("consumeExecution=>GetTodoExecution success, ExecutionId:", data.uid,
                  ", Name:", data.name);
        StartTask(jobs, "consumeExecution",
                  [job, engine, data = std::move(data), slot = std::move(slot)]() mutable {
                    (void)job(std::move(data), engine, std::move(slot));
                  });
      }};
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
      [engine](std::stop_token stop) { return models::GetTodoAppInst(engine, stop); },
      [](const Status& st) { log::Error("consumeAppInst=>GetTodoAppInst  error:", st); },
      [engine, job](utils::ThreadGroup& jobs, models::TodoAppInst todo, Slot slot) {
        const base::AppData& a = todo.app;
        global::WorkflowInfo(
            todo.element.ExecutionUid,
            log::Sprint({"<<< blpop from appinst queue(", models::kAppInstQueue,
                         ") success: AppInst(name:", a.name, ", instid:", a.inst_id,
                         ", template:", a.template_, ", index:", std::to_string(a.index), "-",
                         std::to_string(a.loop_index), ")"}));
        StartTask(jobs, "consumeAppInst",
                  [job, engine, todo = std::move(todo), slot = std::move(slot)]() mutable {
                    (void)job(todo.element.User, todo.element.ExecutionUid, engine,
                              std::move(todo.app), std::move(slot));
                  });
      }};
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
      [engine](std::stop_token stop) { return models::PopAsyncAPIExecutionQueue(engine, stop); },
      [](const Status& st) {
        log::Error("consumeAsyncAPIExecution=>GetTodoExecutionData v:<nil>, error:", st);
      },
      [engine, job](utils::ThreadGroup& jobs, models::Execution record, Slot slot) {
        StartTask(jobs, "consumeAsyncAPIExecution",
                  [job, engine, record = std::move(record), slot = std::move(slot)]() mutable {
                    (void)job(engine, std::move(record), std::move(slot));
                  });
      }};
  loop.Run(options);
}

namespace {

template <class Job>
void StartBoth(void (*consume)(std::string, Job, ConsumerOptions), const Job& job,
               utils::ThreadGroup& group) {
  for (std::string_view engine : {utils::kEngineFast, utils::kEngineStandard}) {
    group.Start([consume, job, engine = std::string(engine)](std::stop_token stop) {
      consume(engine, job, ConsumerOptions{stop});
    });
  }
}

}  // namespace

void ExecutionConsumer(ExecutionJob job, utils::ThreadGroup& group) {
  StartBoth(&consumeExecution, job, group);
}
void AppInstConsumer(AppInstJob job, utils::ThreadGroup& group) {
  StartBoth(&consumeAppInst, job, group);
}
void HandleAsyncAPIExecution(AsyncExecutionJob job, utils::ThreadGroup& group) {
  StartBoth(&consumeAsyncAPIExecution, job, group);
}

}  // namespace vireon::tasks
