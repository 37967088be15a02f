#include "apps/logic/lua_sandbox.h"

#include <csetjmp>
#include <cstdlib>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace vireon::apps::logic {
namespace {

constexpr int kHookEvery = 1000;

struct Budget {
  std::size_t used = 0;
  std::size_t max_bytes = 0;
  int64_t instructions_left = 0;
};

// Refusing an allocation makes Lua raise its memory error inside the protected call.
void* CappedAlloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto* b = static_cast<Budget*>(ud);
  if (new_size == 0) {
    std::free(ptr);
    b->used -= old_size;
    return nullptr;
  }
  if (new_size > old_size && b->used + (new_size - old_size) > b->max_bytes) return nullptr;
  void* p = std::realloc(ptr, new_size);
  if (p) b->used = b->used - old_size + new_size;
  return p;
}

Budget* BudgetOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<Budget*>(ud);
}

void CountHook(lua_State* L, lua_Debug* /*ar*/) {
  Budget* b = BudgetOf(L);
  b->instructions_left -= kHookEvery;
  if (b->instructions_left > 0) return;
  // From now on every instruction fails, so a pcall that swallows the error cannot loop on:
  // each level that catches it fails again at its next instruction, up to the chunk.
  lua_sethook(L, &CountHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "instruction limit exceeded");
}

// Everything runs protected, so a panic means the interpreter itself broke; it is turned into
// an answer instead of ending the process.
thread_local std::jmp_buf* panic_jump = nullptr;

int Panic(lua_State* /*L*/) {
  if (panic_jump) std::longjmp(*panic_jump, 1);
  return 0;
}

void OpenLib(lua_State* L, const char* name, lua_CFunction open) {
  lua_pushcfunction(L, open);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

int OpenSandbox(lua_State* L) {
  OpenLib(L, "", luaopen_base);
  OpenLib(L, LUA_STRLIBNAME, luaopen_string);
  OpenLib(L, LUA_MATHLIBNAME, luaopen_math);
  OpenLib(L, LUA_TABLIBNAME, luaopen_table);
  for (const char* name : {"dofile", "loadfile", "load", "loadstring", "require", "module"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  return 0;
}

// No object with a destructor lives in this frame, so the jump back from a panic is safe.
int RunProtected(lua_State* L, const char* chunk, std::size_t size, bool* panicked) {
  std::jmp_buf jump;
  std::jmp_buf* outer = panic_jump;
  panic_jump = &jump;
  volatile int rc = 0;
  if (setjmp(jump) == 0) {
    lua_atpanic(L, &Panic);
    rc = lua_cpcall(L, &OpenSandbox, nullptr);
    if (rc == 0) {
      lua_sethook(L, &CountHook, LUA_MASKCOUNT, kHookEvery);
      rc = luaL_loadbuffer(L, chunk, size, "<string>");
      if (rc == 0) rc = lua_pcall(L, 0, 1, 0);
    }
  } else {
    *panicked = true;
  }
  panic_jump = outer;
  return rc;
}

}  // namespace

LuaBoolResult RunLuaBoolChunk(std::string_view chunk, const LuaLimits& limits) {
  LuaBoolResult out;
  Budget budget{0, limits.max_bytes, limits.max_instructions};
  lua_State* L = lua_newstate(&CappedAlloc, &budget);
  if (!L) {
    out.kind = LuaBoolResult::Kind::kPanic;
    out.error = "unexpected panic occurred";
    return out;
  }
  bool panicked = false;
  int rc = RunProtected(L, chunk.data(), chunk.size(), &panicked);
  if (panicked) {
    out.kind = LuaBoolResult::Kind::kPanic;
    out.error = "unexpected panic occurred";
  } else if (rc != 0) {
    out.kind = LuaBoolResult::Kind::kError;
    const char* msg = lua_tostring(L, -1);
    out.error = msg ? msg : "unknown Lua error";
  } else {
    out.value = lua_isboolean(L, -1) && lua_toboolean(L, -1);
  }
  lua_close(L);
  return out;
}

}  // namespace vireon::apps::logic
