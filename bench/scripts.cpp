// Start-to-output time of a trivial Python, PHP, shell, "javascript_vm", Lua and "go_vm" node and
// of a warm Go plug-in call: the node built and run 50 times each (for the processes: the script
// written, the child started and reaped, its output read, the files removed; the plug-in is
// registered once before); the median is printed. bench/scripts.sh puts the bare interpreters
// beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/script/frame.h"
#include "apps/script/go_plugin.h"
#include "apps/script/script.h"
#include "models/workflow.h"
#include "utils/crypto.h"
#include "base/app_params.h"

using namespace vireon;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  // The process id in the name gives each running benchmark its own directory, so two at once
  // don't write to or remove each other's files.
  const std::string root = std::filesystem::temp_directory_path() / ("vireon-scripts-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  apps::script::SetScriptRoot(root);
  models::SetPluginRoot(root);
  const std::string plugin = "package main\n\nfunc Run(args []string) (string, error) { return \"1\", nil }\n";
  {
    const std::string dir = root + "/plugins/bench/1/n1";
    std::filesystem::create_directories(dir);
    // The file is named after the MD5 of its source, and the same hash goes to the registration
    // below, so path and hash both follow from the text in plugin.
    const std::string file = dir + "/" + utils::MD5(plugin) + ".go";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(plugin.c_str(), f);
    // Closing flushes the buffered text, so the whole source is on disk before the registration is
    // given its path.
    std::fclose(f);
    if (Status st = apps::script::RegisterOrUpdateGoPlugin("bench", 1, "n1", file, utils::MD5(plugin)); !st.ok()) {
      std::fprintf(stderr, "go-plugin: %s\n", st.message().c_str());
      return 1;
    }
  }
  // label is only printed, while tmpl picks the node type. The two can differ: "go_vm" runs on the
  // "script-task" template and is told apart by its language parameter.
  struct Case {
    const char* label;
    const char* tmpl;
    base::Json params;
  };
  auto script = [](const char* code, const char* language = "") {
    base::Json p{{"code", code}, {"type", "cmd"}, {"params", base::Json::array()}, {"timeout", 10}};
    // The default "" starts with its terminating zero, so the test fails and the key is left out
    // altogether instead of being sent as an empty language.
    if (*language) p["language"] = language;
    return p;
  };
  for (const Case& c : {Case{"python-script", "python-script", script("print(1)")},
                        Case{"php-script", "php-script", script("<?php echo 1;")},
                        Case{"shell-script", "shell-script", script("echo 1")},
                        Case{"javascript_vm", "javascript-script",
                             script("function main_handler() { return 1 }", "javascript_vm")},
                        Case{"lua_vm", "lua-function", script("function main_handler() return 1 end")},
                        Case{"go_vm", "script-task",
                             script("package main\nimport \"fmt\"\nfunc main() { fmt.Print(1) }\n", "go_vm")},
                        Case{"go-plugin warm", "go-plugin", base::Json{{"code", plugin}, {"params", base::Json::array()}}}}) {
    base::AppConstructor make = nullptr;
    // The scan doesn't stop at a match, so if two rows shared a template the later one would be
    // used.
    for (const base::NodeType& row : apps::script::ScriptApps()) {
      if (row.template_ == c.tmpl) make = row.construct;
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      // Node data and base are made afresh for each run and before the clock starts, so filling
      // them in is not part of the figure.
      base::AppData d;
      d.inst_id = "n1";
      d.name = "bench";
      d.template_ = c.tmpl;
      d.runtime.emplace();
      d.runtime->parameters = c.params;
      base::BaseApp b;
      b.WorkflowId = 1;
      // Each run gets its own execution id, "bench-0", "bench-1" and so on, while the node id "n1"
      // stays the same.
      b.ExecutionUid = "bench-" + std::to_string(i);
      b.AppInstId = "n1";
      b.Engine = "fast";
      b.User = "bench";
      // The timed span covers both construction and Run, so work a node does in its constructor
      // counts too.
      const auto start = std::chrono::steady_clock::now();
      auto node = make(&d, b);
      base::RunResult r = (*node)->Run();
      const auto end = std::chrono::steady_clock::now();
      if (!r.error.ok()) {
        std::fprintf(stderr, "%s: %s\n", c.label, r.error.message().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this is the upper of the two middle values: 50 runs read index 25, the
    // 26th smallest. No averaging is done.
    std::printf("%-15s median %.3f ms  (min %.3f, max %.3f, %d runs)\n", c.label, ms[ms.size() / 2], ms.front(),
                ms.back(), runs);
  }
  // The plug-in's source lies under root, so the plug-ins are stopped before the directory is
  // removed.
  apps::script::StopGoPlugins();
  std::filesystem::remove_all(root);
  return 0;
}
