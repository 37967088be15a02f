#pragma once
// Condition nodes: "IF", "break" and "continue" evaluate a list of typed conditions joined by
// a relation; "condition" evaluates a Lua boolean expression in a sandboxed interpreter.

#include <span>
#include <string>
#include <tuple>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::logic {

// One entry of a condition list.
struct Condition {
  std::string type;  // "Number", "Boolean", "String" or "Date&Time"
  base::Json value1;
  std::string operation;
  base::Json value2;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("type", &Condition::type), json::Field("value1", &Condition::value1),
        json::Field("operation", &Condition::operation), json::Field("value2", &Condition::value2));
  }
};

// Evaluates the conditions in order under the relation ("and", "or", or anything else:
// every condition is evaluated and the output is null). Always finished; an invalid value
// ends the evaluation with its error and no output. Logs through the node base.
base::RunResult handleCondition(const base::BaseApp& base, const List<Condition>& conditions,
                                const std::string& relation);

// The rows of "IF", "condition", "break" and "continue".
std::span<const base::NodeType> ConditionNodes();

}  // namespace vireon::apps::logic
