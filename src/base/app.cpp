/*
 * Writes the log lines of workflow nodes and finds the node a run starts at. The Workflow...
 * templates of BaseApp test the level and then call WriteNodeLine, which measures the line,
 * reserves room once and fills it in place. GetStartApp copies the node whose place StartAppIndex
 * finds.
 */
#include "base/app.h"

#include <charconv>

#include "base/node_type.h"
#include "global/identity.h"

namespace vireon::base {

void BaseApp::WriteNodeLine(log::Level level, std::initializer_list<log::Arg> values) const {
  // Written straight into the logger's line: a node logs a dozen lines per run, and a line of
  // its own copied in again cost each of them an allocation and a copy.
  struct Parts {
    // The callback captures nothing and gets its data through this record. It lives on the stack,
    // so it is good only during the WriteWith call.
    const BaseApp* app;
    std::initializer_list<log::Arg> values;
  } parts{this, values};
  log::WriteWith(
      level,
      [](log::LineBuilder& line, const void* context) {
        const auto& p = *static_cast<const Parts*>(context);
        const BaseApp& a = *p.app;
        // n must cover everything written below. The literals take 42 characters and a 64-bit
        // index up to 20, together 62 of the 64.
        size_t n = a.ExecutionUid.size() + a.Template.size() + a.AppInstId.size() + a.Name.size() +
                   global::LocalIp.size() + 64;  // the literals and the index
        // One more per value for the space before it.
        for (const log::Arg& v : p.values) n += v.text().size() + 1;
        char* out = line.Room(n);
        *out++ = '[';
        out = line.Put(out, a.ExecutionUid);
        out = line.Put(out, "] [Template:");
        out = line.Put(out, a.Template);
        out = line.Put(out, ",Index:");
        out = std::to_chars(out, out + 24, a.Index).ptr;
        out = line.Put(out, ",InstId:");
        out = line.Put(out, a.AppInstId);
        out = line.Put(out, ",Name:");
        out = line.Put(out, a.Name);
        out = line.Put(out, "] ");
        out = line.Put(out, global::LocalIp);
        out = line.Put(out, " ## [");
        bool first = true;
        for (const log::Arg& v : p.values) {
          if (!first) *out++ = ' ';
          out = line.Put(out, v.text());
          first = false;
        }
        *out++ = ']';
        line.Advance(out);
      },
      &parts);
}

Result<size_t> StartAppIndex(const List<AppData>& apps, std::string_view inst_id) {
  for (size_t i = 0; i < apps.size(); ++i) {
    const AppData& app = apps[i];
    // An unknown inst_id is an error; it does not fall back to the first starting node.
    if (inst_id.empty() ? StartsWorkflow(app.template_) : app.inst_id == inst_id) return i;
  }
  return Status::Error("can not find start app");
}

Result<AppData> GetStartApp(const List<AppData>& apps, std::string_view inst_id) {
  auto i = StartAppIndex(apps, inst_id);
  if (!i.ok()) return i.status();
  return apps[*i];
}

}  // namespace vireon::base
