// "ollama": one generation of an Ollama server whose address is a parameter.

#include "apps/llm/llm.h"
#include "base/app_params.h"
#include "pkg/ollama/ollama.h"

namespace vireon::apps::llm {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

class OllamaApp : public IApp {
 public:
  OllamaApp(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    ServerUrl = base::ParamText(p, "base_url");
    Input = InputText(p);
    Model = base::ParamText(p, "model");
  }

  RunResult Run() override {
    auto r = ollama::GenerateCompletion(Model, Input, ServerUrl);
    if (!r.ok()) return {true, Json(), r.status()};
    return {true, std::move(*r), {}};
  }

  std::string ServerUrl;
  std::string Input;
  std::string Model;
};

}  // namespace

std::span<const base::NodeType> OllamaNodes() {
  // The sample's server address does not parse: the node fails without a call.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "ollama",
       .construct = &base::New<OllamaApp>,
       .sample = {R"({"base_url":"http://bad host:1","input":"hi","model":"m"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::llm
