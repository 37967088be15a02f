#include "apps/script/container.h"

namespace vireon::apps::script {

Result<std::string> RunInDocker(const ContainerRun&, RunContext&) {
  return Status::Error("containers are not built into this server");
}

}  // namespace vireon::apps::script
