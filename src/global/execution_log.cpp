#include "global/execution_log.h"

#include <string>

#include "global/identity.h"

namespace vireon::global {

void WriteWorkflowLine(log::Level level, std::string_view uid,
                       std::initializer_list<log::Arg> messages) {
  std::string line = "[";
  line.append(uid).append("] [");
  bool first = true;
  for (const log::Arg& m : messages) {
    if (!first) line.push_back(' ');
    line += m.text();
    first = false;
  }
  line.append("] ## ").append(LocalIp);
  log::Write(level, line);
}

}  // namespace vireon::global
