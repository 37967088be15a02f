// The fixture of the script-node tests: a store, a script root in a temporary folder, and the
// run-time switches the tests turn on put back after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "apps/logic/node_fixture.h"
#include "apps/script/script.h"
#include "testing/temp_dir.h"

namespace vireon::apps::testing {

inline Constructor ScriptRow(std::string_view tmpl) { return RowOf(script::ScriptApps(), tmpl); }

struct Ran {
  Json output;
  std::string error;  // "" when none
};

class ScriptTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    script::SetScriptRoot(root_.path());
  }
  void TearDown() override {
    script::SetScriptRoot("");
    env::RunTimeCmdFlag.EnableScriptUser = false;
    env::RunTimeCmdFlag.EnableDocker = false;
    env::RunTimeCmdFlag.EnableServerless = false;
    StoreTest::TearDown();
  }

  static Ran RunNode(std::string_view tmpl, const Json& params, const std::string& uid = "u-1") {
    base::AppData d = Describe(std::string(tmpl), params);
    auto node = Build(ScriptRow(tmpl), d, uid);
    if (!node) return {Json(), "not built"};
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    return {r.output, r.error.ok() ? "" : r.error.message()};
  }
  // Nothing written for a run is left in the root or in the folder of the runs' files.
  void ExpectRootEmpty() {
    for (const auto& e : std::filesystem::directory_iterator(root_.path())) {
      if (e.is_regular_file()) ADD_FAILURE() << "left behind: " << e.path();
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(RunsFolder(), ec)) {
      if (e.is_regular_file()) ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  // Where the runs' files go (script::ScriptRunsFolder of the root).
  std::string RunsFolder() const { return root_.path() + "/script_runs"; }
  // A run has written a file there.
  bool RunFileWritten() const {
    std::error_code ec;
    return std::filesystem::exists(RunsFolder(), ec) && !std::filesystem::is_empty(RunsFolder(), ec);
  }

  vireon::testing::TempDir root_;
};

}  // namespace vireon::apps::testing
