// The example workflows shipped in examples/: each must be a graph that the workflow check
// accepts, stored in the codec's canonical form, with the nodes the example is about.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/workflow.h"
#include "engine/node_types.h"
#include "utils/vocabulary.h"

namespace vireon::base {
namespace {

namespace fs = std::filesystem;

// What one shipped file must contain; a change to an example has to be made here too.
struct Example {
  std::string file;
  std::string name;
  std::vector<std::string> templates;  // in file order
};

std::vector<std::string> Times(int n, const std::string& t) { return std::vector<std::string>(n, t); }

// Joins runs of templates into one list. Approval.json, for example, becomes start-trigger, three
// times do-nothing, script-task and approval: six entries.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The table is built on the first call and shared by both tests, so the reference stays valid.
const std::vector<Example>& Examples() {
  static const std::vector<Example> kExamples = {
      {"Approval.json", "Approval",
       Concat({{"start-trigger"}, Times(3, "do-nothing"), {"script-task", "approval"}})},
      {"Async API.json", "Async API", {"workflow-output", "async-api"}},
      {"Crontab.json", "Crontab", {"crontab"}},
      {"Delay.json", "Sleep for a period",
       {"start-trigger", "interval", "script-task", "parallel", "script-task", "interval"}},
      {"Error Handler.json", "Error handler",
       Concat({{"start-trigger", "error-trigger", "throw-exception", "do-nothing"},
               Times(2, "script-task"), {"do-nothing"}})},
      {"Event gateway.json", "Event gateway",
       Concat({{"start-trigger", "event-gateway", "interval"}, Times(2, "do-nothing"),
               {"aggregation-condition"}, Times(2, "do-nothing"), {"callback", "approval"}})},
      {"IF-ELSE.json", "IF-ELSE",
       Concat({{"start-trigger", "IF"}, Times(2, "do-nothing"), {"script-task"}})},
      {"Parallel And Aggregation.json", "Parallel And Aggregation",
       Concat({{"aggregation-condition", "start-trigger", "parallel"}, Times(2, "script-task"),
               {"parallel"}, Times(2, "script-task"), {"aggregation-condition", "do-nothing"}})},
      {"Parallel.json", "Parallel", Concat({{"start-trigger", "parallel"}, Times(3, "script-task")})},
      {"Program Language.json", "Support multiple programming languages",
       Concat({{"start-trigger"}, Times(4, "script-task"), {"parallel"}, Times(3, "script-task")})},
      {"Stop execution.json", "Stop Execution",
       Concat({{"start-trigger", "parallel"}, Times(2, "script-task"), {"stop"}})},
      {"Sync API.json", "Sync API", {"sync-api", "workflow-output"}},
      {"Telegram Bot Trigger.json", "【DEMO】Telegram Bot Trigger",
       Concat({{"send-telegram-message", "telegram-bot-trigger", "send-telegram-message"},
               Times(3, "receive-inline-keyboard-event"), Times(3, "send-telegram-message")})},
      {"Variable Expression.json", "Variable Expression",
       Concat({{"start-trigger", "IF"}, Times(2, "script-task"), Times(2, "do-nothing")})},
  };
  return kExamples;
}

fs::path ExamplesDir() {
  const char* root = std::getenv("VIREON_SOURCE_DIR");  // set by the test registration
  // Without the variable the path is just "examples", relative to the working directory.
  return fs::path(root ? root : "") / "examples";
}

// Reads in binary mode, because the text is later compared byte for byte. A file that cannot be
// opened gives an empty text, which then fails to parse.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsPlainId(const std::string& id) {
  if (id.empty()) return false;
  // The characters are taken as unsigned because isalnum is undefined for negative values, which
  // bytes above 127 could otherwise be.
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Node ids a node hands control to besides its connections: branch parameters and the nodes
// that the inline buttons of a Telegram message lead to.
std::vector<std::string> BranchTargets(const AppData& app) {
  std::vector<std::string> targets;
  if (!app.parameters.is_object()) return targets;
  for (const char* key : {"true", "false", "timeout_branch", "terminate", "exception_branch"}) {
    auto it = app.parameters.find(key);
    // An absent branch is fine here; the workflow test asks separately for the branches that a
    // template must have.
    if (it == app.parameters.end()) continue;
    EXPECT_TRUE(it->is_string()) << app.inst_id << " " << key;
    if (it->is_string()) targets.push_back(it->get<std::string>());
  }
  auto buttons = app.parameters.find("button_list");
  if (buttons != app.parameters.end() && buttons->is_array()) {
    for (const auto& b : *buttons) {
      // Only buttons of type "appinst" point to a node. One without a value adds an empty id,
      // which the caller then reports as unknown.
      if (b.value("type", "") == "appinst") targets.push_back(b.value("value", ""));
    }
  }
  return targets;
}

TEST(Examples, FolderHoldsExactlyTheListedFiles) {
  std::set<std::string> want;
  for (const auto& e : Examples()) want.insert(e.file);
  std::set<std::string> have;
  // Has to stop the test here, since directory_iterator throws on a missing directory.
  ASSERT_TRUE(fs::is_directory(ExamplesDir())) << ExamplesDir() << "; is VIREON_SOURCE_DIR set?";
  for (const auto& entry : fs::directory_iterator(ExamplesDir())) {
    have.insert(entry.path().filename().string());
  }
  // Comparing sets catches both directions: a listed file that is gone and a new file that nobody
  // listed.
  EXPECT_EQ(have, want);
}

TEST(Examples, EachIsACanonicalWorkflowThatPassesTheCheck) {
  for (const auto& example : Examples()) {
    SCOPED_TRACE(example.file);
    std::string text = ReadWhole(ExamplesDir() / example.file);
    WorkflowData wf;
    // Nothing below makes sense on a file that did not parse, so this ends the whole test,
    // including the examples still to come.
    ASSERT_TRUE(json::Unmarshal(text, &wf).ok());
    // Canonical form, without a trailing line feed.
    std::string dumped = json::Dump(wf);
    // Finds the first differing byte for the message only. If one text is the start of the other,
    // the position is the length of the shorter one.
    auto diff = std::mismatch(dumped.begin(), dumped.end(), text.begin(), text.end());
    EXPECT_TRUE(dumped == text) << "first difference at byte " << (diff.first - dumped.begin())
                                << " of " << text.size();
    EXPECT_EQ(wf.name, example.name);
    EXPECT_FALSE(wf.desc.empty());
    EXPECT_EQ(wf.engine, "standard");

    std::vector<std::string> templates;
    // The pointers refer to elements of wf.apps, so that list must not change while the map is in
    // use.
    std::map<std::string, const AppData*> by_id;
    for (const auto& app : wf.apps) {
      templates.push_back(app.template_);
      EXPECT_TRUE(utils::IsKnownTemplate(app.template_)) << app.template_;
      EXPECT_TRUE(IsPlainId(app.inst_id)) << "'" << app.inst_id << "'";
      // emplace leaves the map alone when the id is taken and returns false, which exposes two
      // nodes with the same id.
      EXPECT_TRUE(by_id.emplace(app.inst_id, &app).second) << "duplicate " << app.inst_id;
      EXPECT_EQ(app.positions.size(), 2u) << app.inst_id;
      EXPECT_TRUE(app.parameters.is_object()) << app.inst_id;
      // Must be fatal, as the next line reads through the optional.
      ASSERT_TRUE(app.runtime.has_value()) << app.inst_id;
      EXPECT_EQ(app.runtime->status, utils::kStatusTodo) << app.inst_id;
      EXPECT_FALSE(app.error_handler.operation.empty()) << app.inst_id;
    }
    // Order counts as well: the list follows the nodes as they stand in the file.
    EXPECT_EQ(templates, example.templates);

    int triggers = 0;
    int error_triggers = 0;
    std::vector<std::string> roots;
    for (const auto& app : wf.apps) {
      const NodeType& type = engine::NodeTypeOf(app.template_);
      if (type.starts_workflow) ++triggers;
      if (type.error_trigger) ++error_triggers;
      // An error trigger has no node leading to it, so it starts a search of its own along with
      // the normal trigger.
      if (type.starts_workflow || type.error_trigger) roots.push_back(app.inst_id);
      // Only templates marked as fanning out may have several connections; the others go on to one
      // node or end there.
      if (!type.fans_out) {
        EXPECT_LE(app.connections.size(), 1u) << app.inst_id;
      }
      for (const auto& c : app.connections) EXPECT_TRUE(by_id.count(c)) << app.inst_id << " -> " << c;
      // A branch to an id that is not in the file would otherwise go unnoticed, since the search
      // below skips unknown ids.
      for (const auto& t : BranchTargets(app)) EXPECT_TRUE(by_id.count(t)) << app.inst_id << " => " << t;
      if (app.template_ == "IF" || app.template_ == "condition" || app.template_ == "approval") {
        std::vector<std::string> keys = {"true", "false"};
        // An approval can also run out of time, so it needs a third branch.
        if (app.template_ == "approval") keys.push_back("timeout_branch");
        for (const auto& k : keys) EXPECT_TRUE(app.parameters.contains(k)) << app.inst_id << " " << k;
      }
    }
    EXPECT_EQ(triggers, 1);
    EXPECT_LE(error_triggers, 1);

    // Every node can be reached from a trigger, through connections or branch targets.
    std::set<std::string> seen(roots.begin(), roots.end());
    // Holds the nodes whose successors are still to be visited; it starts with the triggers, which
    // count as seen already.
    std::vector<std::string> todo = roots;
    while (!todo.empty()) {
      auto it = by_id.find(todo.back());
      todo.pop_back();
      if (it == by_id.end()) continue;
      std::vector<std::string> next(it->second->connections.begin(), it->second->connections.end());
      for (const auto& t : BranchTargets(*it->second)) next.push_back(t);
      for (const auto& n : next) {
        // An id is queued only the first time it turns up, so the search ends even on a loop: with
        // A leading to B and B back to A, the second A is not added.
        if (seen.insert(n).second) todo.push_back(n);
      }
    }
    // A node left out of the seen set could never run, even though its own connections are valid.
    for (const auto& app : wf.apps) EXPECT_TRUE(seen.count(app.inst_id)) << "unreachable " << app.inst_id;
  }
}

}  // namespace
}  // namespace vireon::base
