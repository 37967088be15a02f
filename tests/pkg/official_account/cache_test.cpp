// The Official Account's token and image-id caches against the fake API, and the credential
// cache by appid, on SQLite with and without Redis.

#include <gtest/gtest.h>

#include "credentials/base_credential.h"
#include "env/settings.h"
#include "fakes/fake_wechat.h"
#include "fakes/official_account_sealer.h"
#include "models/credential.h"
#include "models/credential_cache.h"
#include "models/models.h"
#include "models/upload_file.h"
#include "pkg/official_account/api.h"
#include "testing/store_fixture.h"
#include "utils/cache.h"

namespace vireon::official_account {
namespace {

class OfficialAccountCaches : public ::testing::TestWithParam<bool>, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam()}, {.register_models = models::RegisterModels, .db_prefix = "oa"});
    env::RunTimeCmdFlag.WeiXinOfficialAccountApiEndpoint = api_.Base();
  }
  void TearDown() override {
    env::RunTimeCmdFlag.WeiXinOfficialAccountApiEndpoint = std::string(env::kDefaultWeiXinOfficialAccountApiEndpoint);
    CloseStore();
  }
  bool redis() const { return GetParam(); }
  // An uploaded image of the owner's, stored under the working folder's temporary dir.
  void Upload(const std::string& owner, const std::string& file_id) {
    const std::string path = dir_.Write(file_id + ".png", "\x89PNG fake");
    ASSERT_TRUE(models::AddUploadFile({0, file_id, owner, file_id + ".png", path, ""}).ok());
  }
  static std::string Params(const std::string& appid) {
    return R"({"appid":")" + appid + R"(","app_secret":"s3cret-app","token":"tok","encoding_aes_key":")" +
           vireon::testing::kTestEncodingAesKey + R"(","enable_reply_msg":true,"msg_type":"text","text":"hi"})";
  }
  static int64_t AddAccount(const std::string& user, const std::string& appid) {
    models::Credential c;
    c.User = user;
    c.Name = appid;
    c.Template = "weixin-official-account";
    c.Parameters = Params(appid);
    auto r = models::AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    return r.value;
  }

  vireon::testing::FakeOfficialAccountApi api_;
};

TEST_P(OfficialAccountCaches, TokensAreCachedInRedisUntilHalfAnHourBeforeTheirEnd) {
  auto first = GetAccessTokenFromCache("wxa", "secret");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(*first, "token-1");
  auto second = GetAccessTokenFromCache("wxa", "secret");
  ASSERT_TRUE(second.ok());
  if (redis()) {
    EXPECT_EQ(*second, "token-1");
    EXPECT_EQ(api_.token_calls(), 1);
    const int64_t ttl = Redis({"TTL", "access_token#wxa"}).integer;
    EXPECT_LE(ttl, 5400);
    EXPECT_GT(ttl, 5390);
  } else {
    EXPECT_EQ(*second, "token-2");  // without Redis every call fetches
    EXPECT_EQ(api_.token_calls(), 2);
  }
  // The secret travels to the API only; a token without a positive time left is not kept.
  EXPECT_NE(api_.requests().front().path.find("secret=secret"), std::string::npos);
  api_.expires_in = 1800;
  ASSERT_TRUE(GetAccessTokenFromCache("wxb", "secret").ok());
  if (redis()) {
    EXPECT_EQ(Redis({"EXISTS", "access_token#wxb"}).integer, 0);
  }
  // An error reply is an empty token and no error.
  api_.token_error = true;
  auto failed = GetAccessTokenFromCache("wxc", "secret");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, "");
}

TEST_P(OfficialAccountCaches, ImageIdsBelongToOneAccountAndOneOwner) {
  Upload("alice", "f1");
  auto a1 = GetImageId("f1", "alice", "wxa", "s");
  ASSERT_TRUE(a1.ok()) << a1.status().message();
  auto a2 = GetImageId("f1", "alice", "wxa", "s");
  ASSERT_TRUE(a2.ok());
  EXPECT_EQ(*a1, *a2);
  EXPECT_EQ(api_.uploads(), 1);
  // Another account gets its own upload of the same file.
  auto b = GetImageId("f1", "alice", "wxb", "s");
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_NE(*b, *a1);
  EXPECT_EQ(api_.uploads(), 2);
  if (redis()) {
    EXPECT_EQ(Redis({"GET", "wx_official_account_imageid#wxa#f1"}).str, *a1);
    const int64_t ttl = Redis({"TTL", "wx_official_account_imageid#wxa#f1"}).integer;
    EXPECT_LE(ttl, kImageIdSeconds);
    EXPECT_GT(ttl, kImageIdSeconds - 10);
    EXPECT_LT(kImageIdSeconds, 3 * 86400);
  }
  // The file part is named "media" and carries the file's base name.
  const auto requests = api_.requests();
  const auto& upload = requests.back();
  EXPECT_NE(upload.body.find(R"(name="media"; filename="f1.png")"), std::string::npos);
  EXPECT_NE(upload.headers.at("content-type").find("multipart/form-data; boundary="), std::string::npos);
  // Someone else's upload is not found; a file gone from disk fails before any upload.
  EXPECT_FALSE(GetImageId("f1", "bob", "wxa2", "s").ok());
  ASSERT_TRUE(models::AddUploadFile({0, "gone", "alice", "gone.png", dir_.File("gone.png"), ""}).ok());
  auto gone = GetImageId("gone", "alice", "wxa", "s");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.status().message().find("open "), std::string::npos);
  EXPECT_EQ(api_.uploads(), 2);
}

TEST_P(OfficialAccountCaches, CredentialsByAppidFollowTheirChangesAndKeepTheirSecrets) {
  const int64_t id = AddAccount("alice", "wxa");
  // The same appid for another user would take the account over.
  models::Credential other;
  other.User = "bob";
  other.Name = "mine";
  other.Template = "weixin-official-account";
  other.Parameters = Params("wxa");
  auto dup = models::AddCred(other);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error.message(), "duplicated weixin-official-account credential");

  auto found = models::GetWeiXinOfficialAccount("wxa");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->User, "alice");
  EXPECT_EQ(found->Account.AppSecret, "s3cret-app");
  ASSERT_TRUE(models::GetWeiXinOfficialAccountFromCache("wxa").has_value());  // cached by the read
  if (redis()) {
    const std::string stored = Redis({"GET", "/wx_official_account/wxa"}).str;
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("s3cret-app"), std::string::npos);
    EXPECT_EQ(stored.find("alice"), std::string::npos);
  }

  // The appid changes: the new one is found once re-cached, the old one answers no more.
  models::Credential changed;
  changed.Id = id;
  changed.User = "alice";
  changed.Name = "wxa";
  changed.Template = "weixin-official-account";
  changed.Parameters = Params("wxz");
  auto kind = credentials::NewCredentialFromText(changed.Template, changed.Parameters);
  ASSERT_TRUE(kind.ok());
  ASSERT_TRUE(models::UpdateCreditTrans(changed, &*kind).ok());
  models::CacheWeiXinOfficialAccountCredential(id);
  EXPECT_FALSE(models::GetWeiXinOfficialAccount("wxa").has_value());
  ASSERT_TRUE(models::GetWeiXinOfficialAccount("wxz").has_value());

  // Deleting drops its entry.
  ASSERT_TRUE(models::DelCredit("alice", id).ok());
  EXPECT_FALSE(models::GetWeiXinOfficialAccountFromCache("wxz").has_value());
  EXPECT_FALSE(models::GetWeiXinOfficialAccount("wxz").has_value());
}

TEST(OfficialAccountSignature, IsExactAndOrderFree) {
  const std::string sig = vireon::testing::SealerSha1Hex({"tok", "1700000000", "nonce"});
  EXPECT_TRUE(CheckSignature(sig, "tok", "1700000000", "nonce"));
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(CheckSignature(upper, "tok", "1700000000", "nonce"));
  EXPECT_FALSE(CheckSignature(sig.substr(1), "tok", "1700000000", "nonce"));
  EXPECT_FALSE(CheckSignature(sig, "tok", "1700000001", "nonce"));
}

INSTANTIATE_TEST_SUITE_P(Sides, OfficialAccountCaches, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

}  // namespace
}  // namespace vireon::official_account
