// The languages "go" and "go_vm": "go" runs the toolchain's "go run" on the script, offline,
// with its caches in a folder of the server's; "go_vm" runs the code with the yaegi
// interpreter as a child process (a package main program from a file, statements from
// stdin), so its deadline and Terminate end it and it gets the children's account and
// environment like every script.
#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "base/app_params.h"

namespace vireon::apps::script {
namespace {

constexpr std::string_view kRunArg[] = {"run"};

constexpr ScriptLanguage kGo{
    .log_name = "go",
    .interpreter = "go",
    .extension = ".go",
    .container_language = "go",
    .debug_script_only = true,
    .create_file_log = "createFile",
    .stop_log = "go script receive stop signal",
    .leading_args = kRunArg,
    .environment = &GoToolEnvironment,
};

constexpr ScriptLanguage kGoVm{
    .log_name = "go",
    .interpreter = "yaegi",
    .extension = ".go",
    .debug_script_only = true,
    .create_file_log = "createFile",
    .stop_log = "go script receive stop signal",
    .leading_args = kRunArg,
    .runs_code = true,
    .stdin_without_package = true,
    .local_only = true,
    // yaegi hands a program its own whole command line as os.Args.
    .passes_params = false,
    .timeout_text = "context deadline exceeded",
    .canceled_text = "context canceled",
    .failure_log = "go vm eval error:",
};

}  // namespace

Result<std::unique_ptr<base::IApp>> NewGoScript(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  const bool vm = base::ParamText(base::ResolvedParams(*data), "language") == "go_vm";
  return NewScriptNode(vm ? kGoVm : kGo, data, std::move(base));
}

}  // namespace vireon::apps::script
