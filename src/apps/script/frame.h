#pragma once
// What the process-run script nodes share: their parameters, the files written for a run,
// the run context (a deadline fixed when the node is built, and a cancel), the ways a run
// takes (container, the user's numeric account, plain child) and the rules that turn the
// process's end into the node's answer. Each language is a ScriptLanguage in its own file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app.h"

namespace vireon::apps::script {

// The folder the script and parameter files go to (and "space/<id>", "snippet/<user>"
// below it): the executable's folder unless set. "" restores that.
void SetScriptRoot(std::string folder);
std::string ScriptRoot();

// A referenced snippet must lie in "snippet/<user>/" of the root.
Status CheckSnippetPath(const std::string& user, const std::string& path);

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

// The constructor of a dispatcher language ("python3", "php", "shell", ...); nullptr for a
// language this server does not run locally.
base::AppConstructor LocalLanguage(std::string_view language);

}  // namespace vireon::apps::script
