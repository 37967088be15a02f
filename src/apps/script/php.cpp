// "php-script": the code run by php.
#include "apps/script/frame.h"
#include "apps/script/script.h"

namespace vireon::apps::script {
namespace {

// Holds only what sets php apart; the fields not named here keep the defaults of ScriptLanguage.
// It lives as long as the program, so nodes may refer to it.
constexpr ScriptLanguage kPhp{
    .log_name = "php",
    .interpreter = "php",
    .extension = ".php",
    .container_language = "php",
    .debug_script_only = true,
    .create_file_log = "createFile",
    .stop_log = "php script receive stop signal",
};

}  // namespace

Result<std::unique_ptr<base::IApp>> NewPhpScript(const base::AppData* data, base::BaseApp base) {
  return NewScriptNode(kPhp, data, std::move(base));
}

std::span<const base::NodeType> PhpNodes() {
  // Static because the returned span only points at the rows and does not keep them alive.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "php-script",
       .construct = &NewPhpScript,
       .sample = {R"({"code":"<?php echo json_encode(['ok' => true]);","type":"cmd","params":[],"timeout":10})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
