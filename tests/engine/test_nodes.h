#pragma once
// Nodes for the executor's tests, configured by their resolved parameters:
//   "answer"      what Run answers (null when absent);
//   "fail_times"  the number of Run calls of one node object that fail with "boom"
//                 (-1: every call);
//   "wait"        true: Run answers "not finished" (a node waiting for an outside event);
//   "need"        for the aggregation join: the ids whose runtime must be "done";
//   "unschedulable" for the delayed node: scheduling fails;
//   "unbuildable" true: the constructor fails.
// Installed over real template names with engine::OverrideConstructor for a test's life.

#include <memory>
#include <string>
#include <vector>

#include "base/app.h"
#include "engine/factory.h"
#include "models/delay.h"
#include "utils/timefmt.h"

namespace vireon::engine::testing {

inline const base::Json& Params(const base::AppData* d) {
  static const base::Json empty = base::Json::object();
  return d->runtime && d->runtime->parameters.is_object() ? d->runtime->parameters : empty;
}

class TestNode : public base::IApp, public base::IConditionOutput, public base::IDelayApp {
 public:
  TestNode(const base::AppData* d, base::BaseApp b) : IApp(std::move(b)), params_(Params(d)) {
    index_ = d->index;
    loop_index_ = d->loop_index;
  }

  base::RunResult Run() override {
    ++calls_;
    int64_t fail = params_.value("fail_times", 0);
    if (fail < 0 || calls_ <= fail) return {true, "partial", Status::Error("boom")};
    if (params_.value("wait", false)) return {false, "waiting", {}};
    if (params_.contains("need")) return {true, GetConditionOutput().first, {}};  // run too early: false
    return {true, params_.contains("answer") ? params_["answer"] : base::Json(), {}};
  }

  std::pair<base::Json, Status> GetConditionOutput() override {
    if (!params_.contains("need")) return {false, Status::Error("no need list")};
    for (const auto& id : params_["need"]) {
      bool done = false;
      for (const base::AppData& app : base_.ExecutionData->apps) {
        if (app.inst_id == id.get<std::string>() && app.runtime && app.runtime->status == "done") {
          done = true;
        }
      }
      if (!done) return {false, {}};
    }
    return {true, {}};
  }

  int64_t IntervalSeconds() const override { return 5; }
  base::DelayAdded AddDelayZSet() override {
    if (params_.value("unschedulable", false)) return {0, 1, Status::Error("no delay store")};
    models::DelayAppinstQueue row;
    row.Index = index_;
    row.LoopIndex = loop_index_;
    row.Engine = base_.Engine;
    row.ExecutionUid = base_.ExecutionUid;
    row.WorkflowId = base_.WorkflowId;
    row.WorkflowUser = base_.User;
    row.AppInstId = base_.AppInstId;
    row.Name = base_.Name;
    row.Ts = 1;
    auto r = models::AddDelayAppinstQueue(row);
    return {r.ok() ? 1 : 0, r.ok() ? 0 : 1, r.status()};
  }

 private:
  base::Json params_;
  int64_t calls_ = 0;
  int64_t index_ = 0;
  int64_t loop_index_ = 0;
};

inline Result<std::unique_ptr<base::IApp>> NewTestNode(const base::AppData* d, base::BaseApp b) {
  if (!d) return Status::Error("appData can not be nil");
  if (Params(d).value("unbuildable", false)) return Status::Error("cannot build");
  return std::unique_ptr<base::IApp>(std::make_unique<TestNode>(d, std::move(b)));
}

// The templates the tests' graphs use, all built as TestNode while the object lives.
class TestNodes {
 public:
  TestNodes() {
    for (const char* t : {"start-trigger", "do-nothing", "parallel", "IF", "aggregation-condition",
                          "interval", "event-gateway", "error-trigger", "callback", "approval", "email-approval",
                          "stop", "de-duplicate"}) {
      guards_.push_back(OverrideConstructor(t, &NewTestNode));
    }
  }

 private:
  std::vector<std::unique_ptr<ConstructorOverride>> guards_;
};

}  // namespace vireon::engine::testing
