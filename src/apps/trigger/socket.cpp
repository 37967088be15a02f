// The "socket" trigger node: outputs the socket event its listener stored as the run's
// trigger data (the debug data in a test run). Its host, port and type are the listener's,
// read from the socket row, not from here.

#include "apps/trigger/trigger.h"
#include "base/app_params.h"
#include "base/node_type.h"
#include "models/api.h"
#include "utils/values.h"

#include <cstdlib>

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

class SocketNode : public IApp {
 public:
  SocketNode(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    // A trigger's instance may start without resolved parameters: its own stand in.
    const Json& r = base::ParamCount(base::ResolvedParams(data)) ? base::ResolvedParams(data) : base::OwnParams(data);
    Type = base::ParamFormatted(r, "type");
    Host = base::ParamFormatted(r, "host");
    Port = base::ParamFormatted(r, "port");
    BufferSize = base::ParamInt(r, "buffer_size");
    DebugData = base::ParamText(base::OwnParams(data), "debug_data");
  }

  RunResult Run() override {
    auto r = models::GetWebHookDataAndType(base_.User, base_.ExecutionUid, base_.Engine);
    if (!r.ok()) return {true, Json(), r.status()};
    base_.WorkflowDebug("socket=>mode:", r->mode, ",ExecutionId:", base_.ExecutionUid);
    if (r->mode == "test") {
      base_.WorkflowDebug("socket=>use debug data");
      return {true, utils::StrToJsonObj(DebugData), {}};
    }
    base_.WorkflowDebug("socket=>use normal data:", r->trigger_data);
    return {true, utils::StrToJsonObj(r->trigger_data), {}};
  }

  std::string Type, Host, Port, DebugData;
  int64_t BufferSize = 0;
};

// "buffer_size" given as a text that is not a number refuses the node.
Result<std::unique_ptr<IApp>> NewSocket(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params =
      base::ParamCount(base::ResolvedParams(*data)) ? base::ResolvedParams(*data) : base::OwnParams(*data);
  const Json& size = base::ParamValue(params, "buffer_size");
  if (size.is_string()) {
    const std::string text = size.get<std::string>();
    char* end = nullptr;
    (void)std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size())
      return Status::Error("strconv.ParseFloat: parsing \"" + text + "\": invalid syntax");
  }
  return std::unique_ptr<IApp>(std::make_unique<SocketNode>(*data, std::move(base)));
}

}  // namespace

std::span<const base::NodeType> SocketNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "socket", .construct = &NewSocket, .starts_workflow = true},
  };
  return kRows;
}

}  // namespace vireon::apps::trigger
