// The template catalogue on a real SQLite store: the mirror of a fake template service on
// loopback, the fall-back to the local table, publishing, and copies made on an injected clock.

#include "controllers/workflow_template_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "controllers/completion_count.h"
#include "env/settings.h"
#include "models/models.h"
#include "models/workflow_template.h"
#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "testing/store_fixture.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/thread_group.h"

namespace vireon::controllers {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;

// A template as the service holds it.
struct Remote {
  // The two ids are distinct: id is the service's own row id, while template_id is the key that a
  // local row and a service row are matched on.
  int64_t id, template_id;
  std::string name, md5, apps = R"({"apps":[]})";
  std::string trigger = "";
};

// Gives the definition as JSON text, the form in which the apps column holds it. The function name
// ends up in the trigger path, so a test can tell whether a copy kept it. The two nodes use
// sync-api and do-nothing, in that order.
std::string ApiApps(const std::string& function) {
  return Json{{"apps",
               {{{"instId", "api1"},
                 {"name", "api"},
                 {"template", "sync-api"},
                 {"positions", {10, 20}},
                 {"connections", Json::array({"end1"})},
                 {"parameters",
                  {{"method", "post"}, {"module", "report"}, {"function", function}, {"login_verification", "None"}}}},
                {{"instId", "end1"},
                 {"name", "end"},
                 {"template", "do-nothing"},
                 {"positions", {30, 40}},
                 {"connections", Json::array()},
                 {"parameters", Json::object()}}}}}
      .dump();
}

// Runs the template handlers against a real store and a fake template service. A test fills
// remote_ with what the service holds, steers its answers through total_ and broken_detail_, and
// reads from details_ how often a detail was requested.
class WorkflowTemplates : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    OpenStore({}, {.register_models = models::RegisterModels, .db_prefix = "templates"});
    // The whole settings record is saved because tests change more of it than SetUp does; TearDown
    // puts it back in one step.
    saved_ = env::RunTimeCmdFlag;
    env::RunTimeCmdFlag.TemplateServiceEndpoint = service_.Url("");
    // This must differ from the service's address: an instance whose public host is the service's
    // counts as the hub and does not ask the service.
    env::RunTimeCmdFlag.PublicHost = "http://localhost";
  }
  void TearDown() override {
    // Background work may still read the settings or the store, so it ends before either changes.
    utils::Background().WaitIdle();
    env::RunTimeCmdFlag = saved_;
    CloseStore();
  }

  // Runs for requests to the fake server; the lock keeps two of them from touching the shared
  // state at the same time.
  HttpResponse Serve(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    auto body = Json::parse(r.body, nullptr, false);
    if (r.path == "/v1/workflow_template/list") {
      Json list = Json::array();
      for (const auto& [_, t] : remote_) {
        // A list entry has the md5 but neither the apps nor the description, so the mirror must
        // ask for the detail to store a full row.
        list.push_back({{"id", t.id}, {"templateId", t.template_id}, {"name", t.name}, {"md5", t.md5},
                        {"appTemplates", {"a", "b"}}, {"engine", "fast"}});
      }
      // A negative total_ means the true number of entries; zero or more is sent as it stands,
      // even when it contradicts the list.
      return {200, {}, Json{{"response", {{"total", total_ < 0 ? list.size() : total_}, {"list", list}}}}.dump()};
    }
    // Any path but the list counts as a detail request. It is counted before the answer is chosen,
    // so broken and unknown details are included.
    ++details_;
    // The status is still 200, so the caller can notice the failure only when it parses the body.
    if (broken_detail_) return {200, {}, "<html>not json</html>"};
    auto it = remote_.find(body.value("templateId", int64_t{0}));
    // The service reports an unknown template inside a 200 answer, so the error has to be read
    // from the body.
    if (it == remote_.end()) return {200, {}, R"({"response":{"error":{"code":"internalError","message":"no row found"}}})"};
    const Remote& t = it->second;
    return {200, {}, Json{{"response", {{"id", t.id}, {"templateId", t.template_id}, {"name", t.name}, {"md5", t.md5},
                                        {"lang", "en"}, {"desc", "from the service"}, {"triggerApp", t.trigger},
                                        {"engine", "fast"}, {"apps", t.apps}, {"appTemplates", "a,b"}}}}
                         .dump()};
  }

  // A handler called as the route wrapper would; its deferred answer waited for.
  Json Call(void (*handler)(BaseController&), const Json& body, const std::string& user = "alice") {
    http::Context ctx;
    ctx.request.method = "POST";
    ctx.request.body = body.dump();
    auto done = std::make_shared<Finished>();
    // A deferred handler reports its end through this object; without waiting for it, the body
    // below could be read before it is written.
    ctx.SetCompletionFactory([done] { return done; });
    http::Session session(nullptr, "", {}, true);
    BaseController c(ctx, session);
    // The user is set directly, as no login takes place in these tests.
    c.User = user;
    handler(c);
    if (ctx.deferred()) {
      EXPECT_TRUE(vireon::testing::Eventually([&] { return done->count == 1; }, std::chrono::seconds(10),
                                              std::chrono::milliseconds(2)));
    }
    // Returns just the "response" member; if it is missing, the result is null and lookups in it
    // yield null as well.
    return Json::parse(ctx.response.body)["response"];
  }
  // Reads the first column of the first row as an integer, so it also serves to fetch an id. A
  // failed query gives -1, which none of the expected counts equals.
  int64_t Count(const std::string& sql) {
    auto r = db_->QueryRow(sql);
    return r.ok() ? (*r)[0].Int() : -1;
  }
  // Leaves id to the database, so a local row's id need not match the service's. A failed
  // assertion returns from this helper only; the calling test goes on.
  void Insert(int64_t template_id, const std::string& name, const std::string& desc, const std::string& md5 = "m") {
    ASSERT_TRUE(db_->Exec("INSERT INTO workflow_template (template_id, name, `desc`, md5, lang, apps) VALUES "
                          "(?, ?, ?, ?, 'en', '{}')",
                          {template_id, name, desc, md5})
                    .ok());
  }

  std::mutex mu_;
  std::map<int64_t, Remote> remote_;
  int64_t total_ = -1;
  int details_ = 0;
  bool broken_detail_ = false;
  // Declared after the members its handler uses: members are destroyed in reverse order, so the
  // server goes before the map and the mutex do.
  FakeHttpServer service_{[this](const HttpRequest& r) { return Serve(r); }};
  env::RunTimeCmdFlagRecord saved_;
};

TEST_F(WorkflowTemplates, TheMirrorAsksDetailsOnlyForNewOrChangedTemplates) {
  // The stored md5 "old" differs from the service's "new", which makes template 7 a changed one;
  // template 8 has no local row yet.
  Insert(7, "published here", "", "old");  // a local row whose id is not the service's
  remote_[7] = {50, 7, "changed", "new"};
  remote_[8] = {60, 8, "fresh", "f1"};
  auto page = Call(WorkflowTemplateController::List, Json::object());
  EXPECT_EQ(page["total"], 2);
  // One request for the changed template and one for the new one.
  EXPECT_EQ(details_, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM workflow_template"), 2) << "the changed row was updated, not added";
  EXPECT_EQ(Count("SELECT count(*) FROM workflow_template WHERE template_id=7 AND name='changed' AND md5='new'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM workflow_template WHERE id=60 AND template_id=8"), 1) << "the service's id";

  details_ = 0;
  Call(WorkflowTemplateController::List, Json::object());
  EXPECT_EQ(details_, 0) << "md5 unchanged asks no detail";

  // A detail that is not JSON changes nothing.
  remote_[8].md5 = "f2";
  remote_[8].name = "renamed";
  broken_detail_ = true;
  Call(WorkflowTemplateController::List, Json::object());
  // The new md5 did cause a request, but its answer was unusable. The row keeps its old name and
  // its old md5, so the next listing still sees a difference and can ask again.
  EXPECT_EQ(details_, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM workflow_template WHERE template_id=8 AND name='fresh' AND md5='f1'"), 1);

  // A service's "total" of 0 is an empty page whatever came along.
  total_ = 0;
  // The service still sends both entries here; with a total of 0 the list becomes null rather than
  // an empty array.
  page = Call(WorkflowTemplateController::List, Json::object());
  EXPECT_EQ(page["total"], 0);
  EXPECT_TRUE(page["list"].is_null());
}

TEST_F(WorkflowTemplates, WithoutTheServiceTheLocalRowsAnswer) {
  // Nothing listens on this port, so the service is configured but cannot be reached, unlike the
  // cleared endpoint further down.
  env::RunTimeCmdFlag.TemplateServiceEndpoint = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  Insert(3, "Send MAIL", "");
  Insert(9, "other", "reads e-Mail");
  Insert(5, "none", "nothing here");
  // The keyword matches name or description in any letter case: "Send MAIL" by its name, "reads
  // e-Mail" by its description. A limit of 0 and a negative offset still return both rows.
  auto page = Call(WorkflowTemplateController::List, Json{{"keyword", "mail"}, {"limit", 0}, {"offset", -3}});
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["list"].size(), 2u);
  EXPECT_EQ(page["list"][0]["templateId"], 9) << "highest template id first";
  EXPECT_EQ(page["list"][1]["templateId"], 3);
  EXPECT_EQ(page["list"][0]["lang"], "") << "the local listing does not read the language";
  // Insert sets no app templates, and the answer is then a list with one empty text, not an empty
  // list.
  EXPECT_EQ(page["list"][0]["appTemplates"], Json::array({""}));
  // The detail is the service's: down, it is an error.
  auto detail = Call(WorkflowTemplateController::Detail, Json{{"templateId", 3}});
  EXPECT_EQ(detail["error"]["code"], "internalError");
  // With no service at all the local table answers the detail too.
  env::RunTimeCmdFlag.TemplateServiceEndpoint.clear();
  EXPECT_EQ(Call(WorkflowTemplateController::Detail, Json{{"templateId", 3}})["name"], "Send MAIL");
  EXPECT_EQ(Call(WorkflowTemplateController::Detail, Json{{"templateId", 404}})["error"]["code"], "internalError");
  // A limit of the wrong type is refused as a bad parameter, where an out-of-range one above was
  // accepted.
  EXPECT_EQ(Call(WorkflowTemplateController::List, Json{{"limit", "x"}})["error"]["code"],
            "requestError.invalidParams");
  EXPECT_TRUE(models::IncrTemplateClone(12345).ok()) << "a template only the service holds changes nothing";
}

TEST_F(WorkflowTemplates, TheHubIsThePublicHostWithEitherScheme) {
  struct Case {
    std::string service, host;
    bool hub;
  } cases[] = {{"https://tpl.example", "http://tpl.example", true},
               {"http://tpl.example", "https://tpl.example/", true},
               {"https://tpl.example", "http://other.example", false},
               {"", "http://localhost", false}};
  // Scheme and trailing slash do not matter in the comparison, but the host does. An empty
  // endpoint is neither a hub nor a service to ask, so both functions are false for it.
  for (const auto& c : cases) {
    env::RunTimeCmdFlag.TemplateServiceEndpoint = c.service;
    env::RunTimeCmdFlag.PublicHost = c.host;
    EXPECT_EQ(models::IsTemplateHub(), c.hub) << c.service << " " << c.host;
    EXPECT_EQ(models::TemplatesFromService(), !c.service.empty() && !c.hub);
  }
}

TEST_F(WorkflowTemplates, PublishingTwiceKeepsOneRowAndItsCloneCount) {
  ASSERT_TRUE(db_->Exec("INSERT INTO workflow (name, user, `desc`, trigger_app, engine, apps) VALUES "
                        "('w', 'alice', 'd', 'sync-api', 'fast', ?)",
                        {ApiApps("f")})
                  .ok());
  // The template is filed under the workflow's id, so this one value serves below as workflow id
  // and as template id.
  const int64_t id = Count("SELECT id FROM workflow WHERE name='w'");
  auto first = models::PublishWorkflow("alice", id, "en");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_GT(*first, 0);
  EXPECT_FALSE(models::PublishWorkflow("bob", id, "en").ok()) << "only the owner publishes";
  // Raises the count between the two publications, so that a second one that replaced the row
  // would show up as a lost count.
  ASSERT_TRUE(models::IncrTemplateClone(id).ok());
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET name='w2' WHERE id=?", {id}).ok());
  auto second = models::PublishWorkflow("alice", id, "ru");
  ASSERT_TRUE(second.ok());
  // The return value tells the cases apart: a positive number when the row was created, 0 when an
  // existing one was updated.
  EXPECT_EQ(*second, 0);
  auto row = db_->QueryRow("SELECT * FROM workflow_template WHERE template_id=?", {id});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(Count("SELECT count(*) FROM workflow_template"), 1);
  EXPECT_EQ(row->Int("clone"), 1);
  // The md5 covers name, description and apps joined without separators, here "w2", "d" and the
  // definition, so renaming the workflow changes it.
  EXPECT_EQ(row->Text("md5"), utils::MD5("w2d" + ApiApps("f")));
  EXPECT_EQ(row->Text("lang"), "ru");
  EXPECT_EQ(row->Text("app_templates"), "sync-api,do-nothing");
  EXPECT_EQ(Count("SELECT publish_status FROM workflow"), 1);
}

TEST_F(WorkflowTemplates, ClonesAreTheCallersDisabledCopies) {
  vireon::testing::FakeTimeSource clock(std::chrono::system_clock::from_time_t(1700000000));
  // Must be in place before the first clone, because the copy's trigger path depends on the
  // current second. Being declared after the clock, it is also removed before the clock is
  // destroyed.
  vireon::testing::ScopedTimeSource installed(clock);
  remote_[4] = {40, 4, "Daily report", "m", ApiApps("orig"), "sync-api"};
  auto first = Call(WorkflowTemplateController::Clone, Json{{"templateId", 4}});
  ASSERT_TRUE(first.contains("workflowId")) << first.dump();
  auto row = db_->QueryRow("SELECT * FROM workflow WHERE id=?", {first["workflowId"].get<int64_t>()});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("name"), "[Template] Daily report");
  EXPECT_EQ(row->Text("user"), "alice");
  EXPECT_EQ(row->Int("enabled"), 0);
  EXPECT_EQ(row->Text("desc"), "from the service");
  // User and module make up the start of the path, and the function after them is replaced.
  // Without that, two copies of one template would claim the same route.
  EXPECT_NE(row->Text("trigger_token").find("/v1/api/alice/report/"), std::string::npos);
  EXPECT_EQ(row->Text("trigger_token").find("orig"), std::string::npos) << "the copy has a path of its own";

  // Within the same second both copies would get the same path.
  clock.Advance(std::chrono::milliseconds(400));
  auto second = Call(WorkflowTemplateController::Clone, Json{{"templateId", 4}});
  ASSERT_TRUE(second.contains("error"));
  EXPECT_NE(second["error"]["message"].get<std::string>().find(" is existed, use another"), std::string::npos);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Call(WorkflowTemplateController::Clone, Json{{"templateId", 4}}).contains("workflowId"));

  // A definition the create check refuses is not stored.
  remote_[5] = {41, 5, "bad", "m", R"({"apps":[{"instId":"../x","template":"do-nothing"}]})"};
  // The instance id "../x" is what the create check objects to; the definition itself is valid
  // JSON, unlike that of template 6 below.
  auto bad = Call(WorkflowTemplateController::Clone, Json{{"templateId", 5}});
  EXPECT_EQ(bad["error"]["code"], "requestError.invalidParams") << bad.dump();
  remote_[6] = {42, 6, "broken", "m", "not a definition"};
  EXPECT_EQ(Call(WorkflowTemplateController::Clone, Json{{"templateId", 6}})["error"]["code"],
            "requestError.invalidParams");
  // Here the service has no such template, so its error is passed on as an internal one rather
  // than as a bad parameter.
  EXPECT_EQ(Call(WorkflowTemplateController::Clone, Json{{"templateId", 404}})["error"]["code"], "internalError");
  // Only the first and third clones were stored; the collision, the two bad definitions and the
  // unknown template left no row.
  EXPECT_EQ(Count("SELECT count(*) FROM workflow"), 2);
}

}  // namespace
}  // namespace vireon::controllers
