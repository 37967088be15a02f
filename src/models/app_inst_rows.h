#pragma once
// The standard engine's node-instance rows (internal to the execution store): the statements
// that the standard run store (run_store.cpp) and the models functions of app_inst.cpp share,
// so that neither asks which engine it serves. The rows live in the node-instance table of the
// run's week in the owner's database.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <functional>
#include <string>

#include "models/app_inst.h"
#include "utils/status.h"

namespace vireon::models::detail {

// Inserts the row as it is (Apps holds its description's text). A second row of the same
// user, run, node, index and loop index is refused with an error IsDuplicateAppInst knows.
Status InsertAppInstRow(const AppInst& row);
// Writes an instance's status, description text, cost and address of execution (logged at
// debug level); no row matching is no error. With failed_later, a database that defers this
// thread's writes (storage::DeferredWrites) takes the write without waiting for it: the answer
// is then ok, and failed_later gets its failure when the writes settle.
Status UpdateAppInstRow(const std::string& user, int64_t workflow_id, const std::string& execution_uid,
                        const std::string& node_id, int64_t index, int64_t loop_index,
                        const std::string& status, std::string node_json, int64_t cost,
                        const std::string& execute_ip,
                        std::function<void(const Status&)> failed_later = nullptr);
// The node's row with the highest id: its last instance.
Result<AppInst> LastAppInstRow(const std::string& user, int64_t workflow_id, const std::string& execution_uid,
                               const std::string& node_id);
// The node's rows at that index (one a turn of a loop); 0 when the database does not answer.
int64_t CountAppInstRows(const std::string& user, const std::string& execution_uid, const std::string& node_id,
                         int64_t index);

}  // namespace vireon::models::detail
