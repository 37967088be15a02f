/*
 * A join decides here whether enough of its predecessors have finished, while the other gateway
 * types simply succeed with a null output. AggregationCondition finds its predecessors in the
 * execution's graph, reads their stored instances, reduces each to finished or not, and applies
 * its relation to the result. Run wraps that same evaluation with logging.
 */
#include "apps/logic/gateway.h"

#include <algorithm>
#include <map>

#include "base/app_params.h"
#include "models/run_store.h"
#include "utils/vocabulary.h"

namespace vireon::apps::logic {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// "parallel", "event-gateway" and "do-nothing".
class PassThrough : public IApp {
 public:
  PassThrough(const AppData& /*data*/, BaseApp base) : IApp(std::move(base)) {}
  RunResult Run() override { return {true, Json(), {}}; }
};

// Gives text such as "map[a:true b:false]", or "map[]" when empty. The std::map keeps the ids
// sorted, so equal states print alike.
std::string MapText(const std::map<std::string, bool>& finished) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [id, done] : finished) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(id).append(done ? ":true" : ":false");
  }
  return out + "]";
}

}  // namespace

AggregationCondition::AggregationCondition(const AppData& data, BaseApp base)
    : IApp(std::move(base)) {
  const Json& params = base::ResolvedParams(data);
  Relation = base::ParamFormatted(params, "relation");
  PrevInstIdList = base::FormattedList(base::ParamValue(params, "prev_instid_list"));
}

std::pair<Json, Status> AggregationCondition::GetConditionOutput() {
  base_.WorkflowInfo("GetConditionOutput()...");
  std::vector<const AppData*> prevs;
  std::map<std::string, bool> finished;
  // Without execution data there are no predecessors. "all" and the listed rule then hold, while
  // "any" does not.
  if (base_.ExecutionData) {
    for (const AppData& app : base_.ExecutionData->apps) {
      const auto& c = app.connections;
      // Edges are stored on the source node, so predecessors are found by searching each node's
      // connections for this node's id.
      if (std::find(c.begin(), c.end(), base_.AppInstId) == c.end()) continue;
      prevs.push_back(&app);
      // Starting from false means that a record which is absent, unreadable or undecodable counts
      // as not finished.
      finished[app.inst_id] = false;
    }
  }
  Status last;  // the outcome of the last record read
  const AppData* last_decoded = nullptr;
  std::string last_status;
  // The answers are matched to prevs by index in the loop below, so the order of prevs must not
  // change after this call.
  const std::vector<models::StoredInstance> stored =
      models::RunStoreFor(base_.Engine).StoredInstances(base_.User, base_.ExecutionUid, prevs);
  for (size_t i = 0; i < prevs.size(); ++i) {
    const AppData* prev = prevs[i];
    const models::StoredInstance& got = stored[i];
    if (!got.read.ok()) {
      base_.WorkflowError("get appInst error(" + got.read.message() + ")");
      last = got.read;
      continue;
    }
    if (!got.decoded.ok()) {
      base_.WorkflowError("get appInst  success, but unmarshal error(" + got.decoded.message() +
                          "), try to fetch in db");
      last = got.decoded;
      continue;
    }
    // A predecessor with no record stays unfinished and leaves the last status as it was.
    if (!got.app) continue;
    const AppData* decoded = got.app.get();
    // A good record clears an earlier error: a failed read followed by a good one returns an OK
    // status, while the reverse order returns the error. The failed predecessor still counts as
    // unfinished either way.
    last = Status();
    const std::string status = decoded->runtime ? decoded->runtime->status : "";
    last_decoded = prev;
    last_status = status;
    // An error counts as finished only when the stored record's error handler says "ignore". With
    // "done" and an ignored error, "all" holds; with "done" and any other status, only "any" does.
    finished[prev->inst_id] =
        status == "done" || (status == "error" && decoded->error_handler.operation == "ignore");
  }
  bool output = true;
  const std::string& self = base_.AppInstId;
  if (Relation == "all") {
    for (const AppData* prev : prevs) {
      if (finished[prev->inst_id]) continue;
      base_.WorkflowWarn("====> multiCalledInstId:" + self +
                         "'s previous appInst:" + prev->inst_id + " is not finished,wait...");
      output = false;
      break;
    }
  } else if (Relation == "any") {
    output = std::any_of(finished.begin(), finished.end(), [](const auto& f) { return f.second; });
    if (!output) {
      // With no record decoded at all, the line names the node's predecessors as unknown.
      std::string name = last_decoded ? last_decoded->name : "";
      std::string id = last_decoded ? last_decoded->inst_id : "";
      std::string status = last_decoded ? last_status : "unknown";
      base_.WorkflowWarn("multiCalledInstId:" + self + "'s previous appInst:" + name + "-" + id +
                         " is in " + status + " status,wait...");
    }
  } else {
    // Any other relation takes the listed rule: only predecessors named in PrevInstIdList must be
    // finished. An empty list therefore holds at once, and a listed id that is not a predecessor
    // is never looked at.
    for (const AppData* prev : prevs) {
      const bool listed = std::find(PrevInstIdList.begin(), PrevInstIdList.end(), prev->inst_id) !=
                          PrevInstIdList.end();
      if (!listed || finished[prev->inst_id]) continue;
      base_.WorkflowWarn("multiCalledInstId:" + self + "'s previous appInst:" + prev->inst_id +
                         " is not finished,wait...");
      output = false;
      break;
    }
  }
  base_.WorkflowInfo(self, base_.Name, "result:", output,
                     "previous appInst status:", MapText(finished));
  // The output is set even when the status is an error, so a caller has to look at both.
  return {Json(output), last};
}

RunResult AggregationCondition::Run() {
  auto [output, st] = GetConditionOutput();
  if (st.ok()) {
    base_.WorkflowInfo("Run():", true, output.dump());
  } else {
    base_.WorkflowError("Run():", true, output.dump(), st.message());
  }
  return {true, output, st};
}

std::span<const base::NodeType> GatewayNodes() {
  // Three templates share PassThrough and differ only in the flags of their rows.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "aggregation-condition",
       .construct = &base::New<AggregationCondition>,
       .condition_join = true,
       .sample = {R"({"relation":"all","prev_instid_list":[]})"}},
      {.template_ = "parallel", .construct = &base::New<PassThrough>, .fans_out = true, .quick = true},
      {.template_ = "event-gateway",
       .construct = &base::New<PassThrough>,
       .standard_only = true,
       .fans_out = true,
       .gateway = true},
      {.template_ = "do-nothing", .construct = &base::New<PassThrough>, .quick = true},
  };
  return kRows;
}

}  // namespace vireon::apps::logic
