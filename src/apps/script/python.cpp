// "python-script": the code run by python3; the two words that reach the interpreter's
// environment and globals are refused.
#include "apps/script/frame.h"
#include "apps/script/script.h"

namespace vireon::apps::script {
namespace {

// Declared ahead of kPython, which takes it as refused_words, and kept for the life of the program
// like kPython itself.
constexpr std::string_view kRefused[] = {"os.environ", "func_globals"};

constexpr ScriptLanguage kPython{
    .log_name = "python",
    .interpreter = "python3",
    .extension = ".py",
    .container_language = "python3",
    .refused_words = kRefused,
    .error_with_process_text = true,
    .create_file_log = "createFile ",
    .stop_log = "python script receive stop signal",
};

}  // namespace

// Construction can fail here: the caller gets either a node or the Status that NewScriptNode
// answers.
Result<std::unique_ptr<base::IApp>> NewPythonScript(const base::AppData* data, base::BaseApp base) {
  return NewScriptNode(kPython, data, std::move(base));
}

// Builds the ScriptNode directly instead of through NewScriptNode. The data comes by reference, so
// there is no null case, and the caller gets a bare pointer with no Status to look at.
std::unique_ptr<base::IApp> PythonScriptRunner(const base::AppData& data, base::BaseApp base) {
  return std::make_unique<ScriptNode>(kPython, data, std::move(base));
}

std::span<const base::NodeType> PythonNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "python-script",
       .construct = &NewPythonScript,
       .sample = {R"j({"code":"print('{\"ok\": true}')","type":"cmd","params":[],"timeout":10})j"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
