// Start-to-output time of a trivial Python, PHP and shell node: the node built and run 50
// times each (the script written, the child started and reaped, its output read, the files
// removed); the median is printed. bench/scripts.sh puts the bare interpreters beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "base/app_params.h"

using namespace vireon;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::string root = std::filesystem::temp_directory_path() / ("vireon-scripts-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  apps::script::SetScriptRoot(root);
  struct Case {
    const char* tmpl;
    const char* code;
  };
  for (const Case& c : {Case{"python-script", "print(1)"}, Case{"php-script", "<?php echo 1;"},
                        Case{"shell-script", "echo 1"}}) {
    base::AppConstructor make = nullptr;
    for (const base::NodeType& row : apps::script::ScriptApps()) {
      if (row.template_ == c.tmpl) make = row.construct;
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      base::AppData d;
      d.inst_id = "n1";
      d.name = "bench";
      d.template_ = c.tmpl;
      d.runtime.emplace();
      d.runtime->parameters = base::Json{{"code", c.code}, {"type", "cmd"}, {"params", base::Json::array()}, {"timeout", 10}};
      base::BaseApp b;
      b.ExecutionUid = "bench-" + std::to_string(i);
      b.AppInstId = "n1";
      b.Engine = "fast";
      b.User = "bench";
      const auto start = std::chrono::steady_clock::now();
      auto node = make(&d, b);
      base::RunResult r = (*node)->Run();
      const auto end = std::chrono::steady_clock::now();
      if (!r.error.ok()) {
        std::fprintf(stderr, "%s: %s\n", c.tmpl, r.error.message().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-14s median %.2f ms  (min %.2f, max %.2f, %d runs)\n", c.tmpl, ms[ms.size() / 2], ms.front(),
                ms.back(), runs);
  }
  std::filesystem::remove_all(root);
  return 0;
}
