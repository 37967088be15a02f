// "go-plugin" and the plug-in registry (go_plugin.h).
#include "apps/script/go_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/linux_account.h"
#include "utils/logger.h"
#include "models/workflow.h"
#include "pkg/process/process.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/timefmt.h"

namespace vireon::apps::script {
namespace {

using base::Json;
using base::RunResult;
namespace fs = std::filesystem;

// The main the plug-in's file is built with. Run is taken as a value so that its shape is
// checked when the process starts; a panic inside a call is that call's error.
constexpr std::string_view kMain = R"go(package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
)

type vireonPluginRequest struct {
	Args []string `json:"args"`
}

type vireonPluginAnswer struct {
	Ready bool    `json:"ready,omitempty"`
	Out   string  `json:"out"`
	Err   *string `json:"err,omitempty"`
}

func vireonPluginCall(run func([]string) (string, error), args []string) (out string, err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("%v", r)
		}
	}()
	return run(args)
}

func main() {
	answers := json.NewEncoder(os.NewFile(4, "answers"))
	var symbol interface{} = Run
	run, ok := symbol.(func([]string) (string, error))
	if !ok {
		msg := fmt.Sprintf("plugin: symbol Run is %T, not func([]string) (string, error)", symbol)
		answers.Encode(vireonPluginAnswer{Err: &msg})
		os.Exit(2)
	}
	answers.Encode(vireonPluginAnswer{Ready: true})
	requests := bufio.NewReader(os.NewFile(3, "requests"))
	for {
		line, err := requests.ReadBytes('\n')
		if len(line) == 0 && err != nil {
			return
		}
		var req vireonPluginRequest
		var a vireonPluginAnswer
		if e := json.Unmarshal(line, &req); e != nil {
			m := e.Error()
			a.Err = &m
		} else {
			out, e := vireonPluginCall(run, req.Args)
			a.Out = out
			if e != nil {
				m := e.Error()
				a.Err = &m
			}
		}
		answers.Encode(a)
	}
}
)go";

// Time a "go build" gets before process::Run's deadline ends it, counted from just before the
// build starts. The wait for another registration of the same node is not part of it.
constexpr auto kBuildLimit = std::chrono::minutes(5);

// BuildPlugin answers with this text when the compiler reports that the plug-in's file defines no
// Run, in place of the bare exit status.
std::string SymbolMissing(const std::string& library) {
  return "plugin: symbol Run not found in plugin " + library;
}

// Both fields can be set at once: the generated main sends what Run returned as text even when Run
// also returned an error.
struct CallAnswer {
  std::string out;
  Status error;
};

// The account a user's plug-ins are built and run as: the user's own under EnableScriptUser
// (as the script nodes run), else none (the server's).
struct PluginAccount {
  // Used as both user id and group id wherever files are handed over or processes started, so the
  // account's group must carry the same number.
  std::optional<uint32_t> id;
  std::string space;  // the account's folder: its runs' working folder and its Go build cache
};

// Without EnableScriptUser the id stays empty and the space is ScriptRoot() itself. With it, an id
// of 1005 gives the space ScriptRoot() + "/space/1005". A failed account lookup is returned as an
// error, so the plug-in is not run as the server instead.
Result<PluginAccount> PluginAccountOf(const std::string& user) {
  PluginAccount a;
  a.space = ScriptRoot();
  if (!env::RunTimeCmdFlag.EnableScriptUser) return a;
  auto id = models::GetLinuxUserId(user, ScriptRoot());
  if (!id.ok()) return id.status();
  a.id = *id;
  a.space = ScriptRoot() + "/space/" + std::to_string(*id);
  return a;
}

// The folders from the plug-ins' folder down to folder become the account's to pass and read
// (0750, its group), and no other account's; a folder elsewhere only itself.
Status GrantPluginFolders(const fs::path& folder, uint32_t account) {
  // For the plug-ins' folder /d/plugins and the folder /d/plugins/u/7, /d/plugins gets 0711, then
  // /d/plugins/u and /d/plugins/u/7 get 0750 for the account. The first failing grant stops the
  // walk and is returned.
  std::error_code ec;
  // Both paths are resolved first, because lexically_relative below compares only their text: a
  // symbolic link or a ".." left in one of them would give a wrong relation.
  const fs::path base = fs::weakly_canonical(PluginsFolder(), ec);
  const fs::path dir = fs::weakly_canonical(folder, ec);
  const fs::path below = dir.lexically_relative(base);
  if (below.empty() || *below.begin() == "..") return GrantToAccount(dir.string(), 0750, account);
  // 0711 with no account lets every account pass through the shared top folder to its own
  // subfolder without being able to list the others.
  if (Status st = GrantToAccount(base.string(), 0711, std::nullopt); !st.ok()) return st;
  fs::path at = base;
  for (const fs::path& part : below) {
    // When folder is the plug-ins' folder itself the relative path is ".", so only the base's own
    // grant is made.
    if (part == ".") continue;
    at /= part;
    if (Status st = GrantToAccount(at.string(), 0750, account); !st.ok()) return st;
  }
  return {};
}

// One running plug-in executable. Calls are one at a time per process.
class PluginHost {
 public:
  PluginHost(std::string library, PluginAccount account)
      : library_(std::move(library)), account_(std::move(account)) {}
  // The last owner to drop a host therefore ends its process and waits until it has been reaped.
  ~PluginHost() { Stop(); }

  // Starts the process unless it runs and reads its first answer: ready or why not.
  Status Start() {
    std::lock_guard lock(mu_);
    return StartLocked();
  }

  // Sends one JSON line and waits for one JSON line back. mu_ is held for the whole exchange, so a
  // second caller waits until the first reply is read and replies cannot be mixed up. An error
  // returned by Run leaves the process running for the next call.
  CallAnswer Call(const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    // A process that died since the last call is started again before this one.
    if (int status = 0; pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::close(sock_);
      sock_ = -1;
      pid_ = -1;
    }
    // pid_ is -1 here after the reaping above, after an earlier call in which the process ended,
    // or after a start that failed. If the start fails again, its reason is this call's error and
    // the next call tries anew.
    if (pid_ <= 0) {
      if (Status st = StartLocked(); !st.ok()) return {"", st};
    }
    // dump() escapes line breaks inside the arguments, so the final "\n" is the only one in the
    // message and the plug-in's ReadBytes('\n') gets exactly one request.
    std::string line = Json{{"args", args}}.dump() + "\n";
    bool sent = WriteAll(line);
    std::string reply;
    if (!sent || !ReadLine(&reply)) {
      // The process ended in the call: this call fails with why, the next one starts it again.
      Status st = Status::Error("plugin process ended: " + EndLocked());
      return {"", st};
    }
    auto a = ParseAnswer(reply);
    if (!a.ok()) return {"", a.status()};
    return *a;
  }

  // Also while a call waits on the process: the kill ends that call first.
  void Stop() {
    // The signal is sent before mu_ is taken because a running Call holds mu_ while it blocks in
    // ReadLine; taking the lock first would wait for the plug-in to answer by itself. The negative
    // pid addresses the process group, which also reaches children the plug-in left in it.
    if (pid_t p = pid_.load(); p > 0) ::kill(-p, SIGKILL);
    std::lock_guard lock(mu_);
    if (pid_ > 0) EndLocked();
  }

  // The process's pid (tests kill it).
  int pid() {
    std::lock_guard lock(mu_);
    return pid_;
  }

 private:
  // Reads both the first answer and the replies to calls. A missing "out" is empty text and a
  // missing "err" is success, so {"ready":true,"out":""} gives an OK answer; "ready" itself is not
  // looked at. An Error from here means the line was no JSON object, whereas a.error is what the
  // plug-in reported.
  static Result<CallAnswer> ParseAnswer(const std::string& reply) {
    auto j = json::Parse(reply);
    if (!j.ok() || !j->is_object()) return Status::Error("plugin answered no JSON: " + reply);
    CallAnswer a;
    if (auto it = j->find("out"); it != j->end() && it->is_string()) a.out = it->get<std::string>();
    if (auto it = j->find("err"); it != j->end() && it->is_string()) a.error = Status::Error(it->get<std::string>());
    return a;
  }

  // Needs mu_ held by the caller. On success pid_ and sock_ belong to a process that has reported
  // ready; on failure the socket is closed and pid_ is -1 again, so a later start begins from
  // nothing.
  Status StartLocked() {
    if (pid_ > 0) return {};
    // One socket both ways: a write to a process that has died fails without a SIGPIPE.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return Status::Error(std::string("socketpair: ") + std::strerror(errno));
    const std::string log_path = library_ + ".log";
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Opened by the server before the child exists, so the child writes through the inherited
    // descriptor and needs no right to the file. O_TRUNC makes the log hold the output of the
    // latest start only, which is what EndLocked quotes.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    process::Command cmd;
    cmd.argv = {fs::absolute(library_).string()};
    // Plug-in code could read its whole environment, so the variables listed by SecretEnvNames are
    // left out.
    cmd.env = process::EnvironmentWithout(env::SecretEnvNames());
    if (account_.id) {
      cmd.uid = account_.id;
      cmd.gid = account_.id;
      cmd.cwd = account_.space;
    }
    // Starts as the error for a failed open and is overwritten by Spawn's result once both files
    // are open.
    Result<int> pid = Status::Error("open " + (devnull < 0 ? std::string("/dev/null") : log_path) + ": " +
                                    std::strerror(errno));
    if (devnull >= 0 && log >= 0) {
      // The position is the descriptor number in the child: 0 is /dev/null, 1 and 2 the log, 3 and
      // 4 the same socket end, which the generated main opens as "requests" and "answers". Output
      // the plug-in prints goes to the log and cannot disturb the JSON lines.
      const int fds[] = {devnull, log, log, sv[1], sv[1]};
      pid = process::Spawn(cmd, fds);
    }
    // The server must not keep sv[1]: while a copy stays open here, ReadLine would see no end of
    // file when the child dies and would wait forever.
    for (int fd : {devnull, log, sv[1]})
      if (fd >= 0) ::close(fd);
    if (!pid.ok()) {
      ::close(sv[0]);
      return Status::Error("start " + library_ + ": " + pid.status().message());
    }
    pid_ = *pid;
    sock_ = sv[0];
    // Bytes left from an earlier process would otherwise be taken for the new one's first answer.
    buffer_.clear();
    std::string hello;
    if (!ReadLine(&hello)) return Status::Error("plugin process ended: " + EndLocked());
    auto a = ParseAnswer(hello);
    if (!a.ok() || !a->error.ok()) {
      // A plug-in whose Run has the wrong shape has sent its reason in the first line, so the text
      // EndLocked gathers is dropped and only its killing and reaping matter.
      EndLocked();
      return a.ok() ? a->error : a.status();
    }
    return {};
  }

  // send may take only part of the text, so the loop goes on from done: of 100 bytes with 60
  // taken, the next round sends the remaining 40. False means that the connection failed and the
  // request may have been delivered in part.
  bool WriteAll(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(sock_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Returns the text before the first line break and keeps what follows for the next call: a
  // buffer of "a\nbc" gives "a" and leaves "bc". End of file or a read error gives false, even
  // with an unfinished line in the buffer.
  bool ReadLine(std::string* line) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(sock_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Kills and reaps the process; answers how it ended and the end of what it wrote.
  std::string EndLocked() {
    ::close(sock_);
    // From here down to the reset of pid_ the order matters: the pid stays valid for the kill only
    // until waitpid has reaped the process, and -1 then tells Call and StartLocked that a new
    // process is needed.
    sock_ = -1;
    const pid_t pid = pid_.load();
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    std::string why;
    // A process that had already exited keeps its own status despite the kill: os.Exit(2) in the
    // generated main gives "exit status 2". One that was still running gives the text of the kill
    // signal.
    if (WIFEXITED(status)) why = "exit status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) why = std::string("signal: ") + ::strsignal(WTERMSIG(status));
    std::ifstream log(library_ + ".log", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Only the end is kept, since a Go panic or a last message stands there: a log of 5000 bytes
    // loses its first 904.
    if (text.size() > 4096) text = text.substr(text.size() - 4096);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? why : why + ": " + text;
  }

  const std::string library_;
  const PluginAccount account_;
  // Guards the socket, the buffer and each change of pid_, and makes the calls queue up.
  std::mutex mu_;
  // Atomic because Stop reads it without mu_. -1 stands for no process.
  std::atomic<pid_t> pid_{-1};
  int sock_ = -1;
  // Bytes read from the socket but not yet returned as a line.
  std::string buffer_;
};

// Builds the source into the library path: the file and the generated main in a folder of
// their own beside it, built there (by the account, when there is one, with its own build
// cache) and renamed whole.
Status BuildPlugin(const std::string& source, const std::string& library, const std::string& log_head,
                   const PluginAccount& account) {
  std::error_code ec;
  // The build runs with the work folder as its current folder, so a relative library path would
  // point to another place there.
  const fs::path out = fs::absolute(library, ec);
  if (account.id) {
    if (Status st = GrantPluginFolders(out.parent_path(), *account.id); !st.ok()) return st;
  }
  // Names of this build alone: processes of a cluster may share the folder.
  static std::atomic<uint64_t> builds{0};
  // The process id separates server processes and the counter separates builds within one: the
  // first build of process 41 works in "<library>.build-41-1".
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(++builds);
  const fs::path work = out.string() + ".build-" + unique;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return Status::Error("mkdir " + work.string() + ": " + ec.message());
  // Declared as soon as the folder exists, so every return below removes it. By the time a
  // successful build returns, the executable has been renamed out of it.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{work};
  fs::copy_file(source, work / "plugin.go", fs::copy_options::overwrite_existing, ec);
  if (ec) return Status::Error("read " + source + ": " + ec.message());
  {
    std::ofstream main(work / "vireon_main.go", std::ios::binary);
    main << kMain;
    std::ofstream mod(work / "go.mod", std::ios::binary);
    mod << "module vireonplugin\n\ngo 1.19\n";
    if (!main || !mod) return Status::Error("write " + work.string() + ": could not write the build files");
  }
  if (account.id) {
    // The build folder is the account's: it reads the files and writes the executable there.
    for (const fs::path& p : {work, work / "plugin.go", work / "vireon_main.go", work / "go.mod"}) {
      if (::chown(p.c_str(), *account.id, *account.id) != 0)
        return Status::Error("chown " + p.string() + ": " + std::strerror(errno));
    }
  }
  // The account's space is where the Go caches go, so builds of one account share them while the
  // source folder is removed each time.
  auto environment = GoToolEnvironment(account.space, account.id);
  if (!environment.ok()) return environment.status();
  const std::string built = (work / "plugin").string();
  process::Command cmd;
  cmd.argv = {"go", "build", "-o", built, "."};
  cmd.env = std::move(*environment);
  cmd.cwd = work.string();
  cmd.uid = account.id;
  cmd.gid = account.id;
  cmd.deadline = std::chrono::steady_clock::now() + kBuildLimit;
  auto outcome = process::Run(cmd);
  if (!outcome.ok()) {
    log::Error(log_head, "CombinedOutput, ", source, ", ", outcome.status().message());
    return outcome.status();
  }
  // The two streams are joined because the compiler's messages are needed both for the log and for
  // the search below.
  const std::string text = outcome->out + outcome->err;
  if (!outcome->ok()) {
    log::Error(log_head, "CombinedOutput, ", source, ", ", outcome->Describe(), ", ", text);
    // The generated main refers to Run, so a file without it fails to compile with this message.
    // It is turned into the missing symbol error; other failures are described by the outcome
    // alone, with the compiler's text in the log.
    if (text.find("undefined: Run") != std::string::npos) return Status::Error(SymbolMissing(library));
    return Status::Error(outcome->Describe());
  }
  // The account's to run, no other's; the server's own executable is as before.
  if (Status st = GrantToAccount(built, account.id ? 0750 : 0755, account.id); !st.ok()) return st;
  // The work folder lies beside the library, so this is a rename within one folder tree, done
  // after the mode and owner are set. Callers that test fs::exists(library) thus find either no
  // file or a complete executable ready to run.
  fs::rename(built, out, ec);
  if (ec) return Status::Error("rename " + built + ": " + ec.message());
  log::Info(log_head, "build so file succes, ", source, ", ", text);
  return {};
}

// What the registry keeps for each node. Md5 decides whether a new registration is a change; the
// host is shared with calls that are still running on it.
struct PluginEntry {
  std::shared_ptr<PluginHost> host;
  std::string CodeFilepath;
  std::string Md5;
  std::string LastModifyTime;
};

struct Registry {
  std::mutex mu;  // lookups and updates; never held through a build or a call
  // Empty until the first lookup or registration, and again after StopGoPlugins.
  std::optional<std::unordered_map<std::string, PluginEntry>> entries;
  std::mutex builds_mu;
  // Each key has its own mutex, so a slow build of one node does not hold up the registration of
  // another; builds_mu is held only to find or add it.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> builds;  // one per key
};

Registry& Plugins() {
  static Registry r;
  return r;
}

std::string Key(const std::string& user, int64_t workflow_id, const std::string& node_id) {
  return user + "_" + std::to_string(workflow_id) + "_" + node_id;
}

// Hands out a shared pointer so that the caller can use the host after r.mu is released, even if
// the entry is replaced meanwhile. The first lookup ever creates the empty map and gives NotFound,
// later misses give "invalid plugin"; GoPluginNode::Run treats both alike.
Result<std::shared_ptr<PluginHost>> GetGoPlugin(const std::string& user, int64_t workflow_id,
                                                const std::string& node_id) {
  Registry& r = Plugins();
  std::lock_guard lock(r.mu);
  if (!r.entries) {
    r.entries.emplace();
    return Status::NotFound();
  }
  auto it = r.entries->find(Key(user, workflow_id, node_id));
  if (it == r.entries->end()) return Status::Error("invalid plugin");
  return it->second.host;
}

// User and node id become folder names in the plug-in's path. An id such as ".." or "a/b" would
// lead to another folder and is refused.
bool IsPathComponent(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

class GoPluginNode : public base::IApp {
 public:
  GoPluginNode(const base::AppData& data, base::BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Code = base::ParamText(p, "code");
    const Json& list = base::ParamValue(p, "params");
    if (list.is_array()) {
      for (const Json& v : list) Params.push_back(base::PlainValue(v));
    }
  }

  // A registered version is used as it is; the node's own code matters only when the lookup finds
  // nothing. It is then registered and looked up a second time, and any error left ends the run
  // before a call is made.
  RunResult Run() override {
    auto host = GetGoPlugin(base_.User, base_.WorkflowId, base_.AppInstId);
    if (!host.ok() && !Code.empty()) {
      // Not registered in this process (a restart, another process of the cluster): the
      // node's own code is registered now; an executable already built is only started.
      if (Status st = RegisterOwnCode(); !st.ok()) return {true, Json(), st};
      host = GetGoPlugin(base_.User, base_.WorkflowId, base_.AppInstId);
    }
    if (!host.ok()) return {true, Json(), host.status()};
    CallAnswer a = (*host)->Call(Params);
    return {true, Json(a.out), a.error};
  }

  std::string Code;
  std::vector<std::string> Params;

 private:
  Status RegisterOwnCode() {
    if (!IsPathComponent(base_.User) || !IsPathComponent(base_.AppInstId))
      return Status::Error("invalid plugin path for user:" + base_.User + " node:" + base_.AppInstId);
    const std::string md5 = utils::MD5(Code);
    // With the root "." user "u", workflow 7 and node "n" give "plugins/u/7/n"; with the root "/d"
    // they give "/d/plugins/u/7/n".
    std::string dir = "plugins/" + base_.User + "/" + std::to_string(base_.WorkflowId) + "/" + base_.AppInstId;
    const std::string root = models::PluginRoot();
    if (root != ".") dir = root + "/" + dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Status::Error("mkdir plugin dir (" + dir + ") error:" + ec.message());
    const std::string file = dir + "/" + md5 + ".go";
    // The name is the hash of the content, so an existing file already holds this code. A new one
    // is written under another name and renamed, so that a partly written source is not found
    // under the final name.
    if (!fs::exists(file)) {
      const std::string tmp = file + ".tmp";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << Code;
        if (!out.flush()) return Status::Error("write " + tmp + ": " + std::strerror(errno));
      }
      fs::rename(tmp, file, ec);
      if (ec) return Status::Error("rename " + tmp + ": " + ec.message());
    }
    return RegisterOrUpdateGoPlugin(base_.User, base_.WorkflowId, base_.AppInstId, file, md5);
  }
};

}  // namespace

Status RegisterOrUpdateGoPlugin(const std::string& user, int64_t workflow_id, const std::string& node_id,
                                const std::string& source, const std::string& md5) {
  Registry& r = Plugins();
  const std::string key = Key(user, workflow_id, node_id);
  std::shared_ptr<std::mutex> build_mu;
  {
    std::lock_guard lock(r.builds_mu);
    // Copied out under builds_mu, because another thread may add keys to the map as soon as that
    // lock is released.
    auto& m = r.builds[key];
    if (!m) m = std::make_shared<std::mutex>();
    build_mu = m;
  }
  std::lock_guard build_lock(*build_mu);  // one registration per node at a time
  const std::string wid = std::to_string(workflow_id);
  {
    // Checked after the build lock is taken: of two registrations with the same md5, the second
    // waits, then finds the first one's entry here and returns without a second build or process.
    std::lock_guard lock(r.mu);
    if (!r.entries) r.entries.emplace();
    auto it = r.entries->find(key);
    if (it != r.entries->end() && it->second.Md5 == md5) {
      log::Warn("RegisterGoPlugin=> go plugin  workflowId:", wid, ", appInstId:", node_id,
                ", codeFilepath:", source, ", ", md5, ", code no change, ignore ...");
      return {};
    }
  }
  // The source "/p/n/x.go" with md5 "x" gives "/p/n/x.so". Despite its ending the file is an
  // executable that PluginHost starts, not a library to be loaded.
  const std::string library = fs::path(source).parent_path().string() + "/" + md5 + ".so";
  auto account = PluginAccountOf(user);
  if (!account.ok()) return account.status();
  if (!fs::exists(library)) {
    if (Status st = BuildPlugin(source, library, "RegisterGoPlugin=>", *account); !st.ok()) return st;
  } else if (account->id) {
    // Built before (by the server, or before a restart): the account runs it.
    if (Status st = GrantPluginFolders(fs::path(library).parent_path(), *account->id); !st.ok()) return st;
    if (Status st = GrantToAccount(library, 0750, account->id); !st.ok()) return st;
  }
  // The new version is started before the registry is touched, so a build or start that fails
  // leaves the earlier version registered and answering.
  auto host = std::make_shared<PluginHost>(library, *account);
  if (Status st = host->Start(); !st.ok()) {
    log::Error("RegisterGoPlugin=>Lookup, ", wid, ", ", node_id, ", ", source, ", ", st.message());
    return st;
  }
  log::Info("RegisterGoPlugin=>open so file succes, ", wid, ", ", node_id, ", ", source);
  PluginEntry entry{host, source, md5, utils::FormatLocalTime(utils::Now())};
  // Declared outside the locked block so that the replaced host is released after r.mu is. Its
  // destructor kills and reaps a process, and lookups should not wait for that.
  std::shared_ptr<PluginHost> old;
  {
    std::lock_guard lock(r.mu);
    // When the key exists, try_emplace changes nothing and entry is still whole, so it can be
    // moved in after the old host has been taken out.
    auto [it, added] = r.entries->try_emplace(key, entry);
    if (!added) {
      old = std::move(it->second.host);
      it->second = std::move(entry);
      log::Warn("RegisterGoPlugin=> update plugin workflowId:", wid, ", appInstId:", node_id,
                ", codeFilepath:", source, ", md5:", md5);
    } else {
      log::Warn("RegisterGoPlugin=> init plugin workflowId:", wid, ", appInstId:", node_id,
                ", codeFilepath:", source, ", ", md5);
    }
  }
  // A call still running on the old version keeps it until it ends.
  return {};
}

Result<std::string> TestGoPluginEnv(const std::string& user, const std::string& source, const std::string& library) {
  std::error_code ec;
  const fs::path folder = fs::path(library).parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return Status::Error("mkdir " + folder.string() + ": " + ec.message());
  auto account = PluginAccountOf(user);
  if (!account.ok()) return account.status();
  if (!fs::exists(library)) {
    if (Status st = BuildPlugin(source, library, "TestGoPluginEnv=>", *account); !st.ok()) return st;
  } else if (account->id) {
    if (Status st = GrantPluginFolders(folder, *account->id); !st.ok()) return st;
    if (Status st = GrantToAccount(library, 0750, account->id); !st.ok()) return st;
  }
  // Local to this function and not registered: its destructor stops the process on each return
  // below.
  PluginHost host(library, *account);
  if (Status st = host.Start(); !st.ok()) {
    log::Error("TestGoPluginEnv=>Lookup, ", source, ", ", st.message());
    return st;
  }
  log::Info("TestGoPluginEnv=>open so file succes, ", source);
  CallAnswer a = host.Call({});
  if (!a.error.ok()) {
    log::Error("TestGoPluginEnv=>symbol, ", source, ", ", a.error.message());
    return a.error;
  }
  // Set only after a build or an existing executable, a start and a call of Run have all
  // succeeded.
  env::RunTimeCmdFlag.GoPluginEnvReady = true;
  return a.out;
}

void StopGoPlugins() {
  Registry& r = Plugins();
  std::unordered_map<std::string, PluginEntry> entries;
  {
    // The entries are moved out under the lock and destroyed after it, because each destructor may
    // wait for a process to be reaped.
    std::lock_guard lock(r.mu);
    if (r.entries) entries.swap(*r.entries);
    r.entries.reset();
  }
  entries.clear();  // each host kills its process
}

int GoPluginPid(const std::string& user, int64_t workflow_id, const std::string& node_id) {
  Registry& r = Plugins();
  std::shared_ptr<PluginHost> host;
  {
    std::lock_guard lock(r.mu);
    if (!r.entries) return 0;
    auto it = r.entries->find(Key(user, workflow_id, node_id));
    if (it == r.entries->end()) return 0;
    // The host is copied so that r.mu is free while pid() waits for a call in progress; pid()'s -1
    // for no process becomes 0 below.
    host = it->second.host;
  }
  return std::max(host->pid(), 0);
}

Result<std::unique_ptr<base::IApp>> NewGoPlugin(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  return std::unique_ptr<base::IApp>(std::make_unique<GoPluginNode>(*data, std::move(base)));
}

std::span<const base::NodeType> GoPluginNodes() {
  // Static, since the returned span only points at the rows and must stay valid after the return.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "go-plugin",
       .construct = &NewGoPlugin,
       .sample = {R"({"code":"package main\n\nfunc Run(args []string) (string, error) { return \"ok\", nil }\n","params":[]})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
