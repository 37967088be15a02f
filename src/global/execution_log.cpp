#include "global/execution_log.h"

#include <string>

#include "global/identity.h"

namespace vireon::global {

void WriteWorkflowLine(log::Level level, std::string_view uid,
                       std::initializer_list<log::Arg> messages, std::string_view separator) {
  struct Parts {
    std::string_view uid;
    std::initializer_list<log::Arg> messages;
    std::string_view separator;
  } parts{uid, messages, separator};
  log::WriteWith(
      level,
      [](std::string& line, const void* context) {
        const auto& p = *static_cast<const Parts*>(context);
        line.append("[").append(p.uid).append("] [");
        bool first = true;
        for (const log::Arg& m : p.messages) {
          if (!first) line.append(p.separator);
          line += m.text();
          first = false;
        }
        line.append("] ## ").append(LocalIp);
      },
      &parts);
}

}  // namespace vireon::global
