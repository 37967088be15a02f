/*
 * Checks the lookups that lead from an endpoint key or a workflow id to the stored rows, and the
 * caches in front of them. Tests write rows with plain SQL behind the cache's back, then call a
 * refresh and compare what the cache answers before and after. Most use their own EndpointCache;
 * the periodic reload fills the process-wide one behind Endpoints(). The rest covers the filtered
 * list and the trigger data of standard and fast runs.
 */
#include "models/api.h"

#include <gtest/gtest.h>

#include "models/execution.h"
#include "models/workflow_store_fixture.h"
#include "testing/log_capture.h"
#include "utils/snowflake.h"

namespace vireon::models {
namespace {

using testing::DbKind;

class ApiTest : public testing::StoreTest {
 protected:
  // Inserts a workflow row (and its api row when a module is given) directly.
  int64_t AddWorkflow(const std::string& name, const std::string& token, bool enabled = true,
                      const std::string& module = "", const std::string& whitelist = "") {
    auto r = db_->Exec("INSERT INTO workflow (name, user, enabled, trigger_app, trigger_token, apps) "
                       "VALUES (?, 'ops', ?, 'sync-api', ?, '{}')",
                       {name, enabled, token});
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (!module.empty()) {
      EXPECT_TRUE(db_->Exec("INSERT INTO api (workflow_id, name, user, module, `function`, method, "
                            "whitelist_ips, enabled) VALUES (?, ?, 'ops', ?, ?, 'POST', ?, ?)",
                            {r->last_insert_id, name, module, name, whitelist, enabled})
                      .ok());
    }
    // The id of the workflow row, not of the api row: r still holds the result of the first
    // insert.
    return r->last_insert_id;
  }
  void Rename(int64_t id, const std::string& name, const std::string& token) {
    ASSERT_TRUE(db_->Exec("UPDATE workflow SET name=?, trigger_token=? WHERE id=?", {name, token, id}).ok());
  }

  EndpointCache cache_;
};

TEST_P(ApiTest, EndpointRowIsCachedOnlyOnceItExists) {
  int64_t id = AddWorkflow("wf", "POST /v1/api/ops/crm/add");
  // A miss must not be remembered, or the row inserted below would stay invisible.
  EXPECT_TRUE(cache_.GetAPIByWorkflowId(id).status().IsNotFound());
  EXPECT_FALSE(cache_.HasApi(id));
  ASSERT_TRUE(db_->Exec("INSERT INTO api (workflow_id, user, module, method) VALUES (?, 'ops', 'crm', 'POST')",
                        {id})
                  .ok());
  cache_.CacheWorkflowIdToAPI(id);
  ASSERT_TRUE(db_->Exec("DELETE FROM api").ok());
  auto hit = cache_.GetAPIByWorkflowId(id);  // from memory: the row is gone from the table
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ((*hit)->Module, "crm");
  // Refreshing an id whose row is gone drops the entry instead of keeping the old record.
  cache_.CacheWorkflowIdToAPI(id);
  EXPECT_FALSE(cache_.HasApi(id));
}

TEST_P(ApiTest, TokenEntriesFollowTheWorkflowsCurrentKey) {
  const std::string old_key = "POST /v1/api/ops/crm/add";
  const std::string new_key = "POST /v1/api/ops/crm/put";
  int64_t id = AddWorkflow("wf", old_key);
  // Deleting a key that was never cached does nothing.
  cache_.DeleteTokenCache("never cached");
  EXPECT_FALSE(cache_.HasToken("never cached"));
  ASSERT_EQ((*cache_.GetWebHookByToken(old_key))->Name, "wf");

  Rename(id, "renamed", old_key);  // the endpoint stays: the old record until a refresh
  EXPECT_EQ((*cache_.GetWebHookByToken(old_key))->Name, "wf");
  cache_.CacheTokenToWorkflow(id, "");
  EXPECT_EQ((*cache_.GetWebHookByToken(old_key))->Name, "renamed");

  Rename(id, "renamed", new_key);  // a new key: the old one no longer runs the workflow
  // The call passes the workflow's id and not old_key, so the cache itself has to find the key it
  // held for that id and drop it. Otherwise both keys would run the workflow.
  cache_.CacheTokenToWorkflow(id, "");
  EXPECT_FALSE(cache_.HasToken(old_key));
  EXPECT_TRUE(cache_.HasToken(new_key));

  ASSERT_TRUE(db_->Exec("DELETE FROM workflow WHERE id=?", {id}).ok());
  cache_.CacheTokenToWorkflow(id, "");
  EXPECT_FALSE(cache_.HasToken(new_key));
  // With the entry dropped, the lookup goes on to the table and finds no row there either.
  EXPECT_TRUE(cache_.GetWebHookByToken(new_key).status().IsNotFound());
}

TEST_P(ApiTest, PeriodicReloadCachesEveryWorkflow) {
  int64_t a = AddWorkflow("a", "GET /v1/api/ops/m/a");
  AddWorkflow("b", "");
  int rounds = 0;
  // The second function ends the loop and the third stands in for the wait between rounds. It only
  // counts, so the loop stops after one reload without sleeping.
  CacheTokenToWorkflowMng([] { return false; }, [&] { return rounds == 1; }, [&] { ++rounds; });
  EXPECT_EQ(rounds, 1);
  EXPECT_TRUE(Endpoints().HasToken("GET /v1/api/ops/m/a"));
  // A workflow with an empty trigger token is cached as well, under the empty key.
  EXPECT_TRUE(Endpoints().HasToken(""));
  Endpoints().CacheTokenToWorkflow(a, "");
}

TEST_P(ApiTest, TokenChecks) {
  int64_t on = AddWorkflow("on", "GET /v1/api/ops/m/on");
  AddWorkflow("off", "GET /v1/api/ops/m/off", false);
  EXPECT_TRUE(IsWebHookTokenValid("GET /v1/api/ops/m/on").ok());
  EXPECT_EQ(IsWebHookTokenValid("GET /v1/api/ops/m/off").message(),
            "webhook token:GET /v1/api/ops/m/off is not exist or not enabled");
  EXPECT_EQ(*GetIdByTriggerToken("GET /v1/api/ops/m/on"), on);
  EXPECT_TRUE(GetIdByTriggerToken("nope").status().IsNotFound());
  // The method is put in upper case, so "post" and "POST" give the same key.
  EXPECT_EQ(EndpointKey("post", "ops", "crm", "add"), "POST /v1/api/ops/crm/add");
}

TEST_P(ApiTest, ListFiltersAndTheSqliteColumns) {
  int64_t a = AddWorkflow("alpha", "k1", true, "crm", "10.0.0.1");
  AddWorkflow("beta", "k2", false, "hr");
  AddWorkflow("gamma", "k3", true, "crm");
  struct Case {
    std::string name, module, enabled;
    int64_t total;
  };
  // Only the exact words "true" and "false" filter by state: "TRUE" returns all three rows, just
  // as an empty text does. Names match on a part, so "lph" finds alpha. The limit of 10 is above
  // the row count, which is why the total and the page size agree.
  for (const auto& c : std::vector<Case>{{"", "", "", 3},
                                         {"", "", "TRUE", 3},
                                         {"", "", "true", 2},
                                         {"", "", "false", 1},
                                         {"lph", "", "", 1},
                                         {"", "crm", "", 2}}) {
    auto page = GetAPIList("ops", c.name, c.module, "", 10, c.enabled, 0);
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->total, c.total) << c.name << c.module << c.enabled;
    EXPECT_EQ(static_cast<int64_t>(page->rows.size()), c.total);
  }
  // The same fragment as fourth argument also finds alpha alone, since AddWorkflow stores the name
  // as the function too.
  auto page = GetAPIList("ops", "", "", "lph", 10, "", 0);
  ASSERT_EQ(page->rows.size(), 1u);
  // On SQLite the list leaves this column empty although the row has a value, as the lookup by id
  // shows on the next line. Code that needs the addresses has to take them from that lookup.
  EXPECT_EQ(page->rows[0].WhitelistIps, GetParam() == DbKind::kSqlite ? "" : "10.0.0.1");
  EXPECT_EQ((*cache_.GetAPIByWorkflowId(a))->WhitelistIps, "10.0.0.1");
  auto modules = GetAPIModuleList("ops");
  ASSERT_TRUE(modules.ok());
  // Three rows name two different modules, and hr counts although its only endpoint is disabled.
  EXPECT_EQ(modules->size(), 2u);
}

TEST_P(ApiTest, TriggerDataOfAnExecution) {
  const std::string uid = utils::GenerateUid();
  // The uid decides which table holds the run, so the table made here must carry the name derived
  // from this uid. Its three columns are all that the lookup needs.
  const std::string table = utils::GetExecutionTableByUid(uid);
  ASSERT_TRUE(db_->Exec("CREATE TABLE `" + table + "` (uid VARCHAR(32), trigger_data TEXT, mode VARCHAR(10))").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO `" + table + "` VALUES (?, '{\"a\":1}', 'test')", {uid}).ok());
  auto r = GetWebHookDataAndType("ops", uid, "standard");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->trigger_data, "{\"a\":1}");
  EXPECT_EQ(r->mode, "test");
  EXPECT_TRUE(GetWebHookDataAndType("ops", "1", "standard").status().IsNotFound());
  EXPECT_EQ(GetWebHookDataAndType("ops", uid, "other").status().message(), "invalid engine");
  // A standard run's uid is unknown to the fast engine; the lookup does not fall back to the
  // table.
  EXPECT_FALSE(GetWebHookDataAndType("ops", uid, "fast").ok());
  // A fast run's, from its record in the process.
  Execution fast;
  fast.User = "ops";
  fast.Engine = "fast";
  fast.TriggerData = "{\"b\":2}";
  fast.Mode = "trigger";
  auto [fast_uid, created] = CreateExecution(fast);
  ASSERT_TRUE(created.ok()) << created.message();
  auto f = GetWebHookDataAndType("ops", fast_uid, "fast");
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->trigger_data, "{\"b\":2}");
  EXPECT_EQ(f->mode, "trigger");
}

// A TEST_P body runs only through an instantiation; this one supplies the DbKind that GetParam()
// returns.
VIREON_BOTH_DATABASES(ApiTest);

}  // namespace
}  // namespace vireon::models
