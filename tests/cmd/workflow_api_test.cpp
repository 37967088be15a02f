// The workflow endpoints through HTTP against the running executable: the main path of each
// family, another user's workflow refused, and bad bodies with their messages.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>

#include "base/workflow.h"
#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Checks the HTTP answers of one server process that the whole suite shares, together with two
// signed-in users and a direct database handle. Rows made by one test stay for the later ones, so
// tests pick their own names and keywords or ask as bob where leftovers would disturb a count.
// Request bodies are put together as text by the free functions below, sent with Post or Call, and
// then read through Value on success or compared with Error on refusal. The database handle reads
// columns directly and plants stored states that the endpoints would refuse.
class WorkflowApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Outside services point at a closed loopback port.
    server_ = new ServerProcess({.conf = "LocalIp = 10.0.0.5\nTelegramApiEndpoint = http://127.0.0.1:" +
                                         std::to_string(testing::FreePort()) + "\n"});
    // The port is kept because login and API addresses in the expected answers contain it.
    port_ = server_->port();
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = new std::string(server_->SignIn("alice"));
    bob_ = new std::string(server_->SignIn("bob"));
    // This is a second connection to the file the running server uses, so a test can look at a row
    // right after the call that wrote it.
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    // release() takes the handle out of its smart pointer; from here TearDownTestSuite owns it.
    db_ = db->release();
  }
  static void TearDownTestSuite() {
    // The handle is closed before the server object goes, as its file lies in the server's
    // directory. After a set-up that stopped early some pointers are still null, and deleting null
    // does nothing.
    delete db_;
    delete alice_;
    delete bob_;
    delete server_;
  }

  // A call as alice, bob or nobody ("").
  static testing::HttpReply Call(const std::string& who, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    testing::HttpClient client(server_->Base());
    std::vector<std::string> headers;
    // A name other than alice or bob adds no header, which is how "" becomes an anonymous call.
    if (who == "alice") headers.push_back(*alice_);
    if (who == "bob") headers.push_back(*bob_);
    return client.Call(method, path, body, headers);
  }
  static testing::HttpReply Post(const std::string& who, const std::string& path, const std::string& body) {
    return Call(who, "POST", path, body);
  }
  // The success value, or null (with a failure) for an error answer.
  static Json Value(const testing::HttpReply& r) {
    auto j = json::Parse(r.body);
    // The failure is not fatal, so the caller goes on with null and has to check before it relies
    // on a field.
    if (!j.ok() || !j->contains("response") || (*j)["response"].contains("error")) {
      ADD_FAILURE() << r.body;
      return Json();
    }
    return (*j)["response"];
  }
  static std::string Error(const std::string& code, const std::string& message) {
    // Tests compare this with the reply body as text, so key order and escaping count as much as
    // the code and the message.
    return json::Dump(Json{{"response", {{"error", {{"code", code}, {"message", message}}}}}}, json::Escape::kHtml);
  }
  // The decoder's own text for a body that does not decode as a workflow definition.
  static std::string DecodeError(const std::string& body) {
    // Expected decoder messages are produced by running the decoder on the same body, so a change
    // of its wording does not break the tests, while the server must still pass the message on
    // unchanged.
    base::WorkflowData g;
    return json::Unmarshal(body, &g).message();
  }
  static int64_t Create(const std::string& who, const std::string& body) {
    Json v = Value(Post(who, "/v1/workflow/create", body));
    // 0 stands for a failed creation; callers assert an id above 0 before using it.
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }

  // The state is static because SetUpTestSuite runs without a test object, and GoogleTest makes a
  // new object for each test.
  static ServerProcess* server_;
  static std::string* alice_;
  static std::string* bob_;
  static storage::Database* db_;
  static int port_;
};

ServerProcess* WorkflowApi::server_ = nullptr;
std::string* WorkflowApi::alice_ = nullptr;
std::string* WorkflowApi::bob_ = nullptr;
storage::Database* WorkflowApi::db_ = nullptr;
int WorkflowApi::port_ = 0;

// The arguments are pasted in as they are, without escaping. The connections text holds quoted
// ids, so "e" with its quotes gives "connections":["e"], and params must be a complete JSON
// object.
std::string NodeWithConnections(const std::string& id, const std::string& templ,
                                const std::string& connections = "",
                                const std::string& params = "{}") {
  return R"({"instId":")" + id + R"(","name":")" + id + R"(","template":")" + templ +
         R"(","positions":[10,20],"connections":[)" + connections + R"(],"parameters":)" + params + "}";
}

// The extra text lands in front of "apps" and must end with a comma, as in "workflowId":5, or the
// body is no longer JSON.
std::string Workflow(const std::string& name, const std::string& nodes, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","desc":"d","engine":"standard",)" + extra + R"("apps":[)" + nodes + "]}";
}

// The module is sent with spaces around it, while the expected paths read
// /v1/api/alice/orders/create, so each use also checks that the server trims it. The default
// verification "None" needs no token; "Token" without one is refused.
std::string ApiWorkflow(const std::string& name, const std::string& function, const std::string& verification = "None") {
  return Workflow(
      name, NodeWithConnections("api", "sync-api", R"("out")",
                                R"({"method":"post","module":" orders ","function":")" + function +
                                    R"(","login_verification":")" + verification + R"("})") +
                "," + NodeWithConnections("out", "workflow-output"));
}

TEST_F(WorkflowApi, CreateAndRead) {
  // The node is connected to itself to set off the loop mark, and the extra fields claim another
  // user, a run id and a start node, which the server must not take over from a client.
  const std::string simple = Workflow(
      "simple", NodeWithConnections("s", "start-trigger", R"("s")"),
      R"("uid":"u1","user":"bob","mode":"trigger","executor":"bob","startAppInstId":"s",)");
  // The refusals come from different stages: no session, text that is not JSON, a wrong field
  // type, a missing field, no trigger node, a bad node id and a missing token. The last one
  // answers with internalError, unlike the other bad bodies.
  struct Case {
    std::string who, body, answer;  // answer "" means success
  } cases[] = {
      {"", simple,
       Error("loginVerificationError",
             "http://localhost:" + std::to_string(port_) + "/v1/user/login")},
      {"alice", "not json", Error("requestError.invalidParams", DecodeError("not json"))},
      {"alice", R"({"name":1,"desc":"","engine":"fast","apps":[]})",
       Error("requestError.invalidParams",
             DecodeError(R"({"name":1,"desc":"","engine":"fast","apps":[]})"))},
      {"alice", R"({"name":"x","engine":"fast","apps":[]})",
       Error("requestError.invalidParams", "desc field is required")},
      {"alice", Workflow("x", NodeWithConnections("a", "do-nothing")),
       Error("requestError.invalidParams",
             "invalid workflow relationship, trigger app is required")},
      {"alice", Workflow("x", NodeWithConnections("../a", "start-trigger")),
       Error("requestError.invalidParams",
             R"(../a's InstId:../a is invalid, only letters, digits, "-" and "_" are allowed)")},
      {"alice", ApiWorkflow("tok", "t", "Token"), Error("internalError", "Token is required")},
  };
  for (const auto& c : cases) {
    auto r = Post(c.who, "/v1/workflow/create", c.body);
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  const int64_t id = Create("alice", simple);
  ASSERT_GT(id, 0);
  Json got = Value(Post("alice", "/v1/workflow/get", R"({"id":)" + std::to_string(id) + "}"));
  EXPECT_EQ(got["user"], "alice") << "the owner is the caller, never the body";
  EXPECT_EQ(got["workflowId"], id);
  // The request did set uid, mode, executor and startAppInstId, so empty values here mean they
  // were dropped on saving and not merely absent.
  for (const char* cleared : {"uid", "mode", "executor", "startAppInstId", "endAppInstId"}) EXPECT_EQ(got[cleared], "") << cleared;
  EXPECT_EQ(got["apps"][0]["isInLoop"], true) << "a node that is its own successor";
  // For bob the workflow looks missing: he gets "no row found" and not a word about an owner.
  EXPECT_EQ(Post("bob", "/v1/workflow/get", R"({"id":)" + std::to_string(id) + "}").body,
            Error("internalError", "no row found"));
  EXPECT_EQ(Post("alice", "/v1/workflow/get", R"({"id":"x"})").body,
            Error("requestError.invalidParams", [] {
              // A local struct with the single field id stands in for the request type, so the
              // decoder yields the message for a string where a number belongs.
              struct B { int64_t id = 0; static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &B::id)); } } b;
              return json::Unmarshal(R"({"id":"x"})", &b).message();
            }()));
}

TEST_F(WorkflowApi, ApiTokensAndLists) {
  // This workflow claims POST orders/create for alice, and the rest of the test is built around
  // that claim.
  const int64_t id = Create("alice", ApiWorkflow("orders", "create"));
  ASSERT_GT(id, 0);
  // The second workflow has another name, but the method and path are the same, and these are what
  // must be unique.
  EXPECT_EQ(Post("alice", "/v1/workflow/create", ApiWorkflow("again", "create")).body,
            Error("internalError", "POST /v1/api/alice/orders/create is existed, use another"));

  Json list = Value(Post("alice", "/v1/workflow/list", R"({"keyword":"orders"})"));
  // The refused "again" workflow has the same module, so a total of 1 here and in the API list
  // below also shows that it was not stored.
  ASSERT_EQ(list["total"], 1) << list.dump();
  EXPECT_EQ(list["list"][0]["triggerToken"], "http://localhost:" + std::to_string(port_) + "/v1/api/alice/orders/create");
  EXPECT_EQ(list["list"][0]["enabled"], false) << "a new workflow is stored disabled";
  EXPECT_EQ(Value(Post("bob", "/v1/workflow/list", R"({"keyword":"orders"})"))["list"], Json()) << "null, not []";

  Json apis = Value(Post("alice", "/v1/workflow/api_list", R"({"module":"orders"})"));
  ASSERT_EQ(apis["total"], 1);
  EXPECT_EQ(apis["list"][0]["method"], "post");
  // The path comes without scheme and host here, while triggerToken above is the full address.
  EXPECT_EQ(apis["list"][0]["path"], "/v1/api/alice/orders/create");
  EXPECT_FALSE(apis["list"][0].contains("headerToken"));
  EXPECT_EQ(Value(Post("alice", "/v1/workflow/api_module_list", "{}"))["list"], Json::array({"orders"}));
  // With nothing to show, the module list is an empty array, whereas the workflow list and the API
  // list give null. Clients can tell the two apart, so the difference is pinned.
  EXPECT_EQ(Value(Post("bob", "/v1/workflow/api_module_list", "{}"))["list"], Json::array());
  EXPECT_EQ(Value(Post("bob", "/v1/workflow/api_list", "{}"))["list"], Json());

  // Modify keeps its own token; another workflow's token is refused.
  const std::string modify = R"({"workflowId":)" + std::to_string(id) + "," + ApiWorkflow("orders2", "create").substr(1);
  // substr(1) cuts the opening brace off the workflow text so that workflowId can be put in front:
  // {"workflowId":5, is followed by "name":"orders2" and the rest. The path is unchanged, so this
  // checks that a workflow does not collide with itself.
  EXPECT_EQ(Post("alice", "/v1/workflow/modify", modify).body, "{\"response\":{}}\n");
  const int64_t other = Create("alice", ApiWorkflow("other", "other"));
  ASSERT_GT(other, 0);
  // This body carries the second workflow's id but the first one's function, so it asks for a path
  // that is already taken.
  const std::string steal = R"({"workflowId":)" + std::to_string(other) + "," + ApiWorkflow("other", "create").substr(1);
  // The text is the same as on creation, but modify reports it as requestError.invalidParams where
  // create says internalError.
  EXPECT_EQ(Post("alice", "/v1/workflow/modify", steal).body,
            Error("requestError.invalidParams", "POST /v1/api/alice/orders/create is existed, use another"));
  EXPECT_EQ(Post("bob", "/v1/workflow/modify", modify).body, Error("requestError.invalidParams", "no row found"));
  EXPECT_EQ(Post("alice", "/v1/workflow/modify", "{").body, Error("requestError.invalidParams", DecodeError("{")));
  const std::string token_missing = R"({"workflowId":)" + std::to_string(id) + "," + ApiWorkflow("o", "create", "Token").substr(1);
  EXPECT_EQ(Post("alice", "/v1/workflow/modify", token_missing).body, Error("requestError.invalidParams", "Token is required"));
  // The last accepted change named it "orders2"; the refused one with the missing token would have
  // named it "o", so a refusal must leave the row alone.
  EXPECT_EQ(Value(Post("alice", "/v1/workflow/get", R"({"id":)" + std::to_string(id) + "}"))["name"], "orders2");
}

TEST_F(WorkflowApi, TimersTheSchedulerCannotRunAreRefusedWhenSavedOrEnabled) {
  // The extra argument lets the same builder serve both create and modify, which needs a
  // workflowId in the body.
  auto cron = [](const std::string& expr, const std::string& extra = "") {
    return Workflow("cron-check",
                    NodeWithConnections("c", "crontab", "", R"({"expr":")" + expr + R"("})"),
                    extra);
  };
  // With five fields the first is the minute, so 60 falls on the hour, whose values end at 23.
  EXPECT_EQ(Post("alice", "/v1/workflow/create", cron("0 60 * * *")).body,
            Error("requestError.invalidParams", "hour field(60) invalid"));
  // With six fields the seconds come first, which makes 30-10 the minute field, a range that runs
  // backwards.
  EXPECT_EQ(Post("alice", "/v1/workflow/create", cron("0 30-10 * * * *")).body,
            Error("requestError.invalidParams", "Beginning of range (30) beyond end of range (10): 30-10"));
  const int64_t id = Create("alice", cron("*/5 * * * *"));
  ASSERT_GT(id, 0);
  const std::string with_id = R"("workflowId":)" + std::to_string(id) + ",";
  EXPECT_EQ(Post("alice", "/v1/workflow/modify", cron("*/0 * * * *", with_id)).body,
            Error("requestError.invalidParams", "minute field(*/0) invalid"));
  // Stored before the check existed: enabling it is refused and it stays disabled.
  auto apps = db_->QueryRow("select apps from workflow where id=?", {id});
  ASSERT_TRUE(apps.ok());
  std::string broken = apps->Text("apps");
  broken.replace(broken.find("*/5"), 3, "*/0");
  // Writing to the table directly goes around the check in create and modify, which is the way to
  // get such a row at all.
  ASSERT_TRUE(db_->Exec("update workflow set apps=? where id=?", {broken, id}).ok());
  EXPECT_EQ(Post("alice", "/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + "}").body,
            Error("requestError.invalidParams", "minute field(*/0) invalid"));
  // The flag is read from the table, so the test sees the stored state and not just the refusal.
  EXPECT_EQ(db_->QueryRow("select enabled from workflow where id=?", {id})->Int("enabled"), 0);
}

// The server's own scheduler: an enabled cron workflow starts runs, each with its log row.
TEST_F(WorkflowApi, AnEnabledCronWorkflowStartsRunsAndLogsThem) {
  // Six stars include the seconds field, so the timer is due every second and the wait below stays
  // short.
  const int64_t id = Create(
      "alice", Workflow("every-second",
                        NodeWithConnections("c", "crontab", "", R"({"expr":"* * * * * *"})")));
  ASSERT_GT(id, 0);
  const std::string body = R"({"id":)" + std::to_string(id) + "}";
  ASSERT_EQ(Post("alice", "/v1/workflow/enabled", body).body, "{\"response\":{}}\n");
  // A failed query gives -1, which the wait below does not mistake for a logged run.
  auto count = [&](const char* sql) {
    auto r = db_->QueryRow(sql, {id});
    return r.ok() ? r->Int("cnt") : -1;
  };
  EXPECT_TRUE(testing::Eventually([&] {
    return count("select count(*) as cnt from crontab_log where workflow_id=?") >= 1;
  }));
  // The endpoint flips the flag when the body holds just an id, so the same body now turns the
  // workflow off. Without this the shared server would keep starting runs during the later tests.
  ASSERT_EQ(Post("alice", "/v1/workflow/enabled", body).body, "{\"response\":{}}\n");  // off again
  // The join goes through execution_uid, so a row comes back only if the log entry points to a run
  // that was really stored.
  auto run = db_->QueryRow(
      "select e.mode, e.trigger_app, l.cron from crontab_log l join execution e on e.uid=l.execution_uid "
      "where l.workflow_id=? limit 1",
      {id});
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(run->Text("mode"), "trigger");
  EXPECT_EQ(run->Text("trigger_app"), "crontab");
  EXPECT_EQ(run->Text("cron"), "* * * * * *");
}

TEST_F(WorkflowApi, EnableFiltersAndDelete) {
  // The order of creation matters: a is the older one, so the newest-first list is b, a and the
  // page with limit 1 and offset 1 holds a.
  const int64_t a =
      Create("alice", Workflow("enable-a", NodeWithConnections("s", "start-trigger")));
  const int64_t b =
      Create("alice", Workflow("enable-b", NodeWithConnections("s", "start-trigger")));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(Post("alice", "/v1/workflow/enabled", R"({"id":)" + std::to_string(a) + "}").body, "{\"response\":{}}\n");
  // Bob's refused call must not flip the flag either; the filter counts below would show it.
  EXPECT_EQ(Post("bob", "/v1/workflow/enabled", R"({"id":)" + std::to_string(a) + "}").body, Error("internalError", "no row found"));
  EXPECT_EQ(Post("alice", "/v1/workflow/enabled", "[]").body,
            Error("requestError.invalidParams", [] {
              // As for get, a one-field struct gives the decoder's message, here for an array
              // where an object belongs.
              struct B { int64_t id = 0; static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &B::id)); } } x;
              return json::Unmarshal("[]", &x).message();
            }()));

  // At this point a is enabled and b is not. Leaving the filter out and sending -1 both mean no
  // filter and find 2; 1 finds just a, and 0 finds just b.
  struct Case {
    std::string filter;
    int64_t total;
  } cases[] = {{"", 2}, {R"(,"enabled":-1)", 2}, {R"(,"enabled":1)", 1}, {R"(,"enabled":0)", 1}};
  for (const auto& c : cases) {
    // The keyword matches part of the name, so "enable-" finds both of alice's workflows and
    // leaves out those of earlier tests.
    Json v = Value(Post("alice", "/v1/workflow/list", R"({"keyword":"enable-")" + c.filter + "}"));
    EXPECT_EQ(v["total"], c.total) << c.filter;
  }
  Json limited = Value(Post("alice", "/v1/workflow/list", R"({"keyword":"enable-","limit":1,"offset":1})"));
  EXPECT_EQ(limited["total"], 2) << "the total does not depend on limit and offset";
  EXPECT_EQ(limited["list"].size(), 1u);
  EXPECT_EQ(limited["list"][0]["id"], a) << "newest first";

  // Enabling twice returns to the first state.
  Post("alice", "/v1/workflow/enabled", R"({"id":)" + std::to_string(a) + "}");
  // After the second flip a is disabled again, so no workflow is left under the enabled filter.
  EXPECT_EQ(Value(Post("alice", "/v1/workflow/list", R"({"keyword":"enable-","enabled":1})"))["total"], 0);

  const int64_t bobs =
      Create("bob", Workflow("enable-bob", NodeWithConnections("s", "start-trigger")));
  ASSERT_GT(bobs, 0);
  // The list mixes an own id with a foreign one. The answer is plain success, so the totals below
  // have to show what was really deleted.
  EXPECT_EQ(Post("alice", "/v1/workflow/delete", R"({"ids":[)" + std::to_string(a) + "," + std::to_string(bobs) + "]}").body,
            "{\"response\":{}}\n");
  // An empty list is accepted and must not be read as "delete everything"; the total of 1 on the
  // next check is b, which is still there.
  EXPECT_EQ(Post("alice", "/v1/workflow/delete", R"({"ids":[]})").body, "{\"response\":{}}\n");
  EXPECT_EQ(Value(Post("alice", "/v1/workflow/list", R"({"keyword":"enable-"})"))["total"], 1);
  EXPECT_EQ(Value(Post("bob", "/v1/workflow/list", R"({"keyword":"enable-bob"})"))["total"], 1) << "foreign ids are left alone";
  // The ids come as a string instead of an array. Here just the error code is checked, not the
  // decoder's text.
  EXPECT_NE(Post("alice", "/v1/workflow/delete", R"({"ids":"1"})").body.find("requestError.invalidParams"), std::string::npos);
}

TEST_F(WorkflowApi, TestAndRunQueueExecutions) {
  // The body names bob as its user, which the server has to overwrite with the caller, both in the
  // row and in the stored definition.
  const std::string unsaved = Workflow("unsaved",
                                       NodeWithConnections("s", "start-trigger", R"("e")") + "," +
                                           NodeWithConnections("e", "do-nothing"),
                                       R"("user":"bob","startAppInstId":"s","endAppInstId":"e",)");
  Json test = Value(Post("alice", "/v1/workflow/test", unsaved));
  ASSERT_TRUE(test.contains("uid")) << test.dump();
  // The row is read without waiting, so the execution must be stored before the answer with its
  // uid goes out.
  auto row = db_->QueryRow("select * from execution where uid=?", {test["uid"].get<std::string>()});
  ASSERT_TRUE(row.ok()) << row.status().message();
  // The definition was never saved, so the run belongs to no workflow and carries 0.
  EXPECT_EQ(row->Int("workflow_id"), 0);
  EXPECT_EQ(row->Text("user"), "alice");
  EXPECT_EQ(row->Text("executor"), "alice");
  EXPECT_EQ(row->Text("mode"), "test");
  EXPECT_EQ(row->Text("trigger_app"), "start-trigger");
  EXPECT_EQ(row->Text("start_app_inst_id"), "s");
  EXPECT_EQ(row->Text("end_app_inst_id"), "e");
  // The apps column of an execution holds a whole workflow definition, not just the node list, so
  // it decodes as WorkflowData and has a user of its own.
  base::WorkflowData stored;
  ASSERT_TRUE(json::Unmarshal(row->Text("apps"), &stored).ok());
  EXPECT_EQ(stored.user, "alice") << "the run belongs to the caller";

  // Of two trigger nodes the first in "apps" starts the run.
  Json two = Value(
      Post("alice", "/v1/workflow/test",
           Workflow("two", NodeWithConnections("c", "crontab", "", R"({"expr":"* * * * *"})") +
                               "," + NodeWithConnections("s", "start-trigger") + "," +
                               NodeWithConnections("e", "error-trigger"))));
  // If the request above failed, value() on null would throw a type error, so this query depends
  // on an accepted run.
  auto two_row = db_->QueryRow("select trigger_app from execution where uid=?", {two.value("uid", std::string())});
  ASSERT_TRUE(two_row.ok());
  EXPECT_EQ(two_row->Text("trigger_app"), "crontab");

  EXPECT_EQ(Post("alice", "/v1/workflow/test", "x").body, Error("requestError.invalidParams", DecodeError("x")));
  // The message names both ends: the node s that holds the connection and the target "nope" that
  // no node has.
  EXPECT_EQ(Post("alice", "/v1/workflow/test",
                 Workflow("t", NodeWithConnections("s", "start-trigger", R"("nope")")))
                .body,
            Error("requestError.invalidParams", "App[s] nope in Connections is not exist"));

  const int64_t id = Create("alice", Workflow("to-run", NodeWithConnections("s", "start-trigger")));
  ASSERT_GT(id, 0);
  // Executions are counted by workflow id, so the unsaved runs above, stored with 0, do not enter
  // the count.
  auto count = [&] {
    auto r = db_->QueryRow("select count(*) as cnt from execution where workflow_id=?", {id});
    return r.ok() ? r->Int("cnt") : -1;
  };
  const std::string run = R"({"id":)" + std::to_string(id) + "}";
  // The definition comes from the request but names a stored workflow, so the right to test it
  // depends on who owns that id.
  const std::string foreign_test = Workflow("t", NodeWithConnections("s", "start-trigger"),
                                            R"("workflowId":)" + std::to_string(id) + ",");
  EXPECT_EQ(Post("bob", "/v1/workflow/test", foreign_test).body, Error("requestError.invalidParams", "Not Owner"));
  // Alice's test is linked to the saved workflow through workflowId and is the one execution
  // counted next.
  EXPECT_TRUE(Value(Post("alice", "/v1/workflow/test", foreign_test)).contains("uid"));
  auto tested = db_->QueryRow("select count(*) as cnt from execution where workflow_id=? and user='alice'", {id});
  ASSERT_TRUE(tested.ok());
  EXPECT_EQ(tested->Int("cnt"), 1);
  // Here the refusal says "Not Owner", whereas an id that does not exist gives internalError with
  // "no row found" further down.
  EXPECT_EQ(Post("bob", "/v1/workflow/run", run).body, Error("requestError.invalidParams", "Not Owner"));
  EXPECT_EQ(count(), 1) << "a refused run creates nothing";
  EXPECT_EQ(Post("alice", "/v1/workflow/run", run).body, "{\"response\":{}}\n") << "a disabled workflow runs too";
  // One execution comes from the test call and one from the run call.
  EXPECT_EQ(count(), 2);
  // Two executions share this workflow id, so the condition on execute_ip picks one that records
  // where it ran. The address expected is the LocalIp given in the suite's configuration.
  auto ran = db_->QueryRow("select * from execution where workflow_id=? and execute_ip<>''", {id});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->Text("execute_ip"), "10.0.0.5");
  EXPECT_EQ(ran->Text("mode"), "test");
  EXPECT_EQ(ran->Text("user"), "alice");
  EXPECT_EQ(Post("alice", "/v1/workflow/run", R"({"id":987654321})").body, Error("internalError", "no row found"));

  // A workflow stored with a client's indexes and runtime records (saved before they were
  // cleared on receipt) runs without them.
  const std::string legacy = R"({"name":"old","apps":[{"instId":"s","name":"s","template":"start-trigger",)"
                             R"("index":5,"loopIndex":-1,"runtime":{"status":"done","index":5}}]})";
  // The old form has to be written straight into the table. The id stays the same, so the run body
  // built earlier can be sent again.
  ASSERT_TRUE(db_->Exec("update workflow set apps=? where id=?", {legacy, id}).ok());
  EXPECT_EQ(Post("alice", "/v1/workflow/run", run).body, "{\"response\":{}}\n");
  // Several executions exist for this workflow by now; the highest id is the run just queued.
  auto old_run = db_->QueryRow("select apps from execution where workflow_id=? order by id desc limit 1", {id});
  ASSERT_TRUE(old_run.ok()) << old_run.status().message();
  base::WorkflowData ran_graph;
  ASSERT_TRUE(json::Unmarshal(old_run->Text("apps"), &ran_graph).ok());
  ASSERT_EQ(ran_graph.apps.size(), 1u);
  // The stored node had index 5, loopIndex -1 and a finished runtime record. The queued copy must
  // start from 0, 0 and no record, or the run would begin with a node that looks done.
  EXPECT_EQ(ran_graph.apps[0].index, 0);
  EXPECT_EQ(ran_graph.apps[0].loop_index, 0);
  EXPECT_FALSE(ran_graph.apps[0].runtime.has_value());
}

TEST_F(WorkflowApi, OtherEndpoints) {
  const int64_t id =
      Create("alice", Workflow("stats", NodeWithConnections("s", "start-trigger", R"("n")") + "," +
                                            NodeWithConnections("n", "do-nothing")));
  ASSERT_GT(id, 0);
  // "12x" must be refused as a whole and not read as 12, and numbers below 1 are no ids either.
  for (const char* bad : {"abc", "0", "-3", "12x"})
    EXPECT_EQ(Call("alice", "GET", std::string("/v1/workflow/statistic/") + bad).body,
              Error("requestError.invalidParams", "invalid workflow id")) << bad;
  EXPECT_EQ(Call("bob", "GET", "/v1/workflow/statistic/" + std::to_string(id)).body, Error("internalError", "no row found"));
  // A workflow without runs still lists its nodes, in the order of "apps" and with zero counts,
  // instead of an empty list.
  EXPECT_EQ(Call("alice", "GET", "/v1/workflow/statistic/" + std::to_string(id)).body,
            R"({"response":{"workflow":0,"workflowSuccess":0,"workflowError":0,"appInsts":[{"instId":"s","name":"s","count":0},{"instId":"n","name":"n","count":0}]}})"
            "\n");
  // The full text is compared, so the order of the engines and of their keys is fixed along with
  // the wording.
  EXPECT_EQ(Call("alice", "GET", "/v1/workflow/engines").body,
            R"({"response":{"list":[{"label":"Fast Workflow","value":"fast","desc":"Fast workflow is suitable for fast, high-volume, short-term tasks without storage"},{"label":"Standard Workflow","value":"standard","desc":"The standard workflow is suitable for long-running, persistently auditable tasks"}]}})"
            "\n");
  // The route exists for GET alone; another method is answered as an unknown path.
  EXPECT_EQ(Call("alice", "POST", "/v1/workflow/engines").status, 404);

  // An empty answer means a refusal whose exact text is left open, unlike in the table of
  // CreateAndRead. The full answers also pin where an empty list is [] and where it is null.
  struct Case {
    std::string who, path, body, answer;
  } cases[] = {
      {"bob", "/v1/workflow/variable_list", R"({"workflowId":)" + std::to_string(id) + "}", "{\"response\":{\"list\":[]}}\n"},
      {"alice", "/v1/workflow/socket_list", "{}", "{\"response\":{\"total\":0,\"list\":[]}}\n"},
      {"alice", "/v1/workflow/daemon_list", R"({"limit":1})", "{\"response\":{\"list\":[],\"total\":0}}\n"},
      // Alice's cron workflows of the suite's earlier tests may be there: bob has none.
      {"bob", "/v1/workflow/cron_list", "{}", "{\"response\":{\"list\":null,\"total\":0}}\n"},
      {"alice", "/v1/workflow/publish", R"({"id":1})", "{\"response\":{}}\n"},
      {"alice", "/v1/workflow/debug_go_plugin", R"({"workflowId":1,"nodeId":"../x","code":"package main"})",
       Error("requestError.invalidParams", "invalid node id:../x")},
      {"alice", "/v1/workflow/cron_list", R"({"limit":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.who, c.path, c.body);
    if (c.answer.empty()) {
      EXPECT_NE(r.body.find("requestError.invalidParams"), std::string::npos) << c.path << " " << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.path;
    }
  }
  // The plugin request used the node id "../x". The check on the id must come before any directory
  // is made, so the plugins folder must not exist at all.
  EXPECT_FALSE(std::filesystem::exists(server_->dir().File("plugins"))) << "nothing written";
}

// Parameters nested far deeper than the codec takes are refused as a bad body; the server
// goes on answering.
TEST_F(WorkflowApi, DeeplyNestedParametersAreABadBody) {
  // Both values are balanced and would be valid JSON, which leaves the depth as the reason for
  // refusal: 100000 nested arrays here and 60000 nested objects below.
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  std::string objects;
  for (int i = 0; i < 60000; ++i) objects += R"({"k":)";
  objects += "1" + std::string(60000, '}');
  for (const std::string& deep : {arrays, objects}) {
    // The deep value sits inside the parameters of an otherwise proper node, so it reaches the
    // decoder as part of a full workflow.
    const std::string body =
        Workflow("deep", NodeWithConnections("s", "start-trigger", R"("n")") + "," +
                             NodeWithConnections("n", "do-nothing", "", R"({"x":)" + deep + "}"));
    for (const char* path : {"/v1/workflow/test", "/v1/workflow/create"}) {
      // DecodeError runs the same decoder in the test process, so it too has to return an error
      // for this depth instead of exhausting the stack.
      EXPECT_EQ(Post("alice", path, body).body, Error("requestError.invalidParams", DecodeError(body))) << path;
    }
  }
  // An ordinary creation afterwards shows that the server process survived the four requests.
  EXPECT_GT(
      Create("alice", Workflow("after deep", NodeWithConnections("s", "start-trigger", R"("n")") +
                                                 "," + NodeWithConnections("n", "do-nothing"))),
      0);
}

TEST_F(WorkflowApi, ExamplesAreImportedOnceAtStart) {
  // The import runs in the background at start; every step leaves its marker row.
  auto markers = [] {
    auto r = db_->QueryRow("select count(*) as cnt from config where user='system' and value='ok'");
    return r.ok() ? r->Int("cnt") : 0;
  };
  // The loop waits at most 250 times 20 ms, about five seconds, and ends early once 16 markers are
  // there. A failed query counts as 0, so the loop simply tries again.
  for (int i = 0; i < 250 && markers() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(markers(), 16) << "fourteen examples, the demonstration credential and the whole import";
  // The examples belong to the user vireon and are stored disabled, so none of them starts by
  // itself. The count of 14 matches the markers: 14 examples, one credential and the closing one
  // make 16.
  auto wf = db_->QueryRow("select count(*) as cnt from workflow where user='vireon' and enabled=0");
  ASSERT_TRUE(wf.ok());
  EXPECT_EQ(wf->Int("cnt"), 14) << server_->Output();
  auto cred = db_->QueryRow("select user from credential where name='default telegram'");
  ASSERT_TRUE(cred.ok());
  EXPECT_EQ(cred->Text("user"), "vireon");
  // Once imported, the open import route refuses, even the loopback address.
  EXPECT_EQ(Post("", "/v1/workflow/import_examples",
                 Workflow("extra", NodeWithConnections("s", "start-trigger")))
                .body,
            R"({"response":{"error":{"code":"permissionDenied","message":"permissionDenied"}}})");
}

}  // namespace
}  // namespace vireon::cmd
