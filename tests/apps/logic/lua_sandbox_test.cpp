#include "apps/logic/lua_sandbox.h"

#include <gtest/gtest.h>

namespace vireon::apps::logic {
namespace {

TEST(LuaSandboxTest, LeavesOutLoadersAndSystemLibraries) {
  for (const char* name : {"dofile", "loadfile", "load", "loadstring", "require", "module", "io",
                           "os", "package", "debug"}) {
    std::string chunk = std::string("return ") + name + " == nil";
    LuaBoolResult r = RunLuaBoolChunk(chunk);
    EXPECT_EQ(r.kind, LuaBoolResult::Kind::kOk) << name << ": " << r.error;
    EXPECT_TRUE(r.value) << name;
  }
  for (const char* name : {"string", "math", "table", "pairs", "tostring"}) {
    EXPECT_TRUE(RunLuaBoolChunk(std::string("return ") + name + " ~= nil").value) << name;
  }
}

TEST(LuaSandboxTest, EndlessLoopAndHugeAllocationEndWithAnError) {
  LuaLimits limits{1'000'000, 4u << 20};
  LuaBoolResult loop = RunLuaBoolChunk("while true do end return true", limits);
  EXPECT_EQ(loop.kind, LuaBoolResult::Kind::kError);
  EXPECT_NE(loop.error.find("instruction limit exceeded"), std::string::npos) << loop.error;

  LuaBoolResult big =
      RunLuaBoolChunk("local s = string.rep('x', 64 * 1024 * 1024) return true", limits);
  EXPECT_EQ(big.kind, LuaBoolResult::Kind::kError);
  EXPECT_EQ(big.error, "not enough memory");

  LuaBoolResult grow = RunLuaBoolChunk("local t = {} for i = 1, 1e9 do t[i] = i end return true",
                                       {100'000'000, 4u << 20});
  EXPECT_EQ(grow.kind, LuaBoolResult::Kind::kError);

  LuaBoolResult caught = RunLuaBoolChunk(
      "while true do pcall(function() while true do end end) end return true", limits);
  EXPECT_EQ(caught.kind, LuaBoolResult::Kind::kError) << "a pcall cannot swallow the limit";

  LuaBoolResult co = RunLuaBoolChunk(
      "local c = coroutine.wrap(function() while true do end end) c() return true", limits);
  EXPECT_EQ(co.kind, LuaBoolResult::Kind::kError) << "a coroutine inherits the count hook";

  // The next run starts from a fresh state with its own budget.
  EXPECT_TRUE(RunLuaBoolChunk("return 1 + 1 == 2", limits).value);
}

TEST(LuaSandboxTest, OnlyABooleanResultCounts) {
  EXPECT_FALSE(RunLuaBoolChunk("return 1").value);
  EXPECT_FALSE(RunLuaBoolChunk("return 'true'").value);
  EXPECT_TRUE(RunLuaBoolChunk("return true").value);
}

}  // namespace
}  // namespace vireon::apps::logic
