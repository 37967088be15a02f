#pragma once
// A Lua 5.1 state for code that workflow authors write: the base library without the
// loaders (dofile, loadfile, load, loadstring, require, module), and string, math and
// table; no io, os, package or debug. Runs are bounded by an instruction count and a cap
// on the memory the state may hold, so an endless loop or a huge allocation ends with an
// error instead of a hang or the end of the process.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vireon::apps::logic {

struct LuaLimits {
  int64_t max_instructions = 20'000'000;
  std::size_t max_bytes = 32u << 20;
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
