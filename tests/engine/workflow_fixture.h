// The fixture of the workflow tests that run the real nodes against every model's tables.

#pragma once

#include "engine/engine_fixture.h"
#include "models/models.h"

namespace vireon::engine::testing {

class WorkflowEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    OpenStore({.redis = GetParam().redis},
              {.register_models =
                   [] {
                     Status st = models::RegisterModels();
                     return st.ok() ? storage::RegisterStorageModels() : st;
                   },
               .redis_locks = true});
    utils::SetProcessTimeSource(&time_);
    if (!getenv("ENGINE_TEST_LOG")) log::SetLevel(log::Level::kError);
    nodes_.reset();  // the real nodes
  }
};

}  // namespace vireon::engine::testing
