#pragma once
// The cloud-function way of the script-task node (setting EnableServerless): the code is
// deployed once per user and digest as a function of the cloud service and invoked there.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/app.h"

namespace vireon::apps::script {

// The file extension of a cloud runtime name ("Python3.9" -> "py", "Go1" -> ""), or
// nullptr for a name that is not one.
const char* CloudRuntimeExtension(std::string_view runtime);

struct CloudRun {
  std::string runtime;  // the node's language
  std::string code;
  std::string snippet;
  std::string snippet_operation;
  std::vector<std::string> params;
  int64_t timeout = 60;
};

// The function's answer read as the node's output.
base::RunResult RunCloudFunction(const CloudRun& run, const base::BaseApp& node);

}  // namespace vireon::apps::script
