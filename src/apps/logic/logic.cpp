/*
 * The rows of the six logic node families are gathered into one list for callers that need them
 * all.
 */
#include "apps/logic/logic.h"

#include <vector>

#include "apps/logic/condition.h"
#include "apps/logic/exit.h"
#include "apps/logic/gateway.h"
#include "apps/logic/interval.h"
#include "apps/logic/loop.h"
#include "apps/logic/wait.h"

namespace vireon::apps::logic {

std::span<const base::NodeType> LogicApps() {
  // The rows are copied once, on the first call, and the static vector is not changed afterwards,
  // so returned spans stay valid.
  static const std::vector<base::NodeType> rows = [] {
    std::vector<base::NodeType> all;
    for (auto file : {ConditionNodes(), GatewayNodes(), LoopNodes(), WaitNodes(), IntervalNodes(),
                      ExitNodes()}) {
      all.insert(all.end(), file.begin(), file.end());
    }
    return all;
  }();
  return rows;
}

}  // namespace vireon::apps::logic
