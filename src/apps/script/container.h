#pragma once
// The container way of a script run (setting EnableDocker): a fresh container of the
// Docker Engine per run, the script and its parameter files mounted read-only.

#include <string>
#include <vector>

#include "apps/script/frame.h"

namespace vireon::apps::script {

struct ContainerRun {
  std::string user;
  std::string name;  // the container's
  std::string script;
  std::vector<std::string> files;  // parameter files
  std::string language;            // chooses the image and the command word
  std::vector<std::string> argv;   // after the command word, starting with the script
};

// The container's output text, or the reason it failed (its exit status included).
Result<std::string> RunInDocker(const ContainerRun& run, RunContext& ctx);

}  // namespace vireon::apps::script
