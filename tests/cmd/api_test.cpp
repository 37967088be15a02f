// The execution, workflow-variable, user and inbox endpoints through the real executable: a
// server on a free loopback port with its own folder (SQLite) and a private Redis. Rows the
// endpoints only read (workflows, runs, node runs, notices) are written into the server's
// database file by the test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/process_helpers.h"
#include "models/message.h"
#include "models/variable.h"
#include "storage/database.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/process.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/crypto.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {
namespace {

constexpr const char* kAdminPassword = "Vireon@24";  // the built-in account's initial password

// The gate's refusal: its message is the sign-in address made from PublicHost.
bool Refused(const std::string& body) {
  auto error = OrderedJson::parse(body)["response"]["error"];
  std::string message = error["message"];
  return error["code"] == "loginVerificationError" && message.starts_with("http://vireon.test") &&
         message.ends_with("/v1/user/login");
}

// One browser: keeps the session cookie the server sets.
class Browser {
 public:
  explicit Browser(const std::string& base) : http_(base) {}

  std::string Call(const std::string& method, const std::string& path, const std::string& body,
                   std::vector<std::string> headers = {}) {
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    auto r = http_.Call(method, path, body, headers);
    last_set_cookie_.clear();
    if (auto it = r.headers.find("set-cookie"); it != r.headers.end()) {
      last_set_cookie_ = it->second;
      cookie_ = it->second.substr(0, it->second.find(';'));
    }
    return r.body;
  }
  // "vireon_uid=<id>", as the browser sends it.
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }
  // The Set-Cookie header of the last answer ("" without one).
  const std::string& last_set_cookie() const { return last_set_cookie_; }
  std::string Post(const std::string& path, const std::string& body = "{}") {
    return Call("POST", path, body);
  }
  std::string Get(const std::string& path) { return Call("GET", path, ""); }
  OrderedJson Response(const std::string& path, const std::string& body = "{}") {
    return OrderedJson::parse(Post(path, body))["response"];
  }
  std::string Login(const std::string& name, const std::string& password) {
    return Post("/v1/user/login", OrderedJson{{"name", name}, {"password", password}}.dump());
  }

 private:
  testing::HttpClient http_;
  std::string cookie_;
  std::string last_set_cookie_;
};

class ApiTest : public ::testing::Test {
 protected:
  // With Redis: sessions, caches and counters there. Without: files and the process's memory.
  virtual bool WithRedis() const { return true; }

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    port_ = testing::FreePort();
    std::string conf =
        "httpport = " + std::to_string(port_) + "\nPublicHost = http://vireon.test\n" +
        "AllowedOrigins = https://editor.example\nConsumerStartDelayMs = 0\n" +
        "EmailApprovalLinkKey = k8secret\n" +
        "TelegramApiEndpoint = http://127.0.0.1:" + std::to_string(testing::FreePort()) + "\n";
    if (WithRedis()) {
      redis_ = std::make_unique<testing::RedisServer>();
      conf += "RedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis_->port()) + "\n";
    }
    dir_.Write("conf/app.conf", conf);
    std::string cmd = "cd '" + dir_.path() + "' && TZ=UTC exec '" VIREON_BINARY "'";
    server_ = std::make_unique<testing::Subprocess>(std::vector<std::string>{"sh", "-c", cmd},
                                                    dir_.File("out.log"));
    ASSERT_TRUE(testing::WaitForListener(server_->pid(), port_, 30000)) << testing::ReadFile(dir_.File("out.log"));
    storage::ResetDatabases();
    auto db =
        storage::Database::OpenSqlite(storage::SqliteConfig{dir_.File("vireon.db")}, {1, 2, {}});
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = db->get();
    ASSERT_TRUE(storage::RegisterDataBase("default", std::move(*db)).ok());
    admin_ = std::make_unique<Browser>(Base());
    ASSERT_EQ(admin_->Login("vireon", kAdminPassword), "{\"response\":{\"user\":\"vireon\"}}\n");
  }
  void TearDown() override {
    storage::ResetDatabases();
    server_.reset();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<Browser> SignedIn(const std::string& name, const std::string& password) {
    auto b = std::make_unique<Browser>(Base());
    EXPECT_EQ(b->Login(name, password), "{\"response\":{\"user\":\"" + name + "\"}}\n");
    return b;
  }
  void CreateAccount(const std::string& name, const std::string& password) {
    ASSERT_EQ(admin_->Post("/v1/user/create_account", OrderedJson{{"username", name},
                                                                  {"newPassword", password},
                                                                  {"passwordAgain", password}}
                                                          .dump()),
              kOk);
  }
  int64_t UserId(const std::string& name) {
    auto r = db_->QueryRow("SELECT id FROM `user` WHERE name=?", {name});
    return r.ok() ? (*r)[0].Int() : 0;
  }
  int64_t AddWorkflow(const std::string& user, const std::string& engine = "standard") {
    auto r = db_->Exec("INSERT INTO workflow (name, user, engine, apps) VALUES (?,?,?,?)",
                       {"flow of " + user, user, engine, "{}"});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->last_insert_id : 0;
  }
  // A standard run with two nodes; times are local texts as the store writes them.
  void AddExecution(const std::string& uid, const std::string& user, int64_t workflow_id,
                    const std::string& status, const std::string& create_at,
                    const std::string& update_at) {
    OrderedJson graph = {
        {"workflowId", workflow_id},
        {"name", "flow"},
        {"engine", "standard"},
        {"user", user},
        {"apps", {{{"instId", "n1"}, {"template", "manual-trigger"}}, {{"instId", "n2"}}}}};
    auto r = db_->Exec(
        "INSERT INTO execution (uid, workflow_id, name, mode, user, executor, status, engine, "
        "apps, trigger_data, "
        "create_at, update_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
        {uid, workflow_id, "flow", "test", user, user, status, "standard", graph.dump(),
         "{\"k\":1}", create_at, update_at});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  std::string StoredStatus(const std::string& uid) {
    auto r = db_->QueryRow("SELECT status FROM execution WHERE uid=?", {uid});
    return r.ok() ? (*r)[0].Text() : "";
  }
  std::string CachedStatus(const std::string& uid) {
    auto pool = std::make_shared<utils::RedisPool>(
        utils::RedisPoolOptions{},
        utils::MakeRedisConnect({"127.0.0.1", redis_->port(), "", 2000, 2000}));
    auto r = pool->Borrow().Command({"GET", "execution#status#" + uid});
    return r.ok() && !r->IsNil() ? r->str : "";
  }

  std::unique_ptr<testing::RedisServer> redis_;
  // Scenarios run with and without Redis.
  void AccountAdministration();
  void FailedSignIns();
  void SessionIdsAtSignInAndOut();

  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> server_;
  storage::Database* db_ = nullptr;
  std::unique_ptr<Browser> admin_;  // the built-in account, signed in
};

class ApiWithoutRedisTest : public ApiTest {
 protected:
  bool WithRedis() const override { return false; }
};

TEST_F(ApiTest, SignInAndOut) {
  Browser anon(Base());
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"not json", ErrorBody("requestError.invalidParams", "Invalid parameters")},
      {R"({"name":"vireon","password":7})",
       ErrorBody("requestError.invalidParams", "Invalid parameters")},
      {R"({"name":"vireon","password":"wrong"})",
       ErrorBody("requestError.invalidParams", "invalid user or password not right")},
      {R"({"name":"nobody","password":"Vireon@24"})",
       ErrorBody("requestError.invalidParams", "invalid user or password not right")},
  };
  for (const auto& c : cases) EXPECT_EQ(anon.Post("/v1/user/login", c.body), c.answer) << c.body;
  EXPECT_TRUE(Refused(anon.Post("/v1/user/info")));

  OrderedJson info = admin_->Response("/v1/user/info");
  EXPECT_EQ(info["user"], "vireon");
  EXPECT_EQ(info["defaultPwd"], true) << "the initial password is still in force";
  EXPECT_EQ(
      info.dump(),
      R"({"user":"vireon","nickname":"","logo":"","defaultPwd":true,"author":"https://vireon.io","email":"support@vireon.io","goPlugin":false})");
  EXPECT_EQ(admin_->Get("/v1/user/version").substr(0, 22), "{\"response\":{\"list\":[{");
  EXPECT_EQ(admin_->Post("/v1/user/logout"), "") << "the logout answers an empty body";
  EXPECT_TRUE(Refused(admin_->Post("/v1/user/info")));
}

// A cookie planted in the browser before (here: the planter's own signed-in session) is
// replaced at sign-in and ends there; a signed-out id is refused.
TEST_F(ApiTest, SessionIdsAtSignInAndOut) { SessionIdsAtSignInAndOut(); }
TEST_F(ApiWithoutRedisTest, SessionIdsAtSignInAndOut) { SessionIdsAtSignInAndOut(); }

void ApiTest::SessionIdsAtSignInAndOut() {
  CreateAccount("mallory", "Mallory#2024");
  CreateAccount("alice", "Alice#2024");
  auto mallory = SignedIn("mallory", "Mallory#2024");
  const std::string planted = mallory->cookie();
  ASSERT_NE(planted, "");

  Browser victim(Base());
  victim.set_cookie(planted);
  EXPECT_EQ(victim.Login("alice", "Alice#2024"), "{\"response\":{\"user\":\"alice\"}}\n");
  EXPECT_NE(victim.last_set_cookie(), "") << "the sign-in sets a new id";
  EXPECT_NE(victim.cookie(), planted);
  EXPECT_EQ(victim.Response("/v1/user/info")["user"], "alice");
  EXPECT_TRUE(Refused(mallory->Post("/v1/user/info"))) << "the planted id ends at the sign-in";

  const std::string signed_in = victim.cookie();
  EXPECT_EQ(victim.Post("/v1/user/logout"), "");
  EXPECT_EQ(victim.last_set_cookie(), "vireon_uid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  Browser copy(Base());
  copy.set_cookie(signed_in);
  EXPECT_TRUE(Refused(copy.Post("/v1/user/info"))) << "the signed-out id is gone from the store";
}

// Routes that need a session serve only calls from the trusted origins (PublicHost's and
// AllowedOrigins) or from clients that name none; the sign-in too; open routes serve anyone.
TEST_F(ApiTest, CrossSiteCalls) {
  const std::string denied = ErrorBody("permissionDenied", "cross-site request refused");
  struct Case {
    std::vector<std::string> headers;
    bool served;
  } cases[] = {
      {{"Origin: http://vireon.test"}, true},
      {{"Origin: HTTP://Vireon.Test"}, true},
      {{"Origin: https://editor.example"}, true},
      {{"Origin: http://evil.example", "Content-Type: text/plain"}, false},
      {{"Origin: http://vireon.test.evil.example"}, false},
      {{"Origin: null"}, false},
      {{"Referer: http://vireon.test/editor/#/workflows"}, true},
      {{"Referer: http://evil.example/page"}, false},
      {{"Referer: not an address"}, false},
      {{"Origin: http://vireon.test", "Referer: http://evil.example/"}, true},  // Origin decides
      {{}, true},
  };
  for (const auto& c : cases) {
    std::string label = c.headers.empty() ? "neither" : c.headers[0];
    std::string info = admin_->Call("POST", "/v1/user/info", "{}", c.headers);
    if (c.served) {
      EXPECT_EQ(OrderedJson::parse(info)["response"]["user"], "vireon") << label;
    } else {
      EXPECT_EQ(info, denied) << label;
    }
    Browser anon(Base());
    std::string login =
        anon.Call("POST", "/v1/user/login",
                  OrderedJson{{"name", "vireon"}, {"password", kAdminPassword}}.dump(), c.headers);
    EXPECT_EQ(login, c.served ? "{\"response\":{\"user\":\"vireon\"}}\n" : denied) << label;
    EXPECT_EQ(anon.cookie() != "", c.served) << label;
  }
  // An open route other than the sign-in answers a foreign page as before.
  EXPECT_NE(
      admin_->Call("POST", "/v1/workflow_template/list", "{}", {"Origin: http://evil.example"}),
      denied);
  EXPECT_TRUE(Refused(
      Browser(Base()).Call("POST", "/v1/user/info", "{}", {"Origin: https://editor.example"})));
}

TEST_F(ApiTest, AccountAdministration) { AccountAdministration(); }

void ApiTest::AccountAdministration() {
  CreateAccount("alice", "Alice#2024");
  auto alice = SignedIn("alice", "Alice#2024");
  auto body = [](std::string name, std::string pw, std::string again) {
    return OrderedJson{{"username", name}, {"newPassword", pw}, {"passwordAgain", again}}.dump();
  };
  struct Case {
    Browser* who;
    std::string body;
    std::string answer;
  } cases[] = {
      {alice.get(), body("carol", "Carol#2024", "Carol#2024"),
       ErrorBody("permissionDenied", "no permission (not admin)")},
      {admin_.get(), body("alice", "Alice#2024", "Other#2024"),
       ErrorBody("requestError.invalidParams", "Password not equal")},
      {admin_.get(), body("alice", "Alice#2024", "Alice#2024"),
       ErrorBody("requestError.invalidParams", "duplicate username, please user another")},
      {admin_.get(), body("a/b", "Carol#2024", "Carol#2024"),
       ErrorBody("requestError.invalidParams",
                 "invalid username: it must not be empty nor digits only nor contain \"#\", \"/\", "
                 "\"..\", white space or control characters")},
      {admin_.get(), body("carol", "abc", "abc"),
       ErrorBody("requestError.invalidParams", "password length need at least 5")},
      {admin_.get(), body("carol", "carol2024!", "carol2024!"),
       ErrorBody("requestError.invalidParams", "password need A-Z")},
      {admin_.get(), R"({"username":5})", ""},  // the decoder's text follows the prefix
      {admin_.get(), body("carol", "Carol#2024", "Carol#2024"), kOk},
  };
  for (const auto& c : cases) {
    std::string got = c.who->Post("/v1/user/create_account", c.body);
    if (c.answer.empty()) {
      EXPECT_NE(got.find("\"message\":\"Invalid parameters:"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.body;
    }
  }

  // Lists: everything for the administrator, the caller alone for anyone else.
  OrderedJson all = admin_->Response("/v1/user/list", R"({"limit":150})");
  EXPECT_EQ(all["total"], 3);
  OrderedJson own = alice->Response("/v1/user/list", R"({"keyword":"carol"})");
  EXPECT_EQ(own["total"], 1);
  EXPECT_EQ(own["list"][0]["name"], "alice");
  EXPECT_EQ(own["list"][0].size(), 10u);
  EXPECT_EQ(own["list"][0]["createAt"].get<std::string>().size(), 19u) << "YYYY-MM-DD hh:mm:ss";
  EXPECT_EQ(alice->Response("/v1/user/search", R"({"keyword":""})").dump(),
            R"({"total":0,"list":[]})");
  OrderedJson found = alice->Response("/v1/user/search", R"({"keyword":"CAR"})");
  EXPECT_EQ(found["total"], 1);
  EXPECT_EQ(found["list"][0]["name"], "carol");

  // Another user's password: the administrator only; that user's sessions end.
  std::string reset =
      OrderedJson{{"username", "alice"}, {"newPassword", "Alice#2025"}, {"telegramID", "42"}}
          .dump();
  EXPECT_EQ(alice->Post("/v1/user/modify_user_password", reset),
            ErrorBody("permissionDenied", "no permission"));
  EXPECT_EQ(admin_->Post("/v1/user/modify_user_password", reset), kOk);
  EXPECT_EQ(admin_->Post("/v1/user/modify_user_password",
                         R"({"username":"nobody","newPassword":"Nobody#2025"})"),
            kOk);
  EXPECT_TRUE(Refused(alice->Post("/v1/user/info")));
  alice = SignedIn("alice", "Alice#2025");

  // Disabling: the administrator only, never itself; the disabled account's session ends
  // at its next request and it cannot sign in until enabled again.
  std::string alice_id = OrderedJson{{"id", UserId("alice")}}.dump();
  EXPECT_EQ(alice->Post("/v1/user/enabled", alice_id),
            ErrorBody("permissionDenied", "no permission"));
  EXPECT_EQ(admin_->Post("/v1/user/enabled", OrderedJson{{"id", UserId("vireon")}}.dump()),
            ErrorBody("permissionDenied", "Can not operate on yourself"));
  EXPECT_EQ(admin_->Post("/v1/user/enabled", R"({"id":99999})"),
            ErrorBody("internalError", "internalError"));
  EXPECT_EQ(admin_->Post("/v1/user/enabled", R"({"id":"x"})"),
            ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));
  EXPECT_EQ(admin_->Post("/v1/user/enabled", alice_id), kOk);
  EXPECT_TRUE(Refused(alice->Post("/v1/user/info")));
  Browser again(Base());
  EXPECT_EQ(again.Login("alice", "Alice#2025"),
            ErrorBody("requestError.invalidParams", "invalid user or password not right"));
  EXPECT_EQ(admin_->Response("/v1/user/list")["total"], 2) << "disabled accounts are not listed";
  EXPECT_EQ(admin_->Post("/v1/user/enabled", alice_id), kOk);
  EXPECT_TRUE(Refused(alice->Post("/v1/user/info"))) << "the ended session stays ended";
  alice = SignedIn("alice", "Alice#2025");

  // Deleting: never the caller; a deleted account's session ends too.
  EXPECT_EQ(alice->Post("/v1/user/delete", R"({"ids":[1]})"),
            ErrorBody("permissionDenied", "Permission Denied"));
  EXPECT_EQ(admin_->Post("/v1/user/delete",
                         OrderedJson{{"ids", {UserId("alice"), UserId("vireon")}}}.dump()),
            ErrorBody("permissionDenied", "Can not delete yourself"));
  EXPECT_NE(UserId("alice"), 0) << "nothing deleted";
  EXPECT_EQ(admin_->Post("/v1/user/delete", "[1]"),
            ErrorBody("requestError.invalidParams", "Invalid parameters"));
  EXPECT_EQ(admin_->Post("/v1/user/delete", OrderedJson{{"ids", {UserId("alice")}}}.dump()), kOk);
  EXPECT_EQ(UserId("alice"), 0);
  EXPECT_TRUE(Refused(alice->Post("/v1/user/info")));
}

TEST_F(ApiTest, OwnPasswordChange) {
  CreateAccount("dave", "Dave#2024");
  auto dave = SignedIn("dave", "Dave#2024");
  auto change = [](std::string old_pw, std::string pw, std::string again) {
    return OrderedJson{{"oldPassword", old_pw}, {"newPassword", pw}, {"passwordAgain", again}}
        .dump();
  };
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {change("Dave#2024", "Dave#2025", "Dave#2026"),
       ErrorBody("requestError.invalidParams", "Password not equal")},
      {change("wrong", "Dave#2025", "Dave#2025"),
       ErrorBody("internalError", "dave Invalid user or password not right")},
      {change("Dave#2024", "dave", "dave"),
       ErrorBody("requestError.invalidParams", "password length need at least 5")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dave->Post("/v1/user/modify_password", c.body), c.answer) << c.body;
  EXPECT_EQ(dave->Response("/v1/user/info")["user"], "dave")
      << "a refused change keeps the session";
  EXPECT_NE(dave->Post("/v1/user/modify_password", "{").find("\"message\":\"Invalid parameters:"),
            std::string::npos);

  EXPECT_EQ(dave->Post("/v1/user/modify_password", change("Dave#2024", "Dave#2025", "Dave#2025")),
            kOk);
  EXPECT_NE(dave->Post("/v1/user/info").find("loginVerificationError"), std::string::npos)
      << "signed out";
  SignedIn("dave", "Dave#2025");

  std::string own = change(kAdminPassword, "Admin#2025", "Admin#2025");
  EXPECT_EQ(admin_->Post("/v1/user/modify_password", own), kOk);
  EXPECT_EQ(SignedIn("vireon", "Admin#2025")->Response("/v1/user/info")["defaultPwd"], false);
}

// The same rules with the session files and the in-process counters.
TEST_F(ApiWithoutRedisTest, AccountAdministration) { AccountAdministration(); }
TEST_F(ApiWithoutRedisTest, FailedSignInsCountPerHostOverManyConnections) { FailedSignIns(); }
TEST_F(ApiTest, FailedSignInsCountPerHostOverManyConnections) { FailedSignIns(); }

void ApiTest::FailedSignIns() {
  for (int i = 0; i < 10; ++i) {
    Browser attempt(Base());  // a connection of its own each time
    EXPECT_EQ(attempt.Login("vireon", "wrong"),
              ErrorBody("requestError.invalidParams", "invalid user or password not right"));
  }
  Browser last(Base());
  EXPECT_EQ(
      last.Login("vireon", kAdminPassword),
      ErrorBody("requestError.invalidParams", "too many failures, please try again after an hour"));
}

TEST_F(ApiTest, Executions) {
  CreateAccount("alice", "Alice#2024");
  CreateAccount("bob", "Bob#2024x");
  auto alice = SignedIn("alice", "Alice#2024");
  auto bob = SignedIn("bob", "Bob#2024x");
  int64_t older = AddWorkflow("alice");
  int64_t wf = AddWorkflow("alice");
  int64_t bobs_wf = AddWorkflow("bob");
  // Stored times keep whole seconds (MySQL's timestamp columns, SQLite's as read back).
  AddExecution("1001", "alice", wf, "done", "2026-03-10 10:00:00", "2026-03-10 10:00:00");
  AddExecution("1002", "alice", wf, "error", "2026-03-10 10:00:00", "2026-03-10 10:00:01");
  AddExecution("1003", "alice", wf, "doing", "2026-03-10 10:00:00", "2026-03-10 10:05:00");
  AddExecution("1004", "alice", wf, "done", "2026-03-10 10:00:02", "2026-03-10 10:01:03");
  AddExecution("1005", "alice", wf, "done", "2026-03-10 10:00:01", "2026-03-10 10:00:00");
  AddExecution("1006", "alice", older, "done", "2026-03-10 10:00:00", "2026-03-10 10:00:00");
  AddExecution("2001", "bob", bobs_wf, "doing", "2026-03-10 10:00:00", "2026-03-10 10:00:00");
  OrderedJson node = {
      {"instId", "n1"},
      {"runtime", {{"output", {{{"a", 1}}}}, {"status", "done"}, {"startAt", "s"}}}};
  ASSERT_TRUE(db_->Exec("INSERT INTO app_inst (uid, `index`, execution_uid, workflow_id, node_id, "
                        "user, apps, status) "
                        "VALUES ('9001', 0, '1001', ?, 'n1', 'alice', ?, 'done')",
                        {wf, node.dump()})
                  .ok());

  // Counts: the caller's runs only; the same under "/v1/job".
  std::string counts = alice->Post("/v1/execution/info", "not read");
  EXPECT_EQ(counts,
            "{\"response\":{\"todoCnt\":0,\"doingCnt\":1,\"doneCnt\":4,\"errCnt\":1,\"pauseCnt\":0,"
            "\"stopCnt\":0,"
            "\"stoppingCnt\":0,\"resumeCnt\":0}}\n");
  EXPECT_EQ(alice->Post("/v1/job/info"), counts);
  EXPECT_EQ(bob->Response("/v1/execution/info")["doneCnt"], 0);
  EXPECT_EQ(admin_->Response("/v1/execution/info")["doingCnt"], 0);

  // The list: the newest workflow by default, newest run first, costs by duration.
  OrderedJson list = alice->Response("/v1/execution/list");
  EXPECT_EQ(list["workflowId"], wf);
  EXPECT_EQ(list["total"], 5);
  ASSERT_EQ(list["list"].size(), 5u);
  std::map<std::string, std::string> costs;
  for (const auto& e : list["list"]) costs[e["uid"]] = e["cost"];
  EXPECT_EQ(costs, (std::map<std::string, std::string>{{"1001", "0(ms)"},
                                                       {"1002", "1.000(s)"},
                                                       {"1003", "-"},
                                                       {"1004", "61.000(s)"},
                                                       {"1005", "0(s)"}}));
  EXPECT_EQ(
      list["list"][0].dump(),
      R"({"workflowId":)" + std::to_string(wf) +
          R"x(,"uid":"1005","name":"flow","status":"done","enabled":false,"startAt":"2026-03-10T10:00:01Z","endAt":"2026-03-10T10:00:00Z","cost":"0(s)","executor":"alice","engine":"standard"})x");
  EXPECT_EQ(list["list"][2]["uid"], "1003");
  EXPECT_EQ(list["list"][2]["endAt"], "0001-01-01T00:00:00Z") << "a running execution has no end";
  EXPECT_EQ(list["list"][1]["startAt"], "2026-03-10T10:00:02Z");

  struct Case {
    std::string body;
    std::string answer;  // whole body, or "" to check the total below
    int64_t total;
  } cases[] = {
      {R"({"status":["error","done"]})", "", 1},
      {R"({"limit":0,"offset":-3})", "", 5},
      {R"({"limit":2,"offset":1})", "", 5},
      {OrderedJson{{"workflowId", older}}.dump(), "", 1},
      {OrderedJson{{"workflowId", bobs_wf}}.dump(),
       "{\"response\":{\"workflowId\":" + std::to_string(bobs_wf) + ",\"total\":0,\"list\":[]}}\n",
       0},
      {R"({"workflowId":999999})", ErrorBody("internalError", "LIST_EXECUTION_FAIL"), 0},
      {R"({"limit":"x"})", "", -1},
      {"[]", "", -1},
  };
  for (const auto& c : cases) {
    std::string got = alice->Post("/v1/execution/list", c.body);
    if (!c.answer.empty()) {
      EXPECT_EQ(got, c.answer) << c.body;
    } else if (c.total < 0) {
      EXPECT_NE(got.find("requestError.invalidParams"), std::string::npos) << c.body << " " << got;
    } else {
      EXPECT_EQ(OrderedJson::parse(got)["response"]["total"], c.total) << c.body << " " << got;
    }
  }
  EXPECT_EQ(alice->Response("/v1/execution/list", R"({"limit":2})")["list"].size(), 2u);
  CreateAccount("carol", "Carol#2024");
  EXPECT_EQ(SignedIn("carol", "Carol#2024")->Post("/v1/execution/list"),
            "{\"response\":{\"workflowId\":0,\"total\":0,\"list\":[]}}\n")
      << "no workflow, nothing listed";

  // One run with its node runtimes; another user's is not found.
  OrderedJson run =
      alice->Response("/v1/execution/get", R"({"workflowId":0,"uid":"1001","engine":"standard"})");
  EXPECT_EQ(run["uid"], "1001");
  EXPECT_EQ(run["status"], "done");
  EXPECT_EQ(run["mode"], "test");
  EXPECT_EQ(run["triggerData"], "{\"k\":1}");
  EXPECT_EQ(run["apps"][0]["runtime"]["output"], OrderedJson::parse(R"([{"a":1}])"));
  EXPECT_EQ(run["apps"][1]["runtime"], nullptr) << "a node that has not run has no runtime";
  std::vector<std::string> keys;
  for (auto& [k, v] : run.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 13u);
  struct GetCase {
    std::string body;
    std::string answer;
  } gets[] = {
      {R"({"uid":"2001","engine":"standard"})", ErrorBody("internalError", "not found")},
      {R"({"uid":"1001","engine":"nope"})", ErrorBody("internalError", "invalid engine:nope")},
      {R"({"uid":1001})", ""},
  };
  for (const auto& g : gets) {
    std::string got = alice->Post("/v1/execution/get", g.body);
    if (g.answer.empty()) {
      EXPECT_NE(got.find("requestError.invalidParams"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, g.answer) << g.body;
    }
  }

  // Pause and resume are stored; stop is announced on the cached status. Another user's run,
  // an unknown one and an engine the run cannot be read with change nothing and answer {}.
  EXPECT_EQ(alice->Post("/v1/execution/pause", R"({"uid":"1003","engine":"standard"})"), kOk);
  EXPECT_EQ(StoredStatus("1003"), "pause");
  EXPECT_EQ(alice->Post("/v1/job/resume", R"({"uid":"1003","engine":"standard"})"), kOk);
  EXPECT_EQ(StoredStatus("1003"), "resume");
  EXPECT_EQ(alice->Post("/v1/execution/stop", R"({"uid":"1003","engine":"standard"})"), kOk);
  EXPECT_EQ(CachedStatus("1003"), "stop");
  EXPECT_EQ(StoredStatus("1003"), "resume") << "a stop reaches the run through its cached status";
  for (std::string path :
       {"/v1/execution/pause", "/v1/execution/resume", "/v1/execution/stop", "/v1/job/stop"}) {
    EXPECT_EQ(alice->Post(path, R"({"uid":"2001","engine":"standard"})"), kOk) << path;
    EXPECT_EQ(alice->Post(path, R"({"uid":"2001","engine":""})"), kOk) << path;
    EXPECT_EQ(alice->Post(path, R"({"uid":"777","engine":"standard"})"), kOk) << path;
    EXPECT_NE(alice->Post(path, "not json").find("requestError.invalidParams"), std::string::npos)
        << path;
  }
  EXPECT_EQ(alice->Post("/v1/execution/pause", R"({"uid":"1001","engine":""})"), kOk);
  EXPECT_EQ(StoredStatus("1001"), "done");
  EXPECT_EQ(StoredStatus("2001"), "doing");
  EXPECT_EQ(CachedStatus("2001"), "");
  EXPECT_EQ(CachedStatus("777"), "");
}

TEST_F(ApiTest, WorkflowVariables) {
  CreateAccount("alice", "Alice#2024");
  CreateAccount("bob", "Bob#2024x");
  auto alice = SignedIn("alice", "Alice#2024");
  auto bob = SignedIn("bob", "Bob#2024x");
  int64_t wf = AddWorkflow("alice");
  int64_t bobs_wf = AddWorkflow("bob");
  auto create = [&](const std::string& key, const std::string& value, const std::string& type,
                    int64_t id = 0) {
    return OrderedJson{{"workflowId", id ? id : wf}, {"key", key}, {"value", value}, {"type", type}}
        .dump();
  };
  const std::string bad_name = ErrorBody(
      "requestError.invalidParams", "invalid variable name, which must meets regex:[a-zA-Z_]+\\w+");
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"not json", ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID")},
      {R"({"workflowId":"1"})", ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID")},
      {R"({"key":"ab"})",
       ErrorBody("requestError.invalidParams", "please save the workflow first")},
      {create("_1", "x", "string"), kOk},
      {create("a1b", "1e3", "number"), kOk},
      {create("ab", "-0.5", "number"), kOk},
      {create("flag", "abc", "boolean"), kOk},
      {create("a", "", "string"), bad_name},
      {create("1a", "", "string"), bad_name},
      {create("a-b", "", "string"), bad_name},
      {create("", "", "string"), bad_name},
      {create("num", "abc", "number"),
       ErrorBody("requestError.invalidParams", "abc is not number format")},
      {create("zz", "1", "string", bobs_wf),
       ErrorBody("permissionDenied", "requestError.invalidParams")},
      {create("zz", "1", "string", 999999),
       ErrorBody("requestError.invalidParams", "no row found")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alice->Post("/v1/local_variable/create", c.body), c.answer) << c.body;

  OrderedJson list =
      alice->Response("/v1/local_variable/list", OrderedJson{{"workflowId", wf}}.dump());
  EXPECT_EQ(list["total"], 4);
  std::vector<std::string> keys;
  for (const auto& v : list["list"]) keys.push_back(v["variableKey"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"_1", "a1b", "ab", "flag"}));
  EXPECT_EQ(list["list"][1]["variableValue"], "1e3");
  EXPECT_EQ(list["list"][1]["runtimeValue"], "");
  EXPECT_EQ(list["list"][1]["user"], "alice");
  EXPECT_EQ(list["list"][1].size(), 9u);
  EXPECT_EQ(list["list"][1]["createAt"].get<std::string>().back(), 'Z');
  EXPECT_EQ(
      bob->Response("/v1/local_variable/list", OrderedJson{{"workflowId", wf}}.dump())["total"], 0)
      << "another user's declarations are not listed";

  // The values of one run replace the stored runtime values of their keys.
  models::LocalVariable decl;
  decl.WorkflowId = wf;
  decl.User = "alice";
  decl.VariableKey = "ab";
  ASSERT_TRUE(models::CreateOrUpdateLocalVariableInst(decl, "5001", "42").ok());
  OrderedJson run =
      alice->Response("/v1/local_variable/list", R"({"executionUid":"5001","workflowId":123})");
  EXPECT_EQ(run["total"], 4);
  EXPECT_EQ(run["list"][2]["runtimeValue"], "42");
  EXPECT_EQ(run["list"][1]["runtimeValue"], "");
  EXPECT_EQ(alice->Post("/v1/local_variable/list", R"({"executionUid":"5002"})"),
            "{\"response\":{\"total\":0,\"list\":[]}}\n");
  EXPECT_EQ(bob->Post("/v1/local_variable/list", R"({"executionUid":"5001"})"),
            "{\"response\":{\"total\":0,\"list\":[]}}\n");

  EXPECT_EQ(alice->Post("/v1/local_variable/delete",
                        OrderedJson{{"workflowId", wf}, {"keys", OrderedJson::array()}}.dump()),
            ErrorBody("requestError.invalidParams", "Please select target!"));
  EXPECT_EQ(alice->Post("/v1/local_variable/delete", "{"),
            ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));
  EXPECT_EQ(bob->Post("/v1/local_variable/delete",
                      OrderedJson{{"workflowId", wf}, {"keys", {"ab"}}}.dump()),
            kOk);
  EXPECT_EQ(alice->Post("/v1/local_variable/delete",
                        OrderedJson{{"workflowId", wf}, {"keys", {"ab", "missing"}}}.dump()),
            kOk);
  EXPECT_EQ(
      alice->Response("/v1/local_variable/list", OrderedJson{{"workflowId", wf}}.dump())["total"],
      3)
      << "only the caller's declarations are deleted";
}

TEST_F(ApiTest, Inbox) {
  CreateAccount("alice", "Alice#2024");
  CreateAccount("bob", "Bob#2024x");
  auto alice = SignedIn("alice", "Alice#2024");
  auto bob = SignedIn("bob", "Bob#2024x");
  for (auto title : {"one", "two", "three"})
    ASSERT_TRUE(models::AddOrUpdateMessage("alice", "Product", title, "<p>x</p>").ok());
  ASSERT_TRUE(models::AddOrUpdateMessage("bob", "Product", "one", "<p>x</p>").ok());

  EXPECT_EQ(alice->Get("/v1/user/new_message"), "{\"response\":{\"unRead\":3}}\n");
  OrderedJson page = alice->Response("/v1/message/list", R"({"limit":500})");
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["list"].size(), 3u);
  EXPECT_EQ(page["list"][0].size(), 11u) << "every key of the record";
  EXPECT_EQ(page["list"][0]["title"], "one");
  EXPECT_EQ(page["list"][0]["content"], "");
  int64_t first = page["list"][0]["id"];
  int64_t bobs = bob->Response("/v1/message/list")["list"][0]["id"];

  OrderedJson detail =
      OrderedJson::parse(alice->Get("/v1/message/detail/" + std::to_string(first)))["response"];
  EXPECT_EQ(detail["title"], "one");
  EXPECT_EQ(detail["content"], "<p>x</p>");
  EXPECT_EQ(detail["createAt"].get<std::string>().size(), 19u);
  EXPECT_EQ(alice->Response("/v1/message/list", R"({"status":-1})")["total"], 2)
      << "read by its detail";
  const std::string empty =
      "{\"response\":{\"title\":\"\",\"content\":\"\",\"createAt\":\"0001-01-01 00:00:00\"}}\n";
  EXPECT_EQ(alice->Get("/v1/message/detail/" + std::to_string(bobs)), empty);
  EXPECT_EQ(alice->Get("/v1/message/detail/abc"), empty);
  EXPECT_EQ(bob->Get("/v1/user/new_message"), "{\"response\":{\"unRead\":1}}\n");

  for (std::string path : {"/v1/message/list", "/v1/message/read", "/v1/message/delete"}) {
    for (std::string bad : {"nope", R"({"limit":"x","ids":"1"})", R"({"status":1.5,"isAll":1})"}) {
      EXPECT_EQ(alice->Post(path, bad),
                ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID"))
          << path << bad;
    }
  }
  EXPECT_EQ(alice->Post("/v1/message/read", R"({"ids":[],"isAll":false})"), kOk);
  EXPECT_EQ(alice->Get("/v1/user/new_message"), "{\"response\":{\"unRead\":2}}\n");
  EXPECT_EQ(alice->Post("/v1/message/read", OrderedJson{{"ids", {bobs}}, {"isAll", true}}.dump()),
            kOk);
  EXPECT_EQ(alice->Get("/v1/user/new_message"), "{\"response\":{\"unRead\":0}}\n");
  EXPECT_EQ(bob->Get("/v1/user/new_message"), "{\"response\":{\"unRead\":1}}\n");

  EXPECT_EQ(alice->Post("/v1/message/delete", OrderedJson{{"ids", {first, bobs}}}.dump()), kOk);
  EXPECT_EQ(alice->Response("/v1/message/list")["total"], 2);
  EXPECT_EQ(alice->Post("/v1/message/delete", R"({"isAll":true})"), kOk);
  EXPECT_EQ(alice->Response("/v1/message/list")["total"], 0);
  EXPECT_EQ(bob->Response("/v1/message/list")["total"], 1) << "another user's inbox stays";
}

// ---- approvals, forms and e-mail approval pages ----------------------------------------

TEST_F(ApiTest, Approvals) {
  CreateAccount("alice", "Alice#2024");
  CreateAccount("bob", "Bob#2024x");
  auto alice = SignedIn("alice", "Alice#2024");
  auto bob = SignedIn("bob", "Bob#2024x");
  auto add = [&](const std::string& name, const std::string& attr, int64_t status,
                 std::vector<std::pair<std::string, int64_t>> answers) {
    auto a = db_->Exec(
        "INSERT INTO approval (workflow_user, execution_uid, app_inst_id, `index`, name, content, "
        "users, attr, status) VALUES ('owner', ?, 'n1', 0, ?, 'body', 'alice,bob', ?, ?)",
        {"run-" + name, name, attr, status});
    EXPECT_TRUE(a.ok()) << a.status().message();
    std::vector<int64_t> ids;
    for (const auto& [user, st] : answers) {
      auto op = db_->Exec(
          "INSERT INTO approval_operation (approval_id, user, name, status) VALUES (?,?,?,?)",
          {a->last_insert_id, user, name, st});
      ids.push_back(op->last_insert_id);
    }
    return std::make_pair(a->last_insert_id, ids);
  };
  auto [pay, pay_ops] = add("Pay invoice", "ALL", 0, {{"alice", 0}, {"bob", 0}});
  auto [trip, trip_ops] = add("Trip", "ANY", 1, {{"alice", 1}});
  auto [late, late_ops] = add("Late", "ANY", -99, {{"alice", -99}});

  struct Case {
    std::string body;
    std::vector<int64_t> ids;  // operation ids, newest first
  } lists[] = {
      {"{}", {late_ops[0], trip_ops[0], pay_ops[0]}},
      {R"({"status":"todo"})", {pay_ops[0]}},
      {R"({"status":"done"})", {trip_ops[0]}},
      {R"({"keyword":"pAY"})", {pay_ops[0]}},
      {R"({"limit":1,"offset":1})", {trip_ops[0]}},
  };
  for (const auto& c : lists) {
    OrderedJson page = alice->Response("/v1/approval/list", c.body);
    std::vector<int64_t> got;
    for (const auto& item : page["list"]) got.push_back(item["id"]);
    EXPECT_EQ(got, c.ids) << c.body;
  }
  OrderedJson first = alice->Response("/v1/approval/list", R"({"status":"todo"})")["list"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "approvalId", "name", "users", "content", "attr",
                                            "operation", "comment", "finalStatus", "createAt",
                                            "updateAt"}));
  EXPECT_EQ(first["finalStatus"], "doing");
  EXPECT_EQ(alice->Response("/v1/approval/list", R"({"keyword":"late"})")["list"][0]["finalStatus"],
            "timeout");
  EXPECT_EQ(alice->Post("/v1/approval/list", "[1]"),
            ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));

  struct GetCase {
    Browser* who;
    std::string path;
    std::string error;  // "" for the approval
  } gets[] = {
      {alice.get(), "/v1/approval/get/" + std::to_string(pay), ""},
      {alice.get(), "/v1/approval/get/x1", "REQUEST_PARAMS_INVALID"},
      {admin_.get(), "/v1/approval/get/" + std::to_string(pay), "no row found"},
  };
  for (const auto& g : gets) {
    OrderedJson r = OrderedJson::parse(g.who->Get(g.path))["response"];
    if (g.error.empty()) {
      EXPECT_EQ(r["name"], "Pay invoice") << g.path;
      EXPECT_EQ(r["status"], 0);
    } else {
      EXPECT_EQ(r["error"]["message"], g.error) << g.path;
    }
  }

  const std::string finished = "[" + std::to_string(trip) + "] Trip is finished";
  struct SubmitCase {
    Browser* who;
    std::string body;
    std::string answer;
  } submits[] = {
      {alice.get(), R"({"ids":[],"status":1})",
       ErrorBody("requestError.invalidParams", "Ids is required")},
      {alice.get(), OrderedJson{{"ids", {pay_ops[0]}}, {"status", 5}}.dump(),
       ErrorBody("requestError.invalidParams", "status must be 1 or -1")},
      {alice.get(), "nope", ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID")},
      {alice.get(), OrderedJson{{"ids", {trip_ops[0], pay_ops[0]}}, {"status", 1}}.dump(),
       ErrorBody("internalError",
                 "[" + std::to_string(trip_ops[0]) + "] submit error:" + finished)},
      {bob.get(), OrderedJson{{"ids", {pay_ops[0]}}, {"status", 1}}.dump(),
       ErrorBody("internalError",
                 "[" + std::to_string(pay_ops[0]) + "] submit error:no row found")},
      {alice.get(), OrderedJson{{"ids", {pay_ops[0]}}, {"status", 1}, {"comment", "fine"}}.dump(),
       kOk},
      {bob.get(), OrderedJson{{"ids", {pay_ops[1]}}, {"status", -1}}.dump(), kOk},
  };
  for (const auto& c : submits) EXPECT_EQ(c.who->Post("/v1/approval/submit", c.body), c.answer) << c.body;
  auto decided = db_->QueryRow("SELECT status, is_timeout FROM approval WHERE id=?", {pay});
  EXPECT_EQ((*decided)[0].Int(), -1);
  EXPECT_EQ((*decided)[1].Int(), 1);
  EXPECT_EQ(alice->Response("/v1/approval/list", R"({"keyword":"pay"})")["list"][0]["comment"], "fine");
}

TEST_F(ApiTest, Forms) {
  CreateAccount("alice", "Alice#2024");
  CreateAccount("bob", "Bob#2024x");
  auto alice = SignedIn("alice", "Alice#2024");
  auto bob = SignedIn("bob", "Bob#2024x");
  auto workflow = [&](const std::string& user, const std::string& start, bool enabled) {
    OrderedJson graph = {{"engine", "standard"}, {"user", user}, {"apps", OrderedJson::array()}};
    if (!start.empty()) {
      graph["apps"] = {{{"instId", "s1"},
                        {"name", "Order form"},
                        {"template", start},
                        {"positions", {10, 20}},
                        {"connections", OrderedJson::array()}}};
    }
    auto r = db_->Exec(
        "INSERT INTO workflow (name, user, engine, apps, enabled, trigger_app) VALUES (?,?,?,?,?,?)",
        {"form flow", user, "standard", graph.dump(), enabled, start});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r->last_insert_id;
  };
  const int64_t wf = workflow("alice", "form-trigger", true);
  const int64_t off = workflow("alice", "form-trigger", false);
  const int64_t plain = workflow("alice", "start-trigger", true);
  const int64_t empty = workflow("alice", "", true);
  const std::string doc =
      R"({"fields":[{"__config__":{"label":"Qty"},"__vModel__":"qty","__slot__":{"options":null},"style":{},"junk":1}],"formBtns":true})";

  // Drafts: only the workflow's owner saves them.
  auto form = [&](int64_t id) {
    return OrderedJson{{"workflowId", id}, {"instId", "s1"}, {"name", "Order"}, {"jsonStr", doc}}
        .dump();
  };
  EXPECT_EQ(bob->Post("/v1/form/add", form(wf)),
            ErrorBody("requestError.invalidParams", "Not Owner"));
  EXPECT_EQ(bob->Post("/v1/form/update", form(wf)),
            ErrorBody("requestError.invalidParams", "Not Owner"));
  for (int64_t id : {wf, off, plain, empty}) {
    OrderedJson added = alice->Response("/v1/form/add", form(id));
    EXPECT_GT(added["id"].get<int64_t>(), 0);
    EXPECT_EQ(added["uid"].get<std::string>().size(), 32u);
  }
  auto trigger = db_->QueryRow("SELECT is_trigger FROM form WHERE workflow_id=?", {wf});
  EXPECT_EQ((*trigger)[0].Int(), 1);
  EXPECT_EQ(
      alice->Post(
          "/v1/form/update",
          OrderedJson{{"workflowId", wf}, {"instId", "s1"}, {"name", "Order v2"}, {"jsonStr", doc}}
              .dump()),
      kOk);
  OrderedJson got =
      alice->Response("/v1/form/get", OrderedJson{{"workflowId", wf}, {"instId", "s1"}}.dump());
  EXPECT_EQ(got["name"], "Order v2");
  EXPECT_EQ(got["user"], "alice");
  // Anyone signed in fills in a form-trigger workflow's form, so anyone reads it; the form of
  // any other node stays its owner's.
  OrderedJson shared =
      bob->Response("/v1/form/get", OrderedJson{{"workflowId", wf}, {"instId", "s1"}}.dump());
  EXPECT_EQ(shared["name"], "Order v2");
  EXPECT_EQ(shared["user"], "alice");
  EXPECT_EQ(shared["jsonStr"], doc);
  for (int64_t id : {plain, empty}) {
    EXPECT_EQ(bob->Post("/v1/form/get", OrderedJson{{"workflowId", id}, {"instId", "s1"}}.dump()),
              ErrorBody("requestError.invalidParams", "no row found"));
  }
  EXPECT_EQ(alice->Post("/v1/form/add", "[]"),
            ErrorBody("requestError.invalidParams", "Invalid parameters"));

  // Case A: a submission starts the form-trigger workflow, whose trigger node reads it.
  struct Case {
    std::string body;
    std::string error;  // "" when a run starts
  } starts[] = {
      {OrderedJson{{"workflowId", off}, {"submitData", {{"qty", 1}}}}.dump(), "Not Enable"},
      {OrderedJson{{"workflowId", plain}, {"submitData", {{"qty", 1}}}}.dump(),
       "Not a form-trigger workflow"},
      {OrderedJson{{"workflowId", empty}, {"submitData", {{"qty", 1}}}}.dump(),
       "can not find start app"},
      {OrderedJson{{"workflowId", 0}, {"submitData", {{"qty", 1}}}}.dump(), "Invalid parameters"},
      {OrderedJson{{"workflowId", wf}, {"submitData", "text"}}.dump(), "Invalid parameters"},
      {OrderedJson{{"workflowId", wf}, {"submitData", {{"qty", 3}}}}.dump(), ""},
  };
  std::string uid;
  for (const auto& c : starts) {
    OrderedJson r = OrderedJson::parse(bob->Post("/v1/form/submit", c.body))["response"];
    if (c.error.empty()) {
      uid = r["executionUid"];
    } else {
      EXPECT_EQ(r["error"]["message"], c.error) << c.body;
    }
  }
  ASSERT_FALSE(uid.empty());
  std::string output;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto row = db_->QueryRow(
            "SELECT apps FROM app_inst WHERE execution_uid=? AND node_id='s1' AND status='done'", {uid});
        if (row.ok()) output = (*row)[0].Text();
        return row.ok();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << StoredStatus(uid) << [&] {
           std::string all;
           auto rows = db_->Query("SELECT node_id, `index`, status, apps FROM app_inst WHERE execution_uid=?", {uid});
           if (rows.ok()) for (const auto& r : *rows) all += r[0].Text() + " " + r[1].Text() + " " + r[2].Text() + " " + r[3].Text() + "\n";
           return all;
         }();
  EXPECT_NE(output.find("SubmitList"), std::string::npos) << output;
  EXPECT_NE(output.find("qty"), std::string::npos) << output;

  // Case B: a waiting form node, members alice and bob, completed once.
  ASSERT_TRUE(db_->Exec("INSERT INTO form_inst (workflow_id, execution_uid, `index`, loop_index, node_id, "
                        "status, name, members, json_str) VALUES (?, 'wait1', 0, 0, 'f1', 'todo', "
                        "'Approve order', 'alice,bob', ?)",
                        {wf, doc})
                  .ok());
  auto inst_id = (*db_->QueryRow("SELECT id FROM form_inst WHERE execution_uid='wait1'"))[0].Int();
  for (std::string user : {"alice", "bob"}) {
    ASSERT_TRUE(db_->Exec("INSERT INTO form_inst_operation (execution_uid, node_id, form_inst_id, user, "
                          "name, status) VALUES ('wait1', 'f1', ?, ?, 'Approve order', 0)",
                          {inst_id, user})
                    .ok());
  }
  CreateAccount("carol", "Carol#2024");
  auto carol = SignedIn("carol", "Carol#2024");
  const std::string answer =
      OrderedJson{{"executionUid", "wait1"}, {"instId", "f1"}, {"submitData", {{"qty", 7}}}}.dump();
  EXPECT_EQ(carol->Post("/v1/form/submit", answer),
            ErrorBody("requestError.invalidParams", "Invalid submitter"));
  EXPECT_EQ(bob->Post("/v1/form/submit", answer), kOk);
  EXPECT_EQ(alice->Post("/v1/form/submit", answer),
            ErrorBody("requestError.invalidParams", "Do not submit repeatedly!"));
  EXPECT_EQ(bob->Post("/v1/form/submit", answer),
            ErrorBody("requestError.invalidParams", "Do not submit repeatedly!"));

  // Eight answers at once to a form any member may answer: one completes it, the others are
  // refused, and only the completing one adds its submission row.
  ASSERT_TRUE(db_->Exec("INSERT INTO form_inst (workflow_id, execution_uid, `index`, loop_index, node_id, "
                        "status, name, members, json_str) VALUES (?, 'race', 0, 0, 'f1', 'todo', 'Anyone', '*', ?)",
                        {wf, doc})
                  .ok());
  std::vector<std::unique_ptr<Browser>> racers;
  for (int i = 0; i < 8; ++i) racers.push_back(SignedIn("carol", "Carol#2024"));
  std::vector<std::string> answers(8);
  {
    std::vector<std::thread> threads;
    const std::string body =
        OrderedJson{{"executionUid", "race"}, {"instId", "f1"}, {"submitData", {{"qty", 1}}}}
            .dump();
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { answers[i] = racers[i]->Post("/v1/form/submit", body); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kOk), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(),
                       ErrorBody("requestError.invalidParams", "Do not submit repeatedly!")),
            7);
  EXPECT_EQ((*db_->QueryRow("SELECT count(*) FROM form_inst_operation WHERE execution_uid='race'"))[0].Int(), 1);

  // The submission records: bob's, with its link; its view shows the submitted values.
  OrderedJson page = bob->Response("/v1/form/list", R"({"status":"done","limit":0})");
  ASSERT_EQ(page["total"], 2) << page.dump();
  OrderedJson mine = page["list"][0];
  EXPECT_EQ(mine["url"], "http://vireon.test/#/form_inst?execution_uid=wait1&inst_id=f1&op_id=" +
                             std::to_string(mine["id"].get<int64_t>()));
  EXPECT_TRUE(mine.contains("UpdateAt"));
  OrderedJson view = bob->Response(
      "/v1/form/inst",
      OrderedJson{{"executionUid", "wait1"}, {"instId", "f1"}, {"opId", mine["id"]}}.dump());
  EXPECT_EQ(view["status"], "done");
  EXPECT_EQ(view["submitter"], "bob");
  EXPECT_EQ(view["submitData"], OrderedJson({{"qty", 7}}));
  EXPECT_EQ(view["jsonStr"],
            R"({"fields":[{"__config__":{"label":"Qty","defaultValue":7},"style":{},"disabled":true,"__slot__":{"options":null},"__vModel__":"qty"}],"formBtns":true})");
  EXPECT_EQ(
      alice->Post(
          "/v1/form/inst",
          OrderedJson{{"executionUid", "wait1"}, {"instId", "f1"}, {"opId", mine["id"]}}.dump()),
      ErrorBody("requestError.invalidParams", "no row found"));
  EXPECT_EQ(alice->Response("/v1/form/list", R"({"status":"todo"})")["total"], 1);
}

TEST_F(ApiTest, EmailApprovalPages) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(db_->Exec("INSERT INTO email_approval (execution_uid, approval_id, title, content, members, "
                        "followers, `type`, true_text, false_text, status, start_at, end_at) VALUES "
                        "('m1', ?, 'Buy <b>laptop</b>', 'why', 'ann,ben', '', 'any', 'Yes', 'No', 0, "
                        "'2026-03-10 10:00:00', '')",
                        {key})
                  .ok());
  std::map<std::string, int64_t> ids;
  for (std::string user : {"ann", "ben", "old"}) {
    std::string token = user == "old" ? "" : std::string(64, user == "ann" ? 'a' : 'b');
    ASSERT_TRUE(db_->Exec("INSERT INTO email_approval_operation (approval_id, user, status, token) "
                          "VALUES (?,?,0,?)",
                          {key, user, token})
                    .ok());
    ids[user] = (*db_->QueryRow("SELECT id FROM email_approval_operation WHERE user=?", {user}))[0].Int();
  }
  auto status_of = [&](const std::string& user) {
    return (*db_->QueryRow("SELECT status FROM email_approval_operation WHERE user=?", {user}))[0].Int();
  };
  // A DES link of an answer made before tokens.
  auto des = [&](const std::string& text) {
    std::string padded = text;
    size_t n = 8 - padded.size() % 8;
    padded.append(n, static_cast<char>('0' + n));
    return utils::HexEncode(utils::DesEcb("k8secret", padded, true).value());
  };
  testing::HttpClient anonymous(Base());
  auto page = [&](const std::string& method, const std::string& data) {
    return anonymous.Call(method, "/v1/webhook/email_approval/" + data, "", {}).body;
  };

  // A GET shows the confirm page and records nothing; the POST records once.
  const std::string ann_yes = std::string(64, 'a') + ".true";
  std::string confirm = page("GET", ann_yes);
  EXPECT_NE(confirm.find("Buy &lt;b&gt;laptop&lt;/b&gt;"), std::string::npos) << confirm;
  EXPECT_NE(confirm.find("method=\"post\""), std::string::npos);
  EXPECT_EQ(status_of("ann"), 0);
  std::string done = page("POST", ann_yes);
  EXPECT_NE(done.find("Your decision: Yes"), std::string::npos) << done;
  EXPECT_EQ(status_of("ann"), 1);
  EXPECT_EQ(page("POST", std::string(64, 'a') + ".false"), "repeat operation");
  EXPECT_EQ(status_of("ann"), 1);

  struct Case {
    std::string method, data, answer;
  } cases[] = {
      {"POST", std::string(64, 'c') + ".true", "Invalid Data"},
      {"POST", "zz", "Invalid Data"},
      {"POST", "0123456789ABCDEF", "Invalid Data"},
      {"POST", des(std::to_string(ids["ben"]) + "#true"), "Invalid Data"},  // it has a token
      {"POST", des("1#true#x"), "{\"response\":{}}\n"},
      {"POST", des("x#true"), "Invalid Id"},
      {"GET", des(std::to_string(ids["old"]) + "#false"), ""},
  };
  for (const auto& c : cases) {
    std::string got = page(c.method, c.data);
    if (c.answer.empty()) {
      EXPECT_NE(got.find("Confirm your decision"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.data;
    }
  }
  // A block whose padding count is out of range.
  std::string bad_pad = utils::HexEncode(utils::DesEcb("k8secret", "12345679", true).value());
  EXPECT_EQ(page("POST", bad_pad), "Invalid Data");
  EXPECT_EQ(status_of("old"), 0);
  EXPECT_NE(page("POST", des(std::to_string(ids["old"]) + "#false")).find("Your decision: No"),
            std::string::npos);
  EXPECT_EQ(status_of("old"), -1);

  std::string info = anonymous.Call("GET", "/v1/webhook/email_approval_info/" + key, "", {}).body;
  EXPECT_NE(info.find("Result: running"), std::string::npos) << info;
  EXPECT_NE(info.find("<td>ann</td>"), std::string::npos);
  EXPECT_EQ(info.find("<td>ben</td>"), std::string::npos) << "an open answer is not listed";
  EXPECT_EQ(anonymous.Call("GET", "/v1/webhook/email_approval_info/nothing", "", {}).body, "Not Exist");

  // Once the approval ended, links record nothing.
  ASSERT_TRUE(db_->Exec("UPDATE email_approval SET status=99").ok());
  EXPECT_EQ(page("POST", std::string(64, 'b') + ".true"), "approval is finished");
  EXPECT_EQ(page("GET", std::string(64, 'b') + ".true"), "approval is finished");
  EXPECT_EQ(status_of("ben"), 0);
  info = anonymous.Call("GET", "/v1/webhook/email_approval_info/" + key, "", {}).body;
  EXPECT_NE(info.find("Result: terminate"), std::string::npos);
  EXPECT_NE(info.find("<td>ben</td>"), std::string::npos);
  EXPECT_FALSE(testing::ReadFile(dir_.File("views/approval_info.tpl")).empty())
      << "the template is written to the working folder";
}

}  // namespace
}  // namespace vireon::cmd
