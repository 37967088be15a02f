// The WeChat Work callback in process: verification GETs and announcement POSTs sealed by the
// test sealer, the sync they start running against the fake WeChat Work API.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "controllers/weixin_work_controller.h"
#include "env/settings.h"
#include "fakes/fake_weixin_work.h"
#include "fakes/official_account_sealer.h"
#include "models/credential.h"
#include "models/models.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"
#include "utils/thread_group.h"
#include "utils/url_query.h"

namespace vireon::controllers {
namespace {

using json::Json;
using vireon::testing::FakeWeiXinWorkApi;
using vireon::testing::kTestEncodingAesKey;
using vireon::testing::LogCapture;
using vireon::testing::SealerEncrypt;
using vireon::testing::SealerPlain;
using vireon::testing::SealerSha1Hex;
using vireon::testing::StoreFixture;
using vireon::testing::TestAesKeyBytes;

// The same token goes into the stored credential and into the signatures made by Query; if the two
// differed, the callbacks meant to succeed would be answered "fail".
constexpr const char* kCallbackToken = "cb-token";
constexpr const char* kAgent = "1000002";

// Each test starts with one weixin-work credential, owned by "ann", for a corp id no earlier test
// used. Send runs a callback and keeps its context in ctx_, from which Body reads the answer, so
// Body needs a Send before it.
class WeiXinWorkCallback : public ::testing::Test, protected StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({}, {.register_models = models::RegisterModels, .db_prefix = "wwcb"});
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = api_.Base();
    // The process's credential cache outlives each test's store: a corp of its own.
    static int corps = 0;
    corp_ = "wwcorp" + std::to_string(++corps);
    models::Credential c;
    c.User = "ann";
    c.Name = corp_;
    c.Template = "weixin-work";
    c.Parameters = Json{{"corp_id", corp_},
                        {"corp_secret", "corp-secret"},
                        {"agent_id", kAgent},
                        {"token", kCallbackToken},
                        {"encoding_aes_key", kTestEncodingAesKey}}
                       .dump();
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on the
    // credential being there.
    auto r = models::AddCred(c);
    ASSERT_TRUE(r.ok()) << r.error.message();
  }
  void TearDown() override {
    // A sync started by a callback runs in the background against api_ and the store, so it must
    // end before the endpoint is reset and the store closes.
    utils::Background().WaitIdle();
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = std::string(env::kDefaultWeiXinWorkApiEndpoint);
    CloseStore();
  }
  // Builds a new context for each call, so nothing of an earlier answer is left in it. The path
  // parameters are set by hand because no router runs; an empty corp therefore reaches the handler
  // as an empty corpId.
  void Send(const std::string& method, const std::string& corp, const std::string& query,
            const std::string& body) {
    ctx_ = std::make_unique<http::Context>();
    ctx_->request.method = method;
    ctx_->request.path = ctx_->request.raw_path = "/v1/weixin_work/callback/" + corp + "/" + kAgent;
    ctx_->request.query = query;
    ctx_->request.body = body;
    ctx_->request.params = {{"corpId", corp}, {"agentID", kAgent}};
    http::Session session(nullptr, "", {}, true);
    BaseController c(*ctx_, session);
    if (method == "GET") {
      WeiXinWorkController::CallbackGet(c);
    } else {
      WeiXinWorkController::Callback(c);
    }
  }
  // The signature covers the token, timestamp, nonce and ciphertext, so the timestamp and nonce in
  // the returned text must be the very ones that were hashed. The extra part is appended unsigned,
  // such as the echostr of a verification GET.
  std::string Query(const std::string& encrypted, const std::string& extra = "") {
    return "msg_signature=" + SealerSha1Hex({kCallbackToken, "1700000000", "nn", encrypted}) +
           "&timestamp=1700000000&nonce=nn" + extra;
  }
  // The body without the JSON answers' closing newline.
  std::string Body() const {
    std::string b = ctx_->response.body;
    if (b.ends_with('\n')) b.pop_back();
    return b;
  }

  std::string corp_;
  FakeWeiXinWorkApi api_;
  std::unique_ptr<http::Context> ctx_;
};

TEST_F(WeiXinWorkCallback, AddressVerification) {
  // An echo that holds a "+", sent as a form-encoded query leaves it: as a blank.
  std::string echo;
  // The ciphertext changes with the number in the plain text, so the loop tries echo-0, echo-1 and
  // so on until the encoded result contains a "+".
  for (int i = 0; i < 200 && echo.find('+') == std::string::npos; ++i)
    echo = SealerEncrypt(TestAesKeyBytes(),
                         SealerPlain("0123456789abcdef", "echo-" + std::to_string(i), corp_));
  std::string plus_as_blank = echo;
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
  std::string escaped;
  // Escapes the text for the query: "a+b/" has become "a b/" and is now written "a+b%2F". Decoding
  // yields the blank again, while the signature was made over the real "+", so the handler has to
  // restore it before checking and decrypting.
  for (char ch : plus_as_blank)
    escaped += ch == ' ' ? "+" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
  Send("GET", corp_, Query(echo, "&echostr=" + escaped), "");
  // Only the prefix is compared, since the number after it depends on how many tries the loop
  // above took.
  EXPECT_EQ(Body().rfind("echo-", 0), 0u) << Body();
  Send("GET", corp_, "msg_signature=0000&timestamp=1700000000&nonce=nn&echostr=" + escaped, "");
  EXPECT_EQ(Body(), "fail");
  // Everything but the corp is valid here, so the answer shows that an unknown corp is reported
  // apart from a bad signature.
  Send("GET", "wwnobody", Query(echo, "&echostr=" + escaped), "");
  EXPECT_EQ(Body(), "not exist");
}

TEST_F(WeiXinWorkCallback, AnnouncementStartsTheSyncAndIsAnsweredAtOnce) {
  LogCapture logs;
  // The announcement holds no message, just a sync token and an account id; the handler needs both
  // to ask the API for the messages themselves.
  const std::string event =
      "<xml><ToUserName><![CDATA[" + corp_ +
      "]]></ToUserName><CreateTime>1700000000</CreateTime><MsgType><![CDATA[event]]>"
      "</MsgType><Event><![CDATA[kf_msg_or_event]]></Event><Token><![CDATA[SYNC-SECRET]]>"
      "</Token><OpenKfId><![CDATA[kf1]]></OpenKfId></xml>";
  const std::string enc =
      SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", event, corp_));
  const std::string body = "<xml><ToUserName><![CDATA[" + corp_ +
                           "]]></ToUserName><Encrypt><![CDATA[" + enc +
                           "]]></Encrypt><AgentID><![CDATA[1000002]]></AgentID></xml>";
  Send("POST", corp_, Query(enc), body);
  EXPECT_EQ(Body(), R"({"response":{}})");
  // The answer above was already complete; the sync request itself is sure to have been made only
  // once the background group is idle.
  utils::Background().WaitIdle();
  // One announcement must lead to exactly one sync request, carrying the token and the account id
  // taken from the decrypted event.
  auto syncs = api_.RequestsTo("cgi-bin/kf/sync_msg");
  ASSERT_EQ(syncs.size(), 1u);
  auto req = nlohmann::json::parse(syncs[0].body);
  EXPECT_EQ(req["token"], "SYNC-SECRET");
  EXPECT_EQ(req["open_kfid"], "kf1");
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.find("SYNC-SECRET"), std::string::npos) << line;

  Send("POST", corp_, "msg_signature=00&timestamp=1700000000&nonce=nn", body);
  EXPECT_EQ(Body(), "fail");
  Send("POST", "wwnobody", Query(enc), body);
  EXPECT_EQ(Body(), "not exist");
  // Missing ids are refused with a JSON error, unlike the plain "fail" and "not exist" of the
  // other refusals.
  Send("POST", "", Query(enc), body);
  EXPECT_EQ(
      Body(),
      R"({"response":{"error":{"code":"requestError.invalidParams","message":"invalid corpId/agentID"}}})");
  // Sealed and signed correctly, so it gets past the signature and the decryption and fails only
  // because the content is not XML.
  const std::string not_xml =
      SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "not xml", corp_));
  Send("POST", corp_, Query(not_xml), "<xml><Encrypt>" + not_xml + "</Encrypt></xml>");
  EXPECT_EQ(Body(), "fail");
}

// SetUp already stored this corp for "ann". The second credential differs in user, name, secret
// and token and repeats the corp, agent and key, yet it must be refused when it is added.
TEST_F(WeiXinWorkCallback, NoSecondUserTakesTheCorp) {
  models::Credential c;
  c.User = "mallory";
  c.Name = "copy";
  c.Template = "weixin-work";
  c.Parameters = Json{{"corp_id", corp_},
                      {"corp_secret", "x"},
                      {"agent_id", kAgent},
                      {"token", "t"},
                      {"encoding_aes_key", kTestEncodingAesKey}}
                     .dump();
  auto r = models::AddCred(c);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.message(), "duplicated weixin-work credential");
}

}  // namespace
}  // namespace vireon::controllers
