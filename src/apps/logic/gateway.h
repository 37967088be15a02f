#pragma once
// Joins and gateways: "aggregation-condition" may run only when its rule over its
// predecessors holds; "parallel", "event-gateway" and "do-nothing" do no work of their own
// (their meaning lies in the graph and the executor).

#include <span>
#include <string>
#include <vector>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::logic {

class AggregationCondition : public base::IApp, public base::IConditionOutput {
 public:
  AggregationCondition(const base::AppData& data, base::BaseApp base);

  // Always finished; the output is whether the rule holds now. Every call reads the
  // predecessors' node instances again.
  std::pair<base::Json, Status> GetConditionOutput() override;
  base::RunResult Run() override;

  const std::string& GetRelation() const { return Relation; }
  const std::vector<std::string>& GetPrevInstIdList() const { return PrevInstIdList; }

  std::string Relation;  // "all", "any", or the listed rule
  std::vector<std::string> PrevInstIdList;
};

// The rows of "aggregation-condition", "parallel", "event-gateway" and "do-nothing".
std::span<const base::NodeType> GatewayNodes();

}  // namespace vireon::apps::logic
