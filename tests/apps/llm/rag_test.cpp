/*
 * Follows a text from file to answer: it is cut into chunks, turned into vectors, stored in a
 * collection and searched by the knowledge-retrieval node, which can also ask a model to write an
 * answer. The splitter and the Qdrant calls are tested alone first, and the fixture then joins the
 * steps using fake Qdrant and Ollama servers. A test has to fill a base through Base before it can
 * question it through Ask, since the returned id is the link between them. Some tests put points
 * straight into the fake store to control the scores.
 */
#include <gtest/gtest.h>

#include "apps/llm/llm.h"
#include "apps/llm/rag.h"
#include "apps/logic/node_fixture.h"
#include "models/knowledge.h"
#include "pkg/qdrant/qdrant.h"
#include "testing/fake_llm.h"
#include "testing/temp_dir.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::BagOfWordsVector;
using vireon::testing::FakeOllama;
using vireon::testing::FakeQdrant;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Text without anything but blanks gives no chunks at all, and text that fits in one chunk keeps
// its inner line breaks.
TEST(Splitter, CutsAtTheBestSeparatorWithTheOverlap) {
  const std::string p1 = Repeat("a", 300), p2 = Repeat("b", 300), p3 = Repeat("c", 300);
  const std::string letters = Repeat("x", 1200);
  const std::string cyrillic = Repeat("я", 12);  // two bytes each
  struct Case {
    std::string text;
    // Both are counted in characters, not bytes. Twelve я with size 5 and overlap 1 start a new
    // chunk every 4 characters, which gives lengths of 5, 5 and 4.
    int64_t size, overlap;
    std::vector<std::string> chunks;
  };
  // Whole pieces are carried over as overlap only if they fit. With size 9 and overlap 4, two (3)
  // is repeated in front of three, but three (5) is too long to be repeated in front of four. In
  // the first case two paragraphs with their separator would need 602 characters, so each stands
  // alone.
  const Case cases[] = {
      {p1 + "\n\n" + p2 + "\n\n" + p3, 500, 50, {p1, p2, p3}},
      {letters, 500, 50, {Repeat("x", 500), Repeat("x", 500), Repeat("x", 300)}},
      {cyrillic, 5, 1, {Repeat("я", 5), Repeat("я", 5), Repeat("я", 4)}},
      {"one two three four", 9, 4, {"one two", "two three", "four"}},
      {"a\nb\n\nc", 100, 0, {"a\nb\n\nc"}},
      {"", 10, 0, {}},
      {"  \n\n  ", 10, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(llm::SplitText(c.text, c.size, c.overlap), c.chunks) << c.text.substr(0, 40);
}

TEST(Qdrant, CollectionNamesStayOneSegmentAndRefusalsAreErrors) {
  FakeQdrant q;
  const std::string name = "ann_../x?y/z.txt_f1";
  ASSERT_TRUE(qdrant::CreateCollection(name, q.Url()).ok());
  // Unescaped, the slashes would split the name into several path segments and the question mark
  // would start a query. The dots are escaped as well.
  EXPECT_EQ(q.requests().back().path, "/collections/ann_%2E%2E%2Fx%3Fy%2Fz%2Etxt_f1");
  EXPECT_EQ(q.Collections(), std::vector<std::string>{name});
  EXPECT_EQ(q.CreatedWith(name), R"({"distance":"Dot","size":768})");
  // Creating the same name twice is an error at this level, while deleting twice is not, so code
  // that may meet an existing collection has to allow for that.
  auto again = qdrant::CreateCollection(name, q.Url());
  EXPECT_TRUE(again.message().starts_with("qdrant answered status 409: already exists")) << again.message();
  ASSERT_TRUE(qdrant::DeleteCollection(name, q.Url()).ok());
  EXPECT_TRUE(qdrant::DeleteCollection(name, q.Url()).ok()) << "a 404 of a delete counts as done";
  EXPECT_FALSE(qdrant::ListCollections("gopher://x").ok());
  q.refuse_create = true;
  // The store's refusal is what GetStore returns, not a failure to reach the model server.
  EXPECT_EQ(llm::GetStore("c", q.Url(), "http://127.0.0.1:1").status().message(),
            "qdrant answered status 400: Wrong input: refused");
}

class KnowledgeRetrievalTest : public StoreTest {
 protected:
  // A knowledge base of alice filled from the text.
  int64_t Base(const std::string& text, int64_t size = 70, const std::string& user = "alice") {
    // Each call overwrites kb.txt, so only the latest text can be loaded again from the file.
    dir_.Write("kb.txt", text);
    models::Knowledge k;
    k.User = user;
    k.Name = "kb.txt";
    // The file name is the same for every base, so the counter keeps the collections apart:
    // alice_kb.txt_1, then alice_kb.txt_2.
    k.CollectionName = user + "_kb.txt_" + std::to_string(++made_);
    k.DbServer = qdrant_.Url();
    k.LlmServer = ollama_.Url();
    auto id = models::AddKnowledge(k);
    EXPECT_TRUE(id.ok());
    Status st = llm::TextToEmbedding(dir_.File("kb.txt"), size, 0, k.CollectionName, k.DbServer, k.LlmServer);
    EXPECT_TRUE(st.ok()) << st.message();
    return *id;
  }
  base::RunResult Ask(int64_t id, const std::string& q, int64_t topk, bool summarize = false) {
    auto node = Build(RowOf(llm::LlmApps(), "knowledge-retrieval"),
                      Describe("knowledge-retrieval", {{"knowledge", id}, {"topk", topk}, {"input", q},
                                                       {"llm_model", "llama3:8b"}, {"is_ai_summarize", summarize}}));
    // A node that could not be built gives a default result here instead of a null dereference.
    return node ? node->Run() : base::RunResult{};
  }
  FakeQdrant qdrant_;
  FakeOllama ollama_;
  vireon::testing::TempDir dir_;
  int made_ = 0;
};

// Ten words that the chunks of the next test have in common, each adding one of its own. With
// word-count vectors of unit length two such chunks score 10/11, about 0.91, which is above the
// threshold of 0.8.
const std::string kShared = "alpha beta gamma delta epsilon zeta eta theta iota kappa";

TEST_F(KnowledgeRetrievalTest, TheBestChunksAtOrAboveTheThreshold) {
  std::string text;
  // Each paragraph has 56 characters from kShared and 3 of its own. At size 70 no two fit
  // together, and the final 23 characters would make 84 with their neighbour, so 11 chunks are
  // stored.
  for (int i = 0; i < 10; ++i) text += (i ? "\n\n" : "") + kShared + " w" + std::to_string(i);
  text += "\n\nsomething else entirely";
  int64_t id = Base(text);
  auto collection = qdrant_.Collections().front();
  EXPECT_EQ(qdrant_.PointCount(collection), 11u);
  EXPECT_EQ(qdrant_.CreatedWith(collection), R"({"distance":"Dot","size":768})");

  // Apart from the blanks around it the question equals one chunk, which must come first with a
  // score of 1.
  base::RunResult r = Ask(id, "  " + kShared + " w4  ", 3);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output["answer"], "");
  ASSERT_EQ(r.output["docs"].size(), 3u);
  EXPECT_EQ(r.output["docs"][0]["pageContent"], kShared + " w4");
  EXPECT_NEAR(r.output["docs"][0]["score"].get<double>(), 1.0, 1e-5);
  EXPECT_GE(r.output["docs"][2]["score"].get<double>(), 0.8);
  EXPECT_LE(r.output["docs"][1]["score"].get<double>(), r.output["docs"][0]["score"].get<double>());

  // Filling it again does not create the collection again.
  size_t creates = 0;
  Status st = llm::TextToEmbedding(dir_.File("kb.txt"), 70, 0, collection, qdrant_.Url(), ollama_.Url());
  ASSERT_TRUE(st.ok());
  // Points are stored with PUT as well, under a path containing /points, so those requests are
  // left out of the count.
  for (const auto& req : qdrant_.requests()) creates += req.method == "PUT" && req.path.find("/points") == std::string::npos;
  EXPECT_EQ(creates, 1u);

  base::RunResult none = Ask(id, "nothing matches here", 3);
  ASSERT_TRUE(none.error.ok());
  // Without a match docs is still present, as an empty array and not null.
  EXPECT_EQ(none.output, (Json{{"answer", ""}, {"docs", Json::array()}}));
}

TEST_F(KnowledgeRetrievalTest, ScoresBelowPointEightAreLeftOut) {
  int64_t id = Base("");
  auto collection = qdrant_.Collections().front();
  EXPECT_EQ(qdrant_.PointCount(collection), 0u) << "an empty file stores nothing";
  auto q = BagOfWordsVector("the question");
  // The score is a dot product, and a question scores 1 against its own vector, so scaling that
  // vector by f gives a score of f. This puts one point just below 0.8 and one just above.
  auto scaled = [&](float f) {
    auto v = q;
    for (float& x : v) x *= f;
    return v;
  };
  qdrant_.AddPoint(collection, {scaled(0.79f), "close"});
  // The limit of 3 is not reached with a single point, so only the threshold can leave it out.
  base::RunResult r = Ask(id, "the question", 3);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(r.output["docs"].empty());
  qdrant_.AddPoint(collection, {scaled(0.81f), "closer"});
  r = Ask(id, "the question", 3);
  ASSERT_EQ(r.output["docs"].size(), 1u);
  EXPECT_EQ(r.output["docs"][0]["pageContent"], "closer");
}

TEST_F(KnowledgeRetrievalTest, SummarisesEvenWithoutDocumentsAndFailsPerStep) {
  int64_t id = Base("Paris is the capital of France.");
  base::RunResult r = Ask(id, "Paris is the capital of France.", 3, true);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The fake model answers with the prompt it was given, so this fixes the exact text sent: the
  // instructions, the chunk found, then the question.
  EXPECT_EQ(r.output["answer"],
            "Use the following pieces of context to answer the question at the end. If you don't know the answer, "
            "just say that you don't know, don't try to make up an answer.\n\nParis is the capital of France.\n\n"
            "Question: Paris is the capital of France.\nHelpful Answer:");
  r = Ask(id, "unrelated words", 3, true);
  ASSERT_TRUE(r.error.ok());
  EXPECT_TRUE(r.output["docs"].empty());
  EXPECT_EQ(r.output["answer"], llm::QAPrompt({}, "unrelated words")) << "the model is still asked";

  // Ask runs as alice, so this id exists but belongs to someone else.
  int64_t bobs = Base("bob's text", 70, "bob");
  base::RunResult foreign = Ask(bobs, "q", 3);
  EXPECT_FALSE(foreign.error.ok()) << "another user's knowledge base is not found";
  EXPECT_TRUE(foreign.output.is_null());
  models::Knowledge broken = *models::GetKnowledge("alice", id);
  // Only the model server's address is spoiled. Even without a summary that server is needed to
  // turn the question into a vector, so the run fails there.
  broken.LlmServer = "http://bad host";
  ASSERT_TRUE(models::UpdateKnowledge(broken).ok());
  EXPECT_TRUE(Ask(id, "q", 3).error.message().starts_with("parse \"http://bad host\"")) << Ask(id, "q", 3).error.message();
}

}  // namespace
}  // namespace vireon::apps::testing
