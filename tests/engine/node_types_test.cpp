/*
 * Holds the table of node types to the vocabulary and to its own lookups, then runs the buildable
 * types through the executor. The plain tests walk the rows without starting an engine. The
 * parameterised test turns each row's sample into a small graph, drains it and compares the
 * recorded status with what the row declares. Its fixture prepares a schema, a child workflow, a
 * variable and form services kept in a map, which the test body and the nodes share. Those
 * services and the script, plugin and user-space roots are process-wide, so TearDown puts them
 * back.
 */
#include "engine/node_types.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>

#include "apps/approval/approval.h"
#include "apps/cloud/cloud.h"
#include "apps/db/db.h"
#include "apps/email/email.h"
#include "apps/file/file.h"
#include "apps/llm/llm.h"
#include "apps/logic/forms.h"
#include "apps/logic/logic.h"
#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "apps/ssh/ssh.h"
#include "apps/telegram/telegram.h"
#include "apps/trigger/trigger.h"
#include "apps/web/web.h"
#include "apps/weixin-kefu/weixin_kefu.h"
#include "apps/weixin-work/weixin_work.h"
#include "engine/engine_fixture.h"
#include "engine/factory.h"
#include "models/api.h"
#include "models/approval.h"
#include "models/delay.h"
#include "models/user_space.h"
#include "models/variable.h"
#include "models/workflow.h"
#include "testing/temp_dir.h"
#include "utils/vocabulary.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

TEST(NodeTypesTest, EveryTemplateHasOneRowInTheVocabulary) {
  // The families are counted from their own lists, so a family that is left out of the joined
  // table, or added twice, shows up as a wrong total below.
  size_t rows = apps::logic::LogicApps().size() + apps::trigger::TriggerApps().size() +
                apps::script::ScriptApps().size() + apps::web::WebApps().size() +
                apps::file::FileApps().size() + apps::db::DbApps().size() + apps::llm::LlmApps().size() +
                apps::weixin_work::WeiXinWorkApps().size() + apps::weixin_kefu::WeiXinKeFuApps().size() + apps::cloud::CloudApps().size() + apps::ssh::SshApps().size() +
                apps::email::EmailApps().size() + apps::telegram::TelegramApps().size() +
                apps::approval::ApprovalApps().size();
  std::set<std::string_view> names;
  for (const base::NodeType* type : NodeTypes()) {
    // insert() answers false in its second member for a name already in the set, which is how a
    // duplicate row is caught and named.
    EXPECT_TRUE(names.insert(type->template_).second) << type->template_;
    EXPECT_TRUE(utils::IsKnownTemplate(type->template_)) << type->template_;
    // Addresses are compared, not contents: a lookup must answer the row in the table itself, so
    // that a copy with equal fields would fail.
    EXPECT_EQ(FindNodeType(type->template_), type);
    EXPECT_EQ(base::FindNodeType(type->template_), type) << "the store reads the same rows";
    // Rows without a constructor are valid entries and are skipped. The others must turn missing
    // app data into an error status before they read anything from it.
    if (type->construct) {
      EXPECT_EQ(type->construct(nullptr, {}).status().message(), "appData can not be nil")
          << type->template_;
    }
  }
  // Besides the families, the two triggers without a node type.
  EXPECT_EQ(NodeTypes().size(), rows + 2);
  EXPECT_EQ(FindNodeType("if"), nullptr);
  // FindNodeType answers null for an unknown name, while NodeTypeOf answers a shared fallback row.
  // Callers can read that row's flags without a null check, and it must not start a workflow.
  EXPECT_EQ(&NodeTypeOf("no-such"), &NodeTypeOf("other"));
  EXPECT_FALSE(NodeTypeOf("no-such").starts_workflow);
}

TEST(NodeTypesTest, TheStartTriggersAreTheVocabularysStartList) {
  // The set is gathered from the flags on the rows and compared as a whole, so both a missing
  // start trigger and an unexpected one fail. The order of the rows does not matter.
  std::set<std::string_view> starts;
  for (const base::NodeType* type : NodeTypes()) {
    if (type->starts_workflow) starts.insert(type->template_);
  }
  const std::set<std::string_view> want = {
      "crontab",      "async-api", "sync-api",        "telegram-bot-trigger", "weixin-kefu-trigger",
      "redis-trigger", "email-trigger", "start-trigger", "rss-trigger",        "voice-assistant",
      "daemon",       "rpa-cmd-trigger", "form-trigger", "socket", "weixin-official-account-trigger"};
  EXPECT_EQ(starts, want);
  EXPECT_TRUE(base::StartsWorkflow("socket"));
  // An error trigger carries a flag of its own and is not counted among the types that start a
  // workflow.
  EXPECT_FALSE(base::StartsWorkflow("error-trigger"));
  EXPECT_TRUE(NodeTypeOf("error-trigger").error_trigger);
}

TEST(NodeTypesTest, TheFactoryRefusesTemplatesItDoesNotBuild) {
  base::WorkflowData graph;
  // Answers the error message, or an empty string when the node was built. A template that is
  // wrongly accepted therefore fails the comparison below with an empty text.
  auto build = [&](std::string_view name) {
    base::AppData d;
    d.inst_id = "n";
    d.name = "n";
    d.template_ = std::string(name);
    d.positions = List<double>{0, 0};
    auto r = NewApp("u", 1, "e", &d, graph);
    return r.ok() ? std::string() : r.status().message();
  };
  // Every template has its node type but the two start triggers the desktop client runs.
  for (const base::NodeType* type : NodeTypes()) {
    // The condition runs over the rows without a constructor, so a new row that lacks one fails
    // here until it is added to the two accepted names.
    if (type->construct) continue;
    EXPECT_TRUE(type->template_ == "email-trigger" || type->template_ == "rpa-cmd-trigger") << type->template_;
  }
  // The first two names have rows but no constructor, and "if" has no row at all. They are refused
  // with the same message, so a caller sees no difference between the two causes.
  for (const char* name : {"email-trigger", "rpa-cmd-trigger", "filter", "if"}) {
    EXPECT_EQ(build(name), "invalid app template:" + std::string(name));
  }
}

// Every built node type, run by the executor with its row's sample parameters.
class NodeTypeRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    nodes_.reset();  // the real nodes
    // Script files of this process only: the sides run as parallel processes with one node id,
    // so their execution uids, and the file names made of them, can meet.
    apps::script::SetScriptRoot(scripts_.path());
    models::SetPluginRoot(scripts_.path());
    models::SetUserSpaceRoot(scripts_.path() + "/space");
    // Both registrations come before the schema is created, because only registered models get
    // their tables. The insert and the variable below need those tables in turn.
    ASSERT_TRUE(models::RegisterWorkflowStoreModels().ok());
    ASSERT_TRUE(models::RegisterApprovalModels().ok());  // the approval node's tables
    ASSERT_TRUE(storage::testing::CreateRegisteredSchema(*storage::DefaultDatabase()).ok());
    // Gives samples that start another workflow something to find under id 1. Its graph is empty,
    // so the row is enough without any nodes.
    auto child = storage::DefaultDatabase()->Exec(
        "insert into workflow(id,name,`user`,enabled,engine,apps,create_at,update_at) "
        "values(1,'child','alice',1,'standard','{}','2026-01-01 00:00:00','2026-01-01 00:00:00')");
    ASSERT_TRUE(child.ok()) << child.status().message();
    models::LocalVariable v;
    v.WorkflowId = 7;
    v.User = "alice";
    v.VariableKey = "sample";
    v.VariableType = "string";
    v.VariableValue = "value";
    ASSERT_TRUE(models::AddLocalVariable(v).ok());
    // The form nodes reach storage through these functions, so replacing them keeps forms in
    // forms_. The lambdas that capture the fixture must be reset before it is destroyed, which
    // TearDown does.
    apps::logic::FormServices& forms = apps::logic::Forms();
    forms.GetFormById = [](int64_t workflow_id, const std::string& node_id) {
      return vireon::Result<apps::logic::FormDefinition>(apps::logic::FormDefinition{1, workflow_id, node_id, "{}"});
    };
    forms.AddFormInst = [this](const apps::logic::FormInst& f) {
      // One instance is kept for each run and node; adding it again replaces the earlier one. The
      // id is the size of the map, so the first form gets 1 and a second one gets 2.
      forms_[Key(f.ExecutionUid, f.NodeId)] = f;
      return vireon::Result<int64_t>(static_cast<int64_t>(forms_.size()));
    };
    forms.GetFormInst = [this](const std::string& uid, const std::string& node, int64_t, int64_t) {
      auto it = forms_.find(Key(uid, node));
      // A form that was not added is an error here, not an empty form, so a node can tell "no
      // instance" from "nothing filled in".
      if (it == forms_.end()) return vireon::Result<apps::logic::FormInst>(Status::NotFound());
      return vireon::Result<apps::logic::FormInst>(it->second);
    };
    forms.AddFormInstOperation = [](const apps::logic::FormInstOperation&) { return vireon::Result<int64_t>(1); };
    forms.GetAllFormInstOperationByFormInstId = [](int64_t) {
      return std::vector<apps::logic::FormInstOperation>{};
    };
  }
  // The process-wide settings are undone before the base fixture goes, and before the temporary
  // directory they point to is removed with the fixture's members.
  void TearDown() override {
    apps::script::SetScriptRoot("");
    models::SetUserSpaceRoot("");
    models::SetPluginRoot("");
    apps::logic::ResetForms();
    EngineTest::TearDown();
  }
  // A child run that a node started stays queued: it must not be taken for the next run.
  void DropQueuedExecutions() {
    const std::string queue = utils::QueueId(engine(), models::kExecutionQueue);
    // With a pool the queue is a Redis list and is deleted by its key; otherwise it is an entry of
    // the in-process map. In both cases the whole queue goes, so this may be called only after the
    // run under test was drained.
    if (pool_) {
      ASSERT_TRUE(pool_->Borrow().Command({"DEL", queue}).ok());
    } else {
      (void)utils::QueueCMap().Remove(queue);
    }
  }
  static std::string Key(const std::string& uid, const std::string& node) { return uid + "#" + node; }

  // Keyed by "uid#node", which keeps the forms of successive runs apart although each run calls
  // its node "x".
  std::map<std::string, apps::logic::FormInst> forms_;
  vireon::testing::TempDir scripts_;
};

// All types share one fixture, so the database and the forms carry over from one type to the next,
// while each gets a fresh run with its own uid.
TEST_P(NodeTypeRunTest, EveryBuiltTypeRunsFromItsSample) {
  int ran = 0;
  for (const base::NodeType* type : NodeTypes()) {
    // Skipped rows are not counted in "ran": those that cannot be built, and on the fast engine
    // those marked as standard only.
    if (!type->construct || (type->standard_only && engine() == "fast")) continue;
    const std::string name(type->template_);
    SCOPED_TRACE(name);
    auto params = json::Parse(type->sample.params);
    ASSERT_TRUE(params.ok() && params->is_object()) << type->sample.params;
    base::AppData x = Node("x", name, {}, *params);
    // A type that starts workflows stands alone as the first node; any other is placed behind a
    // start trigger. The uid is needed before Drain, because the form entry below has to be in
    // place when the node runs.
    std::string uid = type->starts_workflow ? Start(Graph({x}))
                                            : Start(Graph({Node("start", "start-trigger", {"x"}), x}));
    // A form node that does not wait reads the submitted form of its instance.
    if (type->awaits == base::Awaits::kNothing) forms_[Key(uid, "x")] = {};
    Drain();
    DropQueuedExecutions();
    // The largest 32-bit value is used as the current time, so a wait with an earlier end counts
    // as over without any sleeping. Releasing only queues the instances, and the second drain runs
    // them.
    if (type->delayed) {
      const int64_t later = std::numeric_limits<int32_t>::max();
      (void)models::ReleaseExpiredDelayAppInst(later);
      (void)models::ReleaseExpiredDelayMember(later);
      DrainInstances();
    }
    Outcome out = Result(uid);
    ASSERT_TRUE(out.nodes.count("x"));
    const base::AppRuntimeData& rt = out.nodes["x"];
    // The row itself says whether its sample can succeed here. A failing sample must leave a
    // message as well as the status, so a silent failure is not accepted.
    if (type->sample.fails) {
      EXPECT_EQ(rt.status, "error");
      EXPECT_FALSE(rt.error.empty());
    } else {
      // A type that awaits something stays at "doing" after the drain, as nobody answers it in
      // this test; the rest must have finished.
      EXPECT_EQ(rt.status, type->awaits == base::Awaits::kNothing ? "done" : "doing");
      EXPECT_EQ(rt.error, "");
      // A run whose error trigger ran counts as failed, whatever the trigger did.
      if (!type->error_trigger) {
        EXPECT_NE(out.status, "error");
      }
    }
    // Its snippets run by reference, and the recorded parameters say so.
    if (name == "multi-script-task") {
      EXPECT_EQ(rt.parameters.value("snippet_operation", ""), "reference");
    }
    ++ran;
  }
  // A lower bound, so that skipping most rows cannot pass unnoticed. The fast engine's bound is
  // lower because standard-only types are left out there.
  EXPECT_GE(ran, engine() == "fast" ? 15 : 25);
}

VIREON_ENGINE_SIDES(NodeTypeRunTest);

}  // namespace
}  // namespace vireon::engine::testing
