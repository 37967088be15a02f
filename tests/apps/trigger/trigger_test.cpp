/*
 * Builds trigger nodes from their rows in TriggerApps, runs them and compares the output with the
 * data that started the run. Most tests store a run with NewRun and pass its uid to Build; the
 * run's mode then decides between the stored trigger data and the node's debug_data. Other nodes
 * draw on a workflow output, an app instance or a form hook, and one test hands the trigger over
 * in memory. The form hooks are shared by the whole process, so the fixture resets them after each
 * test. The last test needs no store: it builds nodes from the example workflows under
 * VIREON_SOURCE_DIR.
 */
#include "apps/trigger/trigger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/logic/forms.h"
#include "apps/logic/logic.h"
#include "apps/logic/node_fixture.h"
#include "base/app_params.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "testing/log_capture.h"

namespace vireon::apps::trigger {
namespace {

using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

apps::testing::Constructor TriggerRow(std::string_view tmpl) {
  return apps::testing::RowOf(TriggerApps(), tmpl);
}

class TriggerTest : public apps::testing::StoreTest {
 protected:
  void TearDown() override {
    // The form test installs a hook that would outlive it. That test also begins by expecting an
    // error because no hook is set, so leftovers would break it on a repeated run.
    logic::ResetForms();
    StoreTest::TearDown();
  }
  // The parameters go in as the node's own, the third argument of Describe, while the second stays
  // an empty object. The voice-assistant case further down passes its debug_data as the second
  // instead.
  static base::AppData Api(const std::string& tmpl, Json own) {
    return Describe(tmpl, Json::object(), std::move(own));
  }
};

TEST_F(TriggerTest, ConstructorsAndTheStartTrigger) {
  // A module of nothing but spaces counts as missing for sync-api, while async-api builds with the
  // very same parameters.
  const Json blanks = {{"module", "  "}, {"method", "GET"}};
  EXPECT_EQ(BuildError(TriggerRow("sync-api"), Api("sync-api", blanks)),
            "App Name:node one,Template: sync-api,error:Module/Method is required");
  EXPECT_EQ(BuildError(TriggerRow("async-api"), Api("async-api", blanks)), "");
  base::RunResult r = Build(TriggerRow("start-trigger"), Describe("start-trigger"))->Run();
  EXPECT_TRUE(r.finished && r.output.is_null() && r.error.ok());
}

TEST_F(TriggerTest, ApiTriggersOutputTheirTriggerDataConverted) {
  struct Case {
    std::string data;
    Json want;
  };
  // Text that is not JSON stays a string, so hello comes out as "hello", while arrays and objects
  // are parsed: "[1,2]" becomes a list of two numbers.
  const Case cases[] = {
      {"hello", "hello"},
      {"[1,2]", {1, 2}},
      {R"([{"a":1}])", Json::array({{{"a", 1}}})},
      {R"({"method":"POST","body":"x"})", {{"method", "POST"}, {"body", "x"}}},
  };
  // debug_data is set although these runs have mode "trigger", so the node would output
  // {"debug":1} if it chose the wrong source.
  const Json own = {{"module", " orders "}, {"method", "POST"}, {"debug_data", R"({"debug":1})"}};
  for (const Case& c : cases) {
    // One stored run serves all three nodes in turn, which works because running a node does not
    // use up the trigger data.
    const std::string uid = NewRun("standard", "trigger", c.data);
    for (const char* tmpl : {"sync-api", "async-api"}) {
      auto make = std::string(tmpl) == "sync-api" ? TriggerRow("sync-api") : TriggerRow("async-api");
      base::RunResult r = Build(make, Api(tmpl, own), uid)->Run();
      EXPECT_TRUE(r.finished && r.error.ok()) << r.error.message();
      EXPECT_EQ(r.output, c.want) << tmpl << " " << c.data;
    }
    EXPECT_EQ(Build(TriggerRow("voice-assistant"), Describe("voice-assistant"), uid)->Run().output, c.want);
  }
}

TEST_F(TriggerTest, TheLoggedSnapshotHidesTheCallersCredentials) {
  // Both credential values contain the word "secret", so one search finds either of them. The
  // Accept value is harmless and must survive, which marks the line that holds the snapshot.
  const std::string snapshot =
      R"({"Body":{"a":1},"Header":{"Token":["tok-secret-1"],"password":["pw-secret-2"],"Accept":["*/*"]}})";
  const std::string uid = NewRun("standard", "trigger", snapshot);
  vireon::testing::LogCapture logs;
  base::RunResult r =
      Build(TriggerRow("sync-api"), Api("sync-api", {{"module", "m"}, {"method", "POST"}}), uid)->Run();
  EXPECT_EQ(r.output["Header"]["Token"], Json::array({"tok-secret-1"}));  // the output keeps them
  // Without this flag the test would also pass if nothing were logged at all. It needs one line
  // with both the normal-data prefix and the Accept value.
  bool logged = false;
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    logged |= line.find("sync-api=>use normal data:") != std::string::npos &&
              line.find("*/*") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(TriggerTest, TestRunsUseTheDebugDataExceptForTheVoiceAssistant) {
  // The stored data "real" differs from every debug value below, so each output tells which source
  // the node read.
  const std::string uid = NewRun("standard", "test", "real");
  Json own = {{"module", "m"}, {"method", "GET"}, {"debug_data", R"({"debug":1})"}};
  EXPECT_EQ(Build(TriggerRow("sync-api"), Api("sync-api", own), uid)->Run().output, Json({{"debug", 1}}));
  own.erase("debug_data");
  // In a test run without debug_data the node outputs an empty text and does not fall back to
  // "real".
  EXPECT_EQ(Build(TriggerRow("async-api"), Api("async-api", own), uid)->Run().output, Json(""));
  EXPECT_EQ(Build(TriggerRow("voice-assistant"), Describe("voice-assistant", {{"debug_data", "x"}}), uid)
                ->Run()
                .output,
            Json("real"));
  // An unknown run is an error with null output, in contrast to the missing debug data above,
  // which still gives a text.
  base::RunResult missing = Build(TriggerRow("sync-api"), Api("sync-api", own), "no-such-run")->Run();
  EXPECT_FALSE(missing.error.ok());
  EXPECT_TRUE(missing.output.is_null());
}

// The job hands its read of the run over: the node answers that, for a run the store holds or not.
TEST_F(TriggerTest, TheTriggerTheJobReadIsAnsweredWithoutAReadOfItsOwn) {
  const Json own = {{"module", "m"}, {"method", "POST"}, {"debug_data", R"({"debug":1})"}};
  struct Case {
    base::RunTrigger trigger;
    Json want;
  };
  // Each trigger holds the data first and the mode second. With mode "trigger" the data itself is
  // parsed to {"a":1}; with "test" the data "real" is ignored and debug_data is output.
  const Case cases[] = {{{R"({"a":1})", "trigger"}, {{"a", 1}}}, {{"real", "test"}, {{"debug", 1}}}};
  for (const Case& c : cases) {
    const base::AppData d = Api("sync-api", own);
    // No run with this uid is stored, so a read by the node would end in the error that
    // "no-such-run" gives above.
    base::BaseApp b = apps::testing::BaseOf(d, "not-stored");
    // Trigger is a plain pointer into cases, and the constructor gets the address of d, so both
    // have to stay alive until Run has returned.
    b.Trigger = &c.trigger;
    auto node = TriggerRow("sync-api")(&d, std::move(b));
    ASSERT_TRUE(node.ok()) << node.status().message();
    base::RunResult r = (*node)->Run();
    EXPECT_TRUE(r.finished && r.error.ok()) << r.error.message();
    EXPECT_EQ(r.output, c.want) << c.trigger.mode;
  }
}

TEST_F(TriggerTest, OfficialAccountOutputsTheWorkflowOutputAsText) {
  const std::string uid = NewRun();
  // This node outputs the execution's stored output, so that has to be written before the node
  // runs. The result stays one JSON text and is not parsed, unlike the output of the API triggers.
  ASSERT_TRUE(models::SetExecutionOutput("alice", uid, R"({"reply":"hi"})", "standard").ok());
  base::RunResult r =
      Build(TriggerRow("weixin-official-account-trigger"), Describe("weixin-official-account-trigger"), uid)->Run();
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.output, Json(R"({"reply":"hi"})"));
}

TEST_F(TriggerTest, ErrorTriggerOutputsTheTriggerDataOfItsInstance) {
  const std::string error_data = R"({"WorkflowId":7,"ErrorAppInstId":"x","Error":"boom"})";
  // Instances are added per engine, so the same uid "e-1" can be stored once for each. The data is
  // parsed here, which lets the test read the Error field.
  for (const char* engine : {"standard", "fast"}) {
    models::AppInst a = apps::testing::InstOf("e-1", "n1", "todo");
    a.TriggerData = error_data;
    ASSERT_TRUE(models::AddAppInst(engine, a).ok());
    base::RunResult r = Build(TriggerRow("error-trigger"), Describe("error-trigger"), "e-1", engine)->Run();
    EXPECT_TRUE(r.error.ok()) << engine << ": " << r.error.message();
    EXPECT_EQ(r.output["Error"], "boom") << engine;
  }
  // An engine name other than the two above gives an empty text and no error.
  base::RunResult other = Build(TriggerRow("error-trigger"), Describe("error-trigger"), "e-1", "other")->Run();
  EXPECT_TRUE(other.error.ok());
  EXPECT_EQ(other.output, Json(""));
}

TEST_F(TriggerTest, FormTriggerOutputsItsInstance) {
  EXPECT_FALSE(Build(TriggerRow("form-trigger"), Describe("form-trigger"))->Run().error.ok());  // no form store
  // The hook knows only run "u-1" and node "n1", the ids Build and Describe use when a test names
  // none. Any other pair is not found.
  logic::Forms().GetFormInst = [](const std::string& uid, const std::string& node, int64_t,
                                  int64_t) -> Result<logic::FormInst> {
    if (uid != "u-1" || node != "n1") return Status::NotFound();
    logic::FormInst f;
    f.Id = 3;
    f.Name = "survey";
    f.Members = "*";
    return f;
  };
  base::RunResult r = Build(TriggerRow("form-trigger"), Describe("form-trigger"))->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output["Name"], "survey");
  EXPECT_EQ(r.output["Members"], "*");
  // The hook sets no submissions, and the output then holds an empty list rather than null.
  EXPECT_EQ(r.output["SubmitList"], Json::array());
  EXPECT_TRUE(Build(TriggerRow("form-trigger"), Describe("form-trigger"), "u-2")->Run().error.IsNotFound());
}

// Every logic and trigger node of the shipped example workflows builds from its saved
// parameters (taken as resolved, as they hold constants); those that take the owner's default
// credential get as far as looking for it (there is no store here).
TEST(ExampleNodesTest, BuildFromTheShippedParameters) {
  const char* root = std::getenv("VIREON_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  // Maps a template name to its constructor. Rows without a constructor are left out, so their
  // nodes are skipped below like those of other families.
  std::map<std::string, base::AppConstructor> rows;
  for (auto family : {logic::LogicApps(), TriggerApps()}) {
    for (const auto& row : family) {
      if (row.construct) rows.emplace(row.template_, row.construct);
    }
  }
  int built = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(root) + "/examples")) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    base::WorkflowData graph;
    ASSERT_TRUE(json::Unmarshal(text.str(), &graph).ok()) << entry.path();
    // Each app is copied because the loop fills in its runtime part, which would otherwise change
    // the graph.
    for (base::AppData app : graph.apps) {
      auto row = rows.find(app.template_);
      if (row == rows.end()) continue;
      app.runtime.emplace();
      app.runtime->parameters = base::OwnParams(app);
      auto node = row->second(&app, apps::testing::BaseOf(app));
      if (app.template_ == "telegram-bot-trigger") {
        EXPECT_EQ(node.status().message(), "no default telegram credential found!") << entry.path().filename();
      } else {
        EXPECT_TRUE(node.ok()) << entry.path().filename() << " " << app.template_ << ": "
                               << node.status().message();
      }
      ++built;
    }
  }
  // Nodes with an unknown template are skipped silently, so this lower bound keeps the test from
  // passing when hardly any node was matched.
  EXPECT_GT(built, 40);
}

}  // namespace
}  // namespace vireon::apps::trigger
