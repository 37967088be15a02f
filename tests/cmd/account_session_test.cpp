// Accounts and their sessions through the real executable: what ends a session (a deleted
// account, a password change), what a deleted account's name carries, the stored password
// form, the cookie's attributes, and a session store that fails (a full disk, Redis down).

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "utils/crypto.h"

namespace vireon::cmd {
namespace {

constexpr const char* kInitialPassword = "Vireon@24";  // the built-in account's, by default

// One browser on the server: keeps the cookie the server sets.
class Visitor {
 public:
  explicit Visitor(const std::string& base) : http_(base) {}
  testing::HttpReply Call(const std::string& path, const std::string& body = "{}") {
    std::vector<std::string> headers;
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    auto r = http_.Call("POST", path, body, headers);
    set_cookie_.clear();
    if (auto it = r.headers.find("set-cookie"); it != r.headers.end()) {
      set_cookie_ = it->second;
      cookie_ = it->second.substr(0, it->second.find(';'));
    }
    return r;
  }
  std::string Post(const std::string& path, const std::string& body = "{}") { return Call(path, body).body; }
  std::string Login(const std::string& name, const std::string& password) {
    return Post("/v1/user/login", OrderedJson{{"name", name}, {"password", password}}.dump());
  }
  // The name the server signs this browser in as, or the error code it answers.
  std::string Who() {
    auto r = OrderedJson::parse(Post("/v1/user/info"))["response"];
    return r.contains("user") ? r["user"].get<std::string>() : r["error"]["code"].get<std::string>();
  }
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string c) { cookie_ = std::move(c); }
  const std::string& set_cookie_header() const { return set_cookie_; }

 private:
  testing::HttpClient http_;
  std::string cookie_;
  std::string set_cookie_;
};

std::string Welcome(const std::string& name) { return "{\"response\":{\"user\":\"" + name + "\"}}\n"; }

class AccountSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.Output();
    auto db = storage::Database::OpenSqlite({server_.dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    ASSERT_EQ(admin_.Login("vireon", kInitialPassword), Welcome("vireon"));
  }
  std::string CreateAccount(const std::string& name, const std::string& password) {
    return admin_.Post("/v1/user/create_account",
                       OrderedJson{{"username", name}, {"newPassword", password}, {"passwordAgain", password}}.dump());
  }
  std::unique_ptr<Visitor> SignedIn(const std::string& name, const std::string& password) {
    auto v = std::make_unique<Visitor>(server_.Base());
    EXPECT_EQ(v->Login(name, password), Welcome(name));
    return v;
  }
  int64_t UserId(const std::string& name) {
    auto r = db_->QueryRow("SELECT id FROM `user` WHERE name=?", {name});
    return r.ok() ? (*r)[0].Int() : 0;
  }
  std::string Delete(const std::string& name) {
    return admin_.Post("/v1/user/delete", OrderedJson{{"ids", {UserId(name)}}}.dump());
  }

  ServerProcess server_;
  std::unique_ptr<storage::Database> db_;
  Visitor admin_{server_.Base()};
};

// A deleted account's session ends with it, and never signs in as a later account of that
// name; a name whose workflows, credentials or variables remain is not given out again.
TEST_F(AccountSessionTest, ADeletedAccountsNameCarriesNeitherSessionsNorData) {
  ASSERT_EQ(CreateAccount("frank", "Frank#2024"), kOk);
  auto frank = SignedIn("frank", "Frank#2024");
  ASSERT_EQ(Delete("frank"), kOk);
  // No request in between: the old session is still in the store when the name is given again.
  ASSERT_EQ(CreateAccount("frank", "Other#2024"), kOk) << "nothing of the old account remained";
  EXPECT_EQ(frank->Who(), "loginVerificationError") << "the old cookie is not the new account's";
  EXPECT_EQ(SignedIn("frank", "Other#2024")->Who(), "frank");

  ASSERT_EQ(CreateAccount("erin", "Erin#2024"), kOk);
  auto erin = SignedIn("erin", "Erin#2024");
  const std::string erins = erin->cookie();
  for (const char* sql : {"INSERT INTO workflow (name, user, engine, apps) VALUES ('w', 'erin', 'standard', '{}')",
                          "INSERT INTO credential (name, user, template, parameters) VALUES ('c', 'erin', 'ssh', '{}')",
                          "INSERT INTO env_variable (user, `key`, value) VALUES ('erin', 'TOKEN', 's3cret')"}) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }
  ASSERT_EQ(Delete("erin"), kOk);
  const std::string held =
      ErrorBody("requestError.invalidParams", "this username still owns the data of a deleted account, please use another");
  EXPECT_EQ(CreateAccount("erin", "Erin#2025"), held);
  EXPECT_EQ(UserId("erin"), 0);
  Visitor again(server_.Base());
  again.set_cookie(erins);
  EXPECT_EQ(again.Who(), "loginVerificationError");
  EXPECT_EQ(Visitor(server_.Base()).Login("erin", "Erin#2025"),
            ErrorBody("requestError.invalidParams", "invalid user or password not right"));
  ASSERT_TRUE(db_->Exec("DELETE FROM workflow WHERE user='erin'").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM credential WHERE user='erin'").ok());
  EXPECT_EQ(CreateAccount("erin", "Erin#2025"), held) << "the variable remains";
  ASSERT_TRUE(db_->Exec("DELETE FROM env_variable WHERE user='erin'").ok());
  EXPECT_EQ(CreateAccount("erin", "Erin#2025"), kOk);
}

// Every session of an account ends with a password change: the administrator's reset ends
// all of them, the user's own change the others as well as the one that changed it.
TEST_F(AccountSessionTest, APasswordChangeEndsEverySessionOfTheAccount) {
  ASSERT_EQ(CreateAccount("gina", "Gina#2024"), kOk);
  ASSERT_EQ(CreateAccount("hal", "Hal#2024x"), kOk);
  auto laptop = SignedIn("gina", "Gina#2024");
  auto phone = SignedIn("gina", "Gina#2024");
  auto hal = SignedIn("hal", "Hal#2024x");
  ASSERT_EQ(admin_.Post("/v1/user/modify_user_password",
                        R"({"username":"gina","newPassword":"Gina#2025","telegramID":""})"),
            kOk);
  EXPECT_EQ(laptop->Who(), "loginVerificationError");
  EXPECT_EQ(phone->Who(), "loginVerificationError");
  EXPECT_EQ(hal->Who(), "hal") << "another account's sessions stay";
  EXPECT_EQ(admin_.Who(), "vireon");

  laptop = SignedIn("gina", "Gina#2025");
  phone = SignedIn("gina", "Gina#2025");
  ASSERT_EQ(laptop->Post("/v1/user/modify_password",
                         R"({"oldPassword":"Gina#2025","newPassword":"Gina#2026","passwordAgain":"Gina#2026"})"),
            kOk);
  EXPECT_EQ(laptop->Who(), "loginVerificationError");
  EXPECT_EQ(phone->Who(), "loginVerificationError") << "the other session ends too";
  EXPECT_EQ(SignedIn("gina", "Gina#2026")->Who(), "gina");
  EXPECT_EQ(hal->Who(), "hal");
}

// Passwords are stored salted and slow, each account with a salt of its own; an account of
// the old form signs in and has the new form from then on; passphrases are accepted.
TEST_F(AccountSessionTest, PasswordsAreStoredSaltedPerAccount) {
  ASSERT_EQ(CreateAccount("ivy", "Same#2024"), kOk);
  ASSERT_EQ(CreateAccount("jon", "Same#2024"), kOk);
  auto stored = [&](const std::string& name) {
    auto r = db_->QueryRow("SELECT password, password_hash FROM `user` WHERE name=?", {name});
    return r.ok() ? std::make_pair((*r)[0].Text(), (*r)[1].Text()) : std::make_pair(std::string("?"), std::string());
  };
  EXPECT_EQ(stored("ivy").first, "");
  EXPECT_TRUE(stored("ivy").second.starts_with("pbkdf2_sha256$310000$")) << stored("ivy").second;
  EXPECT_NE(stored("ivy").second, stored("jon").second) << "one password, two stored values";
  EXPECT_EQ(SignedIn("ivy", "Same#2024")->Who(), "ivy");
  EXPECT_EQ(stored("vireon").first, "") << "the built-in account too";

  // An account stored by an earlier version: the MD5 of the default Salt and the password.
  ASSERT_TRUE(db_->Exec("INSERT INTO `user` (name, password, enabled) VALUES ('kim', ?, 1)",
                        {utils::MD5("vireon-saltKim#2020")})
                  .ok());
  EXPECT_EQ(Visitor(server_.Base()).Login("kim", "kim#2020"),
            ErrorBody("requestError.invalidParams", "invalid user or password not right"));
  EXPECT_EQ(stored("kim").first, utils::MD5("vireon-saltKim#2020"));
  auto kim = SignedIn("kim", "Kim#2020");
  EXPECT_EQ(stored("kim").first, "");
  EXPECT_TRUE(stored("kim").second.starts_with("pbkdf2_sha256$")) << stored("kim").second;
  EXPECT_EQ(kim->Who(), "kim") << "the replacement keeps the session";
  EXPECT_EQ(SignedIn("kim", "Kim#2020")->Who(), "kim");

  const std::string passphrase = "Correct horse battery staple, 4 words & more to 64 characters!!!";
  ASSERT_EQ(passphrase.size(), 64u);
  EXPECT_EQ(CreateAccount("lea", passphrase), kOk);
  EXPECT_EQ(SignedIn("lea", passphrase)->Who(), "lea");
}

// Served over https the session cookie is Secure; HttpOnly, SameSite=Lax and Path=/ stay.
TEST(SessionCookie, SecureWithAnHttpsPublicHost) {
  for (bool https : {true, false}) {
    ServerProcess server({.conf = std::string("PublicHost = ") + (https ? "https" : "http") + "://vireon.test\n"});
    ASSERT_TRUE(server.started()) << server.Output();
    Visitor v(server.Base());
    ASSERT_EQ(v.Login("vireon", kInitialPassword), Welcome("vireon"));
    const std::string secure = https ? "; Secure" : "";
    EXPECT_EQ(v.set_cookie_header(), v.cookie() + "; Path=/; HttpOnly; SameSite=Lax" + secure);
    EXPECT_EQ(v.Post("/v1/user/logout"), "");
    EXPECT_EQ(v.set_cookie_header(), "vireon_uid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" + secure);
  }
}

// A session that cannot be stored (the session folder on a full file system) is an error
// answer, not a sign-in that leads back to the sign-in page; the sessions stored before keep
// working and the sign-in works again once there is room.
TEST_F(AccountSessionTest, ASignInWhoseSessionCannotBeStoredIsAnError) {
  const std::string folder = server_.dir().File("session");
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};
  auto before = SignedIn("vireon", kInitialPassword);
  // Filled to its last block.
  const std::string fill = folder + "/fill";
  if (std::FILE* f = std::fopen(fill.c_str(), "wb")) {
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  Visitor full(server_.Base());
  auto r = full.Call("/v1/user/login", OrderedJson{{"name", "vireon"}, {"password", kInitialPassword}}.dump());
  EXPECT_EQ(r.body, ErrorBody("internalError", "session cannot be stored: session file cannot be written: No space "
                                               "left on device"));
  EXPECT_EQ(full.set_cookie_header(), "") << "no cookie of a session that is not stored";
  EXPECT_EQ(before->Who(), "vireon") << "the stored session is intact";
  std::remove(fill.c_str());
  EXPECT_EQ(SignedIn("vireon", kInitialPassword)->Who(), "vireon");
}

// Sessions in Redis (a cluster on MariaDB): with Redis down a signed-in call is an outage,
// answered "internalError" with its cause, not a request to sign in again.
TEST(SessionStoreOutage, ASessionThatCannotBeReadIsAnInternalError) {
  testing::RedisServer redis;
  const std::string dsn = storage::testing::CreateMysqlDatabase("sessionoutage");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  ServerProcess server({.conf = ClusterNodeConf(*mysql, redis.port(), "10.0.7.", 1)});
  ASSERT_TRUE(server.started()) << server.Output();
  Visitor v(server.Base());
  ASSERT_EQ(v.Login("vireon", kInitialPassword), Welcome("vireon"));
  ASSERT_EQ(v.Who(), "vireon");
  redis.Stop();
  auto answer = OrderedJson::parse(v.Post("/v1/user/info"))["response"]["error"];
  EXPECT_EQ(answer["code"], "internalError") << answer.dump();
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("session: ")) << answer.dump();
  EXPECT_EQ(OrderedJson::parse(Visitor(server.Base()).Post("/v1/user/info"))["response"]["error"]["code"],
            "loginVerificationError")
      << "a caller without a session is still sent to sign in";
}

}  // namespace
}  // namespace vireon::cmd
