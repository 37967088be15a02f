#include "apps/logic/logic.h"

#include "apps/logic/condition.h"
#include "apps/logic/exit.h"
#include "apps/logic/gateway.h"
#include "apps/logic/interval.h"
#include "apps/logic/loop.h"
#include "apps/logic/wait.h"

namespace vireon::apps::logic {

std::span<const base::TemplateConstructor> LogicApps() {
  static constexpr base::TemplateConstructor kRows[] = {
      {"IF", &NewIF},
      {"condition", &NewConditionApp},
      {"break", &NewBreak},
      {"continue", &NewContinue},
      {"aggregation-condition", &NewAggregationCondition},
      {"parallel", &NewParallel},
      {"event-gateway", &NewEventGateway},
      {"do-nothing", &NewDoNothing},
      {"for-loop", &NewForLoop},
      {"end-for-loop", &NewEndForLoop},
      {"callback", &NewCallback},
      {"form-task", &NewForm},
      {"workflow-execute", &NewWorkflowExecute},
      {"interval", &NewInterval},
      {"local-variable", &NewLocalVariable},
      {"workflow-output", &NewWorkflowOutput},
      {"stop", &NewStop},
      {"throw-exception", &NewThrowException},
      {"de-duplicate", &NewDeDuplicate},
  };
  return kRows;
}

}  // namespace vireon::apps::logic
