// Executions: creation and the queues.
#include "models/execution.h"

#include <atomic>

#include "env/settings.h"
#include "global/execution_log.h"
#include "global/identity.h"
#include "models/app_inst.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "models/run_factory.h"
#include "models/run_repair.h"
#include "models/workflow.h"
#include "storage/database.h"
#include "utils/concurrent_maps.h"
#include "utils/logger.h"
#include "utils/net.h"
#include "utils/queue.h"
#include "utils/snowflake.h"
#include "utils/values.h"
#include "utils/vocabulary.h"

namespace vireon::models {

using detail::CacheFast;
using detail::DecodedGraph;
using detail::FastRecord;
using detail::InvalidEngine;
using detail::RecentGraphs;
using detail::IsFast;
using detail::IsStandard;
using detail::Rfc3339Now;
using detail::StandardByUid;
using detail::WithTable;
using storage::Param;

Status InsertExecution(Execution& e) {
  auto db = detail::UserDb(e.User);
  if (!db.ok()) return db.status();
  std::string now = detail::NowText();
  e.CreateAt = e.UpdateAt = detail::TimestampToRfc3339(now);
  std::string table = env::RunTimeCmdFlag.EnableSplitTable ? utils::GetExecutionTable()
                                                          : Execution::TableName();
  // Every column, in the weekly tables too: a run's caller place and times are the same
  // whichever table holds it.
  auto r = (*db)->Exec(
      WithTable("insert into %s (uid,p_uid,workflow_id,name,mode,`user`,executor,status,execute_ip,"
                "trigger_data,trigger_app,start_app_inst_id,end_app_inst_id,engine,apps,workflow_output,"
                "ip_country,ip_province,start_at,end_at,create_at,update_at) "
                "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                table),
      {e.Uid, e.PUid, e.WorkflowId, e.Name, e.Mode, e.User, e.Executor, e.Status, e.ExecuteIp,
       e.TriggerData, e.TriggerApp, e.StartAppInstId, e.EndAppInstId, e.Engine, e.Apps,
       e.WorkflowOutput, e.IpCountry, e.IpProvince, e.StartAt, e.EndAt, now, now});
  if (r.ok()) e.Id = r->last_insert_id;
  return r.status();
}

namespace {

std::atomic<size_t> fast_queue_bound{kFastQueueBound};

// Whether the fast engine's in-process queues are too full to take another run.
bool FastQueuesFull() {
  const size_t bound = fast_queue_bound.load(std::memory_order_relaxed);
  static const std::string queues[] = {utils::QueueId(utils::kEngineFast, kExecutionQueue),
                                       utils::QueueId(utils::kEngineFast, kAppInstQueue)};
  for (const std::string& id : queues) {
    if (utils::QueueCMap().ApproxLen(id) >= bound) return true;
  }
  return false;
}

}  // namespace

size_t SetFastQueueBound(size_t bound) {
  return fast_queue_bound.exchange(bound, std::memory_order_relaxed);
}

std::pair<std::string, Status> CreateExecution(Execution e) {
  if (e.Uid.empty()) e.Uid = utils::GenerateUid();  // a caller may have stored rows under it already
  const std::string uid = e.Uid;
  const bool redis = detail::RedisInUse();
  if (e.TriggerApp == "async-api") {
    if (redis && IsStandard(e.Engine)) {
      auto text = json::Marshal(e);
      if (!text.ok()) return {uid, text.status()};
      return {uid, utils::RPush(*text, kAsyncApiExecutionQueue, utils::kEngineStandard)};
    }
    // In process the queue carries texts; the record travels as its JSON all the same.
    auto text = json::Marshal(e);
    if (!text.ok()) return {uid, text.status()};
    std::string_view engine = IsFast(e.Engine) ? utils::kEngineFast : utils::kEngineStandard;
    return {uid, utils::RPush(*text, kAsyncApiExecutionQueue, engine)};
  }
  // Refused before anything is stored: the caller learns the run was not accepted.
  if (IsFast(e.Engine)) {
    if (FastQueuesFull()) return {uid, Status::Error(std::string(kServerBusy))};
    if (!detail::AdmitFastRun()) return {uid, Status::Error(std::string(kFastStoreFull))};
  }
  if (IsStandard(e.Engine)) {
    // The node that made it answers for it until a node takes it (the start-up clean-up).
    if (e.ExecuteIp.empty()) e.ExecuteIp = global::LocalIp;
    if (Status st = InsertExecution(e); !st.ok()) return {uid, st};
  } else if (IsFast(e.Engine)) {
    e.CreateAt = Rfc3339Now();
    auto fe = std::make_shared<FastExecution>();
    std::string apps = std::move(e.Apps);  // the rest of e is read below
    fe->record = e;
    fe->record.Apps = std::move(apps);
    fe->Recharge();
    CacheFast(uid, fe, detail::FastLifetime());
  } else {
    return {uid, InvalidEngine()};
  }
  if (Status st = utils::RPush(e.User + "#" + uid, kExecutionQueue, e.Engine); !st.ok()) {
    // A stored run nobody will ever pop must not look pending for ever.
    ExecutionRuntime rt;
    rt.Uid = uid;
    rt.User = e.User;
    rt.Engine = e.Engine;
    rt.Status = std::string(utils::kStatusError);
    rt.EndAt = detail::NowText();
    (void)UpdateExecutionStatus(e.User, uid, rt.Status, e.Engine, &rt);
    return {uid, st};
  }
  // The log holds the runs the scheduler started; a test or a run by hand of a cron workflow
  // (mode "test", maybe never saved) is none of them.
  if (e.TriggerApp == "crontab" && e.Mode == "trigger") {
    if (Status st = AddCrontabLog(uid, e.WorkflowId); !st.ok()) return {uid, st};
  }
  return {uid, Status()};
}

std::pair<std::string, Status> CreateExecutionTask(const TaskWorkflow& wf,
                                                   const std::string& trigger_data) {
  std::string ip = utils::RecentLocalIpV4();
  if (ip.empty()) return {"", Status::Error("[crontab] can not get local ip")};
  // Shared with the run's own decode of the same text (a trigger starts many runs of one graph).
  auto graph = RecentGraphs().Decode(wf.Apps);
  if (!graph.ok()) return {"", graph.status()};
  for (const auto& app : (*graph)->apps) {
    if (app.template_ != "crontab") continue;
    if (app.parameters.is_object() && app.parameters.contains("allow_repeated") &&
        !utils::InterfaceBoolToBool(app.parameters["allow_repeated"])) {
      int64_t n = GetExecutionCount(wf.User, wf.Id, std::string(utils::kStatusDoing));
      if (n > 0) {
        log::Warn("CreateExecutionTask=>", wf.Id, "-", wf.Name,
                  " has running execution count:", n, ", ignore");
        return {"", Status()};
      }
    }
    break;
  }
  Execution e = NewRun(RunStart::kTrigger, RunWorkflow::Of(wf), trigger_data);
  if (e.ExecuteIp.empty()) e.ExecuteIp = ip;  // the node identity
  auto [uid, st] = CreateExecution(std::move(e));
  if (!st.ok()) {
    log::Error("CreateExecutionTask=>add execution with workflow id:", wf.Id, ", name:", wf.Name,
               ", error:", st.message());
  } else {
    log::Info("CreateExecutionTask=>add execution(uid:", uid, ") with workflow id:", wf.Id,
              ", name:", wf.Name, " success");
  }
  return {uid, st};
}

std::pair<std::string, Status> CreateExecutionTask(int64_t workflow_id,
                                                   const std::string& trigger_data) {
  if (utils::RecentLocalIpV4().empty()) return {"", Status::Error("[crontab] can not get local ip")};
  auto wf = GetWorkflowById(workflow_id);
  if (!wf.ok()) return {"", wf.status()};
  return CreateExecutionTask(
      TaskWorkflow{wf->Id, wf->Name, wf->User, wf->Engine, wf->TriggerApp, wf->Apps},
      trigger_data);
}

int64_t GetExecutionCount(const std::string& user, int64_t workflow_id, const std::string& status) {
  auto db = detail::UserDb(user);
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow(
      WithTable("select count(*) as cnt from %s where workflow_id=? and status=?",
                utils::GetExecutionTable()),
      {workflow_id, status});
  return row.ok() ? row->Int("cnt") : 0;
}

Result<std::pair<std::string, std::string>> ParseExecutionElement(std::string_view element) {
  size_t a = element.find('#');
  if (a == std::string_view::npos) {
    return Status::Error("invalid execution element:" + std::string(element));
  }
  size_t b = element.find('#', a + 1);
  return std::pair<std::string, std::string>(
      std::string(element.substr(0, a)),
      std::string(element.substr(a + 1, b == std::string_view::npos ? b : b - a - 1)));
}

Result<std::pair<std::string, std::string>> PopExecutionQueue(std::string_view engine,
                                                              std::stop_token stop, utils::Lease* lease) {
  auto got = utils::BLPopQueue(kExecutionQueue, engine, 0, stop, lease);
  if (stop.stop_requested() && !(got.ok() && *got)) return Status::Error("stopped");
  if (!got.ok()) {
    log::Error("PopExecutionQueue=>blpop, key:", utils::QueueId(engine, kExecutionQueue),
               ", err:", got.status());
    return got.status();
  }
  if (!*got) return Status::Error("invalid result:");
  return ParseExecutionElement(**got);
}

namespace {

Result<base::WorkflowData> TodoExecutionData(std::string_view engine,
                                             Result<std::pair<std::string, std::string>> element) {
  if (!element.ok()) return element.status();
  const auto& [user, uid] = *element;
  global::WorkflowInfo(uid, "<<< pop from execution queue", engine);
  base::WorkflowData graph;
  Status decoded;
  // The run's fields the job reads, from its record.
  auto fill = [&](const Execution& e) {
    graph.uid = uid;
    graph.executor = e.Executor;
    graph.workflow_id = e.WorkflowId;
    graph.mode = e.Mode;
    graph.trigger_data = e.TriggerData;
    graph.engine = e.Engine;
    graph.status = std::string(utils::kStatusTodo);
  };
  if (IsStandard(engine)) {
    auto r = StandardByUid(user, uid);
    if (!r.ok()) {
      // Taken off its queue, a run that exists is not dropped because the store failed to
      // answer: it goes back (the consumer pauses after the error).
      if (!r.status().IsNotFound()) {
        Status back = utils::PushRunElement(user + "#" + uid, kExecutionQueue, engine);
        global::WorkflowWarn(uid, "re-queue unread execution, err:" + (back.ok() ? std::string("<nil>") : back.message()));
        if (!back.ok()) NoteUnstoredRun(user, uid, engine, "re-queue: " + back.message());
      }
      return r.status();
    }
    // Every run of a workflow stores the same graph text: decoded once, copied for each run
    // (the node jobs read it through the same texts).
    auto g = RecentGraphs().Decode(r->Apps);
    decoded = g.status();
    if (g.ok()) {
      graph = **g;
      fill(*r);
    }
  } else if (IsFast(engine)) {
    auto fe = FastRecord(uid);
    if (!fe.ok()) {
      log::Error("[", uid, "] get execution data structure from memory cache error:",
                 fe.status().message(), "=");
      return fe.status();
    }
    log::Debug("[", uid, "] get execution data structure from memory cache success");
    std::lock_guard lock((*fe)->mu);
    // Read under the lock where it is: the record is not copied for the few fields.
    auto g = DecodedGraph(**fe);
    decoded = g.status();
    if (g.ok()) {
      graph = **g;
      fill((*fe)->record);
    }
  } else {
    return InvalidEngine();
  }
  if (!decoded.ok()) {
    log::Warn("get execution(", uid, ") in db success, but unmarshal error(", decoded.message(),
              "), try to fetch in db");
    return decoded;
  }
  return graph;
}

}  // namespace

Result<base::WorkflowData> GetTodoExecutionData(std::string_view engine, std::stop_token stop,
                                                utils::Lease* lease) {
  return TodoExecutionData(engine, PopExecutionQueue(engine, stop, lease));
}

Result<base::WorkflowData> ReadTodoExecutionData(std::string_view engine, std::string_view element) {
  return TodoExecutionData(engine, ParseExecutionElement(element));
}

Result<Execution> PopAsyncAPIExecutionQueue(std::string_view engine, std::stop_token stop) {
  auto got = utils::BLPopQueue(kAsyncApiExecutionQueue, engine, 0, stop);
  if (stop.stop_requested() && !(got.ok() && *got)) return Status::Error("stopped");
  if (!got.ok()) {
    log::Error("PopAsyncAPIExecutionQueue=>blpop", "error",
               utils::QueueId(engine, kAsyncApiExecutionQueue), got.status().message());
    return got.status();
  }
  if (!*got) return Status::Error("invalid result:");
  Execution e;
  if (Status st = json::Unmarshal(**got, &e); !st.ok()) {
    if (!detail::RedisInUse() || IsFast(engine)) {
      return Status::Error("invalid execution format:" + **got);
    }
    return st;
  }
  return e;
}

}  // namespace vireon::models
