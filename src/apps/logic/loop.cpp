/*
 * A for-loop node outputs its count and an end-for-loop node outputs null; neither repeats
 * anything here. The count is read at construction and checked for being negative before it is
 * published.
 */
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

// Zero is allowed; -1 gives the error, which is also written to the workflow log.
Status ForLoop::Check() {
  if (Loops < 0) {
    base_.WorkflowError("loops should be >= 0");
    return Status::Error("loops should be >= 0");
  }
  return {};
}

base::RunResult ForLoop::Run() {
  // Checking again here keeps a negative count out of the output however the object was built.
  if (Status st = Check(); !st.ok()) return {true, base::Json(), st};
  return {true, base::Json(Loops), {}};
}

std::string ForLoop::String() const {
  // Starts from the base's JSON and adds the count under "Loops".
  base::Json j = base::BaseAppJson(base_);
  j["Loops"] = Loops;
  return j.dump();
}

namespace {

Result<std::unique_ptr<base::IApp>> NewForLoop(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  // A missing count is refused here, before the constructor reads "loop".
  if (base::ParamCount(base::ResolvedParams(*data)) != 1) {
    return Status::Error("invalid parameters, loops is required");
  }
  return base::NewChecked<ForLoop>(data, std::move(base));
}

}  // namespace

std::span<const base::NodeType> LoopNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "for-loop", .construct = &NewForLoop, .sample = {R"({"loop":1})"}},
      {.template_ = "end-for-loop", .construct = &base::New<EndForLoop>},
  };
  return kRows;
}

}  // namespace vireon::apps::logic
