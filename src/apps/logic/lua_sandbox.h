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
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace vireon::apps::logic {

struct LuaLimits {
  int64_t max_instructions = 20'000'000;
  std::size_t max_bytes = 32u << 20;
  // Covers time inside library calls too; a run is synchronous on its task, so this and the
  // stop below are what bound it.
  std::chrono::milliseconds max_time{3000};
  // Worst-case steps a single pattern call may take (see string.find and friends).
  double max_pattern_steps = 1e8;
  // The error raised when max_time has passed.
  const char* time_message = "time limit exceeded";
  // Looked at where the clock is (the execution was stopped): the run ends with stop_message.
  std::stop_token stop = {};
  const char* stop_message = "stopped";
};

// Which libraries a state opens. The sandbox is the set described above. The standard set is
// every library of Lua 5.1 (debug without sethook and gethook, which would take the limits
// away), with the same bounded string and sort functions. The confined set opens only what
// reaches neither the host's files and processes nor the interpreter's insides: base without
// dofile and loadfile, with load and loadstring refusing binary chunks; coroutine, string
// without dump, table, math, and of os only clock, date, difftime and time. It never opens io,
// package (so no require, loaders or loadlib) or debug, so no path reaches them.
enum class LuaLibraries : uint8_t { kSandbox, kStandard, kConfined };

struct LuaBoolResult {
  enum class Kind { kOk, kError, kPanic };
  Kind kind = Kind::kOk;
  bool value = false;  // the chunk's first result, when it is a boolean
  std::string error;
};

// Runs the chunk in a fresh state (closed before returning) and reads its first result.
LuaBoolResult RunLuaBoolChunk(std::string_view chunk, const LuaLimits& limits = {});

struct LuaCallResult {
  enum class Kind { kOk, kChunkError, kCallError, kPanic };
  enum class Value { kNumber, kJson, kText };
  Kind kind = Kind::kOk;
  std::string error;
  Value value = Value::kText;
  double number = 0;  // kNumber
  std::string text;   // kJson: a table's JSON text; kText: the value as Lua prints it
};

// Runs the chunk in a fresh state, then calls its global main_handler with one table whose
// string keys "argv0", "argv1", ... hold the arguments, and reads the first result. A table
// is encoded as JSON: a table whose keys are exactly 1..n is a list, any other an object
// (number keys written as text, string keys as they are); a cycle, a function, userdata, a
// thread, a key of another kind, a number JSON cannot hold or nesting past 100 levels is a
// call error.
LuaCallResult CallLuaMainHandler(std::string_view chunk, std::span<const std::string> args,
                                 LuaLibraries libraries, const LuaLimits& limits);

}  // namespace vireon::apps::logic
