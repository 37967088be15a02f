// "knowledge-retrieval": the chunks of one of the owner's knowledge bases closest to a
// question, and optionally an Ollama model's answer over them.

#include "apps/llm/llm.h"
#include "apps/llm/rag.h"
#include "base/app_params.h"
#include "models/knowledge.h"

namespace vireon::apps::llm {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Run goes from the knowledge row to its store, then to the closest chunks and, when asked, to a
// model's answer. Each step needs the result of the one before, so the first failure is logged and
// ends the run with a null output.
class KnowledgeRetrieval : public IApp {
 public:
  KnowledgeRetrieval(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    IsAISummarize = base::ParamBool(p, "is_ai_summarize");
    KnowledgeID = base::ParamInt(p, "knowledge");
    TopK = base::ParamInt(p, "topk");
    Input = InputText(p);
    LlmModel = base::ParamText(p, "llm_model");
  }

  RunResult Run() override {
    const BaseApp& b = Base();
    auto row = models::GetKnowledge(b.User, KnowledgeID);
    if (!row.ok()) {
      b.WorkflowError("GetKnowledge", b.User, KnowledgeID, row.status().message());
      return {true, Json(), row.status()};
    }
    b.WorkflowDebug("CollectionName:" + row->CollectionName + ", LlmServer:" + row->LlmServer +
                    ", LlmModel:" + row->LlmModel + ", DbServer:" + row->DbServer);
    // The three arguments are all strings, so a swapped order would still compile: collection,
    // Qdrant address, Ollama address. GetStore also creates a collection the server does not list,
    // in which case the search runs on an empty one.
    auto store = GetStore(row->CollectionName, row->DbServer, row->LlmServer);
    if (!store.ok()) {
      b.WorkflowError("GetStore", row->CollectionName, row->DbServer, row->LlmServer, store.status().message());
      return {true, Json(), store.status()};
    }
    b.WorkflowInfo("GetStore success");
    auto docs = UseRetriaver(*store, Input, TopK);
    if (!docs.ok()) {
      b.WorkflowError("UseRetriaver", Input, TopK, docs.status().message());
      return {true, Json(), docs.status()};
    }
    // Both keys are set up front, so the output has the same shape without a summary (answer "")
    // and without hits (docs []).
    Json out = {{"answer", ""}, {"docs", Json::array()}};
    for (const auto& d : *docs) out["docs"].push_back({{"score", d.score}, {"pageContent", d.content}});
    if (IsAISummarize) {
      // The model name comes from the node's own parameter, while the server comes from the
      // knowledge row. The row's LlmModel is only logged.
      auto model = GetOllamaModel(LlmModel, row->LlmServer);
      if (!model.ok()) {
        b.WorkflowError("GetOllamaModel", LlmModel, row->LlmServer, model.status().message());
        return {true, Json(), model.status()};
      }
      // The model is asked even when no chunk was found; the prompt then has an empty context.
      auto answer = GetQAAnswer(*model, *docs, Input);
      if (!answer.ok()) {
        b.WorkflowError("GetQAAnswer", LlmModel, Input, answer.status().message());
        // A failed answer also drops the chunks already collected in out.
        return {true, Json(), answer.status()};
      }
      out["answer"] = *answer;
    }
    return {true, std::move(out), {}};
  }

  int64_t KnowledgeID = 0;
  int64_t TopK = 0;
  std::string Input;
  std::string LlmModel;
  bool IsAISummarize = false;
};

}  // namespace

std::span<const base::NodeType> KnowledgeRetrievalNodes() {
  // The sample's owner has no knowledge base 0: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "knowledge-retrieval",
       .construct = &base::New<KnowledgeRetrieval>,
       .sample = {R"({"knowledge":0,"topk":3,"input":"q","llm_model":"ollama","is_ai_summarize":false})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::llm
