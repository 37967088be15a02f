#include "base/app.h"

#include "base/node_type.h"
#include "global/identity.h"

namespace vireon::base {

void BaseApp::WriteNodeLine(log::Level level, std::initializer_list<log::Arg> values) const {
  std::string line = "[";
  line.append(ExecutionUid).append("] [Template:").append(Template);
  line.append(",Index:").append(std::to_string(Index)).append(",InstId:").append(AppInstId);
  line.append(",Name:").append(Name).append("] ").append(global::LocalIp).append(" ## [");
  bool first = true;
  for (const log::Arg& v : values) {
    if (!first) line.push_back(' ');
    line += v.text();
    first = false;
  }
  line.push_back(']');
  log::Write(level, line);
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
