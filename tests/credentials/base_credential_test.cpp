/*
 * Checks how a template name and a JSON parameters object turn into a typed credential kind, and
 * which exact message refuses bad input. The table feeds parsed JSON to NewCredential and runs
 * Check on every kind it accepts. The tests after it mostly build from raw text with
 * NewCredentialFromText and read fields back through As, because a table of messages can't show
 * stored values. Message wording, key spelling and defaults are all compared literally, so
 * changing them in the code means changing them here.
 */
#include "credentials/base_credential.h"

#include <gtest/gtest.h>

namespace vireon::credentials {
namespace {

struct Case {
  const char* template_name;
  const char* parameters;  // JSON of the parameters object
  const char* error;       // "" when accepted
};

class NewCredentialTest : public ::testing::TestWithParam<Case> {};

TEST_P(NewCredentialTest, AppliesTheKindsRules) {
  const Case& c = GetParam();
  auto params = json::Parse(c.parameters);
  // Stops on a row whose own JSON is malformed, before params is dereferenced.
  ASSERT_TRUE(params.ok());
  auto kind = NewCredential(c.template_name, *params);
  // One comparison covers both outcomes: a success must carry an empty message, and a refusal must
  // match word for word.
  EXPECT_EQ(kind.status().message(), c.error) << c.template_name << " " << c.parameters;
  if (kind.ok()) {
    // Whatever NewCredential accepts must pass Check as well, so the two can't drift apart on
    // these rows.
    EXPECT_TRUE(Check(*kind).ok());
  }
}

// Rows come in near pairs that separate absent, empty and wrongly typed values: redis-auth takes
// an empty auth but refuses a missing one, and smtp refuses the port 465 given as text. An
// official account with enable_reply_msg as the text "true" passes without reply content, while
// the boolean true demands it. In the last rows the parameters are themselves a JSON string: one
// that holds an object is decoded and accepted, one that holds null is refused.
INSTANTIATE_TEST_SUITE_P(Kinds, NewCredentialTest, ::testing::Values(
    Case{"smtp", R"({"host":"h","password":"p","port":465,"from":""})", ""},
    Case{"smtp", R"({"host":"h","password":"p","port":465,"from":"a@example"})",
         "invalid smtp credential sender mail format:a@example"},
    Case{"smtp", R"({"host":"h","password":"p","port":"465"})", "invalid port"},
    Case{"smtp", R"({"host":"h","port":465})", "Host/Password should be set"},
    Case{"smtp", R"({"host":"h","password":"p","port":25,"from":"a.b+c@mail-x.example.org"})", ""},
    Case{"mysql-config", R"({"host":"h","user":"u","database":"d","port":3306,"connect-timeout":0.5})",
         "connect timeout should > 0"},
    Case{"database-config", R"({"host":"h","user":"u","port":3306})", "Host/User/Database should be set"},
    Case{"mysql-config", R"({"host":"h","user":"u","database":"d","port":0})", "invalid port"},
    Case{"ssh", R"({"host":"h","user":"u","port":22})", ""},
    Case{"ssh", R"({"host":"h","user":"u","port":-0.5})", "Port is invalid"},
    Case{"ssh", R"({"host":"h","port":22})", "Host/User should be set"},
    Case{"telegram", R"({"access_token":5})", "access token should be set"},
    Case{"telegram", R"({"access_token":"t","receive_message":"callback"})", ""},
    Case{"redis-auth", R"({"host":"h","port":6379,"auth":""})", ""},
    Case{"redis-auth", R"({"host":"h","port":6379})", "invalid parameter, host/port/auth is required"},
    Case{"redis-auth", R"({"host":"","port":6379,"auth":""})", "Host should be set"},
    Case{"dropbox-access-token", R"({"access_token":""})", "access_token should be set"},
    Case{"dropbox-access-token", R"({"access_token":"t","x":1})", "invalid parameters, access token is required"},
    Case{"dropbox-access-token", R"({"access_token":7})", "access_token should be set"},
    Case{"tencent-cloud-api-key", R"({"secret_id":"i","secret_key":"k","x":""})",
         "invalid parameter,SecretId/SecretKey is required"},
    Case{"tencent-cloud-api-key", R"({"secret_id":"i","secret_key":""})", "SecretId/SecretKey should be set"},
    Case{"voice-secret", R"({"secret_id":"i","secret_key":"k"})", ""},
    Case{"voice-secret", R"({"platform":"p","secret_id":"i"})", "SecretId/SecretKey should be set"},
    Case{"weixin-work", R"({"corp_id":"c","corp_secret":"s","agent_id":"a","token":"t"})",
         "CorpId/CorpSecret/AgentID/Token/EncodingAESKey should be set"},
    Case{"weixin-work-bot", R"({})", "webhook_url should be set"},
    Case{"weixin-official-account",
         R"({"appid":"a","app_secret":"s","token":"t","encoding_aes_key":"k","enable_reply_msg":"true","msg_type":"text+image","article_url":"u"})", ""},
    Case{"weixin-official-account",
         R"({"appid":"a","app_secret":"s","token":"t","encoding_aes_key":"k","enable_reply_msg":false,"msg_type":"image"})", ""},
    Case{"weixin-official-account",
         R"({"appid":"a","app_secret":"s","token":"t","encoding_aes_key":"k","enable_reply_msg":true,"msg_type":"image"})",
         "image is required"},
    Case{"weixin-official-account",
         R"({"appid":"a","app_secret":"s","token":"t","encoding_aes_key":"k","enable_reply_msg":true,"msg_type":"text"})",
         "text is required"},
    Case{"weixin-official-account",
         R"({"appid":"a","app_secret":"s","token":"t","encoding_aes_key":"k","enable_reply_msg":true,"msg_type":"text+image"})",
         "article is required"},
    Case{"weixin-official-account", R"({"appid":"a"})", "AppID/AppSecret/Token/EncodingAESKey should be set"},
    Case{"qdrant", R"({"server_url":""})", "server_url should be set"},
    Case{"llm", R"({"model":"m"})", "server_url should be set"},
    Case{"kimi-apikey", R"({})", ""},
    Case{"basic-auth", R"({})", "invalid credential template"},
    Case{"smtp", R"(5)", "invalid data"},
    Case{"kimi-apikey", R"("null")", "invalid input"},
    Case{"kimi-apikey", R"("{\"api_key\":\"k\"}")", ""}));

TEST(DatabaseKindTest, TimeoutsDefaultAndTruncate) {
  auto kind = NewCredentialFromText(
      "mysql-config",
      R"({"host":"h","user":"u","database":"d","port":3306,"connect-timeout":0.1})");
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(As<Database>(*kind)->ConnectTimeout, 60);
  // No read timeout is given, so this is the default.
  EXPECT_EQ(As<Database>(*kind)->ReadTimeout, 60);
  kind = NewCredentialFromText(
      "database-config",
      R"({"host":"h","user":"u","database":"d","port":3306.7,"connect-timeout":30.9})");
  ASSERT_TRUE(kind.ok());
  // Fractions are cut, not rounded: 30.9 gives 30, and the port 3306.7 gives 3306.
  EXPECT_EQ(As<Database>(*kind)->ConnectTimeout, 30);
  EXPECT_EQ(As<Database>(*kind)->Port, 3306);
  // Asking for a kind other than the one held gives a null pointer, so a caller unsure of the kind
  // must test the result before using it.
  EXPECT_EQ(As<Smtp>(*kind), nullptr);
}

TEST(KindTest, LlmModelIsNotReadAndStringsUseTheKindsKeys) {
  auto llm = NewCredentialFromText("llm", R"({"server_url":"http://x","model":"m"})");
  ASSERT_TRUE(llm.ok());
  // The parameters say "m", yet the field stays empty.
  EXPECT_EQ(As<LLM>(*llm)->Model, "");
  // The whole text is compared, so key order counts as well as spelling: Ssh writes capitalised
  // keys, TelegramToken lower-case ones.
  EXPECT_EQ(String(Kind(Ssh{"h", 22, "u", "p"})), R"({"Host":"h","Port":22,"User":"u","Password":"p"})");
  EXPECT_EQ(String(Kind(TelegramToken{"t", "w", "pull"})),
            R"({"access_token":"t","webhook_url":"w","receive_message":"pull"})");
  WeiXinOfficialAccount w;
  // Decoding straight into the struct does read workflow_id, whereas building the credential from
  // the same key further down leaves WorkflowId at 0.
  ASSERT_TRUE(json::Unmarshal(R"({"appid":"a","workflow_id":9})", &w).ok());
  EXPECT_EQ(w.WorkflowId, 9);
  auto built = NewCredentialFromText(
      "weixin-official-account",
      R"({"appid":"a","app_secret":"s","token":"t","encoding_aes_key":"k","workflow_id":9})");
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(As<WeiXinOfficialAccount>(*built)->WorkflowId, 0);
}

TEST(KindTest, BadTextIsTheDecodingError) {
  // The string is never closed, so decoding fails with the password already read.
  auto kind = NewCredentialFromText("ssh", R"({"password":"hunter2)");
  EXPECT_FALSE(kind.ok());
  EXPECT_NE(kind.status().message(), "");
  // A parser that quotes the input near its failure point would leak the password through the
  // message.
  EXPECT_EQ(kind.status().message().find("hunter2"), std::string::npos) << kind.status().message();
}

}  // namespace
}  // namespace vireon::credentials
