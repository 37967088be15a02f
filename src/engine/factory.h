#pragma once
// The node factory: one node description of a run becomes a node object of its template.

#include <cstdint>
#include <memory>
#include <string>

#include "base/app.h"

namespace vireon::engine {

// Checks the description, fills the node base and calls the template's constructor; a
// template without a node type gives "invalid app template:<name>".
Result<std::unique_ptr<base::IApp>> NewApp(const std::string& user, int64_t workflow_id,
                                           const std::string& execution_uid,
                                           const base::AppData* data,
                                           const base::WorkflowData& graph);

// The checks common to every description, first failure wins.
Status checkAppComm(const base::AppData* data);

}  // namespace vireon::engine
