/*
 * Exercises accounts: how passwords are stored, upgraded and checked, which names are accepted,
 * how accounts are listed and deleted, and how failed sign-ins are throttled by client address.
 * The store tests run on SQLite and MySQL; the throttle tests run on each cache side over a SQLite
 * store. The code under test reads process-wide state, namely the command flags and the default
 * database, so both fixtures set it up before a test and reset the databases after it. The
 * throttle fixture also replaces the clock and removes its own counters.
 */
#include "models/user.h"

#include <gtest/gtest.h>

#include <atomic>

#include "env/settings.h"
#include "models/store_fixture.h"
#include "storage/database.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "utils/cache.h"
#include "utils/crypto.h"
#include "utils/redis_side.h"

namespace vireon::models {
namespace {

using testing::Backend;

class UserStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The flags are process-wide; without this, a Salt or InitPassword set by one test would still
    // hold in the next.
    env::RunTimeCmdFlag = {};
    // A fatal failure inside a helper only returns from that helper, so the wrapper is what stops
    // SetUp when the store cannot be opened.
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_));
  }
  void TearDown() override { storage::ResetDatabases(); }
  vireon::testing::TempDir dir_;
};

TEST_P(UserStoreTest, AdministratorIsCreatedOnceWithASaltedSlowHash) {
  env::RunTimeCmdFlag.Salt = "pepper";
  env::RunTimeCmdFlag.InitPassword = "first";
  int64_t id = InitAdministratorPwd();
  EXPECT_GT(id, 0);
  auto u = GetUser("vireon");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Password, "") << "the old form is never written";
  EXPECT_TRUE(u->PasswordDigest.starts_with("pbkdf2_sha256$310000$")) << u->PasswordDigest;
  EXPECT_TRUE(PasswordMatches(*u, "first"));
  EXPECT_FALSE(PasswordMatches(*u, "First"));
  EXPECT_TRUE(HasInitialPassword(*u));
  EXPECT_EQ(u->SessionStamp.size(), 32u);
  EXPECT_TRUE(u->Enabled);

  env::RunTimeCmdFlag.InitPassword = "second";
  // Creation answers the new id, and 0 means the account was already there. The digest made from
  // "first" must survive, or a changed setting would silently reset the password.
  EXPECT_EQ(InitAdministratorPwd(), 0);
  EXPECT_EQ(GetUser("vireon")->PasswordDigest, u->PasswordDigest);
  // The digest is compared with the setting of the moment: it still matches "first", but
  // InitPassword is now "second".
  EXPECT_FALSE(HasInitialPassword(*u)) << "the setting changed";
}

// The stored form: versioned, salted per account, read back with its own count.
TEST(PasswordDigestTest, SaltedPerAccountAndVersioned) {
  // The stored form has four fields split by $: scheme, iteration count, salt and hash. With salt
  // and count given by hand the result is fixed and can be compared whole.
  EXPECT_EQ(PasswordDigestWith("passwd", "salt", 1),
            "pbkdf2_sha256$1$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=");
  User a, b;
  a.PasswordDigest = NewPasswordDigest("Same#2024");
  b.PasswordDigest = NewPasswordDigest("Same#2024");
  EXPECT_NE(a.PasswordDigest, b.PasswordDigest) << "one password, two stored values";
  EXPECT_TRUE(PasswordMatches(a, "Same#2024"));
  EXPECT_TRUE(PasswordMatches(b, "Same#2024"));
  User low;
  // PasswordMatches takes the count from the stored text, here 1000, and not the 310000 used for
  // new digests, so raising the count does not lock out older accounts.
  low.PasswordDigest = PasswordDigestWith("pw", "0123456789abcdef", 1000);  // an older count
  EXPECT_TRUE(PasswordMatches(low, "pw"));
  // Each entry breaks the form in its own way: empty, a salt that is not base64, another scheme, a
  // count of zero, and a count too large for 32 bits. All must read as "no match".
  for (const char* bad : {"", "pbkdf2_sha256$1000$!!$x", "md5$1$c2FsdA==$x", "pbkdf2_sha256$0$c2FsdA==$x",
                          "pbkdf2_sha256$99999999999$c2FsdA==$x"}) {
    low.PasswordDigest = bad;
    EXPECT_FALSE(PasswordMatches(low, "pw")) << bad;
  }
}

// An account of the old form signs in, and that sign-in stores the new form in its place.
TEST_P(UserStoreTest, TheOldFormIsVerifiedOnceAndReplaced) {
  env::RunTimeCmdFlag.Salt = "pepper";
  auto db = storage::DefaultDatabase();
  // The old form is the MD5 of the Salt flag followed by the password, here "pepper" and
  // "Old#2020" joined, kept in the password column.
  ASSERT_TRUE(db->Exec("INSERT INTO `user` (name, password, enabled, session_stamp) VALUES (?, ?, 1, 'st')",
                       {"old", utils::MD5("pepperOld#2020")})
                  .ok());
  // This call only compares. The upgrade belongs to CheckPassword, which is why the digest is
  // still empty two checks further down.
  EXPECT_TRUE(CheckUserPasswordValid("old", "Old#2020").ok());
  EXPECT_EQ(CheckPassword("old", "wrong", "10.9.9.1:1").message(), kInvalidUserOrPassword);
  EXPECT_EQ(GetUser("old")->PasswordDigest, "") << "a failed sign-in changes nothing";
  ASSERT_TRUE(CheckPassword("old", "Old#2020", "10.9.9.1:1").ok());
  auto u = GetUser("old");
  EXPECT_EQ(u->Password, "");
  EXPECT_TRUE(u->PasswordDigest.starts_with("pbkdf2_sha256$")) << u->PasswordDigest;
  EXPECT_EQ(u->SessionStamp, "st") << "its sessions stay";
  // This sign-in verifies against the new digest. Writing it again would draw another salt and
  // change the text, so the equality below shows that no second write took place.
  EXPECT_TRUE(CheckPassword("old", "Old#2020", "10.9.9.1:1").ok());
  EXPECT_EQ(GetUser("old")->PasswordDigest, u->PasswordDigest) << "replaced once";
  EXPECT_FALSE(CheckPassword("old", "wrong", "10.9.9.1:1").ok());
}

// A password change ends the account's sessions: a new stamp. A name a deleted account's data
// still carry is not given to a new account.
TEST_P(UserStoreTest, StampsAndNamesOfDeletedAccounts) {
  ASSERT_TRUE(CreateUser("ann", "pw1", "").ok());
  auto ann = GetUser("ann");
  auto stamp = SessionStampOf(*ann);
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(*stamp, ann->SessionStamp);
  ASSERT_TRUE(UpdatePassword("ann", "pw2", std::nullopt).ok());
  EXPECT_NE(GetUser("ann")->SessionStamp, *stamp);
  EXPECT_EQ(GetSessionAccount("ann")->stamp, GetUser("ann")->SessionStamp);
  EXPECT_EQ(GetSessionAccount("ann")->id, ann->Id);
  EXPECT_TRUE(GetSessionAccount("nobody").status().IsNotFound());

  auto db = storage::DefaultDatabase();
  ASSERT_TRUE(db->Exec("UPDATE `user` SET session_stamp='' WHERE name='ann'").ok());
  // SessionStampOf returns the stored stamp if there is one; for an empty one it draws a stamp,
  // saves it and returns it, so this read can write.
  auto drawn = SessionStampOf(*GetUser("ann"));
  ASSERT_TRUE(drawn.ok());
  EXPECT_EQ(drawn->size(), 32u) << "an account from before stamps gets one";
  EXPECT_EQ(GetUser("ann")->SessionStamp, *drawn);

  // The account's own row does not count as data; a single workflow row under the name is enough
  // to change the answer.
  EXPECT_FALSE(*NameHoldsData("ann"));
  ASSERT_TRUE(db->Exec("INSERT INTO workflow (name, user, engine, apps) VALUES ('w', 'ann', 'standard', '{}')").ok());
  EXPECT_TRUE(*NameHoldsData("ann"));
  // Deleting the account leaves its workflow behind. Both ways of creating an account must then
  // refuse the name, or the newcomer would own the old account's workflow.
  ASSERT_TRUE(DeleteUser({ann->Id}).ok());
  EXPECT_EQ(CreateUser("ann", "pw3", "").message(), kNameHoldsData);
  User gh;
  gh.Name = "ann";
  EXPECT_EQ(AddOrUpdateUser(gh).status().message(), kNameHoldsData);
  EXPECT_TRUE(GetUser("ann").status().IsNotFound());
  ASSERT_TRUE(db->Exec("DELETE FROM workflow WHERE user='ann'").ok());
  EXPECT_TRUE(CreateUser("ann", "pw3", "").ok());
}

TEST_P(UserStoreTest, PasswordChangeAndTelegramIds) {
  ASSERT_TRUE(CreateUser("ann", "pw1", "tg-1").ok());
  ASSERT_TRUE(CreateUser("bob", "pw2", "").ok());
  EXPECT_TRUE(CheckUserPasswordValid("ann", "pw1").ok());
  EXPECT_EQ(CheckUserPasswordValid("ann", "nope").message(),
            "ann Invalid user or password not right");

  EXPECT_EQ(GetUserByTelegramId("tg-1")->Name, "ann");
  EXPECT_TRUE(GetTelegramIdsByNames({}).empty());
  // An unknown name is left out, while a known account without an id contributes an empty string.
  // Sorting keeps the check independent of row order.
  auto ids = GetTelegramIdsByNames({"ann", "bob", "nobody"});
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"", "tg-1"}));

  ASSERT_TRUE(UpdatePassword("ann", "pw4", std::nullopt).ok());
  EXPECT_EQ(GetUser("ann")->TelegramId, "tg-1") << "without an id only the password changes";
  // An empty string clears the Telegram id, whereas nullopt above left it untouched.
  ASSERT_TRUE(UpdatePassword("ann", "pw3", "").ok());
  EXPECT_TRUE(CheckUserPasswordValid("ann", "pw3").ok());
  EXPECT_EQ(GetUser("ann")->TelegramId, "");
  // Changing the password of an unknown account succeeds and creates nothing, so the status does
  // not tell whether a row was found.
  EXPECT_TRUE(UpdatePassword("nobody", "pw", "x").ok());
  EXPECT_TRUE(GetUser("nobody").status().IsNotFound());
  EXPECT_TRUE(GetUserByTelegramId("tg-1").status().IsNotFound());
  EXPECT_TRUE(GetUser("nobody").status().IsNotFound());
  EXPECT_TRUE(GetUserById(9999).status().IsNotFound());
}

TEST_P(UserStoreTest, AddOrUpdateKeepsPasswordLogoAndFlag) {
  User gh;
  gh.Name = "gh_octo";
  gh.Nickname = "octo";
  gh.GithubId = "gh_octo";
  gh.Logo = "http://a/1.png";
  gh.Enabled = true;
  auto id = AddOrUpdateUser(gh);
  ASSERT_TRUE(id.ok());
  EXPECT_GT(*id, 0);

  gh.Nickname = "Octo Cat";
  gh.Email = "o@example.com";
  gh.Logo = "http://a/2.png";
  // Logo and Enabled count only when the row is inserted: a later sign-in refreshes nickname and
  // email but cannot replace the logo or disable the account.
  gh.Enabled = false;
  auto again = AddOrUpdateUser(gh);
  ASSERT_TRUE(again.ok());
  // Zero marks an update; only an insert answers an id.
  EXPECT_EQ(*again, 0);
  auto u = GetUser("gh_octo");
  EXPECT_EQ(u->Nickname, "Octo Cat");
  EXPECT_EQ(u->Email, "o@example.com");
  EXPECT_EQ(u->Logo, "http://a/1.png");
  EXPECT_TRUE(u->Enabled);
}

TEST_P(UserStoreTest, ListEnableAndDelete) {
  for (auto name : {"Alice", "alina", "bob", "vireon"}) ASSERT_TRUE(CreateUser(name, "p", "").ok());
  auto alina = GetUser("alina");
  // EnableUser is a toggle, so calling it on an enabled account switches it off.
  ASSERT_TRUE(EnableUser(*alina).ok());  // now disabled
  EXPECT_FALSE(GetUser("alina")->Enabled);

  auto page = GetUserList("AL", 10, 0);
  ASSERT_TRUE(page.ok());
  // "AL" matches Alice and alina regardless of case, but alina was just disabled and is not
  // listed.
  EXPECT_EQ(page->total, 1);
  ASSERT_EQ(page->users.size(), 1u);
  EXPECT_EQ(page->users[0].Name, "Alice");
  auto all = GetUserList("", 2, 0);
  // Alice, bob and vireon are counted although the limit of 2 cuts the page short: total ignores
  // paging.
  EXPECT_EQ(all->total, 3);
  EXPECT_EQ(all->users.size(), 2u);
  EXPECT_EQ(GetUserList("%", 10, 0)->total, 0);  // a wildcard is an ordinary character

  // The administrator's id and the unknown 12345 are passed over without failing the call, and bob
  // still goes.
  ASSERT_TRUE(DeleteUser({GetUser("vireon")->Id, GetUser("bob")->Id, 12345}).ok());
  EXPECT_TRUE(GetUser("vireon").ok()) << "the administrator is never deleted";
  EXPECT_TRUE(GetUser("bob").status().IsNotFound());
}

TEST_P(UserStoreTest, AccountNamesAreCheckedAndTheAdministratorIsNotTakenOver) {
  EXPECT_EQ(CreateUser("a/b", "p", "").message(), kInvalidUserName);
  User gh;
  gh.Name = "gh a";
  EXPECT_EQ(AddOrUpdateUser(gh).status().message(), kInvalidUserName);
  ASSERT_TRUE(CreateUser("vireon", "p", "").ok());
  gh.Name = "vireon";
  gh.GithubId = "vireon";
  // The GitHub record carries the administrator's name. Treating it as an update, as with gh_octo,
  // would tie that GitHub account to the administrator.
  EXPECT_FALSE(AddOrUpdateUser(gh).ok());
  EXPECT_EQ(GetUser("vireon")->GithubId, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, UserStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

TEST(UserNameTest, RefusesWhatCouldEscapeAFolderOrSplitAKey) {
  for (const char* ok : {"alice", "a.b", "a-b_c", "\xe5\xbc\xa0\xe4\xb8\x89", "a\xff", "u1234567", "1234567a"}) {
    EXPECT_TRUE(ValidUserName(ok)) << ok;
  }
  // Digits alone are refused, yet "u1234567" and "1234567a" pass; one dot inside a name is fine,
  // but "." and "a..b" are not. '#' is refused because cache keys use it as their separator.
  for (const char* bad : {"", ".", "1234567", "0", "a#b", "a/b", "..", "a..b", "a b", "a\tb", "a\nb", "a\x7f",
                          "a\xc2\x85", "a\xc2\xa0" "b", "a\xe3\x80\x80" "b", "a\xe2\x80\xa8"}) {
    EXPECT_FALSE(ValidUserName(bad)) << bad;
  }
  EXPECT_TRUE(IsAdministrator("vireon"));
  // The comparison is exact: neither another case nor a trailing space is forgiven.
  for (const char* other : {"admin", "Vireon", "vireon ", ""}) EXPECT_FALSE(IsAdministrator(other)) << other;
}

TEST(HostOfAddressTest, DropsThePort) {
  EXPECT_EQ(HostOfAddress("10.0.0.1:5555"), "10.0.0.1");
  // The brackets around an IPv6 address go together with the port.
  EXPECT_EQ(HostOfAddress("[::1]:80"), "::1");
  EXPECT_EQ(HostOfAddress("10.0.0.1"), "10.0.0.1");
}

// The throttle in process and in Redis; the in-process clock is moved by hand, Redis
// expiry is stood in for by deleting the key.
class LoginThrottleTest : public utils::RedisSideTest {
 protected:
  void SetUp() override {
    utils::RedisSideTest::SetUp();
    env::RunTimeCmdFlag = {};
    // The time source points at a member of this fixture, so TearDown must set it back to nullptr
    // before the object is destroyed.
    utils::SetProcessTimeSource(&time_);
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(Backend::kSqlite, dir_));
    ASSERT_TRUE(CreateUser("ann", "right", "").ok());
  }
  void TearDown() override {
    // The counters sit in the process cache, which outlives the fixture; left there, they would
    // make the next test start with failures already counted.
    for (auto key : {kLv1, kLv2}) utils::MemoryCacheDelete(key);
    utils::SetProcessTimeSource(nullptr);
    storage::ResetDatabases();
    utils::RedisSideTest::TearDown();
  }
  void ExpireLevel1() {
    if (OnRedis()) {
      Redis({"DEL", kLv1});
    } else {
      // One second past the 600 that a level-one counter lives.
      time_.Advance(std::chrono::seconds(601));
    }
  }
  // Reads a counter from whichever side is in use. An absent counter is nullopt, which the tests
  // tell apart from a count of zero.
  std::optional<int64_t> Level(const char* key) {
    if (OnRedis()) {
      auto r = Redis({"GET", key});
      if (r.IsNil()) return std::nullopt;
      return std::stoll(r.str);
    }
    auto v = utils::MemoryCacheGet(key);
    if (!v) return std::nullopt;
    // any_cast needs the exact stored type, a shared pointer to an atomic; if the cache held
    // anything else, it would throw.
    return std::any_cast<std::shared_ptr<std::atomic<int64_t>>>(*v)->load();
  }
  Status Try(const std::string& password, const std::string& port = "5000") {
    return CheckPassword("ann", password, "10.1.2.3:" + port);
  }

  static constexpr const char* kLv1 = "login_check_lv1#10.1.2.3";
  static constexpr const char* kLv2 = "login_check_lv2#10.1.2.3";
  vireon::testing::FakeTimeSource time_{std::chrono::system_clock::now()};
  vireon::testing::TempDir dir_;
};

TEST_P(LoginThrottleTest, TenFailuresRefuseEvenTheRightPasswordUntilLevelOneExpires) {
  // The port changes with each attempt, 5000 to 5009, yet all ten failures land on one counter
  // because the key holds only the host.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Try("wrong", std::to_string(5000 + i)).message(), kInvalidUserOrPassword);
  EXPECT_EQ(Level(kLv1), 10);
  EXPECT_EQ(Level(kLv2), 10);
  if (OnRedis()) {
    EXPECT_LE(Redis({"TTL", kLv1}).integer, 600);
    EXPECT_GT(Redis({"TTL", kLv2}).integer, 600);
  }
  // The tenth failure still got the ordinary answer. The refusal starts with the attempt that
  // finds 10 already counted, and it comes before the password matters.
  EXPECT_EQ(Try("right").message(), kTooManyFailuresHour);
  EXPECT_EQ(Level(kLv1), 10);  // a refusal writes nothing

  ExpireLevel1();
  EXPECT_TRUE(Try("right").ok());
  EXPECT_EQ(Level(kLv1), std::nullopt);  // a success leaves the counters alone
  EXPECT_EQ(Level(kLv2), 10);
  // Only the expired counter restarts: the day's count goes on.
  EXPECT_EQ(Try("wrong").message(), kInvalidUserOrPassword);
  EXPECT_EQ(Level(kLv1), 1);
  EXPECT_EQ(Level(kLv2), 11);
}

TEST_P(LoginThrottleTest, SecondLevelIsReachedAcrossExpiries) {
  for (int round = 0; round < 10; ++round) {
    // Ten failures fill level one without meeting a refusal, and the expiry then clears it, so ten
    // rounds bring level two to 100.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Try("wrong").message(), kInvalidUserOrPassword);
    ExpireLevel1();
  }
  EXPECT_EQ(Level(kLv2), 100);
  // The refusal needs both counters: the next failure brings level one back.
  EXPECT_EQ(Try("wrong").message(), kInvalidUserOrPassword);
  // The failure just before made the counters 1 and 101. With level two past its limit, a
  // level-one count of 1 is enough to refuse.
  EXPECT_EQ(Try("right").message(), kTooManyFailuresMonth);
  ExpireLevel1();
  EXPECT_EQ(Try("wrong").message(), kInvalidUserOrPassword);
  EXPECT_EQ(Level(kLv1), 1);  // the first level alone is not enough to refuse
  EXPECT_EQ(Try("right").message(), kTooManyFailuresMonth);
}

TEST_P(LoginThrottleTest, DisabledUserCannotSignIn) {
  ASSERT_TRUE(EnableUser(*GetUser("ann")).ok());
  // A disabled account gets the same answer as a wrong password and counts as a failure, hence the
  // level of 1 at the end.
  EXPECT_EQ(Try("right").message(), kInvalidUserOrPassword);
  ASSERT_TRUE(EnableUser(*GetUser("ann")).ok());
  EXPECT_TRUE(Try("right").ok());
  EXPECT_EQ(Level(kLv1), 1);
}

using utils::Side;
using utils::SideName;
VIREON_ALL_SIDES(LoginThrottleTest);

}  // namespace
}  // namespace vireon::models
