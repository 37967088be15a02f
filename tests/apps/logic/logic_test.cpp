/*
 * Walks the table of logic nodes and checks that its 19 template names are distinct and that each
 * constructor refuses a null description with the same message.
 */
#include "apps/logic/logic.h"

#include <gtest/gtest.h>

#include <set>

namespace vireon::apps::logic {
namespace {

TEST(LogicAppsTest, EveryTemplateOnceAndNoDescriptionRefused) {
  std::set<std::string_view> names;
  for (const base::TemplateConstructor& row : LogicApps()) {
    EXPECT_TRUE(names.insert(row.template_).second) << row.template_;
    auto built = row.construct(nullptr, {});
    EXPECT_EQ(built.status().message(), "appData can not be nil") << row.template_;
  }
  EXPECT_EQ(names.size(), 19u);
}

}  // namespace
}  // namespace vireon::apps::logic
