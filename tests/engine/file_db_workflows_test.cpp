// Workflows through the write-file and database nodes, on every side of the engine.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/workflow_fixture.h"
#include "models/credential.h"
#include "models/models.h"
#include "models/user_space.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/temp_dir.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// Points the user space root at a temporary directory for each test. The directory is a member, so
// it still exists while TearDown runs and goes away only with the fixture.
class FileDbWorkflowTest : public WorkflowEngineTest {
 protected:
  void SetUp() override {
    WorkflowEngineTest::SetUp();
    models::SetUserSpaceRoot(space_.path() + "/space");
  }
  void TearDown() override {
    // The root is set through a free function and not held by the fixture, so it has to be changed
    // back here or it would carry over into later tests.
    models::SetUserSpaceRoot("");
    WorkflowEngineTest::TearDown();
  }
  vireon::testing::TempDir space_;
};

TEST_P(FileDbWorkflowTest, TwoAppendsWriteTheFileAndBothCounts) {
  // Both nodes get the same filename, whose "log/.." part cancels out, so the text is expected in
  // run.txt directly under alice's directory.
  auto append = [](const std::string& id, std::vector<std::string> next, const std::string& line) {
    return Node(id, "write-file", std::move(next),
                {{"filename", "log/../run.txt"}, {"encoding", "utf8"}, {"operation", "append"}, {"content", line},
                 {"add_newline", true}});
  };
  std::string uid = Start(Graph({Node("start", "start-trigger", {"w1"}), append("w1", {"w2"}, "first"),
                                 append("w2", {}, "second line")}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.nodes["w1"].error << out.nodes["w2"].error;
  ASSERT_EQ(out.nodes["w1"].output.size(), 1u);
  // Each count covers one append including its newline: "first" gives 5 + 1 = 6, and "second line"
  // gives 11 + 1 = 12, not the file's total of 18.
  EXPECT_EQ(out.nodes["w1"].output[0], Json(6));
  ASSERT_EQ(out.nodes["w2"].output.size(), 1u);
  EXPECT_EQ(out.nodes["w2"].output[0], Json(12));
  std::ifstream in(space_.path() + "/space/alice/run.txt");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "first\nsecond line\n");
}

TEST_P(FileDbWorkflowTest, AConditionOnTheRowsOfASelect) {
  std::string dsn = storage::testing::CreateMysqlDatabase("dbflow");
  auto cfg = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(cfg.ok());
  auto db = storage::Database::OpenMysql(*cfg, storage::PoolOptions{1, 1, {}});
  ASSERT_TRUE(db.ok()) << db.status().message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(9))").ok());
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')").ok());
  models::Credential c;
  c.User = "alice";
  c.Name = "mine";
  c.Template = "database-config";
  // The parsed DSN holds the port as text, while the credential stores it as a number; std::stoi
  // throws if the text doesn't start with one.
  c.Parameters = Json{{"host", cfg->host}, {"port", std::stoi(cfg->port)}, {"user", cfg->user}, {"password", ""},
                      {"database", cfg->db}, {"connect-timeout", 5}, {"read-timeout", 5}}
                     .dump();
  auto added = models::AddCred(c);
  ASSERT_TRUE(added.ok()) << added.error.message();

  // The condition node has no successors in its list; its "true" and "false" parameters name the
  // branches. In the expression, output.0 is the node's first output and .1 the second row, so
  // name is "b" and "yes" is taken. The ORDER BY keeps that row index stable.
  std::string uid = Start(Graph({Node("start", "start-trigger", {"db"}),
                                 Node("db", "database", {"if"},
                                      {{"cred", added.value}, {"sql", "select id, name from t order by id limit 10"},
                                       {"db_type", "mysql"}, {"timeout", 5}}),
                                 Node("if", "condition", {},
                                      {{"expr", R"("{{db.output.0.1.name}}" == "b")"}, {"true", "yes"}, {"false", "no"}}),
                                 Node("yes", "do-nothing"), Node("no", "do-nothing")}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.nodes["db"].error << out.nodes["if"].error;
  ASSERT_EQ(out.nodes["db"].output.size(), 1u);
  // The whole row set is a single output, and the INT column id comes back as a string.
  EXPECT_EQ(out.nodes["db"].output[0],
            Json::array({{{"id", "1"}, {"name", "a"}}, {{"id", "2"}, {"name", "b"}}}));
  EXPECT_EQ(out.nodes["yes"].status, "done") << out.nodes["if"].parameters.dump();
  EXPECT_NE(out.nodes["no"].status, "done");
}

// The TEST_P bodies above run only for the parameters the suite is instantiated with.
VIREON_ENGINE_SIDES(FileDbWorkflowTest);

}  // namespace
}  // namespace vireon::engine::testing
