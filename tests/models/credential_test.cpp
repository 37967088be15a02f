/*
 * Runs the credential store against a real database and, in the second fixture, together with its
 * caches. CredentialStoreTest adds the neighbouring chatbot and webhook tables and points the
 * Telegram endpoint at a local fake server; CredentialCacheTest stays on SQLite and varies the
 * cache side. Both change process-wide state (the flags and the default database), so their
 * teardown waits for background webhook removals before it resets the databases. The cases write
 * credentials and then look at the stored row, at the chatbots and webhooks that depend on it, and
 * at the cached tokens.
 */
#include "models/credential.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "models/credential_cache.h"
#include "models/store_fixture.h"
#include "models/telegram_webhook.h"
#include "storage/database.h"
#include "storage/model.h"
#include "testing/fake_http.h"
#include "testing/temp_dir.h"
#include "utils/cache.h"
#include "utils/crypto.h"
#include "utils/redis_side.h"
#include "utils/thread_group.h"

namespace vireon::models {
namespace {

using testing::Backend;
using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// The chatbot and webhook rows the store keeps in step, as far as it touches them.
void CreateNeighbourTables() {
  // The registry is local; SyncSchema creates its two tables in the default database, so the store
  // has to be open before this is called.
  storage::ModelRegistry r;
  using namespace storage;
  ASSERT_TRUE(r.Register(Model("chatbot", {BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""),
                                           Varchar("bot", 50).Default(""), Varchar("name", 200).Default(""),
                                           Varchar("token", 50).Default(""), Varchar("callback", 100).Default(""),
                                           BigInt("cred_id").Default("-1"),
                                           Varchar("receive_message", 20).Default(""),
                                           Bool("is_default_cred").Default("0")}))
                  .ok());
  ASSERT_TRUE(r.Register(Model("telegram_webhook", {BigInt("id").AutoIncrement(), Varchar("token", 50).Default(""),
                                                    BigInt("cred_id").Default("0")}))
                  .ok());
  ASSERT_TRUE(r.SyncSchema(*storage::DefaultDatabase()).ok());
}

// Id keeps its default here. A case that goes on to update the credential first sets it to the id
// that Add returned.
Credential Cred(const std::string& user, const std::string& name, const std::string& templ,
                const std::string& params, bool is_default = false) {
  Credential c;
  c.User = user;
  c.Name = name;
  c.Template = templ;
  c.Parameters = params;
  c.Default = is_default;
  return c;
}

int64_t AddBot(const std::string& user, const std::string& bot, const std::string& name, int64_t cred_id,
               bool follows_default = false) {
  auto r = storage::DefaultDatabase()->Exec(
      "INSERT INTO chatbot (user, bot, name, keyword, cred_id, is_default_cred) VALUES (?, ?, ?, ?, ?, ?)",
      {user, bot, name, "/" + name, cred_id, follows_default});
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? r->last_insert_id : 0;
}

// The query result is dereferenced as it comes, so the id has to belong to an existing chatbot.
storage::Row Bot(int64_t id) { return *storage::DefaultDatabase()->QueryRow("SELECT * FROM chatbot WHERE id=?", {id}); }

class CredentialStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    utils::ClearRdsPool();
    env::RunTimeCmdFlag = {};
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_));
    CreateNeighbourTables();
    // Every path but deleteWebhook gets set_answer_, which is read when the request arrives, so a
    // case can change the answer after SetUp.
    telegram_ = std::make_unique<FakeHttpServer>([this](const HttpRequest& r) {
      if (r.path.ends_with("/deleteWebhook")) return HttpResponse{200, {}, "{}"};
      return HttpResponse{200, {}, set_answer_};
    });
    env::RunTimeCmdFlag.TelegramApiEndpoint = telegram_->Url("");
  }
  void TearDown() override {
    // The wait comes first because a removal still running could otherwise meet a closed store or
    // a reset endpoint.
    utils::Background().WaitIdle();  // webhook removals that a change started
    storage::ResetDatabases();
    env::RunTimeCmdFlag = {};
  }
  // AddCred's result carries a value and an error side by side, so this still returns the id after
  // it has recorded a failure.
  int64_t Add(const Credential& c) {
    auto r = AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    return r.value;
  }
  // Declared before the server on purpose to keep: members are destroyed in reverse order, so the
  // server, whose handler reads this string, goes first.
  std::string set_answer_ = R"({"ok":true,"result":true,"description":"Webhook was set"})";
  std::unique_ptr<FakeHttpServer> telegram_;
  vireon::testing::TempDir dir_;
};

TEST_P(CredentialStoreTest, ParametersAreEncryptedAtRestAndReadsAreOwnerBound) {
  const std::string params = R"({"host":"h","port":22,"user":"u","password":"pw"})";
  int64_t id = Add(Cred("ann", "box", "ssh", params));
  // In spite of its name this read returns the column as it is stored, still sealed;
  // GetCreditByIdAndUser returns the opened text.
  auto raw = GetCreditByIdAndUserWithoutEncrypt("ann", id);
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(utils::IsSealedSecret(raw->Parameters)) << raw->Parameters;
  EXPECT_EQ(*utils::OpenSecret(env::RunTimeCmdFlag.CredentialKey, raw->Parameters), params);
  EXPECT_EQ(GetCreditByIdAndUser("ann", id)->Parameters, params);
  EXPECT_TRUE(GetCreditByIdAndUser("bob", id).status().IsNotFound());
  // The owner is checked on the lookup by template as well. Id 0 asks for the user's default
  // credential, and ann has none, so that is NotFound too.
  EXPECT_TRUE(GetCreditByIdOrDefaultCred("bob", "ssh", id).status().IsNotFound());
  EXPECT_TRUE(GetCreditByIdOrDefaultCred("ann", "ssh", 0).status().IsNotFound());
  // The JSON is cut short, so adding it must fail, and the error text must not repeat the password
  // found in it.
  auto bad = AddCred(Cred("ann", "bad", "ssh", R"({"password":"hunter2)"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error.message().find("hunter2"), std::string::npos) << bad.error.message();
  // With another key the sealed text can't be opened; the read has to fail and not hand back what
  // is stored.
  env::RunTimeCmdFlag.CredentialKey = "another-key-16ch";
  EXPECT_FALSE(GetCreditById(id).ok());
}

TEST_P(CredentialStoreTest, FingerprintsRefuseDuplicatesPerUser) {
  Add(Cred("ann", "bot one", "telegram", R"({"access_token":"T1","receive_message":"pull"})"));
  // The token alone makes the duplicate: this one differs in name and has no receive_message, yet
  // it is refused, and the message names the credential that already holds T1. Bob may store the
  // same token.
  auto dup = AddCred(Cred("ann", "bot two", "telegram", R"({"access_token":"T1"})"));
  EXPECT_EQ(dup.error.message(), "duplicated telegram credential(bot one)");
  Add(Cred("bob", "bobs bot", "telegram", R"({"access_token":"T1"})"));

  int64_t db_id = Add(Cred("ann", "app db", "mysql-config",
                           R"({"host":"db","port":3306,"user":"root","password":"x","database":"app"})"));
  // Others holds the fingerprint, with the literal pwd standing where the password x would be.
  EXPECT_EQ(GetCreditById(db_id)->Others, "root:pwd@tcp(db:3306)/app");
  // The same connection of the same user is accepted under a different template.
  Add(Cred("ann", "same db", "database-config",
           R"({"host":"db","port":3306,"user":"root","password":"x","database":"app"})"));

  const std::string wx = R"({"corp_id":"c","agent_id":"1","corp_secret":"s","token":"t","encoding_aes_key":"k"})";
  Credential work = Cred("ann", "work", "weixin-work", wx);
  work.Id = Add(work);
  EXPECT_EQ(GetCreditById(work.Id)->Others, "/c/1");
  // The fields follow another order than the JSON: corp id, secret, agent id, token, AES key.
  credentials::Kind kind = credentials::WeiXinWork{"c", "s", "1", "t", "k"};
  work.Desc = "renamed";
  // The fingerprint stays /c/1, so the duplicate check must leave out the row that is being
  // updated.
  auto upd = UpdateCreditTrans(work, &kind);
  EXPECT_TRUE(upd.ok()) << upd.error.message();
  EXPECT_EQ(upd.value, 1);
  EXPECT_EQ(GetCreditByOthers("/c/1", "weixin-work")->Desc, "renamed");
}

TEST_P(CredentialStoreTest, DefaultTelegramCredentialFeedsTheOwnersChatbots) {
  int64_t first = Add(Cred("ann", "a", "telegram", R"({"access_token":"TA"})", true));
  int64_t free_bot = AddBot("ann", "telegram", "free", -1);
  int64_t bound_bot = AddBot("ann", "telegram", "bound", first);
  int64_t other_bot = AddBot("bob", "telegram", "bobs", -1);
  // The new default takes the flag away from the first one and reaches only ann's chatbots without
  // a credential: free_bot gets the MD5 of TB, while bound_bot is tied to the first credential and
  // the third bot belongs to bob.
  int64_t second = Add(Cred("ann", "b", "telegram", R"({"access_token":"TB"})", true));
  EXPECT_FALSE(GetCreditById(first)->Default);
  EXPECT_TRUE(GetCreditById(second)->Default);
  EXPECT_EQ(GetCreditByIdOrDefaultCred("ann", "telegram", 0)->Id, second);
  EXPECT_EQ(Bot(free_bot).Text("token"), utils::MD5("TB"));
  EXPECT_EQ(Bot(bound_bot).Text("token"), "");
  EXPECT_EQ(Bot(other_bot).Text("token"), "");

  // Toggling: set the first as default, then clear it again.
  int64_t follower = AddBot("ann", "telegram", "follower", -1, true);
  // ModifyDefaultCred is given the row in its sealed form together with the wanted flag, which is
  // the opposite of the current one.
  auto raw = GetCreditByIdAndUserWithoutEncrypt("ann", first);
  ASSERT_TRUE(ModifyDefaultCred(*raw, !raw->Default).ok());
  EXPECT_TRUE(GetCreditById(first)->Default);
  EXPECT_FALSE(GetCreditById(second)->Default);
  // The follower was added with is_default_cred set, so both its token and its cred_id move to the
  // new default.
  EXPECT_EQ(Bot(follower).Text("token"), utils::MD5("TA"));
  EXPECT_EQ(Bot(follower).Int("cred_id"), first);
  // Read again because raw still holds the old flag: its negation would set the default once more
  // and not clear it.
  raw = GetCreditByIdAndUserWithoutEncrypt("ann", first);
  ASSERT_TRUE(ModifyDefaultCred(*raw, !raw->Default).ok());
  EXPECT_FALSE(GetCreditById(first)->Default);
  // The sealed parameters went through both toggles; had they been sealed a second time, this read
  // would not give back the plain JSON.
  EXPECT_EQ(GetCreditById(first)->Parameters, R"({"access_token":"TA"})");
  // Clearing the default leaves a follower with the token it had.
  EXPECT_EQ(Bot(follower).Text("token"), utils::MD5("TA"));
}

TEST_P(CredentialStoreTest, CallbackCredentialIsStoredWhenRegistrationFails) {
  set_answer_ = R"({"ok":false,"result":false,"description":"bad webhook"})";
  // Value and error are both set in this result: the row is stored, and the caller still learns
  // that the registration failed. The message shows *** in the webhook address.
  auto r = AddCred(Cred("ann", "hook", "telegram", R"({"access_token":"TC","receive_message":"callback"})"));
  EXPECT_GT(r.value, 0);
  EXPECT_EQ(r.error.message(), "Webhook:" + TelegramWebhookUrl("***") + "Error:bad webhook");
  EXPECT_TRUE(GetCreditById(r.value).ok());
  auto reqs = telegram_->requests();
  // Two requests are expected, with setWebhook as the second; Telegram's path carries the plain
  // token after /bot.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].path.ends_with("/botTC/setWebhook"));
}

TEST_P(CredentialStoreTest, UpdateRewritesTokensOfWebhooksAndChatbots) {
  Credential c = Cred("ann", "t", "telegram", R"({"access_token":"OLD","receive_message":"pull"})");
  c.Id = Add(c);
  int64_t bot = AddBot("ann", "telegram", "b", c.Id);
  // The webhook row starts with the plain text OLD, so the later check shows that the update
  // writes the MD5 of NEW over it.
  ASSERT_TRUE(storage::DefaultDatabase()->Exec("INSERT INTO telegram_webhook (token, cred_id) VALUES (?, ?)",
                                               {"OLD", c.Id}).ok());
  c.Parameters = R"({"access_token":"NEW","receive_message":"pull"})";
  // This is the parsed form of the parameters set just above; both name the token NEW.
  credentials::Kind kind = credentials::TelegramToken{"NEW", "", "pull"};
  auto r = UpdateCreditTrans(c, &kind);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(Bot(bot).Text("token"), utils::MD5("NEW"));
  EXPECT_EQ(Bot(bot).Text("receive_message"), "pull");
  EXPECT_EQ(storage::DefaultDatabase()->QueryRow("SELECT token FROM telegram_webhook")->Text("token"),
            utils::MD5("NEW"))
      << "the bot id, as the chatbot rows: never the token";
  EXPECT_EQ(*GetTelegramTokenByCredId(c.Id, "ann"), "NEW");

  // A credential of another owner reads as missing, and a null kind is refused with its own
  // message.
  Credential foreign = c;
  foreign.User = "bob";
  EXPECT_TRUE(UpdateCreditTrans(foreign, &kind).error.IsNotFound());
  EXPECT_EQ(UpdateCreditTrans(c, nullptr).error.message(), "invalid parameter");
}

TEST_P(CredentialStoreTest, DeleteRefusesWhileChatbotsUseIt) {
  int64_t id = Add(Cred("ann", "t", "telegram", R"({"access_token":"TD"})"));
  int64_t a = AddBot("ann", "telegram", "a", id);
  // Bob's chatbot counts as well: use by another user's bot also blocks the deletion, and the
  // message lists both names.
  AddBot("bob", "telegram", "b", id);
  EXPECT_EQ(DelCredit("ann", id).status().message(), "current credential is used by chatbots:[a b]");
  EXPECT_TRUE(GetTelegramTokenByCredId(id, "ann").ok());
  ASSERT_TRUE(storage::DefaultDatabase()->Exec("DELETE FROM chatbot WHERE cred_id=?", {id}).ok());
  (void)a;
  // With no chatbot left, the owner is the remaining condition: bob gets NotFound, and ann's call
  // reports one deleted row.
  EXPECT_TRUE(DelCredit("bob", id).status().IsNotFound());
  auto del = DelCredit("ann", id);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, 1);
  EXPECT_TRUE(GetCreditById(id).status().IsNotFound());
  EXPECT_FALSE(GetTelegramTokenByCredId(id, "ann").ok());
}

TEST_P(CredentialStoreTest, ListIsTheOwnersNewestFirst) {
  Add(Cred("ann", "Mail box", "smtp", R"({"host":"h","password":"p","port":25})"));
  Add(Cred("ann", "shell", "ssh", R"({"host":"h","user":"u","port":22})"));
  Add(Cred("bob", "mail of bob", "smtp", R"({"host":"h","password":"p","port":25})"));
  // The search ignores case and stays with the owner: MAIL finds "Mail box" but not bob's "mail of
  // bob".
  auto page = GetCreditList("ann", 10, 0, "MAIL", {});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 1);
  ASSERT_EQ(page->credentials.size(), 1u);
  EXPECT_EQ(page->credentials[0].Parameters, R"({"host":"h","password":"p","port":25})");
  // The templates are alternatives: ssh matches one row and qdrant none, so the total is 1.
  auto by_template = GetCreditList("ann", 10, 0, "", {"ssh", "qdrant"});
  EXPECT_EQ(by_template->total, 1);
  // The total counts all matches while the page is cut to its limit: two credentials, one
  // returned, the one added last.
  auto all = GetCreditList("ann", 1, 0, "", {});
  EXPECT_EQ(all->total, 2);
  ASSERT_EQ(all->credentials.size(), 1u);
  EXPECT_EQ(all->credentials[0].Name, "shell");
}

INSTANTIATE_TEST_SUITE_P(Backends, CredentialStoreTest, ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

// The caches on both sides.
class CredentialCacheTest : public utils::RedisSideTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the cache side is there for as long
    // as the store is open.
    utils::RedisSideTest::SetUp();
    env::RunTimeCmdFlag = {};
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(Backend::kSqlite, dir_));
    CreateNeighbourTables();
    // Webhook removals run in the background: they meet a closed loopback port.
    env::RunTimeCmdFlag.TelegramApiEndpoint = "http://127.0.0.1:9";
  }
  void TearDown() override {
    utils::Background().WaitIdle();
    storage::ResetDatabases();
    utils::RedisSideTest::TearDown();
  }
  vireon::testing::TempDir dir_;
};

TEST_P(CredentialCacheTest, TelegramTokensAreCachedEncrypted) {
  auto r = AddCred(Cred("ann", "t", "telegram", R"({"access_token":"TOK"})", true));
  ASSERT_TRUE(r.ok());
  // A default credential is cached twice, under its id and under its owner's name, which is the
  // telegram_token_ann entry below.
  auto cached = utils::GetCacheValueString(TelegramTokenKey(r.value, ""));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*utils::OpenSecret(env::RunTimeCmdFlag.CredentialKey, *cached), "TOK");
  EXPECT_TRUE(utils::GetCacheValueString("telegram_token_ann").ok());

  ASSERT_TRUE(DeleteTelegramTokenCache(r.value).ok());
  EXPECT_EQ(*GetTelegramTokenByCredId(r.value, "ann"), "TOK");  // from the store
  // An absent entry may come back as an error or as an empty string, so both are accepted.
  auto after = utils::GetCacheValueString(TelegramTokenKey(r.value, ""));
  EXPECT_TRUE(!after.ok() || after->empty());  // not written back
  // A read that misses leaves the cache as it is; this call is what fills it again from the stored
  // credentials.
  CacheAllTelegramToken();
  EXPECT_TRUE(utils::GetCacheValueString(TelegramTokenKey(r.value, "")).ok());
  ASSERT_TRUE(DelCredit("ann", r.value).ok());
  EXPECT_TRUE(utils::GetCacheValueString("telegram_token_ann").ok());  // the default entry stays
  // The default entry outlives its credential, so it is removed by hand to keep it from a later
  // case.
  utils::DeleteCacheValue("telegram_token_ann");
}

TEST_P(CredentialCacheTest, WeiXinWorkMissFillsTheCache) {
  const std::string wx = R"({"corp_id":"corp","agent_id":"7","corp_secret":"S","token":"t","encoding_aes_key":"k"})";
  auto r = AddCred(Cred("ann", "w", "weixin-work", wx));
  ASSERT_TRUE(r.ok());
  // Adding the credential does not cache it. The first GetWeiXinWork finds it in the store and
  // fills the cache, which the second cache read shows.
  EXPECT_FALSE(GetWeiXinWorkFromCache("corp", "7"));
  auto found = GetWeiXinWork("corp", "7");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->CorpSecret, "S");
  auto cached = GetWeiXinWorkFromCache("corp", "7");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->EncodingAESKey, "k");
  if (OnRedis()) {
    // The Redis entry under the fingerprint /corp/7 must equal the sealed column, so the secret is
    // not there in plain text.
    EXPECT_EQ(Redis({"GET", "/corp/7"}).str, GetCreditByIdAndUserWithoutEncrypt("ann", r.value)->Parameters);
  }
  // The deletion has to drop the cached entry too, or lookups would go on answering from it.
  ASSERT_TRUE(DelCredit("ann", r.value).ok());
  EXPECT_FALSE(GetWeiXinWorkFromCache("corp", "7"));
  EXPECT_FALSE(GetWeiXinWork("corp", "7"));
}

using utils::Side;
using utils::SideName;
VIREON_ALL_SIDES(CredentialCacheTest);

}  // namespace
}  // namespace vireon::models
