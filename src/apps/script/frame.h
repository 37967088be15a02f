#pragma once
// What the process-run script nodes share: their parameters, the files written for a run,
// the run context (a deadline fixed when the node is built, and a cancel), the ways a run
// takes (container, the user's numeric account, plain child) and the rules that turn the
// process's end into the node's answer. Each language is a ScriptLanguage in its own file.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app.h"

namespace vireon::apps::script {

// The folder the script and parameter files go to (and "space/<id>" below it): the
// executable's folder unless set. "" restores that. Setting it sets the snippet root
// (models::SnippetRoot) to its "snippet" folder too.
void SetScriptRoot(std::string folder);
std::string ScriptRoot();

// The folder of the files written for script runs (scripts and parameter files), and of
// nothing else: "script_runs" of the working folder, or of the script root when one was set.
// With EnableScriptUser a run's files go to the user's numeric-id folder inside it.
std::string ScriptRunsFolder();
// The folder of the user's runs, made when missing.
Result<std::string> RunFilesFolder(const std::string& user);
// At start-up, before any run: removes what runs cut short (a kill -9) left there.
void RemoveLeftoverRunFiles();
// At start-up under EnableScriptUser: the folders every account passes through to its own
// (space, script_runs, snippet, plugins) are made and become 0711, and the users' folders
// below them that the server made lose what others could read.
void CloseScriptFoldersToOthers();

// Sets the mode, and the group to the account when one is given: how an account is let read
// a file or folder of the server's (0640, 0750) that no other account reads.
Status GrantToAccount(const std::string& path, mode_t mode, std::optional<uint32_t> account);
// A referenced snippet run in place by the user's account: the user's snippet folder, the
// folders below it down to the file and the file become the account's to read.
Status GrantSnippetToAccount(const std::string& user, const std::string& path, uint32_t account);
// The folder of Go plug-ins, "plugins" of the plug-in root.
std::string PluginsFolder();

// A referenced snippet must lie in the user's folder of the snippet root.
Status CheckSnippetPath(const std::string& user, const std::string& path);
// Go source whose first word after blanks and comments is "package".
bool HasPackageClause(std::string_view code);
// The file's contents; "" when it cannot be read.
std::string ReadSnippetCode(const std::string& path);

// The Go toolchain's environment for a run whose files are in folder: the children's
// environment with the module proxy off and GOCACHE, GOPATH and HOME in "<folder>/.go"
// (made, and given to the account when one is named), since numeric accounts have no home.
Result<std::vector<std::string>> GoToolEnvironment(const std::string& folder, std::optional<uint32_t> owner);

// What one language's node does its own way.
struct ScriptLanguage {
  std::string_view log_name = {};       // "python": "python script done...", ...
  std::string_view interpreter = {};    // the program started
  std::string_view extension = {};      // of the script file
  std::string_view container_language = {};  // the name the container run chooses its image by
  std::span<const std::string_view> refused_words = {};  // sought in the code by Check
  bool checks_type = true;         // "type" must be "cmd" or "file"
  bool checks_timeout = true;      // Check refuses a time limit of 0
  bool params_as_files = true;     // type "file" writes each parameter to a file
  bool error_with_process_text = false;  // the failure text adds "exit status N" to stderr
  bool debug_script_only = false;  // the debug line before the run names the script only
  std::string_view create_file_log = {};  // logged before a failed write's error
  std::string_view stop_log = {};       // Terminate's warning; "" = Terminate does nothing
  std::span<const std::string_view> leading_args = {};  // between the program and the script
  // The run's environment instead of the children's usual one.
  Result<std::vector<std::string>> (*environment)(const std::string& folder, std::optional<uint32_t> owner) =
      nullptr;
  // The code, or a referenced snippet's contents when it is empty, is what runs (written
  // to a file of the run); a referenced snippet is not run in place.
  bool runs_code = false;
  // Code without a package clause goes to the interpreter's stdin, without a script
  // argument; anything it writes to stderr then fails the run, as it may exit 0 on errors.
  bool stdin_without_package = false;
  bool local_only = false;   // never a container
  bool passes_params = true;  // the parameters follow the script
  std::string_view timeout_text = "execute command timeout";
  std::string_view canceled_text = "execute command Canceled";
  std::string_view failure_log = "return Output error:";
};

// The deadline of a node's runs, counted from its build, and its cancel: safe from any
// thread, more than once.
class RunContext {
 public:
  explicit RunContext(std::chrono::seconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}
  void Cancel() {
    // Past the deadline the end is the deadline's, whoever cancels.
    if (std::chrono::steady_clock::now() < deadline_) canceled_.store(true);
    stop_.request_stop();
  }
  bool Canceled() const { return canceled_.load(); }
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> canceled_{false};
  std::stop_source stop_;
};

// The node parameters every script node reads.
struct ScriptParams {
  std::string Code;
  std::string Snippet;
  std::string SnippetOperation;
  std::string ParamType;
  std::vector<std::string> Params;
  int64_t TimeOut = 60;
};
// Read from the resolved parameters: "timeout" of 0.1 or less gives 60, else whole seconds.
ScriptParams ReadScriptParams(const base::Json& params);
bool ValidParamType(std::string_view type);
// "invalid param type, only cmd/file is required".
Status InvalidParamType();

// A process-run script node of one language.
class ScriptNode : public base::IApp {
 public:
  ScriptNode(const ScriptLanguage& language, const base::AppData& data, base::BaseApp base);

  Status Check() override;
  base::RunResult Run() override;
  Status Terminate(const base::Json& value) override;

  const ScriptParams& params() const { return params_; }
  // Added to the container's name, for runs that share this node's identity.
  void SetContainerSuffix(std::string suffix) { container_suffix_ = std::move(suffix); }

 private:
  const ScriptLanguage& language_;
  ScriptParams params_;
  std::shared_ptr<RunContext> ctx_;
  std::string container_suffix_;
};

// Builds and checks the node of a language: "appData can not be nil", the type check, the
// wrapped check error.
Result<std::unique_ptr<base::IApp>> NewScriptNode(const ScriptLanguage& language,
                                                  const base::AppData* data, base::BaseApp base);

// The constructors of the local languages, for the dispatcher and the multi-script node.
Result<std::unique_ptr<base::IApp>> NewPythonScript(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewPhpScript(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewShellScript(const base::AppData* data, base::BaseApp base);

Result<std::unique_ptr<base::IApp>> NewJavaScriptApp(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewLuaFunction(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewGoScript(const base::AppData* data, base::BaseApp base);
// The runners of a trial run of code (the snippet endpoints' Debug): built from the node
// description without the node check, for one Run. JavaScript runs under node, or in the
// embedded interpreter when the parameter "language" is "javascript_vm".
std::unique_ptr<base::IApp> PythonScriptRunner(const base::AppData& data, base::BaseApp base);
std::unique_ptr<base::IApp> JavaScriptRunner(const base::AppData& data, base::BaseApp base);

// node -v within 5 seconds: "execute command timeout", "nodejs is not installed, can not
// execute", or the command's own error.
Status CheckLocalNodeEnv();

// The constructor of a dispatcher language ("python3", "php", "shell", ...); nullptr for a
// language this server does not run locally.
base::AppConstructor LocalLanguage(std::string_view language);

}  // namespace vireon::apps::script
