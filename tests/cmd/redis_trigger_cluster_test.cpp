// Two executables of one cluster on MariaDB and Redis listening to one user's list.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/server_process.h"
#include "http/session.h"
#include "models/credential.h"
#include "models/models.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "utils/json.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {
namespace {

using json::Json;

// The workflow is created, enabled and later disabled through process a alone, so whatever b does
// must have reached it through the shared stores.
TEST(RedisListCluster, EachElementOnceAndADisableReachesTheOtherProcess) {
  testing::RedisServer redis;  // the cluster's own
  testing::RedisServer lists;  // the user's
  const std::string dsn = storage::testing::CreateMysqlDatabase("redislist");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  // Both nodes get the same database and the same cluster Redis; the node number is what differs.
  auto node_conf = [&](int n) { return ClusterNodeConf(*mysql, redis.port(), "10.0.1.", n); };
  ServerProcess a({.conf = node_conf(1)});
  ASSERT_TRUE(a.started()) << a.Output();
  ServerProcess b({.conf = node_conf(2)});
  ASSERT_TRUE(b.started()) << b.Output();

  // The account, its session and its credential, as the cluster's stores hold them.
  auto opened = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // The reference is taken before the owning pointer moves into the registry. The move hands over
  // ownership without relocating the database, so it stays valid until ResetDatabases.
  storage::Database& db = **opened;
  // Registered as the default so that DefaultDatabase() in the test process reads the cluster's
  // database when counting executions.
  ASSERT_TRUE(storage::RegisterDataBase("default", std::move(*opened)).ok());
  const std::string cookie = SessionOnCluster(db, redis.port(), "alice", "00000000000000000000000000000a11");
  ASSERT_FALSE(cookie.empty());
  models::Credential c;
  c.Name = c.Others = "lists";
  c.User = "alice";
  c.Template = "redis-auth";
  c.Parameters = json::Dump(Json{{"host", "127.0.0.1"}, {"port", lists.port()}, {"auth", ""}});
  auto cred = models::AddCred(c);
  ASSERT_TRUE(cred.ok()) << cred.error.message();

  // Saved and enabled through process a.
  testing::HttpClient client(a.Base());
  const std::string params = R"({"cred":)" + std::to_string(cred.value) +
                             R"(,"method":"rpush","select":0,"key":"jobs","debug_data":""})";
  const std::string body = R"({"name":"lists","desc":"d","engine":"standard","apps":[)" +
                           Node("r", "redis-trigger", "e", params) + "," + Node("e", "do-nothing") + "]}";
  auto created = json::Parse(client.Call("POST", "/v1/workflow/create", body, {cookie}).body);
  ASSERT_TRUE(created.ok() && (*created)["response"].contains("id")) << json::Dump(*created);
  // The same body goes to the same endpoint twice: the first call enables the workflow and the
  // second disables it, as the endpoint switches the current state.
  const std::string ref = R"({"id":)" + std::to_string((*created)["response"]["id"].get<int64_t>()) + "}";
  ASSERT_EQ(json::Parse(client.Call("POST", "/v1/workflow/enabled", ref, {cookie}).body)->dump().find("error"),
            std::string::npos);
  // Both must be listening before anything is pushed. Otherwise one process could empty the list
  // alone and the test would say nothing about two competing readers.
  for (ServerProcess* p : {&a, &b}) {
    ASSERT_TRUE(testing::Eventually(
        [&] { return p->Output().find("redis begin listening") != std::string::npos; },
        std::chrono::seconds(15)))
        << p->Output();
  }

  auto producer = utils::RedisConnection::Dial("127.0.0.1", lists.port(), 2000, 2000);
  ASSERT_TRUE(producer.ok());
  // The values e0 to e199 all differ, so an element taken twice can be told from two elements.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE((*producer)->Command({"RPUSH", "jobs", "e" + std::to_string(i)}).ok());
  // A failed query gives -1, which matches no expected count, so the polling simply goes on.
  auto count = [&](const std::string& sql) {
    auto r = storage::DefaultDatabase()->QueryRow(sql);
    return r.ok() ? r->Int("cnt") : -1;
  };
  ASSERT_TRUE(
      testing::Eventually([&] { return count("select count(*) as cnt from execution") == 200; },
                          std::chrono::seconds(60)))
      << count("select count(*) as cnt from execution");
  // The total of 200 could also come from one element lost and another run twice; 200 distinct
  // values rule that out.
  EXPECT_EQ(count("select count(distinct trigger_data) as cnt from execution"), 200);
  EXPECT_EQ((*producer)->Command({"LLEN", "jobs"})->integer, 0);

  // Disabled through a: b hears the announcement and lets go.
  ASSERT_EQ(json::Parse(client.Call("POST", "/v1/workflow/enabled", ref, {cookie}).body)->dump().find("error"),
            std::string::npos);
  // Waits for both listeners to end before the next push, since one still active could take the
  // element.
  for (ServerProcess* p : {&a, &b}) {
    EXPECT_TRUE(testing::Eventually([&] {
      return p->Output().find("<<<<< end redis connection") != std::string::npos;
    })) << p->Output();
  }
  ASSERT_TRUE((*producer)->Command({"RPUSH", "jobs", "late"}).ok());
  // The late element stays in the list, so neither process is reading it any more.
  EXPECT_EQ((*producer)->Command({"LLEN", "jobs"})->integer, 1);
  // The pool and the registered database belong to the whole test process, so they are cleared for
  // the tests that follow.
  utils::ClearRdsPool();
  storage::ResetDatabases();
}

}  // namespace
}  // namespace vireon::cmd
