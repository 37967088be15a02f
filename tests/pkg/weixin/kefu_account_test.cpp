// The customer-service accounts against the fake WeChat Work API: the mirror, create,
// update and delete, on SQLite.

#include "pkg/weixin/kefu_account.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "fakes/fake_weixin_work.h"
#include "models/credential.h"
#include "models/models.h"
#include "models/upload_file.h"
#include "models/weixin_kefu.h"
#include "pkg/weixin/client.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"

namespace vireon::weixin {
namespace {

using vireon::testing::FakeWeiXinWorkApi;

models::WeiXinKeFu KeFu(const std::string& user, const std::string& kfid, const std::string& name = "") {
  models::WeiXinKeFu k;
  k.User = user;
  k.OpenKfId = kfid;
  k.Name = name;
  return k;
}

// Each test gets its own store, a fake API and one "weixin-work" credential for ann. No other user
// has a credential, which the tests for "nobody" and the rows of bob rely on.
class KeFuAccountTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({}, {.register_models = models::RegisterModels, .db_prefix = "kefu"});
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = api_.Base();
    AddWorkCred("ann");
  }
  // The endpoint is a process-wide setting, so it goes back to the default here; otherwise later
  // tests would keep calling this fixture's fake after it is gone.
  void TearDown() override {
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = std::string(env::kDefaultWeiXinWorkApiEndpoint);
    CloseStore();
  }
  // The corp id is derived from the user, so ann gets "corp-ann", the same id the create and
  // update tests pass by hand. A failed ASSERT leaves just this helper, not the SetUp that called
  // it.
  static void AddWorkCred(const std::string& user) {
    models::Credential c;
    c.User = user;
    c.Name = "work-" + user;
    c.Template = "weixin-work";
    c.Parameters = R"({"corp_id":"corp-)" + user +
                   R"(","corp_secret":"corp-secret","agent_id":"1000002","token":"tk","encoding_aes_key":"k"})";
    auto r = models::AddCred(c);
    ASSERT_TRUE(r.ok()) << r.error.message();
  }
  // Ids and names count up from zero: Accounts(250) gives kf0 to kf249, with kf3 named "name3".
  static std::vector<FakeWeiXinWorkApi::Account> Accounts(int n) {
    std::vector<FakeWeiXinWorkApi::Account> out;
    for (int i = 0; i < n; ++i) out.push_back({"kf" + std::to_string(i), "name" + std::to_string(i), "av"});
    return out;
  }
  int64_t Rows(const std::string& user) {
    return db_->QueryRow("SELECT count(*) AS cnt FROM weixin_kefu WHERE user=?", {user})->Int("cnt");
  }
  FakeWeiXinWorkApi api_;
};

TEST_F(KeFuAccountTest, MirrorPagesByHundredAndDropsStaleRows) {
  // Two of the four rows stored below, kf3 and kf7, are also among the 250 listed accounts; "gone"
  // and "bobs-own" are not. That gives 2 updated and 250 - 2 = 248 added.
  api_.SetAccounts(Accounts(250));
  ASSERT_TRUE(models::AddWeiXinKeFuRow(KeFu("ann", "gone")).ok());
  ASSERT_TRUE(models::AddWeiXinKeFuRow(KeFu("ann", "kf3", "old")).ok());
  ASSERT_TRUE(models::AddWeiXinKeFuRow(KeFu("bob", "kf7")).ok());
  ASSERT_TRUE(models::AddWeiXinKeFuRow(KeFu("bob", "bobs-own")).ok());
  // Moves the stored rows well into the past, so that a row the sync does not touch is clearly
  // older than the run. Rows written a moment ago could carry the same second as the run itself.
  ASSERT_TRUE(db_->Exec("UPDATE weixin_kefu SET update_at='2020-01-01 00:00:00'").ok());
  auto counts = SyncKeFuAccountListByUser("ann");
  ASSERT_TRUE(counts.ok()) << counts.status().message();
  EXPECT_EQ(counts->added, 248);
  EXPECT_EQ(counts->updated, 2);
  auto lists = api_.RequestsTo("cgi-bin/kf/account/list");
  // The offsets are 0, 100, 200 and 300. The short third page of 50 does not end the loop; one
  // more request past the 250th account does.
  ASSERT_EQ(lists.size(), 4u);
  for (size_t i = 0; i < lists.size(); ++i) {
    auto body = nlohmann::json::parse(lists[i].body);
    EXPECT_EQ(body["limit"], 100);
    EXPECT_EQ(body["offset"], 100 * static_cast<int>(i));
  }
  // One access token serves all four pages.
  EXPECT_EQ(api_.token_calls(), 1);
  EXPECT_TRUE(models::GetWeiXinKeFuByOpenKfId("gone").status().IsNotFound());
  auto renamed = models::GetWeiXinKeFuByOpenKfId("kf3");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->Name, "name3");
  EXPECT_EQ(renamed->Link, "https://work.weixin.qq.com/kf/kf3");
  auto shared = models::GetWeiXinKeFuByOpenKfId("kf7");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->User, "bob") << "a row found by open_kfid keeps its first user";
  EXPECT_TRUE(models::GetWeiXinKeFuByOpenKfId("bobs-own").ok()) << "another user's stale rows are not this run's";
  // 248 added rows plus ann's own kf3 make 249: "gone" was dropped, and kf7 still counts for bob.
  EXPECT_EQ(Rows("ann"), 249);
}

TEST_F(KeFuAccountTest, AnErrcodePageDeletesNothing) {
  // The first page, kf0 to kf99, succeeds and the second, at offset 100, fails. The stored kf120
  // belongs to that second page, so the sync never sees it listed.
  api_.SetAccounts(Accounts(150));
  api_.FailAccountListAt(100);
  ASSERT_TRUE(models::AddWeiXinKeFuRow(KeFu("ann", "kf120")).ok());
  ASSERT_TRUE(db_->Exec("UPDATE weixin_kefu SET update_at='2020-01-01 00:00:00'").ok());
  auto counts = SyncKeFuAccountListByUser("ann");
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.status().message(), "api freq out of limit");
  EXPECT_TRUE(models::GetWeiXinKeFuByOpenKfId("kf120").ok()) << "an unlisted account of a failed page stays";
  // The 100 rows of the good first page are kept although the run failed, and kf120 makes 101.
  EXPECT_EQ(Rows("ann"), 101);
}

TEST_F(KeFuAccountTest, MirrorWithoutCredentialOrWithABadSecret) {
  EXPECT_TRUE(SyncKeFuAccountListByUser("nobody").status().IsNotFound());
  // The fake now expects another secret than the one in ann's credential, so the run ends at the
  // token request and its error text reaches the caller.
  api_.SetSecret("other");
  EXPECT_EQ(SyncKeFuAccountListByUser("ann").status().message(), "invalid secret");
}

TEST_F(KeFuAccountTest, CreateAndUpdateUploadTheOwnersAvatar) {
  const std::string path = dir_.Write("face.png", "PNG");
  ASSERT_TRUE(models::AddUploadFile({0, "file1", "ann", "face.png", path, ""}).ok());
  // The avatar may be given as a download URL, as here, or as the bare file id, as in the update
  // below; both lead to the upload "file1".
  auto created = AddWeiXinKeFu("ann", "Help desk", "https://host/v1/user/download/file1", "corp-ann", "corp-secret");
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(created->open_kfid, "wk-new-1");
  EXPECT_EQ(created->link, "https://work.weixin.qq.com/kf/wk-new-1");
  // The link has a status of its own, so an account can be created and reported even if fetching
  // its link fails.
  EXPECT_TRUE(created->link_error.ok());
  ASSERT_EQ(api_.uploads().size(), 1u);
  EXPECT_NE(api_.uploads()[0].find("filename=\"face.png\""), std::string::npos);
  ASSERT_EQ(api_.accounts().size(), 1u);
  EXPECT_EQ(api_.accounts()[0].name, "Help desk");
  EXPECT_TRUE(models::GetWeiXinKeFuByOpenKfId("wk-new-1").status().IsNotFound()) << "the mirror adds it later";

  ASSERT_TRUE(UpdateWeiXinKeFu("ann", "wk-new-1", "Desk 2", "file1", "corp-ann", "corp-secret").ok());
  EXPECT_EQ(api_.accounts()[0].name, "Desk 2");
  EXPECT_EQ(UpdateWeiXinKeFu("ann", "unknown", "x", "file1", "corp-ann", "corp-secret").message(),
            "invalid open_kfid");

  // Remembers the request count, so that the two failing lookups below can be shown to send
  // nothing, not even an upload.
  const size_t calls = api_.requests().size();
  EXPECT_TRUE(AddWeiXinKeFu("bob", "x", "file1", "corp-ann", "corp-secret").status().IsNotFound())
      << "another user's upload is not bob's avatar";
  EXPECT_TRUE(UpdateWeiXinKeFu("ann", "wk-new-1", "x", "missing", "corp-ann", "corp-secret").IsNotFound());
  EXPECT_EQ(api_.requests().size(), calls) << "a missing avatar fails before any call";
}

TEST_F(KeFuAccountTest, DeleteDropsTheRowEvenWhenRefused) {
  api_.SetAccounts(Accounts(2));
  ASSERT_TRUE(models::AddWeiXinKeFuRow(KeFu("ann", "kf0")).ok());
  // The store knows kf9 but the fake has only kf0 and kf1, so the remote delete of kf9 is refused
  // while the local row must still go.
  ASSERT_TRUE(models::AddWeiXinKeFuRow(KeFu("ann", "kf9")).ok());
  ASSERT_TRUE(DelWeiXinKeFu("ann", "kf0").ok());
  EXPECT_EQ(api_.accounts().size(), 1u);
  EXPECT_TRUE(models::GetWeiXinKeFuByOpenKfId("kf0").status().IsNotFound());
  ASSERT_TRUE(DelWeiXinKeFu("ann", "kf9").ok()) << "WeChat Work refuses an unknown account";
  EXPECT_TRUE(models::GetWeiXinKeFuByOpenKfId("kf9").status().IsNotFound());
  // With no credential for this user there is nothing to call the API with, and the delete reports
  // an error.
  EXPECT_FALSE(DelWeiXinKeFu("nobody", "kf1").ok());
}

TEST_F(KeFuAccountTest, LogsCarryNeitherTokenNorSecret) {
  vireon::testing::LogCapture logs;
  api_.SetAccounts(Accounts(3));
  ASSERT_TRUE(SyncKeFuAccountListByUser("ann").ok());
  // The changed secret makes the second run differ from the first; its result is ignored, as only
  // the captured lines count here.
  api_.SetSecret("other");
  (void)SyncKeFuAccountListByUser("ann");
  // Without this check the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(logs.lines().empty());
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("wwtoken-"), std::string::npos) << line;
    EXPECT_EQ(line.find("corp-secret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vireon::weixin
