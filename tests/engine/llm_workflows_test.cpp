// A knowledge base queried and answered through the executor, on every side of the engine:
// start -> knowledge-retrieval -> ollama, against the fakes of Ollama and Qdrant.

#include <gtest/gtest.h>

#include "apps/llm/rag.h"
#include "engine/workflow_fixture.h"
#include "engine/factory.h"
#include "models/knowledge.h"
#include "models/models.h"
#include "testing/fake_llm.h"
#include "testing/temp_dir.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// Keeps both fakes and the temporary directory alive for the whole test, since the nodes reach the
// fakes by URL while the run is drained.
class LlmWorkflowTest : public WorkflowEngineTest {
 protected:
  void SetUp() override {
    WorkflowEngineTest::SetUp();
    // Only the start trigger is replaced by a test node; the retrieval and model nodes keep their
    // real constructors, which are what this test is about.
    guard_ = OverrideConstructor("start-trigger", &NewTestNode);
  }
  void TearDown() override {
    // The override ends before the base fixture is torn down, so the constructor is restored while
    // the engine's set-up still exists.
    guard_.reset();
    WorkflowEngineTest::TearDown();
  }
  std::unique_ptr<ConstructorOverride> guard_;
  vireon::testing::FakeOllama ollama_;
  vireon::testing::FakeQdrant qdrant_;
  vireon::testing::TempDir dir_;
};

TEST_P(LlmWorkflowTest, RetrievedDocsAnsweredByAModel) {
  dir_.Write("kb.txt", "The river Seine flows through Paris.\n\nBread is baked in ovens.");
  // This record is how the retrieval node learns where to look: the graph passes just its id. Its
  // collection and two server addresses must therefore match those given to TextToEmbedding below.
  models::Knowledge k;
  k.User = "alice";
  k.Name = "kb.txt";
  k.CollectionName = "alice_kb.txt_1";
  k.DbServer = qdrant_.Url();
  k.LlmServer = ollama_.Url();
  auto id = models::AddKnowledge(k);
  ASSERT_TRUE(id.ok()) << id.status().message();
  // The first paragraph has 36 characters and fits in 40; both paragraphs with the blank line
  // between them have 62 and do not. Retrieval can thus answer the river sentence without the
  // bread one.
  ASSERT_TRUE(apps::llm::TextToEmbedding(dir_.File("kb.txt"), 40, 0, k.CollectionName, k.DbServer, k.LlmServer).ok());

  std::string uid = Start(Graph({Node("start", "start-trigger", {"kb"}),
                                 Node("kb", "knowledge-retrieval", {"llm"},
                                      {{"knowledge", *id}, {"topk", 3}, {"input", "The river Seine flows through Paris."},
                                       {"llm_model", "llama3:8b"}, {"is_ai_summarize", true}}),
                                 Node("llm", "ollama", {},
                                      {{"base_url", ollama_.Url()}, {"model", "llama3:8b"},
                                       {"input", "Say: {{kb.output.0.docs.0.pageContent}}"}})}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.nodes["kb"].error << out.nodes["llm"].error;
  ASSERT_EQ(out.nodes["kb"].output.size(), 1u);
  const Json& kb = out.nodes["kb"].output[0];
  // "topk" allows three documents and two paragraphs were stored, yet one is expected: the
  // unrelated paragraph has to be left out, not just ranked second.
  ASSERT_EQ(kb["docs"].size(), 1u);
  EXPECT_EQ(kb["docs"][0]["pageContent"], "The river Seine flows through Paris.");
  EXPECT_NE(kb["answer"].get<std::string>().find("Question: The river Seine"), std::string::npos);
  ASSERT_EQ(out.nodes["llm"].output.size(), 1u);
  // The expected response is the prompt itself, so it shows what the model was sent: the
  // expression reached into the first retrieved document before the call.
  EXPECT_EQ(out.nodes["llm"].output[0]["response"], "Say: The river Seine flows through Paris.");
}

VIREON_ENGINE_SIDES(LlmWorkflowTest);

}  // namespace
}  // namespace vireon::engine::testing
