// The Official Account callback in process: sealed requests as the platform sends them (the
// sealer of tests/fakes), the fake Official Account API for image replies, and the workflow
// reply's wait on timers of the test's own clock. No consumer runs here: a run stays "todo"
// until the test moves it.

#include "controllers/wx_official_account_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "controllers/completion_count.h"
#include "env/settings.h"
#include "fakes/fake_wechat.h"
#include "fakes/official_account_sealer.h"
#include "models/credential.h"
#include "models/credential_cache.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/upload_file.h"
#include "pkg/wxcrypt/xml.h"
#include "testing/fake_clock.h"
#include "testing/store_fixture.h"
#include "utils/concurrent_maps.h"
#include "utils/timers.h"

namespace vireon::controllers {
namespace {

using json::Json;
using vireon::testing::FakeOfficialAccountApi;
using vireon::testing::FakeTimeSource;
using vireon::testing::kTestEncodingAesKey;
using vireon::testing::ScopedTimeSource;
using vireon::testing::SealedPost;
using vireon::testing::SealerSha1Hex;
using vireon::testing::SealPost;
using vireon::testing::StoreFixture;
using vireon::testing::TextMessageXml;

// Every test runs twice, with and without Redis. The parameter goes to OpenStore, and the
// expectations are the same for both.
class OfficialAccountCallback : public ::testing::TestWithParam<bool>, protected StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam()}, {.register_models = models::RegisterModels, .db_prefix = "oacb"});
    env::RunTimeCmdFlag.WeiXinOfficialAccountApiEndpoint = api_.Base();
    // The reply's wait is put on this fixture's timers, which follow the fake clock. No real time
    // passes, and a test decides when the next reading happens.
    OfficialAccountWaitSettings().timers = &timers_;
  }
  void TearDown() override {
    // The settings hold a pointer to timers_, a member of this fixture, so they are cleared before
    // it is destroyed.
    OfficialAccountWaitSettings() = {};
    env::RunTimeCmdFlag.WeiXinOfficialAccountApiEndpoint = std::string(env::kDefaultWeiXinOfficialAccountApiEndpoint);
    CloseStore();
  }

  // A credential of alice's under an appid no test used before (the process's cache outlives
  // each test's store), cached as the credential endpoints do; the appid.
  std::string Account(Json extra, const std::string& user = "alice") {
    static int accounts = 0;
    const std::string appid = "wxapp" + std::to_string(++accounts);
    Json p = {{"appid", appid}, {"app_secret", "sec"}, {"token", "tok"}, {"encoding_aes_key", kTestEncodingAesKey},
              {"enable_reply_msg", true}};
    // The given settings win over the defaults above. The "replies off" case relies on this to
    // turn enable_reply_msg to false.
    p.update(extra);
    models::Credential c;
    c.User = user;
    c.Name = appid;
    c.Template = "weixin-official-account";
    c.Parameters = p.dump();
    auto r = models::AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    models::CacheWeiXinOfficialAccountCredential(r.value);
    return appid;
  }
  int64_t Workflow(bool enabled, const std::string& user = "alice") {
    // The row is inserted directly, with an empty list of apps, so no trigger steps run. A failed
    // insert gives 0.
    auto r = db_->Exec("insert into workflow (name, user, enabled, trigger_app, engine, apps) values ('w', ?, ?, "
                       "'weixin-official-account-trigger', 'fast', ?)",
                       {user, enabled, std::string(R"({"apps":[]})")});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }

  // One request of the platform; answered now unless deferred.
  void Send(const std::string& method, const std::string& appid, const std::string& query, const std::string& body) {
    // The context and the completion are members because a deferred reply is written after Send
    // has returned, when a later Step runs the timers. The session and the controller are locals
    // and are gone by then. Each request gets a new completion, so its count starts again at 0.
    ctx_ = std::make_unique<http::Context>();
    done_ = std::make_shared<Finished>();
    ctx_->request.method = method;
    ctx_->request.path = ctx_->request.raw_path = "/v1/wx_official_account/callback/" + appid;
    ctx_->request.query = query;
    ctx_->request.body = body;
    // No router runs here, so the path parameter is filled in by hand and has to agree with the
    // path above.
    ctx_->request.params = {{"appId", appid}};
    ctx_->SetCompletionFactory([this] { return done_; });
    http::Session session(nullptr, "", {}, true);
    BaseController c(*ctx_, session);
    if (method == "GET") {
      WeiXinOfficialAccountController::CallbackGet(c);
    } else {
      WeiXinOfficialAccountController::Callback(c);
    }
  }
  void Post(const std::string& appid, const std::string& content = "hi <you>") {
    // The token and appid match what Account stores, so the seal is accepted. The default text
    // contains angle brackets, which shows that markup characters survive the way in.
    SealedPost p = SealPost("tok", appid, TextMessageXml("gh_acc", "open-1", content));
    Send("POST", appid, p.Query(), p.body);
  }
  const std::string& Body() const { return ctx_->response.body; }
  Result<storage::Row> LastRow() { return db_->QueryRow("select * from weixin_official_account_msg order by id desc limit 1"); }
  int64_t Rows() { return db_->QueryRow("select count(*) as n from weixin_official_account_msg")->Int("n"); }
  std::string QueuedUid() {
    auto element = utils::QueueCMap().Get("fast/execution#queue")->TryDequeue();
    // Reading takes the run off the queue, so a second call finds the next one or gives an empty
    // text. The uid is what follows the first '#'; without one, npos + 1 wraps to 0 and the whole
    // element is returned.
    return element ? element->substr(element->find('#') + 1) : std::string();
  }
  // One step of the wait.
  void Step() {
    // The clock has to move first, since RunDue runs just what is due at the present time. One
    // step equals one poll interval, and so one reading of the run's status.
    clock_.Advance(OfficialAccountWaitSettings().poll);
    timers_.RunDue();
  }

  // The installed time source and the timers both refer to clock_, so it is declared before them
  // and destroyed after them.
  FakeTimeSource clock_;
  ScopedTimeSource installed_{clock_};
  utils::Timers timers_{&clock_};
  FakeOfficialAccountApi api_;
  std::unique_ptr<http::Context> ctx_;
  std::shared_ptr<Finished> done_;
};

TEST_P(OfficialAccountCallback, AddressVerification) {
  const std::string appid = Account({{"msg_type", "text"}, {"text", "t"}});
  const std::string sig = SealerSha1Hex({"tok", "1700000000", "nn"});
  Send("GET", appid, "signature=" + sig + "&timestamp=1700000000&nonce=nn&echostr=echo-42", "");
  EXPECT_EQ(Body(), "echo-42");
  // The signature covers the timestamp, so a change of one second makes it invalid and the echo
  // text is not returned.
  Send("GET", appid, "signature=" + sig + "&timestamp=1700000001&nonce=nn&echostr=echo-42", "");
  EXPECT_EQ(Body(), "");
  Send("GET", "wxnobody", "signature=" + sig + "&timestamp=1700000000&nonce=nn&echostr=echo-42", "");
  EXPECT_EQ(Body(), "");
}

TEST_P(OfficialAccountCallback, UnreadableRequestsAreAnsweredAndNotStored) {
  const std::string appid = Account({{"msg_type", "text"}, {"text", "t"}});
  Post("wxnobody");
  EXPECT_EQ(Body(), "");
  SealedPost bad = SealPost("other-token", appid, TextMessageXml("gh", "o", "x"));
  Send("POST", appid, bad.Query(), bad.body);
  EXPECT_EQ(Body(), "");
  // This one is sealed correctly but holds no message, so it gets as far as the parsing and is
  // answered "fail". The two before it, an unknown account and a foreign token, get an empty
  // answer.
  SealedPost junk = SealPost("tok", appid, "not a message");
  Send("POST", appid, junk.Query(), junk.body);
  EXPECT_EQ(Body(), "fail");
  EXPECT_EQ(Rows(), 0);
}

TEST_P(OfficialAccountCallback, ImmediateReplies) {
  // The image case needs a file that alice owns. The path in its settings ends in this upload's
  // id, "img1", while "none" in the next image case matches no upload.
  ASSERT_TRUE(models::AddUploadFile({0, "img1", "alice", "pic.png", dir_.Write("pic.png", "png"), ""}).ok());
  struct Case {
    std::string name;
    Json settings;
    std::string body;      // "" : an empty answer; "<xml>" : the reply, checked below
    std::string response;  // the stored response_msg
  } cases[] = {
      {"replies off", {{"enable_reply_msg", false}, {"msg_type", "text"}, {"text", "t"}}, "success", ""},
      {"text", {{"msg_type", "text"}, {"text", "a < b & \"c\""}}, "<xml>", "a < b & \"c\""},
      {"image", {{"msg_type", "image"}, {"image", "/v1/user/preview/img1"}}, "<xml>", "/v1/user/preview/img1"},
      {"image of nobody's", {{"msg_type", "image"}, {"image", "/v1/user/preview/none"}}, "success", ""},
      {"text+image",
       {{"msg_type", "text+image"}, {"article_title", "T<1>"}, {"article_description", "D"}, {"article_picurl", "P"},
        {"article_url", "U"}},
       "<xml>", R"({"Title":"T<1>","Description":"D","PicUrl":"P","Url":"U"})"},
      {"no reply kind", {{"msg_type", "other"}}, "", ""},
  };
  for (const auto& c : cases) {
    const std::string appid = Account(c.settings);
    Post(appid);
    ASSERT_FALSE(ctx_->deferred()) << c.name;
    // The message is stored whatever the answer is, even when replies are off or the kind of reply
    // is unknown. In those cases response_msg is left empty.
    auto row = LastRow();
    ASSERT_TRUE(row.ok()) << c.name;
    EXPECT_EQ(row->Text("appid"), appid) << c.name;
    EXPECT_EQ(row->Text("receive_msg"), "hi <you>");
    EXPECT_EQ(row->Text("msgid"), "42");
    EXPECT_EQ(row->Int("create_time"), 1700000000);
    EXPECT_EQ(row->Text("from_user_name"), "open-1");
    EXPECT_EQ(row->Text("execution_uid"), "");
    EXPECT_EQ(row->Text("response_msg"), c.response) << c.name;
    if (c.body != "<xml>") {
      EXPECT_EQ(Body(), c.body) << c.name;
      continue;
    }
    // Special characters are written as entities, not wrapped in CDATA. The reply is therefore
    // checked twice: parsed, to see the values, and as raw text, to see the escaping and the
    // nested elements.
    EXPECT_EQ(Body().find("CDATA"), std::string::npos) << Body();
    auto reply = wxcrypt::ReadFlatXml(Body());
    ASSERT_TRUE(reply.ok()) << Body();
    EXPECT_EQ(reply->Text("ToUserName"), "open-1");
    EXPECT_EQ(reply->Text("FromUserName"), "gh_acc");
    // The reply's time comes from the clock, not from the message it answers. Comparing it exactly
    // works because the fake clock stands still until a Step.
    EXPECT_EQ(reply->Text("CreateTime"), std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count()));
    if (c.name == "text") {
      EXPECT_EQ(reply->Text("MsgType"), "text");
      EXPECT_EQ(reply->Text("Content"), "a < b & \"c\"");
      EXPECT_NE(Body().find("<Content>a &lt; b &amp; &#34;c&#34;</Content>"), std::string::npos) << Body();
    } else if (c.name == "image") {
      EXPECT_EQ(reply->Text("MsgType"), "image");
      EXPECT_NE(Body().find("<Image><MediaId>media-1</MediaId></Image>"), std::string::npos) << Body();
    } else {
      EXPECT_EQ(reply->Text("MsgType"), "news");
      EXPECT_EQ(reply->Text("ArticleCount"), "1");
      EXPECT_NE(Body().find("<Articles><Title>T&lt;1&gt;</Title><Description>D</Description><PicUrl>P</PicUrl>"
                            "<Url>U</Url></Articles>"),
                std::string::npos)
          << Body();
    }
  }
}

TEST_P(OfficialAccountCallback, WorkflowReplies) {
  // Done: the output is the reply.
  const int64_t wf = Workflow(true);
  const std::string appid = Account({{"msg_type", "workflow"}, {"workflow_id", wf}});
  Post(appid, "run me");
  ASSERT_TRUE(ctx_->deferred()) << Body();
  const std::string uid = QueuedUid();
  ASSERT_FALSE(uid.empty());
  Step();
  EXPECT_EQ(done_->count, 0);
  ASSERT_TRUE(models::SetExecutionOutput("alice", uid, "out <1>", "fast").ok());
  ASSERT_TRUE(models::UpdateExecutionStatus("alice", uid, "done", "fast", nullptr).ok());
  Step();
  ASSERT_EQ(done_->count, 1);
  EXPECT_NE(Body().find("<Content>out &lt;1&gt;</Content>"), std::string::npos) << Body();
  EXPECT_EQ(LastRow()->Text("execution_uid"), uid);
  EXPECT_EQ(LastRow()->Text("response_msg"), "out <1>");
  // Nothing is left pending, so the wait did not schedule another reading after it had answered.
  EXPECT_EQ(timers_.Pending(), 0u);

  // Disabled: an empty answer and no run.
  const std::string off = Account({{"msg_type", "workflow"}, {"workflow_id", Workflow(false)}});
  Post(off);
  EXPECT_FALSE(ctx_->deferred());
  EXPECT_EQ(Body(), "");
  EXPECT_EQ(LastRow()->Text("appid"), off);
  EXPECT_EQ(LastRow()->Text("execution_uid"), "");
  EXPECT_EQ(QueuedUid(), "");

  // Another user's workflow is not run for this account.
  const std::string foreign = Account({{"msg_type", "workflow"}, {"workflow_id", Workflow(true, "bob")}});
  Post(foreign);
  EXPECT_FALSE(ctx_->deferred());
  // A foreign workflow is answered "success" while a disabled one gets an empty body. In both
  // cases the queue stays empty, which shows that no run was created.
  EXPECT_EQ(Body(), "success");
  EXPECT_EQ(QueuedUid(), "");

  // Still running after the wait: stopped, "success".
  Post(appid);
  ASSERT_TRUE(ctx_->deferred());
  const std::string slow = QueuedUid();
  // Forty readings do not yet exceed the limit, so the answer must still be open after each of
  // them. The count follows from the poll interval and the limit, and has to change along with
  // either.
  for (int i = 0; i < 40; ++i) {
    Step();
    ASSERT_EQ(done_->count, 0) << "reading " << i + 1;
  }
  Step();  // the 41st reading: more than 4 s waited
  ASSERT_EQ(done_->count, 1);
  EXPECT_EQ(Body(), "success");
  // Giving up also stops the run, so it does not go on for an answer that nobody will receive. Its
  // uid is still stored with the message, while response_msg stays empty.
  EXPECT_EQ(*models::GetExecutionCacheStatus(slow, "fast"), "stop");
  EXPECT_EQ(LastRow()->Text("execution_uid"), slow);
  EXPECT_EQ(LastRow()->Text("response_msg"), "");

  // Done without output: "success".
  Post(appid);
  const std::string empty = QueuedUid();
  ASSERT_TRUE(models::UpdateExecutionStatus("alice", empty, "done", "fast", nullptr).ok());
  Step();
  ASSERT_EQ(done_->count, 1);
  EXPECT_EQ(Body(), "success");
  EXPECT_EQ(LastRow()->Text("execution_uid"), empty);
}

// The suffix names the side in the test list: false gives "Memory" and true gives "Redis".
INSTANTIATE_TEST_SUITE_P(Sides, OfficialAccountCallback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

}  // namespace
}  // namespace vireon::controllers
