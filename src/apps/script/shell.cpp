// "shell-script": the code run by sh; its parameters are always arguments, whatever "type"
// says, and it has no check.
#include "apps/script/frame.h"
#include "apps/script/script.h"

namespace vireon::apps::script {
namespace {

constexpr ScriptLanguage kShell{
    .log_name = "shell",
    .interpreter = "sh",
    .extension = ".sh",
    .container_language = "shell",
    .checks_type = false,
    .checks_timeout = false,
    .params_as_files = false,
    .create_file_log = "createFile",
};

}  // namespace

Result<std::unique_ptr<base::IApp>> NewShellScript(const base::AppData* data, base::BaseApp base) {
  return NewScriptNode(kShell, data, std::move(base));
}

std::span<const base::NodeType> ShellNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "shell-script",
       .construct = &NewShellScript,
       .sample = {R"({"code":"echo '{\"ok\":true}'","type":"cmd","params":[],"timeout":10})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
