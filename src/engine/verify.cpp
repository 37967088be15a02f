/*
 * Checks a workflow's JSON text and its graph, and returns the first problem found as an error
 * Status. The text serves just to prove that the required top-level keys are present; the later
 * rules read the graph. The passes go from the fields of single apps to the engine's limits, the
 * number of starting nodes and finally the connections. The ids gathered in the first pass are
 * what the last one looks targets up in.
 */
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "engine/executor.h"
#include "engine/node_types.h"
#include "utils/vocabulary.h"

namespace vireon::engine {

namespace {

constexpr std::array<std::string_view, 4> kRequiredKeys = {"name", "desc", "engine", "apps"};

// A flag of the template's node type; false for a template without one.
bool Has(std::string_view template_name, bool base::NodeType::*flag) {
  const base::NodeType* type = FindNodeType(template_name);
  return type && type->*flag;
}

// The result points into `s` and must not outlive the text behind it; blank input gives an empty
// view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Node ids become folder and file names (plug-in sources, script files): only letters,
// digits, "-" and "_", so no id can leave its folder.
bool IsPlainName(std::string_view id) {
  // std::all_of is true for an empty range, so emptiness needs its own test.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

Status VerifyWorkflow(std::string_view json_text, const base::WorkflowData& graph) {
  auto doc = json::Parse(json_text);
  for (std::string_view key : kRequiredKeys) {
    // Text that does not parse, or is not an object, fails on the first key and is reported as
    // "name field is required".
    if (!doc.ok() || !doc->is_object() || !doc->contains(key))
      return Status::Error(std::string(key) + " field is required");
  }

  std::set<std::string> seen;
  for (const base::AppData& app : graph.apps) {
    if (Trim(app.inst_id).empty()) return Status::Error(app.name + "'s InstId is required");
    if (!IsPlainName(app.inst_id))
      return Status::Error(app.name + "'s InstId:" + app.inst_id +
                           " is invalid, only letters, digits, \"-\" and \"_\" are allowed");
    // What the node factory refuses at run time is refused here, so no saved graph fails
    // every run.
    if (Trim(app.name).empty()) return Status::Error("InstId:" + app.inst_id + "'s Name is required");
    if (app.positions.size() != 2)
      return Status::Error(app.name + "'s InstId:" + app.inst_id +
                           " has an invalid Position field, two numbers are required");
    if (!utils::IsKnownTemplate(app.template_))
      return Status::Error(app.name + "'s Template:" + app.template_ + " is invalid");
    // insert() reports false for an id already in the set, so of two apps sharing an id the later
    // one is named.
    if (!seen.insert(app.inst_id).second)
      return Status::Error(app.name + "'s InstId:" + app.inst_id + " is not unique");
    // Counts entries, not distinct targets: the same id listed twice already needs a template that
    // fans out.
    if (app.connections.size() > 1 && !Has(app.template_, &base::NodeType::fans_out))
      return Status::Error(app.name + "'s InstId:" + app.inst_id +
                           " is not not Parallel App, which is not allow to connect to more than 1 "
                           "app to run parallel");
  }

  if (graph.engine == "fast") {
    for (const base::AppData& app : graph.apps) {
      if (Has(app.template_, &base::NodeType::standard_only))
        return Status::Error("Template:" + app.template_ + "[" + app.name +
                             "] is only supported in standard workflow");
    }
  }

  // Starting nodes are counted apart from the error flag: one passes, two pass when the graph has
  // an error trigger, and none or three are refused.
  int triggers = 0;
  bool has_error_trigger = false;
  for (const base::AppData& app : graph.apps) {
    if (Has(app.template_, &base::NodeType::starts_workflow)) ++triggers;
    if (Has(app.template_, &base::NodeType::error_trigger)) has_error_trigger = true;
  }
  if (triggers > 2) return Status::Error("invalid workflow relationship, more than two trigger app,[]");
  if (triggers == 2 && !has_error_trigger)
    return Status::Error("invalid workflow relationship, more than two trigger app(not include trigger app),[]");
  if (triggers == 0) return Status::Error("invalid workflow relationship, trigger app is required");

  // Runs after `seen` is complete, because a connection may name an app further down the list:
  // with a -> b and b listed second, a look-up during the first pass would miss b.
  for (const base::AppData& app : graph.apps) {
    for (const std::string& next : app.connections) {
      if (seen.find(next) == seen.end())
        return Status::Error("App[" + app.name + "] " + next + " in Connections is not exist");
    }
  }
  return {};
}

}  // namespace vireon::engine
