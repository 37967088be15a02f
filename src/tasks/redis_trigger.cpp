/*
 * Turns the elements of Redis lists into workflow runs, with one Listener per workflow id in map_.
 * CreateOrUpdate, WorkflowChanged and the periodic Reconcile compare stored workflows with what
 * runs and end in Start (a new connection), Refresh (same connection, newer workflow copy) or
 * Close. Listen then dials, logs in, selects the database and pops until it is stopped, passing
 * each element to options_.create_execution. mu_ guards map_ and each Listener has its own mutex;
 * listeners are stopped after mu_ is released, and a shared_ptr keeps a Listener alive for its
 * task once it has left the map.
 */
#include "tasks/redis_trigger.h"

#include "apps/trigger/redis_trigger.h"
#include "base/workflow.h"
#include "models/execution.h"
#include "pkg/crontab/scheduler.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/time_source.h"

namespace vireon::tasks {

// One listener's stop and its open connection: Close interrupts the connection under mu, and
// only the listener's own task frees it (after clearing conn under mu).
struct RedisListeners::Listener {
  // Set before the listener is shared and not written afterwards, so it is read without mu.
  RedisConn conn;
  std::mutex mu;
  std::shared_ptr<const models::TaskWorkflow> workflow;  // under mu
  bool stopped = false;
  // Borrowed from Listen and null while there is no connection to interrupt.
  utils::RedisConnection* open = nullptr;
  // Wakes the pause after a failed run creation, which no Interrupt of the connection would end.
  std::stop_source stop;

  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    stop.request_stop();
    if (open) open->Interrupt();
  }
  // False when stopped already.
  bool SetOpen(utils::RedisConnection* c) {
    std::lock_guard lock(mu);
    // A stop during dialling finds open null and can interrupt nothing, so the new connection is
    // refused here. Null is accepted even after a stop, because Listen must be able to withdraw
    // the pointer.
    if (stopped && c) return false;
    open = c;
    return true;
  }
  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  std::shared_ptr<const models::TaskWorkflow> Workflow() {
    std::lock_guard lock(mu);
    return workflow;
  }
  void SetWorkflow(const models::Workflow& w) {
    // Built before the lock is taken, so mu covers just the pointer swap; a reader that already
    // has the old copy keeps it intact.
    auto copy = std::make_shared<const models::TaskWorkflow>(
        models::TaskWorkflow{w.Id, w.Name, w.User, w.Engine, w.TriggerApp, w.Apps});
    std::lock_guard lock(mu);
    workflow = std::move(copy);
  }
};

std::string String(const RedisConn& c) {
  return "{Host:" + c.Host + " Port:" + std::to_string(c.Port) + " WorkflowId:" + std::to_string(c.WorkflowId) +
         " DbIndex:" + std::to_string(c.DbIndex) + " Method:" + c.Method + " Key:" + c.Key + "}";
}

Result<RedisConn> GetRedisConnConfig(const models::Workflow& w) {
  base::WorkflowData graph;
  if (Status st = json::Unmarshal(w.Apps, &graph); !st.ok()) {
    log::Error("unmarshal workflow id:", w.Id, ",name:", w.Name);
    return st;
  }
  for (const base::AppData& stored : graph.apps) {
    if (stored.template_ != "redis-trigger") continue;
    // A copy, because the parameters are changed below and the trigger takes a pointer to a
    // mutable node.
    base::AppData app = stored;
    // A stored graph has no resolved parameters (runtime ones it may keep hold the template's
    // defaults): the node's own ones stand for them.
    if (!app.runtime) app.runtime.emplace();
    app.runtime->parameters = app.parameters;
    base::BaseApp b;
    b.WorkflowId = w.Id;
    b.User = w.User;
    b.Name = app.name;
    b.Template = app.template_;
    b.AppInstId = app.inst_id;
    b.Connections = app.connections;
    auto s = apps::trigger::NewRedisTrigger(&app, b);
    if (!s.ok()) {
      log::Error("new redis trigger app ", w.Id, " ", w.Name, " err:", s.status().message());
      // An invalid node does not end the search: with a broken first trigger and a valid second
      // one, the second one's settings are returned.
      continue;
    }
    return RedisConn{s->Cred.Host, s->Cred.Port, s->Cred.Auth, w.Id, s->DbIndex, s->Method, s->Key};
  }
  return Status::Error("can not get redis connection config");
}

RedisListeners::RedisListeners() {
  options_.create_execution = [](const models::TaskWorkflow& w, const std::string& data) {
    return models::CreateExecutionTask(w, data);
  };
}

void RedisListeners::Start(const RedisConn& c, const models::Workflow& w) {
  auto l = std::make_shared<Listener>();
  l->conn = c;
  l->SetWorkflow(w);
  std::shared_ptr<Listener> previous;
  {
    std::lock_guard lock(mu_);
    // Creates an empty slot for a workflow without a listener, in which case previous stays null
    // and nothing is stopped.
    auto& slot = map_[c.WorkflowId];
    previous = std::move(slot);
    slot = l;
  }
  if (previous) {
    previous->Stop();
    log::Info("close redis conn ", String(previous->conn));
  }
  // A group closed by StopAll takes no task. The entry is then removed, or Has and Running would
  // report a listener that does not run and Reconcile would not start one; the comparison with l
  // spares a listener put there meanwhile.
  if (!group_.Start([this, l](std::stop_token stop) { Listen(l, stop); })) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(c.WorkflowId); it != map_.end() && it->second == l) map_.erase(it);
  }
}

void RedisListeners::CreateOrUpdate(const models::Workflow& w) {
  if (w.TriggerApp != "redis-trigger") {
    log::Warn("is not redis trigger ", w.Id);
    return;
  }
  if (!w.Enabled) {
    log::Warn("redis trigger is not enabled ", w.Id);
    Close(w.Id);
    return;
  }
  auto c = GetRedisConnConfig(w);
  // Unreadable settings leave a running listener as it is here; Reconcile and WorkflowChanged
  // close it.
  if (!c.ok()) return;
  Start(*c, w);
}

bool RedisListeners::Refresh(const RedisConn& c, const models::Workflow& w) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(c.WorkflowId);
    // False also covers a listener with other settings: a changed host, key or password needs a
    // new connection, so the caller goes on to Start.
    if (it == map_.end() || !(it->second->conn == c)) return false;
    l = it->second;
  }
  l->SetWorkflow(w);
  return true;
}

void RedisListeners::Close(int64_t workflow_id) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(workflow_id);
    if (it == map_.end()) return;
    l = std::move(it->second);
    // Out of the map before it is stopped, so a new listener can take the slot at once. Close does
    // not wait for the task, which may still make runs of elements it has already popped.
    map_.erase(it);
  }
  l->Stop();
  log::Info("close redis conn ", String(l->conn));
  log::Info("remove redis conn ", workflow_id);
}

Status RedisListeners::Reconcile() {
  auto workflows = models::GetEnabledRedisTriggerWorkflows();
  // A failed read changes no listener.
  if (!workflows.ok()) return workflows.status();
  std::map<int64_t, const models::Workflow*> enabled;
  // The pointers refer into *workflows, which has to outlive the map.
  for (const auto& w : *workflows) enabled[w.Id] = &w;
  // With 1, 2 and 3 running and 2, 3 and 4 enabled, 1 is closed and 4 started; if 3 has a new key
  // it is replaced, while an unchanged 2 just gets the stored workflow.
  const auto running = Running();
  for (const auto& [id, conn] : running) {
    if (!enabled.count(id)) Close(id);  // disabled or moved elsewhere by another process
  }
  for (const auto& [id, w] : enabled) {
    auto it = running.find(id);
    // This is also how a listener comes back after a connection error: Listen took it out of the
    // map when it ended, and the next pass finds it missing.
    if (it == running.end()) {
      CreateOrUpdate(*w);
      continue;
    }
    // Settings saved through another process; the rest of the graph may have changed too.
    auto c = GetRedisConnConfig(*w);
    if (!c.ok())
      Close(id);
    else if (!(*c == it->second))
      Start(*c, *w);
    else
      (void)Refresh(*c, *w);
  }
  return {};
}

void RedisListeners::WorkflowChanged(int64_t workflow_id) {
  auto w = models::GetWorkflowById(workflow_id);
  if (!w.ok()) {
    // Not found proves that the workflow is gone; any other error leaves the listener running.
    if (w.status().IsNotFound()) Close(workflow_id);
    return;  // the next pass looks again
  }
  if (!w->Enabled || w->TriggerApp != "redis-trigger") {
    Close(workflow_id);
    return;
  }
  auto c = GetRedisConnConfig(*w);
  if (!c.ok()) {
    Close(workflow_id);
    return;
  }
  // Refresh goes first, so an edit that leaves the trigger settings alone, such as a new name,
  // does not drop the connection.
  if (!Refresh(*c, *w)) Start(*c, *w);
}

bool RedisListeners::Has(int64_t workflow_id) const {
  std::lock_guard lock(mu_);
  return map_.count(workflow_id) > 0;
}

std::map<int64_t, RedisConn> RedisListeners::Running() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, RedisConn> out;
  for (const auto& [id, l] : map_) out[id] = l->conn;
  return out;
}

int64_t RedisListeners::Taken() const { return taken_.load(); }

void RedisListeners::StopAll() {
  std::map<int64_t, std::shared_ptr<Listener>> all;
  {
    std::lock_guard lock(mu_);
    // Emptied under mu_ but joined without it, since each Listen takes mu_ once more before it
    // ends. The join also waits for listeners closed earlier whose tasks are still finishing.
    all.swap(map_);
  }
  for (auto& [id, l] : all) l->Stop();
  group_.StopAndJoin();
}

void RedisListeners::Reopen() { group_.Reopen(); }

void RedisListeners::Listen(std::shared_ptr<Listener> l, std::stop_token group_stop) {
  const RedisConn& c = l->conn;
  // When the group is stopping already, the callback runs right here and SetOpen later refuses the
  // connection.
  std::stop_callback on_shutdown(group_stop, [l] { l->Stop(); });
  log::Info(">>>>> start redis connection ", String(c));
  std::unique_ptr<utils::RedisConnection> conn;
  // A lambda, so that each early return still reaches the clean-up after it.
  [&] {
    auto dialled = utils::RedisConnection::Dial(c.Host, static_cast<int>(c.Port), options_.connect_timeout_ms,
                                                options_.connect_timeout_ms);
    if (!dialled.ok()) {
      log::Error("redis conn error ", String(c), " ", dialled.status().message());
      return;
    }
    conn = std::move(*dialled);
    // From here a stop interrupts whatever the connection waits for.
    if (!l->SetOpen(conn.get())) return;
    log::Info("redis conn success");
    // A server without a password refuses an empty AUTH.
    if (!c.Auth.empty()) {
      if (auto r = conn->Command({"AUTH", c.Auth}); !r.ok()) {
        log::Error("redis auth error ", r.status().message());
        return;
      }
      log::Info("redis auth success");
    }
    if (auto r = conn->Command({"SELECT", std::to_string(c.DbIndex)}); !r.ok()) {
      log::Error("redis select db index error ", r.status().message());
      return;
    }
    log::Info("redis select db index success");
    if (l->Stopped()) return;
    log::Info("redis begin listening");
    // Taken from the end opposite to the producer's, so the list is first in, first out.
    const bool lpush = c.Method == "LPUSH";
    if (!lpush && c.Method != "RPUSH") return;
    // After LPUSH of a, b and c the list reads c b a: BRPOP takes a first, and RPUSH puts it back
    // at the same end.
    const std::string pop = lpush ? "BRPOP" : "BLPOP";
    const std::string side = lpush ? "RIGHT" : "LEFT";
    const std::string back = lpush ? "RPUSH" : "LPUSH";
    const std::string wait = std::to_string(options_.pop_timeout_s);
    const std::string most = std::to_string(kElementsPerPop);
    // With a pop timeout of 1 s this is 3000 ms. It has to exceed the server's own wait, or an
    // empty list would look like a read error instead of a nil answer.
    const int read_ms = options_.pop_timeout_s * 1000 + 2000;
    // BLMPOP (Redis 7) takes what waits, up to kElementsPerPop, in one round trip and in the
    // order of single pops; a server that does not offer it gets one pop per element.
    bool several = true;
    while (!l->Stopped()) {
      // BLMPOP takes its timeout first and then the number of keys, here "1"; the single pops take
      // the timeout last.
      auto r = several ? conn->CommandWithTimeout({"BLMPOP", wait, "1", c.Key, side, "COUNT", most}, read_ms)
                       : conn->CommandWithTimeout({pop, c.Key, wait}, read_ms);
      if (!r.ok()) {
        const std::string why = r.status().message();
        // An error reply leaves the connection usable, so the listener changes to single pops on
        // it and stays with them. Other errors end the listener.
        if (several && !l->Stopped() && (why.starts_with("ERR unknown command") || why.starts_with("NOPERM"))) {
          log::Info("redis BLMPOP refused, one element per ", pop, ": ", why);
          several = false;
          continue;
        }
        // After a stop the error is the interrupt's own doing and is not logged.
        if (!l->Stopped()) log::Error("redis ", several ? "BLMPOP" : pop, " error ", why);
        return;
      }
      // BLMPOP answers [key, [elements...]], the single pops [key, element].
      if (r->IsNil() || r->elements.size() != 2) continue;
      std::vector<std::string> taken;
      if (several) {
        for (auto& e : r->elements[1].elements) taken.push_back(std::move(e.str));
      } else {
        taken.push_back(std::move(r->elements[1].str));
      }
      // Read once per batch: a Refresh that arrives meanwhile counts from the next batch on.
      const auto workflow = l->Workflow();
      // Does not look for a stop between elements: they have left the list already, and leaving
      // the loop early would drop the rest.
      for (size_t i = 0; i < taken.size(); ++i) {
        const std::string& element = taken[i];
        log::Info("redis ", c.Key, " ", element);
        auto [uid, st] = options_.create_execution(*workflow, element);
        if (st.ok()) {
          taken_.fetch_add(1);
          log::Info(c.WorkflowId, " create execution success ", uid);
          continue;
        }
        log::Error("CreateExecutionTask err:", st.message());
        // This element and the ones taken after it go back where they were taken, in their
        // order, so the next taker gets them first: the last one pushed is this one.
        std::vector<std::string_view> put_back{back, c.Key};
        // With a, b, c and d taken and b failing (i = 1), j runs 3, 2, 1 and pushes d, c, b, so b
        // is the next one popped. The views point into taken, which outlives the command.
        for (size_t j = taken.size(); j-- > i;) put_back.push_back(taken[j]);
        if (auto put = conn->Command(put_back); !put.ok()) {
          for (size_t j = i; j < taken.size(); ++j) {
            log::Error("redis trigger lost an element: workflow ", c.WorkflowId, " key ", c.Key, " length ",
                       taken[j].size(), ": ", put.status().message());
          }
        }
        // The pause keeps a failing workflow from popping and returning the same element in a
        // tight loop. The break then leads back to the stop check and a fresh pop.
        utils::SleepFor(options_.failure_pause, l->stop.get_token());
        break;
      }
    }
  }();
  // Withdrawn before the connection is freed, so that a concurrent Stop cannot interrupt a
  // destroyed object.
  l->SetOpen(nullptr);
  conn.reset();
  {
    std::lock_guard lock(mu_);
    // After a replacement the slot belongs to the new listener, so the entry goes just when it is
    // still this one.
    if (auto it = map_.find(c.WorkflowId); it != map_.end() && it->second == l) map_.erase(it);
  }
  log::Info("<<<<< end redis connection ", String(c));
}

RedisListeners& RunningRedisConnMap() {
  static auto* listeners = new RedisListeners();  // never destroyed: shutdown stops it
  return *listeners;
}

void CreateOrUpdateRedisTriggerDaemon(int64_t workflow_id) {
  auto w = models::GetWorkflow(workflow_id);
  // A failed read leaves the listener as it is; the next Reconcile looks again.
  if (!w.ok()) return;
  RunningRedisConnMap().CreateOrUpdate(*w);
}

void CloseRedisTriggerDaemon(int64_t workflow_id) { RunningRedisConnMap().Close(workflow_id); }

Status addRedisTriggerTask(int64_t) { return RunningRedisConnMap().Reconcile(); }

void RedisTriggerMngTask() {
  // Six fields with seconds first: the pass runs at seconds 0, 10, 20, 30, 40 and 50 of each
  // minute.
  auto task = crontab::NewTask("addRedisTriggerTask", "*/10 * * * * *", &addRedisTriggerTask, -1);
  if (task.ok()) crontab::AddTask("addRedisTriggerTask", *task);
}

}  // namespace vireon::tasks
