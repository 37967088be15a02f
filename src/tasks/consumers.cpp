#include "tasks/consumers.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "env/settings.h"
#include "global/execution_log.h"
#include "models/app_inst.h"
#include "utils/containers.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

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

Slot ConsumerSlots::Take() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return in_use_ < capacity_; });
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

void Wait(const ConsumerOptions& o, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Runs a job in a task of its own; whatever escapes it is logged, never the process's end.
template <class F>
void StartTask(std::string_view consumer, F&& f) {
  std::thread([consumer, f = std::forward<F>(f)]() mutable {
    try {
      f();
    } catch (const std::exception& e) {
      log::Error(consumer, "=>job failed: ", e.what());
    } catch (...) {
      log::Error(consumer, "=>job failed");
    }
  }).detach();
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
  std::function<Result<T>()> pop;
  std::function<void(const Status&)> log_failure;
  std::function<void(T, Slot)> start;  // logs the element and starts its job

  void Run(const ConsumerOptions& o) {
    Wait(o, start_delay);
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
    while (!o.stop.stop_requested()) {
      Slot slot = slots->Take();
      if (o.stop.stop_requested()) return;
      Result<T> got = pop();
      if (!got.ok()) {
        log_failure(got.status());
        slot.Release();
        Wait(o, kPopFailurePause);
        continue;
      }
      start(std::move(*got), std::move(slot));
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
      [engine] { return models::GetTodoExecutionData(engine); },
      [](const Status& st) { log::Error("consumeExecution=>GetTodoExecutionData  error:", st); },
      [engine, job](base::WorkflowData data, Slot slot) {
        log::Info("consumeExecution=>GetTodoExecution success, ExecutionId:", data.uid,
                  ", Name:", data.name);
        StartTask("consumeExecution",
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
      [engine] { return models::GetTodoAppInst(engine); },
      [](const Status& st) { log::Error("consumeAppInst=>GetTodoAppInst  error:", st); },
      [engine, job](models::TodoAppInst todo, Slot slot) {
        const base::AppData& a = todo.app;
        global::WorkflowInfo(
            todo.element.ExecutionUid,
            log::Sprint({"<<< blpop from appinst queue(", models::kAppInstQueue,
                         ") success: AppInst(name:", a.name, ", instid:", a.inst_id,
                         ", template:", a.template_, ", index:", std::to_string(a.index), "-",
                         std::to_string(a.loop_index), ")"}));
        StartTask("consumeAppInst",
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
      [engine] { return models::PopAsyncAPIExecutionQueue(engine); },
      [](const Status& st) {
        log::Error("consumeAsyncAPIExecution=>GetTodoExecutionData v:<nil>, error:", st);
      },
      [engine, job](models::Execution record, Slot slot) {
        StartTask("consumeAsyncAPIExecution",
                  [job, engine, record = std::move(record), slot = std::move(slot)]() mutable {
                    (void)job(engine, std::move(record), std::move(slot));
                  });
      }};
  loop.Run(options);
}

namespace {

template <class Job>
void StartBoth(void (*consume)(std::string, Job, ConsumerOptions), const Job& job) {
  for (std::string_view engine : {utils::kEngineFast, utils::kEngineStandard}) {
    std::thread(consume, std::string(engine), job, ConsumerOptions{}).detach();
  }
}

}  // namespace

void ExecutionConsumer(ExecutionJob job) { StartBoth(&consumeExecution, job); }
void AppInstConsumer(AppInstJob job) { StartBoth(&consumeAppInst, job); }
void HandleAsyncAPIExecution(AsyncExecutionJob job) { StartBoth(&consumeAsyncAPIExecution, job); }

}  // namespace vireon::tasks
