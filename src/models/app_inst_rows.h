#pragma once
// The standard engine's node-instance rows (internal to the execution store): the statements
// that the standard run store (run_store.cpp) and the models functions of app_inst.cpp share,
// so that neither asks which engine it serves. The rows live in the node-instance table of the
// run's week in the owner's database.
//
// Thread-safety: every function may be called from any thread.

#include "models/app_inst.h"
#include "utils/status.h"

namespace vireon::models::detail {

// Inserts the row as it is (Apps holds its description's text). A second row of the same
// user, run, node, index and loop index is refused with an error IsDuplicateAppInst knows.
Status InsertAppInstRow(const AppInst& row);

}  // namespace vireon::models::detail
