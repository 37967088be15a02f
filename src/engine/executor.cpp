#include "engine/executor.h"

#include <exception>
#include <memory>
#include <vector>

#include "engine/factory.h"
#include "engine/node_types.h"
#include "engine/resolver.h"
#include "engine/run_state.h"
#include "engine/sleeper.h"
#include "models/app_inst.h"
#include "models/run_end.h"
#include "utils/queue.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::engine {
namespace detail {

std::string NowSeconds() { return utils::FormatLocalTime(utils::Now()); }
std::string NowMillis() { return utils::FormatLocalTimeMs(utils::Now()); }

bool RunStopped(RunState& s) {
  if (s.stopped) return true;
  if (s.ex.Status == utils::kStatusStop) return s.stopped = true;
  s.stopped = s.store.StopRequested(s.ex.Uid);
  return s.stopped;
}

bool StopSeen(RunState& s) {
  if (RunStopped(s)) return true;
  auto cached = s.store.CachedStatus(s.ex.Uid);
  return cached.ok() && *cached == utils::kStatusStop;
}

Result<int64_t> DecrQueued(const RunState& s) { return s.store.Queued(s.ex.Uid).Lower(); }

}  // namespace detail

namespace {

using detail::RunState;
using detail::ValueOr0;

// A node's operation must not take the process down: what it throws is its failure.
template <class F>
base::RunResult Guarded(F call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return {true, nullptr, Status::Error(e.what())};
  } catch (...) {
    return {true, nullptr, Status::Error("unknown failure")};
  }
}

// The closing steps of one call: the job's writes settle, the instance leaves the counters and
// the run's end is decided, the joins' marks (their Redis connection) go, AfterRun on the node
// object, and the end is stored (with its listeners) by the call that decided it, in that order.
class Closing {
 public:
  explicit Closing(RunState& s) : s_(s) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    bool ended = false;
    try {
      writes_.Settle();
      ended = detail::DecideEnd(s_, counted_);
    } catch (const std::exception& e) {
      log::Error("completion check of ", s_.desc, " failed:", e.what());
    }
    s_.marks.reset();
    for (auto& app : apps_) {
      try {
        (void)app->AfterRun(nullptr);
      } catch (...) {
      }
    }
    apps_.clear();
    detail::Debug(s_, "end of execute ", s_.desc, " task status:", s_.ex.Status);
    try {
      if (ended) (void)s_.store.StoreRunEnd(s_.ex, s_.ends);
      (void)s_.store.ShortenWaitingNodeKeys(s_.ex);
    } catch (const std::exception& e) {
      log::Error("final store of ", s_.desc, " failed:", e.what());
    }
  }
  // The instance counts as running from here: it leaves that count when the call ends.
  void CountAsRunning() { counted_ = true; }
  base::IApp* Keep(std::unique_ptr<base::IApp> app) {
    apps_.push_back(std::move(app));
    return apps_.back().get();
  }

 private:
  RunState& s_;
  models::JobWrites writes_;  // settled before the instance leaves the counters
  bool counted_ = false;
  std::vector<std::unique_ptr<base::IApp>> apps_;
};

// A node that failed while its run was stopped failed because of the stop: it ends "cancel",
// with its error kept, and the run is not failed, so no catch branch or error trigger runs.
bool CancelledByStop(RunState& s, const std::string& text) {
  if (!detail::StopSeen(s)) return false;
  base::AppRuntimeData& entry = s.Entry();
  entry.end_at = detail::NowMillis();
  entry.error = text;
  entry.status = std::string(utils::kStatusCancel);
  (void)s.store.StoreNodeResult(s.ex, s.node);
  detail::Warn(s, s.desc, " ended by the stop of its execution:", text);
  return true;
}

// The failure of a run that ends the branch: recorded on the node and the execution.
void FailBranch(RunState& s, const std::string& text) {
  if (CancelledByStop(s, text)) return;
  base::AppRuntimeData& entry = s.Entry();
  entry.end_at = detail::NowMillis();
  entry.error = text;
  entry.status = std::string(utils::kStatusError);
  s.ex.Status = std::string(utils::kStatusError);
  s.ex.Error = text;
  (void)s.store.StoreNodeResult(s.ex, s.node);
  detail::Error(s, text);
}

// The error record of a failed run: the node's ErrorData, the execution's error, and the
// catch branch or the error-trigger node.
void RecordRunError(RunState& s, const Status& err, const base::Json& output) {
  if (CancelledByStop(s, err.message())) {
    s.Entry().output = List<base::Json>::Of(output);
    return;
  }
  const bool first_failure = s.ex.Status != utils::kStatusError && !s.ex.ErrorTriggerInstId.empty() &&
                             s.ex.Error.empty();
  base::ErrorData data;
  data.workflow_id = s.ex.WorkflowId;
  data.workflow_name = s.graph.name;
  data.execution_uid = s.ex.Uid;
  data.error_app_name = s.node.name;
  data.error_app_inst_id = s.node.inst_id;
  data.error = err.message();
  data.create_at = utils::FormatRfc3339(utils::Now());
  const std::string j = json::Dump(data);
  base::AppRuntimeData& entry = s.Entry();
  entry.end_at = detail::NowMillis();
  entry.error = j;
  entry.output = List<base::Json>::Of(output);
  entry.status = std::string(utils::kStatusError);
  s.ex.Status = std::string(utils::kStatusError);
  detail::Debug(s, "execute ", s.desc, " err:", err.message());
  (void)s.store.StoreNodeResult(s.ex, s.node);
  if (s.node.error_handler.operation == "catch") {
    std::string target;
    if (s.node.parameters.is_object()) {
      auto it = s.node.parameters.find("exception_branch");
      if (it != s.node.parameters.end()) target = it->is_string() ? it->get<std::string>() : json::Dump(*it);
    }
    detail::PushNamedNode(s, target, s.ex.Error);
  } else {
    s.ex.Error = j;
    if (first_failure) detail::PushNamedNode(s, s.ex.ErrorTriggerInstId, j);
  }
  detail::Debug(s, "end of execute appinst:", s.desc, ", because of error(", s.ex.Status, "-",
                s.ex.Error, ")");
}

// A cancelled rival of an event gateway whose element was still queued: it does not run,
// but its queued count must go, or the run would never finish.
bool SkipCancelled(RunState& s, Closing& closing) {
  if (!s.node.runtime || s.node.runtime->status != utils::kStatusCancel) return false;
  detail::Warn(s, s.desc, " is cancelled, skip it");
  auto r = s.store.RunningUp(s.ex.Uid);
  auto q = detail::DecrQueued(s);
  detail::Debug(s, "DECR inqueue appinst, after:", ValueOr0(q), ", currentAppInstId:",
                s.node.inst_id, ", ", detail::ErrText(q.status()), ", running:", ValueOr0(r));
  closing.CountAsRunning();
  return true;
}

// An instance popped for a stopped run does not run: it ends "cancel", and its counters move
// as if it had run, so the run completes (as "stop") once nothing else is left.
bool SkipStopped(RunState& s, Closing& closing) {
  if (!detail::RunStopped(s)) return false;
  detail::Warn(s, s.desc, " belongs to a stopped execution, skip it");
  const std::string& own = s.node.runtime->status;  // the popped instance's, not the node's last
  if (own.empty() || own == utils::kStatusTodo || own == utils::kStatusDoing) {
    base::AppRuntimeData& entry =
        s.ex.Runtimes.try_emplace(s.node.inst_id, *s.node.runtime).first->second.Edit();
    if (entry.template_.empty()) entry.template_ = s.node.template_;
    entry.status = std::string(utils::kStatusCancel);
    entry.end_at = detail::NowMillis();
    (void)s.store.StoreNodeResult(s.ex, s.node);
  }
  (void)s.store.RunningUp(s.ex.Uid);
  (void)detail::DecrQueued(s);
  closing.CountAsRunning();
  return true;
}

void RunInstance(RunState& s, Closing& closing) {
  // The graph's index, how often each node is named (joins), the error-trigger node, and the
  // run's start time and status on its first instance.
  for (const base::AppData& app : s.graph.apps) {
    s.by_id.emplace(app.inst_id, &app);
    for (const std::string& c : app.connections) ++s.named[c];
    if (NodeTypeOf(app.template_).error_trigger) s.ex.ErrorTriggerInstId = app.inst_id;
  }
  if (s.ex.StartAt.empty()) {
    s.ex.StartAt = detail::NowSeconds();
    s.ex.Status = std::string(utils::kStatusDoing);
  }
  if (!s.node.runtime) {
    // A graph saved without runtime records: the instance starts from its definition.
    base::AppRuntimeData rt;
    rt.status = std::string(utils::kStatusTodo);
    rt.index = s.node.index;
    rt.loop_index = s.node.loop_index;
    rt.parameters = s.node.parameters;
    s.node.runtime = std::move(rt);
  }
  if (SkipCancelled(s, closing) || SkipStopped(s, closing)) return;
  // The instance's runtime record, marked "doing" and stored.
  auto found = s.ex.Runtimes.find(s.node.inst_id);
  if (found == s.ex.Runtimes.end()) {
    found = s.ex.Runtimes.emplace(s.node.inst_id, *s.node.runtime).first;
  }
  base::AppRuntimeData& entry = found->second.Edit();
  if (entry.template_.empty()) entry.template_ = s.node.template_;
  if (entry.name.empty()) entry.name = s.node.name;
  if (s.node.runtime->index == 0) {
    // In milliseconds like its end: a start cut to the second would add up to a second to the
    // cost of every node, and the fast engine's budget adds those costs up.
    if (s.node.runtime->start_at.empty()) entry.start_at = detail::NowMillis();
    detail::Debug(s, "init first index app ", s.desc);
  }
  entry.status = std::string(utils::kStatusDoing);
  (void)s.store.StoreNodeResult(s.ex, s.node);
  // A rival of an event gateway cancelled after its job took it: the start just stored is
  // turned back into the cancel, and the instance is skipped as one taken cancelled.
  if (!s.node.event_gateway.empty() && s.store.CancelledRival(s.ex, s.node)) {
    entry.status = std::string(utils::kStatusCancel);
    (void)s.store.StoreNodeResult(s.ex, s.node);
    s.node.runtime->status = entry.status;
    SkipCancelled(s, closing);
    return;
  }
  // The joins' once-only marks, for the whole call (with Redis on a connection of its own);
  // without them the instance goes back on its queue.
  {
    auto marks = models::JoinMarks::Open();
    if (!marks.ok()) {
      log::Error("run=>get redis client error", marks.status());
      // The counters have not moved: the instance goes back on its queue after a pause.
      SleepMs(1000);
      Status st = s.store.PushInstanceAgain(models::FormatAppInstElement(
          {s.ex.User, s.ex.Uid, s.node.inst_id, s.node.index, s.node.loop_index}));
      if (!st.ok()) {
        log::Error("run=>re-queue ", s.desc, " error:", st);
        s.store.NoteUnstored(s.ex, "re-queue " + s.desc + ": " + st.message());
      }
      return;
    }
    s.marks.emplace(std::move(*marks));
  }
  // The instance moves from the queued count to the running one.
  auto running = s.store.RunningUp(s.ex.Uid);
  detail::Debug(s, "INCR running appinst, after:", ValueOr0(running), ", currentAppInstId:",
                s.node.inst_id, ", ", detail::ErrText(running.status()));
  auto queued = detail::DecrQueued(s);
  detail::Debug(s, "DECR inqueue appinst, after:", ValueOr0(queued), ", currentAppInstId:",
                s.node.inst_id, ", ", detail::ErrText(queued.status()));
  closing.CountAsRunning();
  // A node switched off passes its input on without running.
  if (s.node.is_ignore) {
    detail::Succeed(s, nullptr);
    return;
  }
  // The parameters' expressions are resolved; a failure ends the branch.
  if (Status st = parseAppParameters(s.ex, s.node, [&] { return detail::RunStopped(s); }); !st.ok()) {
    base::AppRuntimeData& e = s.Entry();
    if (s.stopped) {
      // Stopped while its expressions were resolved: the node does not run, the run ends
      // "stop" once nothing else is left.
      e.end_at = detail::NowMillis();
      e.status = std::string(utils::kStatusCancel);
      (void)s.store.StoreNodeResult(s.ex, s.node);
      detail::Warn(s, s.desc, " belongs to a stopped execution, not run");
      return;
    }
    e.end_at = detail::NowMillis();
    e.error = st.message();
    e.status = std::string(utils::kStatusError);
    s.ex.Status = std::string(utils::kStatusError);
    s.ex.Error = "check parameter " + s.desc + " error:" + st.message();
    s.ex.EndAt = detail::NowSeconds();
    (void)s.store.StoreNodeResult(s.ex, s.node);
    detail::Error(s, "parse ", s.desc, " parameters error:", st.message());
    return;
  }
  s.Entry().parameters = s.node.runtime->parameters;
  s.SyncToGraph(s.node.inst_id);
  // The node object from its template row, by its error handler when it cannot be made.
  const base::ErrorHandler& handler = s.node.error_handler;
  const base::RunTrigger* trigger = s.ex.Trigger ? &*s.ex.Trigger : nullptr;
  auto app =
      NewApp(s.ex.User, s.ex.WorkflowId, s.ex.Uid, &s.node, s.graph.engine, s.NodeObjectsGraph(), trigger);
  if (!app.ok() || !*app) {
    const std::string text =
        "create new " + s.desc + " error:" + (app.ok() ? std::string("no node") : app.status().message());
    if (handler.operation == "ignore") {
      // The failure stays on the node and the branch goes on without an output.
      base::AppRuntimeData& e = s.Entry();
      e.status = std::string(utils::kStatusError);
      e.end_at = detail::NowMillis();
      e.error = text;
      detail::Debug(s, s.desc, " app.NewApp(),IsFinished:false, ignore err:<nil> <<<<<<<<<<");
      detail::Succeed(s, nullptr);
      return;
    }
    if (handler.operation == "retry" && handler.retry_count > 0) {
      // Up to the handler's count; the first at once, the others after its interval, and no
      // pause after the last.
      for (int64_t i = 0; i < handler.retry_count && (!app.ok() || !*app); ++i) {
        if (i > 0) SleepMs(handler.retry_interval * 1000);
        detail::Debug(s, s.desc, " app.NewApp(),IsFinished:false, retry[", i, "] err:<nil> <<<<<<<<<<");
        app = NewApp(s.ex.User, s.ex.WorkflowId, s.ex.Uid, &s.node, s.graph.engine, s.NodeObjectsGraph(),
                     trigger);
      }
    } else if (handler.operation == "throw") {
      detail::Debug(s, s.desc, " app.NewApp(),IsFinished:true, err:<nil> <<<<<<<<<<");
    }
    if (!app.ok() || !*app) {
      FailBranch(s, app.ok() ? text : "create new " + s.desc + " error:" + app.status().message());
      return;
    }
  }
  base::IApp* node_app = closing.Keep(std::move(*app));
  if (node_app->RecordParameters(s.Entry().parameters)) s.SyncToGraph(s.node.inst_id);
  // A reply node learns which message to answer from the node that received it.
  if (NodeTypeOf(s.node.template_).reply_target) {
    if (auto* reply = dynamic_cast<IWeiXinKefuReply*>(node_app)) {
      std::string msg_id, user_id, kf_id;
      for (const base::AppData& a : s.graph.apps) {
        if (!NodeTypeOf(a.template_).reply_source) continue;
        auto it = s.ex.Runtimes.find(a.inst_id);
        if (it == s.ex.Runtimes.end() || it->second->output.empty()) continue;
        const base::Json& first = it->second->output[0];
        if (first.is_object()) {
          // A missing or null value names no one: the node then refuses to send.
          auto text = [&](const char* key) {
            auto f = first.find(key);
            if (f == first.end() || f->is_null()) return std::string();
            return f->is_string() ? f->get<std::string>() : json::Dump(*f);
          };
          msg_id = text("msgid");
          user_id = text("external_userid");
          kf_id = text("open_kfid");
        }
        break;
      }
      reply->SetReplyTarget(msg_id, user_id, kf_id);
    }
  }
  // The node runs (or resumes after its wait), by its error handler when it fails.
  try {
    (void)node_app->BeforeRun(s.ex.Executor);
  } catch (...) {
  }
  base::RunResult result;
  if (s.node.runtime->status == utils::kStatusPause) {
    result = Guarded([&] { return node_app->Resume(nullptr); });
  } else {
    result = Guarded([&] { return node_app->Run(); });
    if (!result.error.ok() && handler.operation == "ignore") {
      base::AppRuntimeData& e = s.Entry();
      e.error = result.error.message();
      e.status = std::string(utils::kStatusError);
      result.error = Status();
    } else if (!result.error.ok() && handler.operation == "retry") {
      for (int64_t i = 0; i < handler.retry_count && !detail::StopSeen(s); ++i) {
        result = Guarded([&] { return node_app->Run(); });
        if (result.error.ok()) break;
        SleepMs(handler.retry_interval * 1000);
      }
    }
  }
  detail::Debug(s, s.desc, " execute ", result.finished, ", result:", detail::ErrText(result.error));
  // Not finished: it waits for an outside event, which queues it again.
  if (result.error.ok() && !result.finished) {
    base::AppRuntimeData& e = s.Entry();
    e.output = List<base::Json>::Of(std::move(result.output));
    e.status = std::string(utils::kStatusDoing);
    (void)s.store.StoreNodeResult(s.ex, s.node);
    detail::Warn(s, s.desc, " is not finished, continue push to appinst queue:", models::kAppInstQueue);
    return;
  }
  // A node that answers true when its input was seen before ends the branch there.
  if (NodeTypeOf(s.node.template_).ends_branch_on_true && result.output.is_boolean() &&
      result.output.get<bool>()) {
    base::AppRuntimeData& e = s.Entry();
    e.end_at = detail::NowMillis();
    e.status = std::string(utils::kStatusDone);
    e.output = List<base::Json>::Of(base::Json(true));
    (void)s.store.StoreNodeResult(s.ex, s.node);
    return;
  }
  if (!result.error.ok()) {
    RecordRunError(s, result.error, result.output);
    return;
  }
  detail::Succeed(s, std::move(result.output));
}

}  // namespace

void RunNodeInstance(const models::RunStore& store, const models::RunEndListeners& ends,
                     models::ExecutionRuntime& execution, const base::WorkflowData& graph, base::AppData& node) {
  RunState s{execution, graph, node, store, ends, node.ToStringDesc(), {}, {}, std::nullopt, false,
             detail::NodeGraph(graph, execution.Runtimes)};
  detail::Info(s, "start to execute ", s.desc);
  Closing closing(s);
  try {
    RunInstance(s, closing);
  } catch (const std::exception& e) {
    // Whatever went wrong, the run must not look successful nor stay open.
    s.ex.Status = std::string(utils::kStatusError);
    if (s.ex.Error.empty()) s.ex.Error = "execute " + s.desc + " error:" + e.what();
    detail::Error(s, "execute ", s.desc, " failed:", e.what());
  }
}

}  // namespace vireon::engine
