/*
 * Checks that overriding the constructor of an app template changes what NewApp builds only while
 * the returned guard is alive, and that guards nest.
 */
#include "engine/factory.h"

#include <gtest/gtest.h>

#include "engine/test_nodes.h"

namespace vireon::engine {
namespace {

Result<std::unique_ptr<base::IApp>> Refuse(const base::AppData*, base::BaseApp) {
  return Status::Error("refused by the inner override");
}

TEST(OverrideConstructorTest, ReplacesATemplateWhileTheGuardLives) {
  base::AppData d;
  d.inst_id = "n";
  d.name = "n";
  d.template_ = "test-only";
  d.positions = List<double>{0, 0};
  base::WorkflowData g;
  // Baseline: without an override this template name is rejected, and the last check expects the
  // same message again.
  EXPECT_EQ(NewApp("u", 1, "e", &d, g).status().message(), "invalid app template:test-only");
  {
    auto outer = OverrideConstructor("test-only", &testing::NewTestNode);
    auto built = NewApp("u", 1, "e", &d, g);
    ASSERT_TRUE(built.ok()) << built.status().message();
    EXPECT_EQ((*built)->Base().AppInstId, "n");
    EXPECT_EQ((*built)->Base().ExecutionData, &g);
    {
      auto inner = OverrideConstructor("test-only", &Refuse);
      EXPECT_EQ(NewApp("u", 1, "e", &d, g).status().message(), "refused by the inner override");
    }
    // The inner guard has ended, so the outer constructor must be back in force, not the
    // unknown-template error.
    EXPECT_TRUE(NewApp("u", 1, "e", &d, g).ok());
  }
  EXPECT_EQ(NewApp("u", 1, "e", &d, g).status().message(), "invalid app template:test-only");
}

}  // namespace
}  // namespace vireon::engine
