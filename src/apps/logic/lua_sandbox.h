#pragma once
// A Lua 5.1 state for code that workflow authors write: the base library without the
// loaders (dofile, loadfile, load, loadstring, require, module) and the collector's controls
// (collectgarbage, gcinfo, newproxy), and string, math and table; no io, os, package or debug.
// Runs are bounded by an instruction count, a wall-clock limit and a cap on the memory the
// state may hold, so an endless loop, a slow library call or a huge allocation ends with an
// error instead of a hang or the end of the process. The count hook cannot fire in an error
// handler or a finalizer, so xpcall runs its handler only after the protected call has
// unwound, and no finalizer of user code can exist (only userdata have them, and newproxy,
// their one source, is gone). Library calls are not counted, so the ones whose time is not
// linear in their memory are bounded before they start: string.rep refuses results over the
// memory cap, the pattern functions refuse a pattern whose worst case on its subject exceeds
// a step budget, and table.sort's default order checks the clock as it compares.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vireon::apps::logic {

struct LuaLimits {
  int64_t max_instructions = 20'000'000;
  std::size_t max_bytes = 32u << 20;
  // Covers time inside library calls too; a run is synchronous on its task, so this is what
  // bounds it (stopping the run does not interrupt a node that is running).
  std::chrono::milliseconds max_time{3000};
  // Worst-case steps a single pattern call may take (see string.find and friends).
  double max_pattern_steps = 1e8;
};

struct LuaBoolResult {
  enum class Kind { kOk, kError, kPanic };
  Kind kind = Kind::kOk;
  bool value = false;  // the chunk's first result, when it is a boolean
  std::string error;
};

// Runs the chunk in a fresh state (closed before returning) and reads its first result.
LuaBoolResult RunLuaBoolChunk(std::string_view chunk, const LuaLimits& limits = {});

}  // namespace vireon::apps::logic
