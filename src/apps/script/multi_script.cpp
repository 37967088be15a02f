// "multi-script-task": stored snippets of one language run in place, one after the other
// ("sequence") or all at once, with the same parameters; the answer maps each snippet to its
// output, and the error each failed one to its error.
#include <mutex>

#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "base/app_params.h"
#include "utils/thread_group.h"

namespace vireon::apps::script {
namespace {

using base::Json;
using base::RunResult;

class MultiScriptTask : public base::IApp {
 public:
  MultiScriptTask(const base::AppData& data, base::BaseApp base) : IApp(std::move(base)), AppData(data) {
    const Json& p = base::ResolvedParams(data);
    Language = base::ParamText(p, "language");
    RunMode = base::ParamText(p, "run_mode");
    const Json& list = base::ParamValue(p, "snippet_list");
    if (list.is_array()) {
      for (const Json& v : list) Snippets.push_back(base::PlainValue(v));
    }
    ParamType = base::ParamText(p, "type");
    params_ = base::ParamValue(p, "params");
    timeout_ = base::ParamValue(p, "timeout");
  }

  RunResult Resume(const Json&) override { return {false, Json(), {}}; }
  // Its snippets run by reference, and the recorded parameters say so.
  bool RecordParameters(Json& resolved) const override {
    if (!resolved.is_object()) return false;
    resolved["snippet_operation"] = "reference";
    return true;
  }

  RunResult Run() override {
    Json outputs = Json::object();
    Json errors = Json::object();
    std::mutex mu;
    // Answers false when the snippet's node could not be built.
    auto one = [&](const std::string& path, size_t position) {
      base_.WorkflowInfo("execute", path);
      auto node = CreateScriptTask(path, position);
      if (!node.ok()) {
        std::lock_guard lock(mu);
        errors[path] = node.status().message();
        return false;
      }
      RunResult r = (*node)->Run();
      std::lock_guard lock(mu);
      outputs[path] = r.output;
      if (!r.error.ok()) errors[path] = r.error.message();
      return true;
    };
    if (RunMode == "sequence") {
      for (size_t i = 0; i < Snippets.size(); ++i) {
        if (!one(Snippets[i], i)) break;
      }
    } else {
      utils::ThreadGroup tasks;  // joined before the answer
      for (size_t i = 0; i < Snippets.size(); ++i) {
        tasks.Run([&, i] { one(Snippets[i], i); });
      }
      tasks.StopAndJoin();
    }
    if (errors.empty()) return {true, outputs, {}};
    return {true, outputs, Status::Error(errors.dump())};
  }

  Result<std::unique_ptr<base::IApp>> CreateScriptTask(const std::string& path, size_t position) {
    base::AppConstructor make = LocalLanguage(Language);
    if (!make) return Status::Error("invalid language");
    base::AppData d = AppData;
    base::AppRuntimeData runtime = d.runtime.value_or(base::AppRuntimeData{});
    runtime.output.clear();
    runtime.parameters = Json{{"snippet", path},   {"snippet_operation", "reference"}, {"type", ParamType},
                              {"params", params_}, {"timeout", timeout_},              {"language", Language}};
    d.runtime = std::move(runtime);
    auto node = make(&d, base_);
    // Snippets of one parallel run share the node's identity: their containers must not.
    if (node.ok()) {
      if (auto* script = dynamic_cast<ScriptNode*>(node->get())) {
        std::string suffix(1, '-');
        script->SetContainerSuffix(suffix.append(std::to_string(position)));
      }
    }
    return node;
  }

  base::AppData AppData;
  std::string Language;
  std::vector<std::string> Snippets;
  std::string ParamType;
  std::string RunMode;

 private:
  Json params_;
  Json timeout_;
};

Result<std::unique_ptr<base::IApp>> NewMultiScript(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  if (!ValidParamType(base::ParamText(base::ResolvedParams(*data), "type"))) return InvalidParamType();
  return std::unique_ptr<base::IApp>(std::make_unique<MultiScriptTask>(*data, std::move(base)));
}

}  // namespace

std::span<const base::NodeType> MultiScriptNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "multi-script-task",
       .construct = &NewMultiScript,
       .sample = {R"({"language":"shell","run_mode":"sequence","snippet_list":[],"type":"cmd","params":[]})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
