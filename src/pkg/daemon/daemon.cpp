/*
 * Keeps workflow scripts running as daemon processes by matching slot rows from the models with
 * the processes found in /proc. The ids are part of each script's file name, so a process can be
 * recognised from its command line alone, even one started by an earlier server process.
 * CreateOrUpdateDaemonList adjusts the number of slots, and the reconcile then starts scripts for
 * slots without a process and stops processes without an enabled slot. ExecuteDaemonScript stays
 * with one script until it ends, while a helper thread sends heartbeats and watches for a stop
 * command. Background work goes through the thread group in the options.
 */
#include "pkg/daemon/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <algorithm>

#include "env/settings.h"
#include "models/linux_account.h"
#include "models/workflow.h"
#include "pkg/process/process.h"
#include "utils/files.h"
#include "utils/logger.h"
#include "utils/time_source.h"

namespace vireon::daemon {
namespace {

std::mutex options_mu;
Options& Stored() {
  static Options o;
  return o;
}

// Slots whose script this process is running now: a pass never starts a second one, also
// before the first shows in /proc.
std::mutex running_mu;
std::set<int64_t>& RunningHere() {
  static std::set<int64_t> s;
  return s;
}

std::mutex sync1;  // CreateOrUpdateDaemonList
std::mutex sync2;  // the reconcile, taken inside sync1 only

// The whole text must be a decimal number: "123" gives 123, while "", "12a" and a number too large
// for 64 bits give 0. Callers rely on 0 meaning no valid pid.
int64_t ToInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Empty parts are kept, because the number of parts tells the two kinds of script apart: a slot
// script has three and a run script four.
std::vector<std::string> SplitMarker(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = name.find("##", start);
    parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  return parts;
}

// A process may end between the listing of /proc and this open; it then has no arguments and
// callers pass over it.
std::vector<std::string> Cmdline(int64_t pid) {
  std::vector<std::string> args;
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The kernel separates the arguments with NUL bytes. The NUL after the last argument adds no
  // empty entry, since start then equals the size.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The marked file name of a command line's script argument in dir, "" otherwise.
std::string MarkedName(const std::vector<std::string>& args, const std::string& dir) {
  // The script is looked for in the second argument only, which is where ExecuteDaemonScript puts
  // it. The directory must match exactly, so marked scripts of a server with another script
  // directory are not taken for ours.
  if (args.size() < 2) return "";
  const std::string& script = args[1];
  size_t slash = script.rfind('/');
  if (slash == std::string::npos) return "";
  std::string name = script.substr(slash + 1);
  if (script.substr(0, slash) != dir || !name.starts_with(std::string(kMarker) + "##")) return "";
  return name;
}


// The work is dropped with a warning when there is no group or the group refuses it; callers are
// not told, so nothing may depend on it having started.
void Spawn(std::function<void(std::stop_token)> fn) {
  utils::ThreadGroup* g = Current().group;
  if (g == nullptr || !g->Start(std::move(fn))) log::Warn("daemon task not started: the server is stopping");
}

}  // namespace

void Pause(std::chrono::milliseconds d, std::stop_token stop) {
  const auto& o = Current();
  if (o.sleep) return o.sleep(d, stop);
  utils::SleepFor(d, stop);
}

// Defaults are filled in before the options are stored, so random_ms can be called without a
// check. Its generator is one per thread, which spares it a lock, and yields 0 to 2999.
void Configure(Options options) {
  std::lock_guard lock(options_mu);
  if (options.script_dir.empty()) {
    auto exe = utils::GetExecutableFilePath();
    options.script_dir = exe.ok() ? *exe : ".";
  }
  if (!options.random_ms) {
    options.random_ms = [] {
      thread_local std::mt19937 gen{std::random_device{}()};
      return static_cast<int64_t>(std::uniform_int_distribution<int>(0, 2999)(gen));
    };
  }
  Stored() = std::move(options);
}

// An empty script directory is the sign that no options were set yet. The inner scope must end
// before Configure, which locks the same mutex.
const Options& Current() {
  static std::once_flag once;
  std::call_once(once, [] {
    bool empty;
    {
      std::lock_guard lock(options_mu);
      empty = Stored().script_dir.empty();
    }
    if (empty) Configure({});
  });
  return Stored();
}

std::string ScriptDir() { return Current().script_dir; }

// The shift turns bytes into MiB: 8388608 >> 20 is 8.
std::string OutputCapError() {
  return "the script's output passed " + std::to_string(kDaemonOutputCap >> 20) + " MiB";
}

// Slot 7 of workflow 3 with ".py" gives the marker followed by "##7##_3_.py". The slot id must
// stay the second of three parts, where the process searches read it.
std::string SlotScriptName(int64_t slot_id, int64_t workflow_id, std::string_view extension) {
  return std::string(kMarker) + "##" + std::to_string(slot_id) + "##_" + std::to_string(workflow_id) + "_" +
         std::string(extension);
}

// Uid "u", run log 12, index 0, workflow 3, node "n1" and ".py" give the marker followed by
// "##u##12##[0]_3_n1.py". The run log id must stay the third of four parts, where
// GetAllRunningDaemon reads it.
std::string RunScriptName(const std::string& uid, int64_t run_log_id, int64_t index, int64_t workflow_id,
                          const std::string& node_id, std::string_view extension) {
  return std::string(kMarker) + "##" + uid + "##" + std::to_string(run_log_id) + "##[" + std::to_string(index) +
         "]_" + std::to_string(workflow_id) + "_" + node_id + std::string(extension);
}

// This is also the list of languages a slot may use: the name itself later becomes the command to
// run, and an unlisted one is refused.
std::optional<std::string_view> SlotExtension(std::string_view language) {
  if (language == "python" || language == "python2" || language == "python3") return ".py";
  if (language == "nodejs") return ".js";
  if (language == "php") return ".php";
  return std::nullopt;
}

// The script gets the server's environment without the variables named as secret. With script
// users enabled, one account number serves as both user and group, and a missing account is an
// error, so the script does not fall back to the server's own account.
Result<Launch> LaunchFor(const std::string& owner) {
  Launch l;
  l.env = process::EnvironmentWithout(env::SecretEnvNames());
  if (env::RunTimeCmdFlag.EnableScriptUser) {
    if (!Current().account) return Status::Error("no account for the scripts of " + owner);
    auto id = Current().account(owner);
    if (!id.ok()) return id.status();
    l.uid = *id;
    l.gid = *id;
  }
  return l;
}

std::vector<Marked> ScanMarked() {
  std::vector<Marked> out;
  const std::string dir = ScriptDir();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  std::vector<int64_t> pids;
  while (dirent* e = ::readdir(proc)) {
    int64_t pid = ToInt(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  ::closedir(proc);
  // Directory order is not guaranteed to be numeric. Sorting makes the result ascend by pid, which
  // also settles which process the reconcile keeps for a slot found twice.
  std::sort(pids.begin(), pids.end());
  for (int64_t pid : pids) {
    std::string name = MarkedName(Cmdline(pid), dir);
    if (name.empty()) continue;
    out.push_back({pid, name, SplitMarker(name)});
  }
  return out;
}

std::string MarkedScriptOf(int64_t pid) { return pid > 0 ? MarkedName(Cmdline(pid), ScriptDir()) : ""; }

std::vector<DaemonProcess> SearchRunningDaemonProcess(int64_t slot_id) {
  std::vector<DaemonProcess> out;
  for (const Marked& m : ScanMarked()) {
    if (m.parts.size() != 3) continue;
    if (ToInt(m.parts[1]) == slot_id) out.push_back({std::to_string(m.pid), m.filename, slot_id});
  }
  return out;
}

std::vector<DaemonProcess> PsEfAllLocalRunningDaemonProcess() {
  std::vector<DaemonProcess> out;
  for (const Marked& m : ScanMarked()) {
    if (m.parts.size() != 3) {
      log::Debug("invalid daemon script file ", m.filename, " ", static_cast<int64_t>(m.parts.size()));
      continue;
    }
    out.push_back({std::to_string(m.pid), m.filename, ToInt(m.parts[1])});
  }
  return out;
}

// The live pid replaces the stored one in the returned rows only; nothing is written back.
// Processes whose log row cannot be read are left out.
std::vector<models::DaemonRunLog> GetAllRunningDaemon() {
  std::vector<models::DaemonRunLog> out;
  for (const Marked& m : ScanMarked()) {
    if (m.parts.size() != 4) continue;
    auto row = models::GetDaemonRunLog(ToInt(m.parts[2]));
    if (!row.ok()) continue;
    row->Pid = std::to_string(m.pid);
    out.push_back(std::move(*row));
  }
  return out;
}

// The command line is checked right before the signals, since a stored pid proves nothing by
// itself. The negative pid addresses the process group, so children of the script in that group
// end with it.
Status KillDaemon(int64_t pid) {
  Status st;
  if (pid <= 0) {
    st = Status::Error("invalid pid " + std::to_string(pid));
  } else if (MarkedScriptOf(pid).empty()) {
    // A recorded pid may have been reused by an unrelated process since.
    st = Status::Error("pid " + std::to_string(pid) + " runs no daemon script of this server");
  } else {
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    // The process may be gone already through the group signal, so ESRCH counts as success. This
    // call matters when the pid leads no group of its own.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) st = Status::Error(std::strerror(errno));
  }
  log::Warn("kill daemon pid:", pid, ", err:", st.ok() ? std::string("<nil>") : st.message());
  return st;
}

// The slot is marked even when no pid is known. The kill runs in the background, so callers
// holding the reconcile locks do not wait for it.
void StopDaemon(int64_t slot_id, int64_t pid) {
  (void)models::MarkDaemonStop(slot_id);
  if (pid <= 0) return;
  Spawn([slot_id, pid](std::stop_token) {
    Status st = KillDaemon(pid);
    log::Warn("kill daemon id:", slot_id, ", pid:", pid, ", err:", st.ok() ? std::string("<nil>") : st.message());
  });
}

// A new file starts readable by the owner only and is opened up after its group is set. With an
// account the owner stays the server (uid -1 means unchanged) and the group gets read access, so
// the script's account can read the file but not rewrite it through the group.
Status WriteScriptFile(const std::string& path, const std::string& text, std::optional<uint32_t> account) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  if (account && ::fchown(fd, static_cast<uid_t>(-1), *account) != 0) {
    // The error number is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return Status::Error("chown " + path + ": " + std::strerror(err));
  }
  ::fchmod(fd, account ? 0640 : 0644);
  size_t done = 0;
  // A write may take only part of the text: if 4096 of 10000 bytes went out, the next round
  // continues at offset 4096. An interrupted call wrote nothing and is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Status::Error("write " + path + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Status::Error("close " + path + ": " + std::strerror(errno));
  return {};
}

// Only a plain file name is accepted, which keeps the deletion inside the script directory. A slot
// without a recorded script has an empty name and is passed over.
void DeleteScriptFile(const std::string& filename) {
  if (filename.empty() || filename.find('/') != std::string::npos || filename == "." || filename == "..") return;
  const std::string path = ScriptDir() + "/" + filename;
  if (utils::Exists(path)) ::unlink(path.c_str());
}

// Blocks until the script ends, is cancelled or is left behind at shutdown. Two checks keep a slot
// to one process: the set of slots running here, then a search of /proc.
ScriptResult ExecuteDaemonScript(const std::string& language, const std::string& code, int64_t slot_id,
                                 int64_t workflow_id) {
  ScriptResult r;
  auto ext = SlotExtension(language);
  if (!ext) {
    r.status = Status::Error("daemon language:" + language + " is not supported");
    return r;
  }
  {
    std::lock_guard lock(running_mu);
    // Checking and claiming the slot are one step under the lock, so of two simultaneous calls
    // only one goes on.
    if (!RunningHere().insert(slot_id).second) {
      r.status = Status::Error("daemon id:" + std::to_string(slot_id) + " is already running here, ignore...");
      return r;
    }
  }
  // Gives the slot back on every return from here on. It is created after the claim succeeded, so
  // a refused call does not release the claim of the run in progress.
  struct Release {
    int64_t id;
    ~Release() {
      std::lock_guard lock(running_mu);
      RunningHere().erase(id);
    }
  } release{slot_id};

  r.filename = SlotScriptName(slot_id, workflow_id, *ext);
  r.path = ScriptDir() + "/" + r.filename;
  auto launch = LaunchFor(models::GetWorkflowUserById(workflow_id));
  if (!launch.ok()) {
    r.status = launch.status();
    return r;
  }
  Status write = WriteScriptFile(r.path, code, launch->gid);
  // Finds a script that outlived an earlier server process, which the in-memory set cannot know
  // about.
  auto found = SearchRunningDaemonProcess(slot_id);
  if (!found.empty()) {
    r.status = Status::Error("daemon id:" + std::to_string(slot_id) + " is already running:" +
                             found[0].ScriptFilename + ", pid:" + found[0].Pid + ", ignore...");
    return r;
  }
  process::Command cmd;
  // The path must directly follow the interpreter: MarkedName looks only at the second argument,
  // and with an option in between the process would not be found.
  cmd.argv = {language, r.path};
  cmd.env = std::move(launch->env);
  cmd.uid = launch->uid;
  cmd.gid = launch->gid;
  cmd.cwd = ScriptDir();
  cmd.output_cap = kDaemonOutputCap;

  utils::ThreadGroup* group = Current().group;
  // Three signals are kept apart: leave (the group is stopping) lets go of the script, cancel
  // stops it, and ended tells the heartbeat thread that it is over. Without a group, leave can
  // never fire.
  std::stop_token leave = group ? group->token() : std::stop_token{};
  // Both sources are shared because the heartbeat thread may outlive this call.
  auto cancel = std::make_shared<std::stop_source>();
  auto ended = std::make_shared<std::stop_source>();
  Spawn([slot_id, cancel, ended](std::stop_token stop) {
    while (true) {
      if (ended->stop_requested()) {
        log::Warn("daemon id:", slot_id, " normal stop");
        return;
      }
      // With the default random_ms a round takes 1000 to 3999 ms, so the heartbeats of many slots
      // spread out. The end of the script cuts the pause short.
      Pause(std::chrono::milliseconds(1000 + Current().random_ms()), ended->get_token());
      if (stop.stop_requested()) return;
      // Back to the top of the loop, which logs the end and returns, so no heartbeat is sent for a
      // script that has finished.
      if (ended->stop_requested()) continue;
      auto got = models::GetDaemonCmdAndHeartbeat(slot_id);
      // A failed read is not a stop command; the script goes on and the next round asks again.
      if (got.ok() && *got == "stop") {
        cancel->request_stop();
        log::Warn("daemon id:", slot_id, " receive stop cmd");
        return;
      }
    }
  });
  // Each start in standalone mode schedules one later reconcile; a negative delay turns this off.
  if (Current().standalone && Current().reconcile_delay.count() >= 0) {
    auto delay = Current().reconcile_delay;
    Spawn([delay](std::stop_token stop) {
      if (!utils::SleepFor(delay, stop)) return;
      (void)CreateOrCloseLocalDaemonProcess();
    });
  }
  auto run = process::Run(cmd, cancel->get_token(), leave);
  // Comes before any look at the result, so the heartbeat thread is told on the failure paths too.
  ended->request_stop();
  if (!run.ok()) {
    r.status = run.status();
    log::Warn("daemon id:", slot_id, " return error:", r.status.message());
    return r;
  }
  // Being left or stopped is tested before the general failure check so that each keeps its own
  // message.
  if (run->end == process::End::kLeft) {
    r.status = Status::Error("left running at shutdown");
    return r;
  }
  if (run->end == process::End::kStopped) {
    r.status = Status::Error("execute command Canceled");
    return r;
  }
  if (!run->ok()) {
    // The cap message comes first, then the script's own error output, and the general description
    // only when that output is empty. Such an end returns before ResetDaemonId, which is reached
    // only after a normal finish.
    const std::string text = run->end == process::End::kOutputCap ? OutputCapError()
                             : run->err.empty()                    ? run->Describe()
                                                                   : run->err;
    log::Warn("daemon id:", slot_id, " return error:", text);
    r.status = Status::Error(text);
    return r;
  }
  (void)models::ResetDaemonId(slot_id);
  log::Info("daemon id:", slot_id, " is normal done");
  r.output = std::move(run->out);
  r.status = write;
  return r;
}

// Compares the enabled slots placed on this address with the processes found, under a lock that
// lets one pass run at a time. Scripts are started and ended in other threads, so a pass does not
// wait for a script to finish.
Status CreateOrCloseLocalDaemonProcess() {
  std::lock_guard lock(sync2);
  auto placed = models::GetEnabledLocalDaemonList(Current().local_ip);
  std::vector<models::DaemonSlot> rows = placed.ok() ? *placed : std::vector<models::DaemonSlot>{};
  log::Debug("GetEnabledLocalDaemonList=>", static_cast<int64_t>(rows.size()));
  std::map<int64_t, DaemonProcess> procs;
  // If two processes carry the same slot id, the one with the higher pid stays, since the scan
  // ascends by pid.
  for (auto& p : PsEfAllLocalRunningDaemonProcess()) procs[p.DaemonId] = p;
  log::Debug("PsEfAllLocalRunningDaemonProcess=>", static_cast<int64_t>(procs.size()));
  std::set<int64_t> ids;
  for (const auto& row : rows) {
    ids.insert(row.Id);
    auto it = procs.find(row.Id);
    if (it != procs.end()) {
      const DaemonProcess& p = it->second;
      log::Debug("daemon id:", row.Id, " is already running, pid:", row.Pid, ", script:", row.Filename);
      // The process is taken as the truth and the row is corrected to it. The row is read again
      // first, so the update does not write back the older copy from the list.
      if (row.Pid != p.Pid || row.Filename != p.ScriptFilename) {
        auto fresh = models::GetDaemon(row.Id);
        if (fresh.ok()) {
          fresh->Pid = p.Pid;
          fresh->Filename = p.ScriptFilename;
          (void)models::UpdateDaemon(*fresh);
        }
      }
      // The slot gets no new process in this pass, because the loop moves on to the next row; a
      // later pass finds it empty and starts one.
      if (models::HeartbeatOlderThan(row.LastHeartbeatTime, 60)) {
        // The process found holds the slot: it is the one whose heartbeat went stale.
        DeleteScriptFile(p.ScriptFilename);
        (void)KillDaemon(ToInt(p.Pid));
        log::Warn("stop invalid daemon because of no heartbeat id:", p.DaemonId, ", script:", p.ScriptFilename,
                  ", pid:", p.Pid);
      }
      continue;
    }
    {
      // This look only avoids a needless thread. The claim in ExecuteDaemonScript is what decides
      // if two passes come close together.
      std::lock_guard l(running_mu);
      if (RunningHere().count(row.Id)) continue;  // started, not yet listed
    }
    auto config = models::GetDaemonConfig(row.WorkflowId);
    if (!config.ok()) {
      log::Warn("daemon id:", row.Id, ", workflow id:", row.WorkflowId, " get config error:", config.status());
      continue;
    }
    // The thread gets copies, since the row and the configuration are gone when this pass ends.
    Spawn([c = *config, id = row.Id, wid = row.WorkflowId](std::stop_token) {
      (void)ExecuteDaemonScript(c.language, c.code, id, wid);
    });
  }
  // What remains are processes whose slot is not among the enabled rows. Deleting the file before
  // the background kill has happened does no harm, as KillDaemon checks the command line and not
  // the file.
  for (const auto& [slot, p] : procs) {
    if (ids.count(slot)) continue;
    StopDaemon(slot, ToInt(p.Pid));
    DeleteScriptFile(p.ScriptFilename);
    log::Warn("stop invalid daemon id:", slot, ", script:", p.ScriptFilename, ", pid:", p.Pid);
  }
  return {};
}

// Brings the workflow to count slots: from 5 to 2 removes the first three rows, from 1 to 3
// inserts two. A workflow that cannot be read is an error only for a positive count, so the slots
// of a deleted one can still be cleared with 0.
Status CreateOrUpdateDaemonList(int64_t workflow_id, int64_t count) {
  std::lock_guard lock(sync1);
  auto w = models::GetWorkflowById(workflow_id);
  if (!w.ok() && count > 0) return w.status();
  auto got = models::GetDaemonSlots(workflow_id);
  std::vector<models::DaemonSlot> rows = got.ok() ? *got : std::vector<models::DaemonSlot>{};
  const int64_t have = static_cast<int64_t>(rows.size());
  if (count < have) {
    for (int64_t i = 0; i < have - count; ++i) {
      const auto& row = rows[static_cast<size_t>(i)];
      // A slot without a pid has no known process to stop. StopDaemon marks the slot's row, so it
      // comes before the row is deleted.
      if (!row.Pid.empty()) StopDaemon(row.Id, ToInt(row.Pid));
      DeleteScriptFile(row.Filename);
      (void)models::DeleteDaemon(row.Id);
    }
  } else if (count > have) {
    (void)models::InsertDaemonSlots(workflow_id, w.ok() ? w->Name : "",
                                    Current().standalone ? Current().local_ip : "", count - have);
  }
  // Standalone mode acts on the new slots at once. The reconcile takes its own lock inside this
  // one; the opposite order anywhere would risk a deadlock.
  if (Current().standalone) (void)CreateOrCloseLocalDaemonProcess();
  return {};
}

// Disabling is a target of 0 slots, so the workflow's slots are deleted and not merely paused;
// enabling creates them again up to the configured count.
void EnableOrDisableDaemon(int64_t workflow_id, bool enable) {
  int64_t count = 0;
  if (enable) {
    auto c = models::GetDaemonConfig(workflow_id);
    count = c.ok() ? c->count : 0;
  }
  (void)CreateOrUpdateDaemonList(workflow_id, count);
}

// No process is signalled here; a running script ends when its heartbeat thread reads the stop
// command. The slots themselves are not deleted.
Status StopDaemonByWorkflowId(int64_t workflow_id) { return models::MarkDaemonStopByWorkflowId(workflow_id); }

}  // namespace vireon::daemon
