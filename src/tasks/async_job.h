#pragma once
// The job of one asynchronous API call: stores the execution the published endpoint
// answered with and queues it on "execution#queue", after which it runs like any other.
// Thread-safety: jobs run in parallel, each on its own record.

#include <string>

#include "models/execution.h"
#include "tasks/consumers.h"
#include "utils/status.h"

namespace vireon::tasks {

// engine is the consumer's: it chooses the store; the element goes to the queue of the
// record's own engine. A failed store or push is logged under the run and returned; a run
// stored but never queued is marked "error" with its end time, so it does not look
// pending for ever.
Status asyncExecutionJob(std::string engine, models::Execution record, Slot slot);

}  // namespace vireon::tasks
