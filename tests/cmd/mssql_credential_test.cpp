// A SQL Server credential through the real executable, on both engines: the database node
// connects with FreeTDS's driver to a stand-in that records the login, so what the driver
// carried is seen as the server receives it. Values holding "}" arrive unchanged; one the
// driver cannot carry ("};") is refused before anything connects, without showing it.

#include <gtest/gtest.h>

#include <string>

#include "cmd/api_calls.h"
#include "cmd/server_process.h"
#include "fakes/fake_tds.h"
#include "testing/eventually.h"

namespace vireon::cmd {
namespace {

using json::Json;

class MssqlCredential : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
    ASSERT_TRUE(server_->started()) << server_->Output();
    api_ = std::make_unique<ApiCalls>(*server_, "alice");
  }
  // Runs a database node against the stand-in with the credential's user, password and
  // database; the node's runtime record once the run has ended.
  Json Run(const std::string& engine, const std::string& user, const std::string& password,
           const std::string& database) {
    const int64_t cred = api_->Credential("database-config", {{"host", "127.0.0.1"},
                                                              {"port", tds_.port()},
                                                              {"user", user},
                                                              {"password", password},
                                                              {"database", database},
                                                              {"connect-timeout", 5},
                                                              {"read-timeout", 5},
                                                              {"charset", ""}});
    EXPECT_GT(cred, 0);
    const std::string apps =
        Node("s", "start-trigger", "q") + "," +
        Node("q", "database", "",
             Json{{"cred", cred}, {"sql", "select 1 limit 1"}, {"db_type", "mssql"}, {"timeout", 5}}.dump());
    const int64_t wf = api_->Workflow(engine, apps);
    EXPECT_GT(wf, 0);
    const std::string uid = api_->TestRun(engine, apps, wf);
    EXPECT_FALSE(uid.empty());
    Json run = api_->Ended(uid, engine);
    EXPECT_TRUE(run.is_object()) << server_->Output();
    return ApiCalls::Runtime(run, "q");
  }

  testing::FakeTdsLogin tds_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiCalls> api_;
};

TEST_F(MssqlCredential, BracesReachTheServerUnchanged) {
  const std::string values[] = {"close}brace", "a}}b", "ends}", "}start", "x}y"};
  size_t logins = 0;
  for (const std::string engine : {"standard", "fast"}) {
    for (const std::string& v : values) {
      SCOPED_TRACE(engine + " " + v);
      // Each value in each place: the user, the password and the database.
      const std::string user = "u" + v, password = v, database = "d" + v;
      Json node = Run(engine, user, password, database);
      // The stand-in closes the connection after the login: the node fails there.
      EXPECT_EQ(node.value("status", ""), "error") << node.dump();
      EXPECT_EQ(node.value("error", "").find("cannot carry"), std::string::npos) << node.dump();
      ASSERT_TRUE(vireon::testing::Eventually([&] { return tds_.logins().size() == logins + 1; }))
          << node.dump() << server_->Output();
      const auto got = tds_.logins()[logins++];
      EXPECT_EQ(got.user, user);
      EXPECT_EQ(got.password, password);
      EXPECT_EQ(got.database, database);
    }
  }
}

TEST_F(MssqlCredential, WhatTheDriverCannotCarryIsRefused) {
  struct Case {
    std::string user, password, database, named;
  } cases[] = {
      {"sa", "pw};UID=other", "master", "password"},
      {"sa};", "pw", "master", "user"},
      {"sa", "pw", "db};x", "database"},
  };
  for (const std::string engine : {"standard", "fast"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(engine + " " + c.named);
      Json node = Run(engine, c.user, c.password, c.database);
      // The node's error record, as JSON text.
      auto record = json::Parse(node.value("error", ""));
      const std::string error = record.ok() && record->is_object() ? record->value("Error", "") : node.dump();
      EXPECT_EQ(node.value("status", ""), "error") << node.dump();
      EXPECT_NE(error.find("the SQL Server " + c.named + " holds what the connection cannot carry: \"};\""),
                std::string::npos)
          << error;
      EXPECT_EQ(error.find("pw"), std::string::npos) << error;
    }
  }
  EXPECT_TRUE(tds_.logins().empty());
  EXPECT_EQ(server_->Output().find("pw};UID=other"), std::string::npos);
}

}  // namespace
}  // namespace vireon::cmd
