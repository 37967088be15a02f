#include "base/app.h"

#include <charconv>

#include "base/node_type.h"
#include "global/identity.h"

namespace vireon::base {

void BaseApp::WriteNodeLine(log::Level level, std::initializer_list<log::Arg> values) const {
  // Written straight into the logger's line: a node logs a dozen lines per run, and a line of
  // its own copied in again cost each of them an allocation and a copy.
  struct Parts {
    const BaseApp* app;
    std::initializer_list<log::Arg> values;
  } parts{this, values};
  log::WriteWith(
      level,
      [](std::string& line, const void* context) {
        const auto& p = *static_cast<const Parts*>(context);
        const BaseApp& a = *p.app;
        char index[24];
        const size_t index_size =
            static_cast<size_t>(std::to_chars(index, index + sizeof index, a.Index).ptr - index);
        line.append("[").append(a.ExecutionUid).append("] [Template:").append(a.Template);
        line.append(",Index:").append(index, index_size).append(",InstId:").append(a.AppInstId);
        line.append(",Name:").append(a.Name).append("] ").append(global::LocalIp).append(" ## [");
        bool first = true;
        for (const log::Arg& v : p.values) {
          if (!first) line.push_back(' ');
          line += v.text();
          first = false;
        }
        line.push_back(']');
      },
      &parts);
}

Result<AppData> GetStartApp(const List<AppData>& apps, std::string_view inst_id) {
  for (const AppData& app : apps) {
    if (inst_id.empty()) {
      if (StartsWorkflow(app.template_)) return app;
    } else if (app.inst_id == inst_id) {
      return app;
    }
  }
  return Status::Error("can not find start app");
}

}  // namespace vireon::base
