// The "daemon" trigger node: keeps process_count interpreter processes of the user's script
// running while its execution lasts, restarting each by fail_try_count, with one status
// poller that ends them all when the execution is stopped.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "apps/trigger/trigger.h"
#include "base/app_params.h"
#include "base/node_type.h"
#include "global/identity.h"
#include "models/daemon.h"
#include "models/execution.h"
#include "pkg/daemon/daemon.h"
#include "pkg/process/process.h"
#include "utils/files.h"
#include "utils/logger.h"
#include "utils/thread_group.h"
#include "utils/values.h"

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;
using Clock = std::chrono::steady_clock;

// No value means an unsupported language, which OneRun turns into an error of that run.
std::optional<std::string_view> NodeExtension(std::string_view language) {
  if (language == "python2" || language == "python3") return ".py";
  if (language == "nodejs") return ".js";
  if (language == "php") return ".php";
  return std::nullopt;
}

// What the node's slot loops and its poller share; also reachable from shutdown.
struct Shared {
  // The slot loops read the flag between runs; the stop source reaches into a running process and
  // into a pause. Stop sets both, and calling it again changes nothing.
  std::atomic<bool> stop_flag{false};
  std::stop_source cancel;
  void Stop() {
    stop_flag.store(true);
    cancel.request_stop();
  }
};

// Guards the set returned by Live(). The set holds shared pointers, so an entry stays valid while
// StopDaemonNodes uses it.
std::mutex live_mu;
std::set<std::shared_ptr<Shared>>& Live() {
  static std::set<std::shared_ptr<Shared>> s;
  return s;
}

std::mutex count_mu;  // the error-count question of the restart rule

// A run that failed this soon after its start is restarted after a pause.
constexpr auto kQuickFailure = std::chrono::seconds(10);
// Quick failures in a row pause 1, 2, 4, 8, 16 and 32 seconds, then 60 each time.
constexpr int64_t kFirstPauseMs = 1000;
constexpr int64_t kMaxPauseMs = 60000;

std::string OutputText(const Json& out) {
  if (out.is_null()) return "<nil>";
  if (out.is_string()) return out.get<std::string>();
  return json::Dump(out);
}

// Run starts one thread per slot and one poller. They meet in shared_: the poller, Terminate and
// StopDaemonNodes raise the stop there, and the slot loops and their processes react to it.
class DaemonNode : public IApp {
 public:
  DaemonNode(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    // A trigger's instance may start without resolved parameters: its own stand in.
    const Json& p = base::ParamCount(base::ResolvedParams(data)) ? base::ResolvedParams(data) : base::OwnParams(data);
    Language = base::PlainValue(base::ParamValue(p, "language"));
    Code = base::PlainValue(base::ParamValue(p, "code"));
    ParamType = base::PlainValue(base::ParamValue(p, "type"));
    Params = base::FormattedList(base::ParamValue(p, "params"));
    ProcessCount = base::ParamInt(p, "process_count");
    FailTryRestartCount = base::ParamInt(p, "fail_try_count");
  }

  Status Check() override {
    if (ParamType != "cmd" && ParamType != "file") return Status::Error("invalid param type, only cmd/file is required");
    return {};
  }

  RunResult Run() override {
    if (ProcessCount <= 0) return {true, Json(), {}};
    {
      // Registered before the first slot starts, so that a shutdown can reach its processes.
      std::lock_guard lock(live_mu);
      Live().insert(shared_);
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The poller works on references to the three locals above and must be joined before Run
    // returns.
    std::thread poller([&] { Poll(mu, cv, done); });
    {
      utils::ThreadGroup slots;
      for (int64_t i = 0; i < ProcessCount; ++i) slots.Run([this, i] { SlotLoop(i); });
      slots.WaitIdle();
    }
    {
      // Setting done under the mutex closes the gap between the poller's test and its wait;
      // otherwise the wakeup could be lost and the join would last until the next tick.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    poller.join();
    {
      std::lock_guard lock(live_mu);
      Live().erase(shared_);
    }
    return {true, Json(), {}};
  }

  // This gives the signal and returns. Run ends later, once its slots have noticed it.
  Status Terminate(const Json&) override {
    shared_->Stop();
    base_.WorkflowWarn(Language, " script receive stop signal");
    return {};
  }

  std::string Language, Code, ParamType;
  std::vector<std::string> Params;
  int64_t ProcessCount = 0;
  int64_t FailTryRestartCount = 0;

 private:
  // One poller for the whole Run: every 200 ms the execution's cached status.
  void Poll(std::mutex& mu, std::condition_variable& cv, bool& done) {
    std::unique_lock lock(mu);
    while (!done) {
      if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) break;
      // The status is asked without the lock, so a slow answer does not keep Run from setting
      // done.
      lock.unlock();
      auto st = models::GetExecutionCacheStatus(base_.ExecutionUid, base_.Engine);
      lock.lock();
      // A failed query decides nothing; the next one follows after another 200 ms.
      if (!st.ok()) continue;
      if (*st == "stop") {
        shared_->Stop();
        base_.WorkflowWarn("receive stop command, cancel()");
        break;
      }
      // Here the poller ends without raising the stop, so the slots go on by their own restart
      // rule.
      if (*st == "error" || *st == "done") {
        base_.WorkflowWarn("daemon", "normal done/error/pause status, stop monitoring!!!");
        break;
      }
    }
    base_.WorkflowWarn("daemon monitor end");
  }

  // One slot runs its process again and again, after a success as well as after a failure. It ends
  // on a stop, on the restart rule or when OneRun reports log id 0.
  void SlotLoop(int64_t i) {
    int64_t pause_ms = 0;
    while (true) {
      base_.WorkflowWarn("[", i, "]start new process...");
      const auto started = Clock::now();
      auto [log_id, output, err] = OneRun(i);
      if (log_id == 0) {
        base_.WorkflowWarn(err.message());
        return;
      }
      base_.WorkflowWarn("finish process", log_id, OutputText(output), err.ok() ? "<nil>" : err.message());
      // The row is read afresh because OneRun has stored the file name in it since it was added.
      // If it cannot be read, its update is skipped and the loop carries on.
      if (auto row = models::GetDaemonRunLog(log_id); row.ok()) {
        row->Output = OutputText(output);
        row->Status = "done";
        if (!err.ok()) {
          row->Error = err.message();
          row->Status = "error";
        }
        models::UpdateDaemonRunLog(*row);
      }
      // A negative count means a single run, and 0 means restarts without a limit. A positive
      // count allows restarts until the error rows exceed it: with 3, the fourth error ends the
      // slot.
      if (shared_->stop_flag.load() || FailTryRestartCount < 0) return;
      if (FailTryRestartCount > 0) {
        std::lock_guard lock(count_mu);
        // The question names the status, this host's address and the execution but no slot, so the
        // slots draw on one common allowance.
        if (models::GetDaemonRunCount("error", global::LocalIp, base_.ExecutionUid) > FailTryRestartCount) return;
      }
      // A failure after 9 seconds pauses the slot. A success, or a failure after 10 seconds or
      // more, restarts at once and sets the pause back to its beginning.
      if (!err.ok() && Clock::now() - started < kQuickFailure) {
        pause_ms = pause_ms == 0 ? kFirstPauseMs : std::min(pause_ms * 2, kMaxPauseMs);
        daemon::Pause(std::chrono::milliseconds(pause_ms), shared_->cancel.get_token());
        // The pause can be cut short by a stop, so the flag is read again before a new process
        // starts.
        if (shared_->stop_flag.load()) return;
      } else {
        pause_ms = 0;
      }
    }
  }

  struct RunOut {
    int64_t log_id = 0;
    Json output;
    Status error;
  };

  // The log row comes first because its id goes into the script's name. A returned id of 0 tells
  // SlotLoop to end the slot; errors that keep the id are written to the row and fall under the
  // restart rule.
  RunOut OneRun(int64_t i) {
    models::DaemonRunLog row;
    row.ExecutionUid = base_.ExecutionUid;
    row.WorkflowId = base_.WorkflowId;
    row.ExecuteIp = global::LocalIp;
    row.Status = "doing";
    auto id = models::AddDaemonRunLog(row);
    if (!id.ok()) return {0, Json(), id.status()};
    const int64_t log_id = *id;
    auto ext = NodeExtension(Language);
    if (!ext) return {log_id, Json(), Status::Error("daemon language:" + Language + " is not supported")};
    const std::string dir = daemon::ScriptDir();
    const std::string name =
        daemon::RunScriptName(base_.ExecutionUid, log_id, i, base_.WorkflowId, base_.AppInstId, *ext);
    const std::string path = dir + "/" + name;
    auto launch = daemon::LaunchFor(base_.User);
    if (!launch.ok()) return {log_id, Json(), launch.status()};
    Status write = daemon::WriteScriptFile(path, Code, launch->gid);
    // For slot 0 of workflow 12 and instance "abc" this is "[0]_12_abc". It leaves out the
    // execution, so a process still running from an earlier execution is found as well.
    const std::string mine = "[" + std::to_string(i) + "]_" + std::to_string(base_.WorkflowId) + "_" + base_.AppInstId;
    for (const auto& running : daemon::GetAllRunningDaemon()) {
      if (running.Filename.find(mine) == std::string::npos) continue;
      // The slot is already served elsewhere, so this attempt takes back its script and its row,
      // and the 0 below keeps the slot from trying again.
      daemon::DeleteScriptFile(name);
      (void)models::DeleteDaemonRunLog(log_id);
      std::string text = name + " daemon is already exist, see:" + running.Filename;
      base_.WorkflowWarn(text);
      return {0, Json(), Status::Error(text)};
    }
    if (!write.ok()) {
      base_.WorkflowError("createFile", write.message());
      return {log_id, Json(), write};
    }
    if (Status st = models::UpdateDaemonRunLogFilename(log_id, name); !st.ok()) {
      base_.WorkflowError("UpdateDaemonRunLogFilename", log_id, name, st.message());
      return {log_id, Json(), st};
    }
    std::vector<std::string> files;
    // Declared ahead of the parameter files, so the later returns all delete the script and
    // whatever files were listed by then. The members refer to locals declared earlier, which are
    // destroyed after it.
    struct Cleanup {
      DaemonNode* node;
      const std::string& name;
      std::vector<std::string>& files;
      ~Cleanup() {
        for (const auto& f : files) {
          if (!utils::Exists(f)) continue;
          ::unlink(f.c_str());
          node->base_.WorkflowInfo(node->Language, " script delete tmp file:", f);
        }
        daemon::DeleteScriptFile(name);
        node->base_.WorkflowWarn(node->Language, " done...");
      }
    } cleanup{this, name, files};

    std::vector<std::string> args{Language, path};
    if (ParamType == "file") {
      // The parameter files take the script's name without its extension: "x.py" gives "x_0.txt",
      // "x_1.txt" and so on, and the script receives their paths in that order.
      const std::string stem = name.substr(0, name.size() - ext->size());
      for (size_t k = 0; k < Params.size(); ++k) {
        std::string file = dir + "/" + stem + "_" + std::to_string(k) + ".txt";
        // Listed before it is written, so a file left half-written by a failure is removed too.
        files.push_back(file);
        if (Status st = daemon::WriteScriptFile(file, Params[k], launch->gid); !st.ok()) {
          base_.WorkflowError("createFile", st.message());
          return {log_id, Json(), st};
        }
        args.push_back(file);
      }
    } else {
      args.insert(args.end(), Params.begin(), Params.end());
    }
    std::string line;
    // Starts at 1 because the interpreter is logged separately. The line has to be built before
    // args is moved into the command.
    for (size_t k = 1; k < args.size(); ++k) line += (k > 1 ? " " : "") + args[k];
    base_.WorkflowInfo("'", Language, " ", line, "'");

    process::Command cmd;
    cmd.argv = std::move(args);
    cmd.env = std::move(launch->env);
    cmd.uid = launch->uid;
    cmd.gid = launch->gid;
    cmd.cwd = dir;
    cmd.output_cap = daemon::kDaemonOutputCap;
    auto run = process::Run(cmd, shared_->cancel.get_token());
    if (!run.ok()) {
      base_.WorkflowError("return Output error:", run.status().message());
      return {log_id, Json(), run.status()};
    }
    // The second test also catches a process that ended by itself just as the stop came; its run
    // is recorded as canceled, not as a success.
    if (run->end == process::End::kStopped || shared_->cancel.stop_requested()) {
      base_.WorkflowError("execute command Canceled");
      return {log_id, Json(), Status::Error("execute command Canceled")};
    }
    if (!run->ok()) {
      // The reason is chosen in order: the output limit, then the process's own error output, then
      // a description of how it ended.
      std::string text = run->end == process::End::kOutputCap ? daemon::OutputCapError()
                         : run->err.empty()                    ? run->Describe()
                                                               : run->err;
      base_.WorkflowError("return Output error:", text);
      return {log_id, Json(), Status::Error(text)};
    }
    base_.WorkflowInfo("python script done...");
    return {log_id, utils::StrToJsonObj(run->out), {}};
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

void StopDaemonNodes() {
  // The lock is held while the stops are raised, but no node is waited for here; each Run removes
  // its own entry later.
  std::lock_guard lock(live_mu);
  for (const auto& s : Live()) s->Stop();
}

std::span<const base::NodeType> DaemonNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "daemon",
       .construct = &base::NewChecked<DaemonNode>,
       .starts_workflow = true,
       .sample = {R"({"language":"python3","code":"","type":"cmd","process_count":0})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::trigger
