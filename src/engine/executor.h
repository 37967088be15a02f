#pragma once
// The executor: runs one node instance of a run, records it, queues its successors and
// finishes the run when nothing of it is running or queued any more. It holds no state;
// everything that connects the instances of a run lives in the store, the two counters and
// the queues.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/weixin_kefu_reply.h"
#include "base/workflow.h"
#include "models/execution.h"
#include "utils/status.h"

namespace vireon::models {
class RunEndListeners;
class RunStore;
}  // namespace vireon::models

namespace vireon::engine {

using IWeiXinKefuReply = base::IWeiXinKefuReply;

// Runs one node instance of a run. Every result is an effect on the record, the store, the
// counters and the queues. Every question about the run's state goes to the store of its
// engine, chosen by the caller once per run; the call that stores the run's end runs ends
// (the process's list, handed down from cmd).
void RunNodeInstance(const models::RunStore& store, const models::RunEndListeners& ends,
                     models::ExecutionRuntime& execution, const base::WorkflowData& graph, base::AppData& node);

// The first rule the graph breaks, as the message the editor shows; json is the request body
// the graph was decoded from.
Status VerifyWorkflow(std::string_view json, const base::WorkflowData& graph);

}  // namespace vireon::engine
