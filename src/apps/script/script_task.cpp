// "script-task": one node type for every script language. The language names a local script
// node, which is built from the same description and answers every operation, or, with
// EnableServerless on, a cloud runtime the code is deployed to.
#include <unordered_map>

#include "apps/script/cloud.h"
#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "base/app_params.h"
#include "env/settings.h"

namespace vireon::apps::script {
namespace {

using base::Json;
using base::RunResult;

// Wraps the node built for the language and passes the calls on to it. ScriptApp may be null, for
// a language that only the cloud knows, so each use of it is guarded.
class ScriptTask : public base::IApp {
 public:
  ScriptTask(const base::AppData& data, base::BaseApp base, std::unique_ptr<base::IApp> local)
      : IApp(std::move(base)),
        Language(base::ParamText(base::ResolvedParams(data), "language")),
        params_(ReadScriptParams(base::ResolvedParams(data))),
        ScriptApp(std::move(local)),
        serverless_(env::RunTimeCmdFlag.EnableServerless) {}

  // Without a local node to ask, or with serverless on, this and the other hooks answer an empty
  // Status, which counts as success.
  Status AfterRun(const Json& v) override { return Local() ? ScriptApp->AfterRun(v) : Status(); }
  Status BeforeCheck() override { return Local() ? ScriptApp->BeforeCheck() : Status(); }
  Status BeforeRun(const Json& v) override { return Local() ? ScriptApp->BeforeRun(v) : Status(); }
  Status Check() override {
    // Nothing is checked at this level with serverless on, not even that a local node exists. A
    // language that has a local node was still put through that node's own constructor by
    // NewScriptTask.
    if (serverless_) return {};
    if (!ScriptApp) return Status::Error("ScriptApp can not be nil");
    return ScriptApp->Check();
  }
  Status Pause(const Json& v) override { return Local() ? ScriptApp->Pause(v) : Status(); }
  Status Terminate(const Json& v) override { return Local() ? ScriptApp->Terminate(v) : Status(); }
  RunResult Resume(const Json& v) override {
    if (serverless_) return {false, Json(), {}};
    if (!ScriptApp) return {false, Json(), Status::Error("ScriptApp can not be nil")};
    return ScriptApp->Resume(v);
  }

  RunResult Run() override {
    // The cloud is used only when serverless is on and the language has a cloud runtime. With
    // serverless on and no such runtime, the script still runs in its local node, although the
    // hooks above are then not passed on.
    if (!serverless_ || !CloudRuntimeExtension(Language)) {
      if (!ScriptApp) return {false, Json(), Status::Error("ScriptApp can not be nil")};
      return ScriptApp->Run();
    }
    return RunCloudFunction({Language, params_.Code, params_.Snippet, params_.SnippetOperation,
                             params_.Params, params_.TimeOut},
                            base_);
  }

  std::string Language;

 private:
  // With the cloud way on, the other operations are the dispatcher's own (none).
  bool Local() const { return !serverless_ && ScriptApp; }

  // Read in the constructor for the cloud way only; the local node has read its own copy from the
  // same description.
  ScriptParams params_;
  std::unique_ptr<base::IApp> ScriptApp;
  // Taken from the flag once, at construction, so that Check, Run and the hooks of one node agree
  // on the way it runs.
  bool serverless_;
};

Result<std::unique_ptr<base::IApp>> NewScriptTask(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& p = base::ResolvedParams(*data);
  const std::string language = base::ParamText(p, "language");
  if (!ValidParamType(base::ParamText(p, "type"))) return InvalidParamType();
  std::unique_ptr<base::IApp> local;
  // The local node is built even with serverless on, and its refusal ends the construction. It
  // gets a copy of base, because base is moved into the ScriptTask further down.
  if (base::AppConstructor make = LocalLanguage(language)) {
    auto built = make(data, base);
    if (!built.ok()) return built.status();
    local = std::move(built.value());
  } else if (!CloudRuntimeExtension(language)) {
    return Status::Error("invalid language");
  }
  auto node = std::make_unique<ScriptTask>(*data, std::move(base), std::move(local));
  // With serverless off, a language that only the cloud knows comes this far with a null local
  // node, and Check refuses it.
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<base::IApp>(std::move(node));
}

}  // namespace

// Answers null for an unknown name, which callers must test before calling. Names are matched
// exactly, and two may share a constructor, as "go" and "go_vm" do. The map's keys are views of
// literals, so they stay valid.
base::AppConstructor LocalLanguage(std::string_view language) {
  static const std::unordered_map<std::string_view, base::AppConstructor> kLocal = {
      {"python3", &NewPythonScript}, {"php", &NewPhpScript},     {"shell", &NewShellScript},
      {"javascript", &NewJavaScriptApp}, {"javascript_vm", &NewJavaScriptApp}, {"lua_vm", &NewLuaFunction},
      {"go_vm", &NewGoScript},       {"go", &NewGoScript},
  };
  auto it = kLocal.find(language);
  return it == kLocal.end() ? nullptr : it->second;
}

std::span<const base::NodeType> ScriptTaskNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "script-task",
       .construct = &NewScriptTask,
       .node_lock = true,
       .sample = {R"({"language":"shell","code":"echo '[1,2]'","type":"cmd","params":[],"timeout":10})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
