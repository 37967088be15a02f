#include "apps/logic/loop.h"

#include "base/app_params.h"

namespace vireon::apps::logic {
namespace {

class EndForLoop : public base::IApp {
 public:
  EndForLoop(const base::AppData& /*data*/, base::BaseApp base) : IApp(std::move(base)) {}
  base::RunResult Run() override { return {true, base::Json(), {}}; }
};

}  // namespace

ForLoop::ForLoop(const base::AppData& data, base::BaseApp base) : IApp(std::move(base)) {
  Loops = base::ParamInt(base::ResolvedParams(data), "loop");
}

Status ForLoop::Check() {
  if (Loops < 0) {
    base_.WorkflowError("loops should be >= 0");
    return Status::Error("loops should be >= 0");
  }
  return {};
}

base::RunResult ForLoop::Run() {
  if (Status st = Check(); !st.ok()) return {true, base::Json(), st};
  return {true, base::Json(Loops), {}};
}

std::string ForLoop::String() const {
  base::Json j = base::BaseAppJson(base_);
  j["Loops"] = Loops;
  return j.dump();
}

Result<std::unique_ptr<base::IApp>> NewForLoop(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  if (base::ParamCount(base::ResolvedParams(*data)) != 1) {
    return Status::Error("invalid parameters, loops is required");
  }
  return base::NewChecked<ForLoop>(data, std::move(base));
}

Result<std::unique_ptr<base::IApp>> NewEndForLoop(const base::AppData* data, base::BaseApp base) {
  return base::NewPlain<EndForLoop>(data, std::move(base));
}

}  // namespace vireon::apps::logic
