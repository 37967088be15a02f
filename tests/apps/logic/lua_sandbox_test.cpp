/*
 * Checks the limits around Lua chunks that return a boolean: which globals they can reach, and how
 * a chunk that runs too long or takes too much memory is ended. Each call takes a chunk and
 * optional limits and returns a kind, a value and an error text, so runaway code shows up as an
 * error result and not as a hanging test. A further group runs ordinary library calls under the
 * default limits, to show that the bounds do not get in the way of normal use.
 */
#include "apps/logic/lua_sandbox.h"

#include <gtest/gtest.h>

namespace vireon::apps::logic {
namespace {

TEST(LuaSandboxTest, LeavesOutLoadersAndSystemLibraries) {
  for (const char* name : {"dofile", "loadfile", "load", "loadstring", "require", "module", "io",
                           "os", "package", "debug", "collectgarbage", "gcinfo", "newproxy"}) {
    // An unknown global reads as nil in Lua, so the chunk returns true exactly when the name is
    // absent. Checking the kind first tells a failed chunk from a name that is present.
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
  // The budget is 1,000,000 instructions and 4 << 20 = 4,194,304 bytes of memory. The 64 * 1024 *
  // 1024 characters asked for below exceed it in a single library call.
  LuaLimits limits{1'000'000, 4u << 20};
  LuaBoolResult loop = RunLuaBoolChunk("while true do end return true", limits);
  EXPECT_EQ(loop.kind, LuaBoolResult::Kind::kError);
  EXPECT_NE(loop.error.find("instruction limit exceeded"), std::string::npos) << loop.error;

  LuaBoolResult big =
      RunLuaBoolChunk("local s = string.rep('x', 64 * 1024 * 1024) return true", limits);
  EXPECT_EQ(big.kind, LuaBoolResult::Kind::kError);
  EXPECT_EQ(big.error, "not enough memory");

  // The instruction budget is a hundred times larger here, which leaves the growing table room to
  // reach the memory limit. The check accepts an error from either limit.
  LuaBoolResult grow = RunLuaBoolChunk("local t = {} for i = 1, 1e9 do t[i] = i end return true",
                                       {100'000'000, 4u << 20});
  EXPECT_EQ(grow.kind, LuaBoolResult::Kind::kError);

  // The inner pcall catches the first limit error and the outer loop starts over, so the limit has
  // to keep failing the chunk after it was hit once.
  LuaBoolResult caught = RunLuaBoolChunk(
      "while true do pcall(function() while true do end end) end return true", limits);
  EXPECT_EQ(caught.kind, LuaBoolResult::Kind::kError) << "a pcall cannot swallow the limit";

  LuaBoolResult co = RunLuaBoolChunk(
      "local c = coroutine.wrap(function() while true do end end) c() return true", limits);
  EXPECT_EQ(co.kind, LuaBoolResult::Kind::kError) << "a coroutine inherits the count hook";

  // The next run starts from a fresh state with its own budget.
  EXPECT_TRUE(RunLuaBoolChunk("return 1 + 1 == 2", limits).value);
}

// Code that would run on for ever where the count hook does not reach (an error handler, a
// finalizer, a library call) ends with an error like any other runaway code.
TEST(LuaSandboxTest, EscapesFromTheBudgetEndWithAnError) {
  const LuaLimits limits{1'000'000, 4u << 20};
  LuaLimits no_time = limits;
  // With 2^60 instructions allowed and no time at all, the clock must be what ends these chunks.
  no_time.max_instructions = int64_t{1} << 60;
  no_time.max_time = std::chrono::milliseconds(0);
  struct Case {
    const char* name;
    const char* chunk;
    LuaLimits limits;
    // Part of the expected error text, or null when the chunk has to succeed.
    const char* error;
  };
  // The pattern cases spend their time inside one library call, where no Lua instructions are
  // counted. Nine times a* before a b, tried on 50 letters a, can split them in about 12.6 billion
  // ways from the first position alone. The long plain search gets 16 MiB because its strings need
  // 3,000,000 + 1,000,000 + 1,000,001 characters at once, more than 4 MiB, and would otherwise
  // fail on memory first. The empty rep has a huge count but an empty result, so it must succeed.
  const Case cases[] = {
      {"plain loop", "while true do end return true", limits, "instruction limit exceeded"},
      {"plain loop past the clock", "while true do end return true", no_time,
       "time limit exceeded"},
      {"xpcall handler loops",
       "xpcall(function() error('x') end, function() while true do end end) return true",
       limits, "instruction limit exceeded"},
      {"xpcall handler loops again after the limit",
       "xpcall(function() while true do end end, function() while true do end end) "
       "return true",
       limits, "instruction limit exceeded"},
      {"xpcall handler past the clock",
       "xpcall(function() error('x') end, function() while true do end end) return true",
       no_time, "time limit exceeded"},
      {"finalizer loops",
       "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end "
       "return true",
       limits, "attempt to call global 'newproxy'"},
      {"collector", "collectgarbage('stop') return true", limits,
       "attempt to call global 'collectgarbage'"},
      {"table __gc is not a finalizer",
       "setmetatable({}, {__gc = function() while true do end end}) while true do end",
       limits, "instruction limit exceeded"},
      {"backtracking pattern",
       "return string.find(string.rep('a', 50), string.rep('a*', 9) .. 'b') ~= nil", limits,
       "pattern too complex for its subject"},
      {"backtracking pattern as a method",
       "local s = ('a'):rep(50) return s:match(('a*'):rep(9) .. 'b') ~= nil", limits,
       "pattern too complex for its subject"},
      {"backtracking gsub",
       "return string.gsub(string.rep('a', 50), string.rep('a-', 9) .. 'b', '') ~= nil",
       limits, "pattern too complex for its subject"},
      {"backtracking gmatch",
       "for m in string.gmatch(string.rep('a', 50), string.rep('a?', 30) .. 'b') do end",
       limits, "pattern too complex for its subject"},
      {"many repeated items", "return string.find(string.rep('a', 1e5), string.rep('b*', 1e5))",
       limits, "pattern too complex for its subject"},
      {"balance scan from every start",
       "return string.find(string.rep('(', 1e6), '%b()') ~= nil", limits,
       "pattern too complex for its subject"},
      {"long plain search",
       "local s = string.rep('a', 3e6) return s:find(string.rep('a', 1e6) .. 'b', 1, true)",
       LuaLimits{1'000'000, 16u << 20}, "pattern too complex for its subject"},
      {"empty rep", "return string.rep('', 2^31 - 1) == ''", limits, nullptr},
      {"huge rep", "return #string.rep('ab', 2^31 - 1) > 0", limits, "not enough memory"},
      {"sort past the clock",
       "local t = {string.byte(string.rep('a', 3000), 1, -1)} table.sort(t) return true", no_time,
       "time limit exceeded"},
  };
  for (const Case& c : cases) {
    LuaBoolResult r = RunLuaBoolChunk(c.chunk, c.limits);
    if (!c.error) {
      EXPECT_EQ(r.kind, LuaBoolResult::Kind::kOk) << c.name << ": " << r.error;
      EXPECT_TRUE(r.value) << c.name;
      continue;
    }
    EXPECT_EQ(r.kind, LuaBoolResult::Kind::kError) << c.name;
    // A substring is compared because Lua may put the chunk name and line in front of the message.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

// The bounded library functions and xpcall keep their ordinary behaviour.
TEST(LuaSandboxTest, BoundedFunctionsKeepTheirCommonUse) {
  // Each chunk compares its own result and returns true. Level 0 in error keeps the position out
  // of the message, so the handler sees exactly "boom". The long trim starts from 1 + 3 * 30000 =
  // 90001 characters and loses one space at each end, which leaves 89999. The long subjects make
  // sure that the pattern bound does not refuse work that merely grows with the length of the
  // text.
  const char* chunks[] = {
      "return select(2, xpcall(function() error('boom', 0) end, function(e) return 'h:' .. e "
      "end)) == 'h:boom'",
      "local ok, a, b = xpcall(function() return 1, 2 end, print) return ok and a == 1 and b "
      "== 2",
      "return select(2, xpcall(function() error('x') end, function() error('y') end)) == "
      "'error in error handling'",
      "return string.rep('ab', 3) == 'ababab' and ('x'):rep(0) == ''",
      "return ('  hi  '):match('^%s*(.-)%s*$') == 'hi' and "
      "#(' ' .. ('ab '):rep(30000)):match('^%s*(.-)%s*$') == 89999",
      "local s = string.rep('word ', 20000) return select(2, s:gsub('%s+', ' ')) == 20000",
      "local s = string.rep('{\"id\":12,\"name\":\"abc\"},', 4000) .. '{\"status\":\"ok\"}' "
      "return s:match('\"status\":\"(%w+)\"') == 'ok'",
      "return string.find('a.b', '.', 1, true) == 2 and ('key=42'):match('(%w+)=(%d+)') == "
      "'key'",
      "local n = 0 for w in ('a b c'):gmatch('%a') do n = n + 1 end return n == 3",
      "return ('f(a(b)c)'):find('%b()') == 2 and ('THE (quick) fox'):find('%f[%a]%a+%f[%A]') "
      "== 1",
      "local t = {3, 1, 2} table.sort(t) local u = {3, 1, 2} table.sort(u, function(a, b) "
      "return a > b end) return t[1] == 1 and t[3] == 3 and u[1] == 3",
  };
  for (const char* chunk : chunks) {
    LuaBoolResult r = RunLuaBoolChunk(chunk);
    EXPECT_EQ(r.kind, LuaBoolResult::Kind::kOk) << chunk << ": " << r.error;
    EXPECT_TRUE(r.value) << chunk;
  }
  // A broken pattern must still report Lua's own syntax message and not the complexity error.
  LuaBoolResult bad = RunLuaBoolChunk("return ('x'):find('[a')");
  EXPECT_NE(bad.error.find("malformed pattern"), std::string::npos) << bad.error;
}

TEST(LuaSandboxTest, OnlyABooleanResultCounts) {
  // Lua itself treats 1 and 'true' as true in a condition, but the result counts as true only for
  // a real boolean.
  EXPECT_FALSE(RunLuaBoolChunk("return 1").value);
  EXPECT_FALSE(RunLuaBoolChunk("return 'true'").value);
  EXPECT_TRUE(RunLuaBoolChunk("return true").value);
}

}  // namespace
}  // namespace vireon::apps::logic
