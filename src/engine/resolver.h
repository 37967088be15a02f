#pragma once
// Expressions "{{...}}" in node parameters, resolved against the runtime records of a run
// before the node is built. Resolution is text substitution: an expression always becomes
// a text spliced into its surrounding text; what cannot be resolved becomes "".
//
// Thread-safety: no shared state; the variable reads go to the store.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/workflow.h"
#include "models/execution.h"
#include "utils/status.h"

namespace vireon::engine {

// Resolves the node's parameters into the parameters of its runtime record: a key is
// written there only when the record already holds a non-null value under it. Fails only
// for a list element that is neither a text nor an object, or when the runtimes cannot be
// encoded.
// stopped, when given, is asked now and then while expressions are resolved (each may read the
// store); once it says yes, resolving ends with kStoppedWhileResolving.
Status parseAppParameters(const models::ExecutionRuntime& execution, base::AppData& node,
                          const std::function<bool()>& stopped = {});
inline constexpr std::string_view kStoppedWhileResolving = "the execution was stopped";

// The text with each expression replaced by its value; document is the JSON text of the
// run's runtime records (node id -> runtime record).
std::string GetParsedParameters(const std::string& user, const std::string& value,
                                const std::string& document, const base::AppData& node,
                                const std::string& execution_uid);

// The first n + 1 parts joined with "." (fewer when there are fewer; none when n < 0).
std::string AppendExpr(const std::vector<std::string>& parts, int64_t n);

}  // namespace vireon::engine
