// The chatbot row of a "weixin-kefu-trigger" workflow: the checks and account calls before the
// save's transaction, the row written inside it, the undo of a failed save.

#include "pkg/weixin/kefu_bot.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "fakes/fake_weixin_work.h"
#include "models/credential.h"
#include "models/models.h"
#include "models/upload_file.h"
#include "models/weixin_kefu.h"
#include "testing/store_fixture.h"

namespace vireon::weixin {
namespace {

using base::Json;
using vireon::testing::FakeWeiXinWorkApi;

// The tests follow a save in its two steps: PrepareWeiXinKeFuBot makes the checks and the remote
// calls and returns a plan, then Save writes the row from that plan.
class KeFuBotTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({}, {.register_models = models::RegisterModels, .db_prefix = "kefubot"});
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = api_.Base();
    models::Credential c;
    c.User = "ann";
    c.Name = "work";
    c.Template = "weixin-work";
    // Plans below name credential 0 or none at all, so they need this one to be ann's default.
    c.Default = true;
    c.Parameters =
        R"({"corp_id":"wwc","corp_secret":"corp-secret","agent_id":"7","token":"t","encoding_aes_key":"k"})";
    auto r = models::AddCred(c);
    ASSERT_TRUE(r.ok()) << r.error.message();
    // kf1 and kf2 exist only on the fake's side. No mirror row is stored for them, so a plan that
    // names them has to ask the API.
    api_.SetAccounts({{"kf1", "one", ""}, {"kf2", "two", ""}});
    ASSERT_TRUE(
        models::AddUploadFile({0, "face", "ann", "face.png", dir_.Write("face.png", "PNG"), ""})
            .ok());
  }
  void TearDown() override {
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = std::string(env::kDefaultWeiXinWorkApiEndpoint);
    CloseStore();
  }
  // Builds the smallest workflow a plan can be made from, a single trigger node holding the given
  // parameters.
  static base::WorkflowData Graph(Json params) {
    base::WorkflowData w;
    base::AppData node;
    node.template_ = "weixin-kefu-trigger";
    node.parameters = std::move(params);
    w.apps.push_back(node);
    return w;
  }
  // Runs the row-writing step on a borrowed session. The tests show two kinds of result: the new
  // row's id after an insert, and 0 when the workflow's existing row was updated.
  Result<int64_t> Save(const std::string& user, int64_t workflow_id, const KeFuBotPlan& plan,
                       bool enabled = true) {
    auto session = db_->Borrow();
    if (!session.ok()) return session.status();
    return CreateWeiXinWorkBotTrans(*session, user, enabled, workflow_id, plan);
  }

  FakeWeiXinWorkApi api_;
};

TEST_F(KeFuBotTest, AnAccountMustBeTheUsersAndFree) {
  // Credential 0 stands for the default one, and the blanks around kf1 are there to be trimmed.
  // The last argument of the prepare call is the workflow id, 0 for a workflow not saved yet.
  Json p = {{"cred", 0},
            {"msg_type", Json::array({"text", "event/enter_session"})},
            {"open_kfid", " kf1 "}};
  auto plan = PrepareWeiXinKeFuBot("ann", Graph(p), 0);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_EQ(plan->open_kfid, "kf1");
  EXPECT_EQ(plan->msg_type, R"(["text","event/enter_session"])") << "a list is stored as JSON text";
  EXPECT_TRUE(plan->is_default_cred);
  auto id = Save("ann", 11, *plan);
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto row = db_->QueryRow("SELECT * FROM chatbot WHERE id=?", {*id});
  ASSERT_TRUE(row.ok());
  // The callback path ends in the credential's corp id and agent id, "wwc" and "7".
  EXPECT_EQ(row->Text("callback"), "/v1/weixin_work/callback/wwc/7");
  EXPECT_EQ(row->Text("bot"), "weixin-kefu");
  EXPECT_EQ(row->Text("keyword"), "*");

  // Saved again: its own row does not count as in use, and a changed account is written.
  p["open_kfid"] = "kf2";
  auto again = PrepareWeiXinKeFuBot("ann", Graph(p), 11);
  ASSERT_TRUE(again.ok()) << again.status().message();
  // Workflow 11 already has a row from the first save, so this one updates it and gives no new id.
  EXPECT_EQ(*Save("ann", 11, *again), 0);
  EXPECT_EQ(db_->QueryRow("SELECT bot_id FROM chatbot WHERE workflow_id=11")->Text("bot_id"),
            "kf2");
  // The refusal below quotes the chatbot's name, so the row needs one first.
  ASSERT_TRUE(db_->Exec("UPDATE chatbot SET name='desk'").ok());

  // Another workflow may not take kf2 while that chatbot is enabled.
  auto taken = PrepareWeiXinKeFuBot("ann", Graph(p), 12);
  EXPECT_EQ(taken.status().message(), "OpenKfId is already used by:desk, do not duplicated");
  // With the chatbot disabled the refusal names the workflow instead. Its quotes are empty because
  // this test never stores a workflow 11, only a chatbot pointing to it.
  ASSERT_TRUE(db_->Exec("UPDATE chatbot SET enabled=0").ok());
  // Disabled, the row still holds the account for its owner (one row per account, command word
  // and user): the workflow holding it is named.
  EXPECT_EQ(PrepareWeiXinKeFuBot("ann", Graph(p), 12).status().message(),
            "OpenKfId kf2 is already bound to the workflow \"\" (id 11), do not duplicated");

  // This id is neither in the mirror nor in the fake's list, so both places are tried before it is
  // refused.
  p["open_kfid"] = "not-ours";
  EXPECT_NE(PrepareWeiXinKeFuBot("ann", Graph(p), 0).status().message().find("is not an account"),
            std::string::npos);
  p["open_kfid"] = "";
  EXPECT_EQ(PrepareWeiXinKeFuBot("ann", Graph(p), 0).status().message(), "open_kfid is required");
  // The parameters still hold the empty open_kfid, yet the answer is NotFound and not "open_kfid
  // is required": the credential is looked up before the account is checked.
  EXPECT_TRUE(PrepareWeiXinKeFuBot("bob", Graph(p), 0).status().IsNotFound())
      << "bob has no credential";
}

TEST_F(KeFuBotTest, MirrorRowsCountWithoutAskingWeChatWork) {
  // The fake does not list kf-mirrored, so the plan can take the account and its link from this
  // row alone.
  models::WeiXinKeFu k;
  k.User = "ann";
  k.OpenKfId = "kf-mirrored";
  k.Link = "https://link";
  ASSERT_TRUE(models::AddWeiXinKeFuRow(k).ok());
  auto plan = PrepareWeiXinKeFuBot("ann", Graph({{"open_kfid", "kf-mirrored"}}), 0);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_EQ(plan->link, "https://link");
  EXPECT_TRUE(api_.RequestsTo("cgi-bin/kf/account/list").empty());
}

TEST_F(KeFuBotTest, CreateRenameAndUndo) {
  // In this mode the plan carries no account id; the name and the uploaded avatar are used to make
  // one.
  Json p = {{"create_new_open_kfid", true}, {"open_kf_name", "Desk"}, {"open_kf_avatar", "face"}};
  auto plan = PrepareWeiXinKeFuBot("ann", Graph(p), 0);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_TRUE(plan->created_account);
  EXPECT_EQ(plan->open_kfid, "wk-new-1");
  EXPECT_EQ(plan->link, "https://work.weixin.qq.com/kf/wk-new-1");
  // Preparing already created the account remotely, next to kf1 and kf2. A database rollback
  // cannot take that back, which is why a failed save needs the separate undo.
  ASSERT_EQ(api_.accounts().size(), 3u);
  // The save failed: the account goes again.
  UndoWeiXinKeFuBot(*plan);
  EXPECT_EQ(api_.accounts().size(), 2u);

  // With a row, the row's account is renamed instead.
  ASSERT_TRUE(db_->Exec("INSERT INTO chatbot (user, workflow_id, bot, bot_id, keyword) VALUES "
                        "('ann', 21, 'weixin-kefu', 'kf1', '*')")
                  .ok());
  // Workflow 21 is bound to kf1 by the row just inserted, so the same parameters change kf1 and
  // create nothing. created_account stays false, since this save did not make the account.
  auto renamed = PrepareWeiXinKeFuBot("ann", Graph(p), 21);
  ASSERT_TRUE(renamed.ok()) << renamed.status().message();
  EXPECT_FALSE(renamed->created_account);
  EXPECT_EQ(renamed->open_kfid, "kf1");
  EXPECT_EQ(api_.accounts()[0].name, "Desk");
  // Workflow id 0 leads to the create path again, where an unknown avatar file ends the plan with
  // NotFound.
  p["open_kf_avatar"] = "missing";
  EXPECT_TRUE(PrepareWeiXinKeFuBot("ann", Graph(p), 0).status().IsNotFound());
}

}  // namespace
}  // namespace vireon::weixin
