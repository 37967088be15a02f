#include "apps/logic/lua_sandbox.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace vireon::apps::logic {
namespace {

constexpr int kHookEvery = 1000;

using Clock = std::chrono::steady_clock;

struct Budget {
  std::size_t used = 0;
  std::size_t max_bytes = 0;
  int64_t instructions_left = 0;
  Clock::time_point deadline;
  double max_pattern_steps = 0;
  int64_t compares = 0;
  const char* exceeded = nullptr;  // which limit ended the run, once one has
  const char* time_message = "time limit exceeded";
  std::stop_token stop;
  const char* stop_message = "stopped";

  // The limit that ends the run now, if any: the clock's or a stop's.
  const char* TimeUp() const {
    if (Clock::now() >= deadline) return time_message;
    if (stop.stop_requested()) return stop_message;
    return nullptr;
  }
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
  if (!b->exceeded) {
    b->instructions_left -= kHookEvery;
    if (b->instructions_left <= 0) {
      b->exceeded = "instruction limit exceeded";
    } else if (const char* up = b->TimeUp()) {
      b->exceeded = up;
    } else {
      return;
    }
  }
  // From now on every instruction fails, so a pcall that swallows the error cannot loop on:
  // each level that catches it fails again at its next instruction, up to the chunk.
  lua_sethook(L, &CountHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "%s", b->exceeded);
}

// xpcall without running the handler at the point of the error: there the hook may be off
// (an error raised by the hook itself leaves it off), so a looping handler would never end.
// The handler runs as a plain protected call once the stack has unwound; it sees the same
// error value, the common use (turning the error into a value or a message) is unchanged.
int SafeXpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushvalue(L, 1);
  if (lua_pcall(L, 0, LUA_MULTRET, 0) == 0) {
    lua_pushboolean(L, 1);
    lua_insert(L, 3);
    return lua_gettop(L) - 2;
  }
  lua_pushvalue(L, 2);
  lua_insert(L, -2);
  if (lua_pcall(L, 1, 1, 0) != 0) {
    lua_pop(L, 1);
    lua_pushliteral(L, "error in error handling");
  }
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

// --- Bounds on library calls, which the count hook does not see. ---

// Calls the wrapped library function (upvalue 1) with the wrapper's arguments.
int CallOriginal(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

int RaiseNoMemory(lua_State* L) {
  lua_pushliteral(L, "not enough memory");
  return lua_error(L);
}

// string.rep loops once per copy even when a copy is empty, and only meets the memory cap
// after filling it; both are settled before the loop.
int BoundedRep(lua_State* L) {
  std::size_t len = 0;
  luaL_checklstring(L, 1, &len);
  const lua_Number n = luaL_checknumber(L, 2);
  if (len == 0 || n < 1) {
    lua_pushliteral(L, "");
    return 1;
  }
  if (static_cast<double>(len) * n > static_cast<double>(BudgetOf(L)->max_bytes)) {
    return RaiseNoMemory(L);
  }
  return CallOriginal(L);
}

// The pattern grammar as the library's matcher reads it, for the estimate below. A pattern
// ends at its first zero byte, as for the matcher.
bool MatchClass(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c); break;
    case 'c': res = std::iscntrl(c); break;
    case 'd': res = std::isdigit(c); break;
    case 'l': res = std::islower(c); break;
    case 'p': res = std::ispunct(c); break;
    case 's': res = std::isspace(c); break;
    case 'u': res = std::isupper(c); break;
    case 'w': res = std::isalnum(c); break;
    case 'x': res = std::isxdigit(c); break;
    case 'z': res = (c == 0); break;
    default: return cl == c;
  }
  return std::isupper(cl) ? !res : res;
}

// p at '[', ec at its closing ']'.
bool MatchBracket(int c, const char* p, const char* ec) {
  bool sig = true;
  if (p[1] == '^') {
    sig = false;
    ++p;
  }
  while (++p < ec) {
    if (*p == '%') {
      ++p;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return sig;
    } else if (p[1] == '-' && p + 2 < ec) {
      p += 2;
      if (static_cast<unsigned char>(p[-2]) <= c && c <= static_cast<unsigned char>(*p)) return sig;
    } else if (static_cast<unsigned char>(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool SingleMatch(int c, const char* p, const char* ep) {
  switch (*p) {
    case '.': return true;
    case '%': return MatchClass(c, static_cast<unsigned char>(p[1]));
    case '[': return MatchBracket(c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
  }
}

// The end of the single-character class at p; null when it is malformed (the matcher stops
// there with an error, so nothing after it costs anything).
const char* ClassEnd(const char* p, const char* end) {
  const char c = *p++;
  if (c == '%') return p < end ? p + 1 : nullptr;
  if (c != '[') return p;
  if (p < end && *p == '^') ++p;
  for (;;) {
    if (p >= end) return nullptr;
    if (*p++ == '%' && p < end) ++p;
    if (p < end && *p == ']') return p + 1;
  }
}

std::size_t LongestRun(const char* s, std::size_t n, const char* p, const char* ep) {
  std::size_t best = 0, run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    run = SingleMatch(static_cast<unsigned char>(s[i]), p, ep) ? run + 1 : 0;
    if (run > best) best = run;
  }
  return best;
}

// An upper bound on the matcher's steps for pattern p over a subject s of n bytes. The
// matcher backtracks: an item repeated with '*', '+' or '-' is retried once per length of the
// run of characters it can take (at most the longest such run in the subject), '?' twice,
// and each retry matches the rest of the pattern again; "%b" and back-references scan up to
// the whole subject. An unanchored call tries every start position. So the bound is
// starts x (the steps of one pass, each item's own steps plus its retries times those of the
// rest), where a start whose plain first item fails costs one step. It is exact enough that
// ordinary patterns on long texts pass ("%s+", "(%d+)", "^%s*(.-)%s*$" over short runs)
// and the backtracking ones ("a*a*a*b" over "aaa...") are refused before they run.
// The estimate stops as soon as it passes `max`, so its own scans stay short too.
double PatternSteps(const char* s, std::size_t n, const char* p, bool may_anchor, double max) {
  const char* end = p + std::strlen(p);
  const bool anchored = may_anchor && p < end && *p == '^';
  if (anchored) ++p;
  const double dn = static_cast<double>(n);
  double starts = anchored ? 1 : dn + 1;
  // A start where a plain first item fails costs one step; only the others go further.
  double failed_starts = 0;
  if (!anchored && p < end && *p != '(' && *p != ')' &&
      !(*p == '%' && p + 1 < end && (p[1] == 'b' || p[1] == 'f' || (p[1] >= '0' && p[1] <= '9'))) &&
      !(*p == '$' && p + 1 == end)) {
    const char* ep = ClassEnd(p, end);
    if (ep && (ep == end || std::strchr("*+-?", *ep) == nullptr)) {
      double matching = 1;
      for (std::size_t i = 0; i < n; ++i) {
        if (SingleMatch(static_cast<unsigned char>(s[i]), p, ep)) matching += 1;
      }
      failed_starts = starts - matching;
      starts = matching;
    }
  }
  // Each item: the matcher's steps there are `add` plus `retries` times those of the rest.
  struct Item {
    double retries, add;
  };
  std::vector<Item> items;
  double product = 1;
  while (p < end) {
    if (starts * product > max) return failed_starts + starts * product;  // already too much
    const char c = *p;
    if (c == '(' || c == ')' || (c == '$' && p + 1 == end)) {
      ++p;
      items.push_back({1, 1});
      continue;
    }
    if (c == '%' && p + 1 < end) {
      const char e = p[1];
      if (e == 'b') {
        if (end - p < 4) break;
        items.push_back({1, dn + 1});
        p += 4;
        continue;
      }
      if (e == 'f') {
        p += 2;
        const char* ep = (p < end && *p == '[') ? ClassEnd(p, end) : nullptr;
        if (!ep) break;
        items.push_back({1, 1});
        p = ep;
        continue;
      }
      if (e >= '0' && e <= '9') {
        items.push_back({1, dn + 1});
        p += 2;
        continue;
      }
    }
    const char* ep = ClassEnd(p, end);
    if (!ep) break;
    if (ep < end && (*ep == '*' || *ep == '+' || *ep == '-')) {
      const double run = static_cast<double>(LongestRun(s, n, p, ep));
      items.push_back({run + 2, run + 1});
      p = ep + 1;
    } else if (ep < end && *ep == '?') {
      items.push_back({2, 1});
      p = ep + 1;
    } else {
      items.push_back({1, 1});
      p = ep;
    }
    product *= items.back().retries;
  }
  double pass = 1;
  for (auto it = items.rbegin(); it != items.rend(); ++it) pass = it->add + it->retries * pass;
  return failed_starts + starts * pass;
}

enum class PatternCall { kFind, kMatch, kGmatch, kGsub };

template <PatternCall kCall>
int BoundedPattern(lua_State* L) {
  std::size_t n = 0, m = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  const char* p = luaL_checklstring(L, 2, &m);
  const double max = BudgetOf(L)->max_pattern_steps;
  double steps;
  if (kCall == PatternCall::kFind &&
      (lua_toboolean(L, 4) || std::strpbrk(p, "^$*+?.([%-") == nullptr)) {
    steps = (static_cast<double>(n) + 1) * (static_cast<double>(m) + 1);  // a plain search
  } else {
    steps = PatternSteps(s, n, p, kCall != PatternCall::kGmatch, max);
  }
  if (steps > max) {
    return luaL_error(L, "pattern too complex for its subject");
  }
  return CallOriginal(L);
}

// The default order of table.sort compares in C, and its quicksort can be driven quadratic;
// comparing through this function lets the clock reach it.
int CheckedLess(lua_State* L) {
  Budget* b = BudgetOf(L);
  if ((++b->compares & 1023) == 0 && !b->exceeded) b->exceeded = b->TimeUp();
  if (b->exceeded) return luaL_error(L, "%s", b->exceeded);
  lua_pushboolean(L, lua_lessthan(L, 1, 2));
  return 1;
}

int BoundedSort(lua_State* L) {
  if (lua_isnoneornil(L, 2)) {
    lua_settop(L, 1);
    lua_pushcfunction(L, &CheckedLess);
  }
  return CallOriginal(L);
}

void Wrap(lua_State* L, const char* field, lua_CFunction bounded) {
  lua_getfield(L, -1, field);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, bounded, 1);
  lua_setfield(L, -2, field);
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

void Unset(lua_State* L, const char* table, std::initializer_list<const char*> fields) {
  lua_getglobal(L, table);
  if (lua_istable(L, -1)) {
    for (const char* f : fields) {
      lua_pushnil(L);
      lua_setfield(L, -2, f);
    }
  }
  lua_pop(L, 1);
}

void BoundLibraryCalls(lua_State* L) {
  lua_register(L, "xpcall", &SafeXpcall);
  lua_getglobal(L, LUA_STRLIBNAME);
  Wrap(L, "rep", &BoundedRep);
  Wrap(L, "find", &BoundedPattern<PatternCall::kFind>);
  Wrap(L, "match", &BoundedPattern<PatternCall::kMatch>);
  Wrap(L, "gmatch", &BoundedPattern<PatternCall::kGmatch>);
  Wrap(L, "gsub", &BoundedPattern<PatternCall::kGsub>);
  Wrap(L, "gfind", &BoundedPattern<PatternCall::kGmatch>);  // the old name of gmatch
  lua_pop(L, 1);
  lua_getglobal(L, LUA_TABLIBNAME);
  Wrap(L, "sort", &BoundedSort);
  lua_pop(L, 1);
}

int OpenSandbox(lua_State* L) {
  OpenLib(L, "", luaopen_base);
  OpenLib(L, LUA_STRLIBNAME, luaopen_string);
  OpenLib(L, LUA_MATHLIBNAME, luaopen_math);
  OpenLib(L, LUA_TABLIBNAME, luaopen_table);
  for (const char* name : {"dofile", "loadfile", "load", "loadstring", "require", "module",
                           "collectgarbage", "gcinfo", "newproxy"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  BoundLibraryCalls(L);
  return 0;
}

int OpenStandard(lua_State* L) {
  luaL_openlibs(L);
  Unset(L, LUA_DBLIBNAME, {"sethook", "gethook", "debug"});
  BoundLibraryCalls(L);
  return 0;
}

// Text chunks only: the loader trusts precompiled code, and a crafted binary chunk breaks the
// interpreter's memory safety. load's reader is looked at on its first piece.
constexpr char kBinaryChunkMark = LUA_SIGNATURE[0];
constexpr const char* kBinaryRefused = "attempt to load a binary chunk";

int LoadAnswer(lua_State* L, int status) {
  if (status == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);  // nil, then the message
  return 2;
}

int TextLoadString(lua_State* L) {
  std::size_t size = 0;
  const char* s = luaL_checklstring(L, 1, &size);
  const char* name = luaL_optstring(L, 2, s);
  if (size > 0 && s[0] == kBinaryChunkMark) {
    lua_pushnil(L);
    lua_pushstring(L, kBinaryRefused);
    return 2;
  }
  return LoadAnswer(L, luaL_loadbuffer(L, s, size, name));
}

struct TextReader {
  bool first = true;
};

// As the base library's reader: the function at 1 is called for each piece, which is kept
// in the reserved slot 3 while the parser reads it.
const char* ReadTextPiece(lua_State* L, void* ud, std::size_t* size) {
  auto* reader = static_cast<TextReader*>(ud);
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, 3);
  const char* piece = lua_tolstring(L, 3, size);
  if (reader->first && *size > 0) {
    reader->first = false;
    if (piece[0] == kBinaryChunkMark) luaL_error(L, "%s", kBinaryRefused);
  }
  return piece;
}

int TextLoad(lua_State* L) {
  TextReader reader;
  const char* name = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 3);
  return LoadAnswer(L, lua_load(L, &ReadTextPiece, &reader, name));
}

// Only what reaches neither the host's files and processes nor the interpreter's insides:
// base (without the file loaders; load and loadstring take text only), coroutine (opened
// with base), string (without dump), table, math, and os's clock functions. io, package
// (require, loaders, loadlib) and debug are never opened, so no table of the state holds
// them: not the globals, not an environment, not the registry's table of loaded modules.
int OpenConfined(lua_State* L) {
  OpenLib(L, "", luaopen_base);
  OpenLib(L, LUA_STRLIBNAME, luaopen_string);
  OpenLib(L, LUA_TABLIBNAME, luaopen_table);
  OpenLib(L, LUA_MATHLIBNAME, luaopen_math);
  for (const char* name : {"dofile", "loadfile"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_register(L, "load", &TextLoad);
  lua_register(L, "loadstring", &TextLoadString);
  Unset(L, LUA_STRLIBNAME, {"dump"});
  // os's functions that read only the clock, copied from a state of their own into a fresh
  // table of this one (the others run programs, touch files, end the process, read its
  // environment or change its locale for every thread).
  static const struct ClockFunctions {
    lua_CFunction clock = nullptr, date = nullptr, difftime = nullptr, time = nullptr;
  } kClock = [] {
    ClockFunctions f;
    lua_State* scratch = luaL_newstate();
    if (!scratch) return f;
    OpenLib(scratch, LUA_OSLIBNAME, luaopen_os);
    lua_getglobal(scratch, LUA_OSLIBNAME);
    auto take = [&](const char* name) {
      lua_getfield(scratch, -1, name);
      lua_CFunction fn = lua_tocfunction(scratch, -1);
      lua_pop(scratch, 1);
      return fn;
    };
    f.clock = take("clock");
    f.date = take("date");
    f.difftime = take("difftime");
    f.time = take("time");
    lua_close(scratch);
    return f;
  }();
  lua_createtable(L, 0, 4);
  for (const auto& [name, fn] : {std::pair{"clock", kClock.clock}, std::pair{"date", kClock.date},
                                 std::pair{"difftime", kClock.difftime}, std::pair{"time", kClock.time}}) {
    if (!fn) continue;
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, LUA_OSLIBNAME);
  BoundLibraryCalls(L);
  return 0;
}

lua_CFunction OpenerOf(LuaLibraries libraries) {
  switch (libraries) {
    case LuaLibraries::kStandard: return &OpenStandard;
    case LuaLibraries::kConfined: return &OpenConfined;
    default: return &OpenSandbox;
  }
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

struct CallFrame {
  std::span<const std::string> args;
};

constexpr const char* kResultKey = "vireon.result";

// Builds the argument table and calls main_handler; the result goes to the registry, as a
// protected C call keeps no results.
int CallMainHandler(lua_State* L) {
  auto* frame = static_cast<CallFrame*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, "main_handler");
  lua_createtable(L, 0, static_cast<int>(frame->args.size()));
  char key[32];
  for (std::size_t i = 0; i < frame->args.size(); ++i) {
    std::snprintf(key, sizeof key, "argv%zu", i);
    lua_pushlstring(L, frame->args[i].data(), frame->args[i].size());
    lua_setfield(L, -2, key);
  }
  lua_call(L, 1, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, kResultKey);
  return 0;
}

int RunCall(lua_State* L, LuaLibraries libraries, const char* chunk, std::size_t size, CallFrame* frame,
            bool* panicked, bool* in_chunk) {
  std::jmp_buf jump;
  std::jmp_buf* outer = panic_jump;
  panic_jump = &jump;
  volatile int rc = 0;
  if (setjmp(jump) == 0) {
    lua_atpanic(L, &Panic);
    rc = lua_cpcall(L, OpenerOf(libraries), nullptr);
    if (rc == 0) {
      lua_sethook(L, &CountHook, LUA_MASKCOUNT, kHookEvery);
      *in_chunk = true;
      rc = luaL_loadbuffer(L, chunk, size, "<string>");
      if (rc == 0) rc = lua_pcall(L, 0, 0, 0);
      if (rc == 0) {
        *in_chunk = false;
        rc = lua_cpcall(L, &CallMainHandler, frame);
      }
    }
  } else {
    *panicked = true;
  }
  panic_jump = outer;
  return rc;
}

constexpr int kMaxDepth = 100;

std::string NumberKey(lua_Number n) {
  char buf[64];
  if (n == static_cast<lua_Number>(static_cast<int64_t>(n))) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.14g", n);
  }
  return buf;
}

bool EncodeValue(lua_State* L, int idx, int depth, std::vector<const void*>& open, nlohmann::json& out,
                 std::string& error);

bool EncodeTable(lua_State* L, int idx, int depth, std::vector<const void*>& open, nlohmann::json& out,
                 std::string& error) {
  if (idx < 0) idx = lua_gettop(L) + idx + 1;
  const void* self = lua_topointer(L, idx);
  for (const void* p : open) {
    if (p == self) {
      error = "cannot encode a table that contains itself as JSON";
      return false;
    }
  }
  if (depth > kMaxDepth) {
    error = "cannot encode tables nested deeper than 100 levels as JSON";
    return false;
  }
  if (!lua_checkstack(L, 4)) {
    error = "not enough memory";
    return false;
  }
  open.push_back(self);
  const std::size_t len = lua_objlen(L, idx);
  std::size_t keys = 0;
  bool all_in_array = true;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    ++keys;
    if (lua_type(L, -2) != LUA_TNUMBER) {
      all_in_array = false;
    } else {
      const lua_Number n = lua_tonumber(L, -2);
      if (n < 1 || n > static_cast<lua_Number>(len) || n != static_cast<lua_Number>(static_cast<int64_t>(n)))
        all_in_array = false;
    }
    lua_pop(L, 1);
  }
  bool ok = true;
  if (len > 0 && keys == len && all_in_array) {
    out = nlohmann::json::array();
    for (std::size_t i = 1; ok && i <= len; ++i) {
      lua_rawgeti(L, idx, static_cast<int>(i));
      nlohmann::json v;
      ok = EncodeValue(L, -1, depth + 1, open, v, error);
      if (ok) out.push_back(std::move(v));
      lua_pop(L, 1);
    }
  } else {
    out = nlohmann::json::object();
    lua_pushnil(L);
    while (ok && lua_next(L, idx) != 0) {
      std::string key;
      if (lua_type(L, -2) == LUA_TSTRING) {
        std::size_t n = 0;
        const char* k = lua_tolstring(L, -2, &n);  // a string key is not changed in place
        key.assign(k, n);
      } else if (lua_type(L, -2) == LUA_TNUMBER) {
        key = NumberKey(lua_tonumber(L, -2));
      } else {
        error = std::string("cannot encode a table key of type ") + lua_typename(L, lua_type(L, -2)) + " as JSON";
        ok = false;
      }
      if (ok) {
        nlohmann::json v;
        ok = EncodeValue(L, -1, depth + 1, open, v, error);
        if (ok) out[key] = std::move(v);
      }
      lua_pop(L, ok ? 1 : 2);
    }
  }
  open.pop_back();
  return ok;
}

bool EncodeValue(lua_State* L, int idx, int depth, std::vector<const void*>& open, nlohmann::json& out,
                 std::string& error) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: out = nullptr; return true;
    case LUA_TBOOLEAN: out = static_cast<bool>(lua_toboolean(L, idx)); return true;
    case LUA_TNUMBER: {
      const lua_Number n = lua_tonumber(L, idx);
      if (!std::isfinite(n)) {
        error = std::string("cannot encode the number ") + (std::isnan(n) ? "nan" : n > 0 ? "inf" : "-inf") +
                " as JSON";
        return false;
      }
      if (n == static_cast<lua_Number>(static_cast<int64_t>(n)) && std::abs(n) < 9.007199254740992e15) {
        out = static_cast<int64_t>(n);
      } else {
        out = n;
      }
      return true;
    }
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      out = std::string(s, n);
      return true;
    }
    case LUA_TTABLE: return EncodeTable(L, idx, depth, open, out, error);
    default:
      error = std::string("cannot encode a value of type ") + lua_typename(L, lua_type(L, idx)) + " as JSON";
      return false;
  }
}

// The value as the interpreter prints it.
std::string TextOf(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      return std::string(s, n);
    }
    default: {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s: %p", lua_typename(L, lua_type(L, idx)), lua_topointer(L, idx));
      return buf;
    }
  }
}

}  // namespace

LuaCallResult CallLuaMainHandler(std::string_view chunk, std::span<const std::string> args,
                                 LuaLibraries libraries, const LuaLimits& limits) {
  LuaCallResult out;
  Budget budget{0, limits.max_bytes, limits.max_instructions, Clock::now() + limits.max_time,
                limits.max_pattern_steps, 0, nullptr, limits.time_message, limits.stop,
                limits.stop_message};
  lua_State* L = lua_newstate(&CappedAlloc, &budget);
  if (!L) {
    out.kind = LuaCallResult::Kind::kPanic;
    out.error = "not enough memory";
    return out;
  }
  CallFrame frame{args};
  bool panicked = false;
  bool in_chunk = false;
  const int rc = RunCall(L, libraries, chunk.data(), chunk.size(), &frame, &panicked, &in_chunk);
  // Reading the answer must not fail for the cap the script reached.
  budget.max_bytes = std::numeric_limits<std::size_t>::max();
  lua_sethook(L, nullptr, 0, 0);
  if (panicked) {
    out.kind = LuaCallResult::Kind::kPanic;
    const char* msg = lua_gettop(L) > 0 ? lua_tostring(L, -1) : nullptr;
    out.error = msg ? msg : "the interpreter broke";
  } else if (rc != 0) {
    out.kind = in_chunk ? LuaCallResult::Kind::kChunkError : LuaCallResult::Kind::kCallError;
    const char* msg = lua_tostring(L, -1);
    out.error = msg ? msg : "unknown Lua error";
  } else {
    lua_getfield(L, LUA_REGISTRYINDEX, kResultKey);
    if (lua_type(L, -1) == LUA_TNUMBER) {
      out.value = LuaCallResult::Value::kNumber;
      out.number = lua_tonumber(L, -1);
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      std::vector<const void*> open;
      nlohmann::json json;
      std::string error;
      if (EncodeTable(L, -1, 0, open, json, error)) {
        out.value = LuaCallResult::Value::kJson;
        out.text = json.dump();
      } else {
        out.kind = LuaCallResult::Kind::kCallError;
        out.error = error;
      }
    } else {
      out.value = LuaCallResult::Value::kText;
      out.text = TextOf(L, -1);
    }
  }
  lua_close(L);
  return out;
}

LuaBoolResult RunLuaBoolChunk(std::string_view chunk, const LuaLimits& limits) {
  LuaBoolResult out;
  Budget budget{0, limits.max_bytes, limits.max_instructions, Clock::now() + limits.max_time,
                limits.max_pattern_steps, 0, nullptr, limits.time_message, limits.stop,
                limits.stop_message};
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
