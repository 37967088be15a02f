/*
 * Runs the kimi and ollama nodes, and the calls that list their models, against fake servers that
 * record what they receive. The kimi address is a global setting, which the tests point at their
 * fake and put back afterwards, while ollama takes its address as a parameter. A test builds a
 * node from a description, runs it, and compares both the result and the recorded request. Several
 * checks pick a request by its position in the record, so the order of the cases matters.
 */
#include <gtest/gtest.h>

#include "apps/llm/llm.h"
#include "apps/logic/node_fixture.h"
#include "env/settings.h"
#include "models/credential.h"
#include "pkg/kimi/kimi.h"
#include "pkg/ollama/ollama.h"
#include "testing/fake_llm.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::FakeKimi;
using vireon::testing::FakeOllama;

Constructor Row(std::string_view tmpl) { return RowOf(llm::LlmApps(), tmpl); }

// The endpoint is a global, so TearDown restores the default; otherwise later tests would keep
// calling this fixture's server. StoreTest's own SetUp runs first and its TearDown last, so the
// store is there for the whole test.
class LlmNodeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    env::RunTimeCmdFlag.KimiApiEndpoint = kimi_.Url();
  }
  void TearDown() override {
    env::RunTimeCmdFlag.KimiApiEndpoint = std::string(env::kDefaultKimiApiEndpoint);
    StoreTest::TearDown();
  }
  // The returned id is what a node's cred parameter holds; the key itself stays in the stored
  // credential.
  int64_t Cred(const std::string& user, const std::string& templ, const std::string& params) {
    return AddCredential(user, templ, params);
  }
  FakeKimi kimi_;
};

// All of these are refused at build time, before a request could be sent. An id that does not
// exist and one that belongs to bob give the same message, so the answer does not tell alice that
// bob's credential exists.
TEST_F(LlmNodeTest, KimiConstructorMessages) {
  EXPECT_EQ(Row("kimi")(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
  int64_t redis = Cred("alice", "redis-auth", R"({"host":"127.0.0.1","port":"6379","password":""})");
  int64_t foreign = Cred("bob", "kimi-apikey", R"({"api_key":"sk-good"})");
  int64_t empty = Cred("alice", "kimi-apikey", R"({"api_key":""})");
  struct Case {
    Json cred;
    std::string error;
  };
  const Case cases[] = {
      {99, "invalid credential id:99 in app name:node one "},
      {foreign, "invalid credential id:" + std::to_string(foreign) + " in app name:node one "},
      {redis, "kimi-apikey credential is required, not redis-auth credential"},
      {empty, "App Name:node one,Template: kimi,error:cred can not be nil"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildError(Row("kimi"), Describe("kimi", {{"cred", c.cred}, {"input", "hi"}})), c.error) << c.cred;
}

// Covers what is filled in or cleaned before sending: an empty model goes out as moonshot-v1-8k,
// blanks around the input are dropped, and an input of blanks alone is still sent, as an empty
// message.
TEST_F(LlmNodeTest, KimiSendsItsRequestAndFailsOnErrorAnswers) {
  int64_t good = Cred("alice", "kimi-apikey", R"({"api_key":"sk-good"})");
  int64_t bad = Cred("alice", "kimi-apikey", R"({"api_key":"sk-wrong"})");
  struct Case {
    int64_t cred;
    std::string model, input;
    std::string sent_model, sent_input;
    std::string error;  // "" : success
    // Null means that the loop checks the answer by its shape: the echoed input on success, the
    // error type on failure. A body that is not JSON is expected as a plain text value, even when
    // the status is 500.
    Json output;
  };
  const Case cases[] = {
      {good, "", "  hello  ", "moonshot-v1-8k", "hello", "", Json()},
      {good, "moonshot-v1-32k", "hi", "moonshot-v1-32k", "hi", "", Json()},
      {good, "", " \t ", "moonshot-v1-8k", "", "", Json()},
      {good, "", "plain", "moonshot-v1-8k", "plain", "", Json("not json at all")},
      {good, "", "boom", "moonshot-v1-8k", "boom", "kimi answered status 500", Json("upstream failure")},
      {bad, "", "hi", "moonshot-v1-8k", "hi", "Invalid Authentication", Json()},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    auto node = Build(Row("kimi"), Describe("kimi", {{"cred", c.cred}, {"model", c.model}, {"input", c.input},
                                                     {"temperature", 0.3}}));
    ASSERT_TRUE(node);
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.error.message(), c.error) << c.input;
    auto reqs = kimi_.requests();
    // One request more per case shows that a failed answer is not tried again and that an empty
    // input is not skipped.
    ASSERT_EQ(reqs.size(), ++seen);
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    auto body = Json::parse(req.body);
    EXPECT_EQ(body["model"], c.sent_model);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], llm::kKimiSystemPrompt);
    EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", c.sent_input}}));
    if (!c.output.is_null()) {
      EXPECT_EQ(r.output, c.output);
    } else if (c.error.empty()) {
      EXPECT_EQ(r.output["choices"][0]["message"]["content"], "echo:" + c.sent_input);
    } else {
      EXPECT_EQ(r.output["error"]["type"], "invalid_authentication_error") << "the body stays the output";
    }
  }
  // The last case used the wrong key, so the latest request shows that the chosen credential's key
  // is sent as a bearer token.
  EXPECT_EQ(kimi_.requests().back().headers.at("authorization"), "Bearer sk-wrong");
  // substr counts bytes: the two Chinese characters take three each in UTF-8, and the space and
  // the K bring it to 8.
  EXPECT_EQ(std::string(llm::kKimiSystemPrompt).substr(0, 8), "你是 K");
}

// The node is built from a credential id, yet its text form must show the model and not the key
// behind that id.
TEST_F(LlmNodeTest, KimiStringLeavesOutTheKey) {
  int64_t good = Cred("alice", "kimi-apikey", R"({"api_key":"sk-good"})");
  auto node = Build(Row("kimi"), Describe("kimi", {{"cred", good}, {"model", "m"}, {"input", "q"}}));
  ASSERT_TRUE(node);
  std::string text = llm::KimiString(*node);
  EXPECT_NE(text.find("\"Model\":\"m\""), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-good"), std::string::npos) << text;
}

// A key without models gives a successful empty list, which callers can tell from a refused key,
// where the server's message becomes the error.
TEST(KimiModels, ListsModelsWithPermissions) {
  FakeKimi kimi;
  env::RunTimeCmdFlag.KimiApiEndpoint = kimi.Url();
  auto good = kimi::ListKimiModels("sk-good");
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_EQ(*good, (std::vector<std::string>{"moonshot-v1-8k", "moonshot-v1-128k"}));
  auto empty = kimi::ListKimiModels("sk-empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(kimi::ListKimiModels("sk-x").status().message(), "Invalid Authentication");
  EXPECT_EQ(kimi.requests().back().path, "/v1/models");
  // There is no fixture here to restore the global, so the test does it as its last step.
  env::RunTimeCmdFlag.KimiApiEndpoint = std::string(env::kDefaultKimiApiEndpoint);
}

// Building succeeds in each case, even with an address that cannot be used; such an address fails
// only when the node runs.
TEST(OllamaNode, GeneratesAndFails) {
  FakeOllama ollama;
  struct Case {
    std::string url, model, input;
    // The value C is not a prefix but a marker: the run must fail, and the text is not compared.
    // It is used for the closed port.
    std::string error;  // a prefix; "" : success
  };
  const Case cases[] = {
      {ollama.Url(), "llama3:8b", "  why?  ", ""},
      {ollama.Url() + "/", "llama3:8b", "why?", ""},
      {ollama.Url(), "missing", "why?", "model \"missing\" not found"},
      {"http://bad host:1", "m", "q", "parse \"http://bad host:1\""},
      {"file:///etc/passwd", "m", "q", "unsupported protocol scheme \"file\""},
      {"http://127.0.0.1:" + std::to_string(vireon::testing::ClosedLoopbackPort()), "m", "q", "C"},
  };
  for (const Case& c : cases) {
    auto node = Build(RowOf(llm::LlmApps(), "ollama"),
                      Describe("ollama", {{"base_url", c.url}, {"model", c.model}, {"input", c.input}}));
    ASSERT_TRUE(node);
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    if (c.error.empty()) {
      ASSERT_TRUE(r.error.ok()) << r.error.message();
      EXPECT_EQ(r.output["response"], "why?");
      EXPECT_EQ(r.output["model"], "llama3:8b");
      EXPECT_EQ(r.output["done"], true);
      EXPECT_EQ(r.output["eval_count"], 3);
      EXPECT_EQ(r.output["total_duration"], 0);
      continue;
    }
    EXPECT_FALSE(r.error.ok()) << c.url;
    if (c.error != "C") {
      EXPECT_TRUE(r.error.message().starts_with(c.error)) << r.error.message();
    }
  }
  // The first case had blanks around its input, and the prompt arrives without them. A stream
  // value of false asks Ollama for one complete answer instead of a series of parts.
  auto body = Json::parse(ollama.requests().front().body);
  EXPECT_EQ(body, (Json{{"model", "llama3:8b"}, {"prompt", "why?"}, {"stream", false}}));
  EXPECT_EQ(ollama.requests().front().path, "/api/generate");
  // Index 1 is the second case, whose base address ends in a slash.
  EXPECT_EQ(ollama.requests()[1].path, "/api/generate") << "a trailing slash is not doubled";
}

// The list is compared whole and in order, so it fixes that the untagged nomic-embed-text stays
// in.
TEST(OllamaModels, TheTaggedEmbedderIsLeftOut) {
  FakeOllama ollama;
  auto names = ollama::ListLocalModels(ollama.Url());
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"nomic-embed-text", "llama3:8b"}));
  // An unsupported scheme is an error, not an empty list.
  EXPECT_FALSE(ollama::ListLocalModels("ftp://x").ok());
}

}  // namespace
}  // namespace vireon::apps::testing
