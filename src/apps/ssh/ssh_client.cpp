/*
 * Runs a shell script on another host over SSH or on the server itself, and answers with what it
 * printed. NewSshClientApp looks up the credential, and its presence alone decides the way
 * SshClientApp::Run takes. Without one, the script goes to a shell-script node when a sandbox flag
 * is on, or else into a temporary file run by sh. The remote session and the direct sh process
 * both run inside Watched, which turns a stop of the execution into a stop token. Exceptions
 * thrown on any of these ways become an error result in Run.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "apps/script/watcher.h"
#include "apps/ssh/ssh.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/credential.h"
#include "pkg/process/process.h"
#include "pkg/sshclient/sshclient.h"
#include "utils/crypto.h"

namespace vireon::apps::ssh {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

constexpr std::chrono::milliseconds kLocalLimit{60000};
// Atomic because SetLocalScriptLimit may store a new value while runs on other threads load it.
std::atomic<int64_t> local_limit_ms{kLocalLimit.count()};
// A remote script has no limit of its own; its watch ends it only when the run stops or the
// server shuts down.
constexpr std::chrono::seconds kRemoteWatch{std::chrono::hours(24 * 365 * 10)};

// Drops a carriage return only when a line feed follows, so "a\r\nb\rc" becomes "a\nb\rc".
// Otherwise sh would take the return as part of the last word of a line. Only local scripts pass
// through here.
std::string WithLineFeeds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

class SshClientApp : public IApp {
 public:
  SshClientApp(BaseApp base, std::optional<credentials::Ssh> cred, std::string script)
      : IApp(std::move(base)), Cred(std::move(cred)), Script(std::move(script)) {}

  Status Check() override {
    if (Script.empty()) return Status::Error("host/username/script is required");
    return {};
  }

  RunResult Run() override {
    try {
      if (Script.empty()) return {true, Json(), Status::Error("host/username/script is required")};
      return Cred ? RunRemote() : RunLocal();
    } catch (const std::exception& e) {
      // An exception must not leave Run, so its text becomes the node's error; a text that holds
      // the deadline message is cut down to that message.
      std::string text = std::string("unexpected panic occured:") + e.what();
      if (text.find("context deadline exceeded") != std::string::npos) text = "context deadline exceeded";
      base_.WorkflowError(text);
      return {true, Json(), Status::Error(text)};
    }
  }

  std::string String() const {
    // Stays JSON null when there is no credential, which tells a local node from a remote one.
    Json cred;
    if (Cred) cred = {{"Host", Cred->Host}, {"Port", Cred->Port}, {"User", Cred->User}};
    return Json{{"BaseApp", base::BaseAppJson(base_)}, {"Cred", cred}, {"Script", Script}}.dump();
  }

  std::optional<credentials::Ssh> Cred;
  std::string Script;

 private:
  // A stop of the run, or the server's shutdown, closes the session.
  template <class F>
  auto Watched(std::chrono::seconds limit, F&& f) {
    // Copies of a stop_source share one state, so the copy held by the callback reaches the token
    // given to f, and that state lives as long as either copy.
    std::stop_source stop;
    const uint64_t id = script::ProcessStopWatcher().Watch(base_.ExecutionUid, base_.Engine, limit,
                                                           [stop]() mutable { stop.request_stop(); });
    auto result = f(stop.get_token());
    script::ProcessStopWatcher().Unwatch(id);
    return result;
  }

  RunResult RunRemote() {
    const std::string address = Cred->Host + ":" + std::to_string(Cred->Port);
    auto client = sshclient::Client::DialWithPasswd(address, Cred->User, Cred->Password,
                                                    {.known_hosts_file = env::RunTimeCmdFlag.SshKnownHostsFile});
    if (!client.ok()) {
      base_.WorkflowError("ssh dial error:", client.status().message());
      return {true, Json(), client.status()};
    }
    auto remote = (*client)->Script(Script);
    auto answer = Watched(kRemoteWatch, [&](std::stop_token stop) { return remote.SmartOutput(stop); });
    (*client)->Close();
    // What the script printed before it failed is kept in the error, after a colon, as the output
    // itself is empty.
    if (!answer.error.ok()) return {true, Json(), Status::Error(answer.error.message() + ":" + answer.bytes)};
    return {true, Json(answer.bytes), {}};
  }

  RunResult RunLocal() {
    const std::string script = WithLineFeeds(Script);
    // Loaded once, so the deadline and the watch below are worked out from the same value even if
    // the limit is changed meanwhile.
    const auto limit = std::chrono::milliseconds(local_limit_ms.load());
    const auto& flags = env::RunTimeCmdFlag;
    if (flags.EnableScriptUser || flags.EnableDocker) return RunSandboxed(script, limit);
    // The file of the run, removed on every way out.
    const std::string path = script::ScriptRoot() + "/" + utils::UUID() + ".sh";
    // Set up before the file is written, so a failed write is cleaned up too. It refers to path,
    // which is declared earlier and so outlives it, and the error_code form of remove reports a
    // failure instead of throwing.
    struct Remove {
      const std::string& path;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    } remove{path};
    {
      // The inner block closes the stream before sh opens the file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << script;
      // The flush brings out write errors while they can still be reported; a file that could not
      // be opened fails the same test.
      if (!out.flush()) {
        const Status st = Status::Error("open " + path + ": cannot be written");
        base_.WorkflowError("WriteFile", st.message());
        return {true, Json(), st};
      }
    }
    // The owner may write and everyone may read. This form throws on failure, which Run turns into
    // an error result.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    process::Command cmd;
    cmd.argv = {"sh", path};
    cmd.env = process::EnvironmentWithout(env::SecretEnvNames());
    cmd.cwd = script::ScriptRoot();
    cmd.deadline = std::chrono::steady_clock::now() + limit;
    // Whole seconds, rounded down, plus one, so the watch outlasts the deadline: 60,000 ms gives
    // 61 s and 1,500 ms gives 2 s. The process's own deadline thus comes first and the run is
    // reported as timed out.
    const auto watch = std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(1);
    auto outcome = Watched(watch, [&](std::stop_token stop) { return process::Run(cmd, stop); });
    if (!outcome.ok()) {
      base_.WorkflowError("executeScriptLocal", outcome.status().message());
      return {true, Json(), outcome.status()};
    }
    if (outcome->end == process::End::kTimedOut) {
      base_.WorkflowError("executeScriptLocal", "execute command timeout");
      return {true, Json(), Status::Error("execute command timeout")};
    }
    // What the script printed counts also when it failed.
    Status error;
    if (!outcome->ok()) {
      error = Status::Error(outcome->Describe());
      base_.WorkflowError("executeScriptLocal", error.message());
    }
    return {true, Json(outcome->out), error};
  }

  // As a shell-script node runs: in the container or as the owner's numeric account.
  RunResult RunSandboxed(const std::string& script, std::chrono::milliseconds limit) {
    // The node takes whole seconds, so 60,000 ms becomes 60 and 2,900 ms becomes 2. Anything under
    // a second would come out as 0 and is raised to 1.
    const int64_t seconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    AppData shell;
    shell.inst_id = base_.AppInstId;
    shell.name = base_.Name;
    shell.template_ = "shell-script";
    shell.positions = {0, 0};
    shell.runtime.emplace();
    shell.runtime->parameters = Json{{"code", script}, {"type", "cmd"}, {"params", Json::array()}, {"timeout", seconds}};
    // The same values are set as plain and as runtime parameters, so a reader of either finds the
    // script.
    shell.parameters = shell.runtime->parameters;
    BaseApp b = base_;
    b.Template = "shell-script";
    auto node = script::NewShellScript(&shell, std::move(b));
    if (!node.ok()) return {true, Json(), node.status()};
    return (*node)->Run();
  }
};

Result<std::unique_ptr<IApp>> NewSshClientApp(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  // Both parameters must be given, so a local run names its credential too, as 0.
  if (base::ParamCount(params) != 2) return Status::Error("invalid parameter, cred/script is required");
  const int64_t id = base::ParamInt(params, "cred");
  std::optional<credentials::Ssh> cred;
  // Zero or less means a run on the server itself. A positive id that is not found ends in an
  // error and never falls back to a local run.
  if (id > 0) {
    auto found = models::NodeCredential<credentials::Ssh>(base.User, id, "ssh", models::MissingCredentialInApp(data->name));
    if (!found.ok()) return found.status();
    cred = std::move(*found);
  }
  return base::Checked(*data, std::make_unique<SshClientApp>(std::move(base), std::move(cred), base::ParamText(params, "script")));
}

}  // namespace

// The cast answers null for a node of another type, which gives the empty string.
std::string SshClientString(const IApp& app) {
  const auto* s = dynamic_cast<const SshClientApp*>(&app);
  return s ? s->String() : std::string();
}

void SetLocalScriptLimit(std::chrono::milliseconds limit) {
  // A negative limit restores the 60,000 ms as zero does. A run that has already loaded its limit
  // keeps it.
  local_limit_ms.store(limit.count() > 0 ? limit.count() : kLocalLimit.count());
}

std::span<const base::NodeType> SshApps() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "ssh-client", .construct = &NewSshClientApp, .sample = {R"({"cred":0,"script":"echo ok"})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::ssh
