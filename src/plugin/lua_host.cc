// The Lua host. Every call builds its own interpreter with a counting
// allocator and a debug hook (deadline, cancellation, the host's stop,
// instruction ceiling, call depth), opens the base, table, string and math
// libraries only, removes the loaders, installs the host functions, runs the
// chunk and then the entry point. C++ values that must outlive an error
// raised by the interpreter (a longjmp skips destructors) are kept in the
// call's state, not on the stack.
//
// A stop holds whatever the script does. Once the call is stopped every
// check raises the stop again, and pcall and xpcall are our own, which give
// a stop on instead of catching it. The interpreter runs Lua code with its
// hooks off in two places only: the handler of its own xpcall (run inside
// the raise, which from the hook happens with the hooks off) and finalisers
// (`__gc` of a userdata, also run by lua_close). Our xpcall runs the handler
// as an ordinary call once the error has unwound; `newproxy`, the one maker
// of userdata with a metatable, is removed, and the host makes no full
// userdata, so no finaliser exists and closing a state runs no script code.
// The hook fires on every call as well as every 1,000 instructions, so a
// library function that works long without instructions (a copy over a big
// table) is checked between calls; string.rep and table.sort, which can work
// long within one call, are our own and charge their steps to the budget,
// as does table.insert (a position far below the start moves for minutes).
// Converting a value from Lua is bounded by the call's memory limit, so
// tables that share their parts cannot make it build without end.
#include "plugin/plugin.h"
#include "plugin/fetcher.h"
#include "plugin/lua_patterns.h"

#include "core/json.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nq::plugin {
namespace {

constexpr int kHookEvery = 1000;
constexpr int kMaxFrames = 200;
constexpr int kMaxDepth = 100;  // nesting of converted values
constexpr unsigned kContextEveryCalls = 64;  // calls between two looks at the caller's context
constexpr size_t kRepBytesPerStep = 64;

// A conversion from Lua: the tables open on the way down (a table that
// contains itself is refused), and what it may still build. A table reached
// twice is converted twice, so tables that share their parts could make a
// value far larger than the interpreter's memory: every value costs
// kValueCost bytes, a text (a key too) its length besides, and every entry
// read two bytes, out of the call's memory limit.
struct Walk {
  std::vector<const void*> path;
  size_t left = 0;
};
constexpr size_t kValueCost = 16;

struct CallState {
  const Options* opts = nullptr;
  const Context* ctx = nullptr;
  Context::Clock::time_point deadline;
  size_t used = 0;
  uint64_t instructions = 0;
  unsigned calls = 0;
  bool stopped = false;  // set once; `stop` says why
  // Scratch space of the host functions (see the file comment).
  std::string text;
  std::string stop;
  Value value;
  struct Walk walk;
  HTTPRequest request;
  Result<HTTPResponse> response = HTTPResponse{};
};

void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* st = static_cast<CallState*>(ud);
  if (nsize == 0) {
    st->used -= osize;
    std::free(ptr);
    return nullptr;
  }
  if (st->used - osize + nsize > st->opts->memory_limit_bytes) return nullptr;  // "not enough memory"
  void* p = std::realloc(ptr, nsize);
  if (p) st->used = st->used - osize + nsize;
  return p;
}

CallState* StateOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<CallState*>(ud);
}

// Whether the call must end: stopped before, or now by its budget, the
// host's stop, the caller's context (when `with_ctx`) or the deadline. The
// first reason found stays the call's for good.
bool Stopping(CallState* st, bool with_ctx) {
  if (st->stopped) return true;
  const char* why = nullptr;
  if (st->opts->instruction_limit != 0 && st->instructions > st->opts->instruction_limit) {
    why = "instruction limit exceeded";
  } else if (st->opts->stop && st->opts->stop->Stopped()) {
    why = kStoppedText.data();
  } else if (with_ctx && st->ctx->Done()) {
    st->stop = st->ctx->Err().Message();
    st->stopped = true;
    return true;
  } else if (Context::Clock::now() >= st->deadline) {
    why = "context deadline exceeded";
  }
  if (!why) return false;
  st->stop = why;
  st->stopped = true;
  return true;
}

// Raises the call's stop (no position: the same text from the hook and from C).
void RaiseStop(lua_State* L, CallState* st) {
  lua_pushlstring(L, st->stop.data(), st->stop.size());
  lua_error(L);
}

// Charges `steps` to the call's budget; raises the stop once the call must end.
void Charge(lua_State* L, uint64_t steps) {
  CallState* st = StateOf(L);
  st->instructions += steps;
  if (Stopping(st, true)) RaiseStop(L, st);
}

void Hook(lua_State* L, lua_Debug* ar) {
  if (ar->event != LUA_HOOKCOUNT) {
    CallState* st = StateOf(L);
    if (Stopping(st, ++st->calls % kContextEveryCalls == 0)) RaiseStop(L, st);
    return;
  }
  Charge(L, kHookEvery);
  lua_Debug frame;
  if (lua_getstack(L, kMaxFrames, &frame)) luaL_error(L, "stack overflow");
}

const PatternBudget kPatternBudget{[](lua_State* L, void*, unsigned long steps) { Charge(L, steps); }, nullptr};

// ---- conversions ----

void PushValue(lua_State* L, const Value& v, int depth) {
  luaL_checkstack(L, 3, "value nested too deep");
  switch (v.type()) {
    case Value::value_t::boolean: lua_pushboolean(L, v.get<bool>()); return;
    case Value::value_t::number_integer: lua_pushnumber(L, static_cast<lua_Number>(v.get<int64_t>())); return;
    case Value::value_t::number_unsigned: lua_pushnumber(L, static_cast<lua_Number>(v.get<uint64_t>())); return;
    case Value::value_t::number_float: lua_pushnumber(L, v.get<double>()); return;
    case Value::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case Value::value_t::array: {
      if (depth >= kMaxDepth) luaL_error(L, "value nested too deep");
      lua_createtable(L, static_cast<int>(v.size()), 0);
      int i = 1;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        if (it->is_null()) continue;
        PushValue(L, *it, depth + 1);
        lua_rawseti(L, -2, i);
      }
      return;
    }
    case Value::value_t::object: {
      if (depth >= kMaxDepth) luaL_error(L, "value nested too deep");
      lua_createtable(L, 0, static_cast<int>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->is_null()) continue;
        const std::string& k = it.key();
        lua_pushlstring(L, k.data(), k.size());
        PushValue(L, *it, depth + 1);
        lua_rawset(L, -3);
      }
      return;
    }
    default: lua_pushnil(L); return;
  }
}

Value Number(lua_Number n) {
  if (std::isfinite(n) && n == std::floor(n) && std::fabs(n) < 9.0e15) return Value(static_cast<int64_t>(n));
  return Value(static_cast<double>(n));
}

// The value at `idx` as a host value. Stack space was reserved beforehand,
// so nothing here allocates inside the interpreter or raises.
Result<Value> ToValue(lua_State* L, int idx, Walk& w) {
  if (w.left < kValueCost) return NewError("value too large");
  w.left -= kValueCost;
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: return Value(lua_toboolean(L, idx) != 0);
    case LUA_TNUMBER: return Number(lua_tonumber(L, idx));
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      if (w.left < n) return NewError("value too large");
      w.left -= n;
      return Value(std::string(s, n));
    }
    case LUA_TTABLE: break;
    default: return Value(nullptr);
  }
  if (idx < 0) idx = lua_gettop(L) + idx + 1;
  const void* self = lua_topointer(L, idx);
  for (const void* p : w.path) {
    if (p == self) return NewError("table contains itself");
  }
  if (w.path.size() >= static_cast<size_t>(kMaxDepth)) return NewError("table nested too deep");
  w.path.push_back(self);
  // Every entry looked at costs a byte too: the table is read twice.
  bool string_key = false;
  size_t entries = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TSTRING) string_key = true;
    if (++entries > w.left / 2) {
      lua_pop(L, 1);
      return NewError("value too large");
    }
  }
  w.left -= 2 * entries;
  const size_t n = lua_objlen(L, idx);
  Value out;
  if (n >= 1 && !string_key) {
    out = Value::array();
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, idx, static_cast<int>(i));
      auto v = ToValue(L, -1, w);
      lua_pop(L, 1);
      if (!v.ok()) return v.error();
      out.push_back(std::move(v.value()));
    }
  } else {
    out = Value::object();
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING) {
        size_t kn = 0;
        const char* k = lua_tolstring(L, -2, &kn);
        if (w.left < kn) {
          lua_pop(L, 2);
          return NewError("value too large");
        }
        w.left -= kn;
        auto v = ToValue(L, -1, w);
        if (!v.ok()) {
          lua_pop(L, 2);
          return v.error();
        }
        out[std::string(k, kn)] = std::move(v.value());
      }
      lua_pop(L, 1);
    }
  }
  w.path.pop_back();
  return out;
}

// ---- host functions ----

int Print(lua_State* L) {
  CallState* st = StateOf(L);
  st->text.clear();
  int t = lua_type(L, 1);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    lua_pushvalue(L, 1);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    st->text.assign(s, n);
    lua_pop(L, 1);
  }
  const Host* h = st->opts->host;
  if (h && h->logf) h->logf("plugin: " + st->text);
  return 0;
}

int JsonDecode(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  CallState* st = StateOf(L);
  st->value = ParseJsonLimited(std::string_view(s, n), false, kMaxDepth - 1);
  if (st->value.is_discarded()) {
    st->value = nullptr;
    try {
      (void)ParseJsonLimited(std::string_view(s, n), true, kMaxDepth - 1);
      st->text = "invalid JSON";
    } catch (const std::exception& e) {
      st->text = e.what();
    }
    lua_pushnil(L);
    lua_pushlstring(L, st->text.data(), st->text.size());
    return 2;
  }
  PushValue(L, st->value, 0);
  lua_pushnil(L);
  return 2;
}

bool AllFinite(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!AllFinite(e)) return false;
    }
  }
  return true;
}

int JsonEncode(lua_State* L) {
  CallState* st = StateOf(L);
  lua_settop(L, 1);
  luaL_checkstack(L, 3 * kMaxDepth + 10, "value nested too deep");
  st->walk.path.clear();
  st->walk.left = st->opts->memory_limit_bytes;
  auto v = ToValue(L, 1, st->walk);
  if (!v.ok()) {
    st->text = "json: unsupported value: " + v.error().Message();
  } else if (!AllFinite(v.value())) {
    st->text = "json: unsupported value: NaN or infinity";
  } else {
    st->value = std::move(v.value());
    st->text = DumpJson(st->value);
    lua_pushlstring(L, st->text.data(), st->text.size());
    lua_pushnil(L);
    return 2;
  }
  lua_pushnil(L);
  lua_pushlstring(L, st->text.data(), st->text.size());
  return 2;
}

// A field of the table at 1 as text; anything but a string reads empty.
void RawStringField(lua_State* L, const char* key, std::string& out) {
  lua_pushstring(L, key);
  lua_rawget(L, 1);
  out.clear();
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    out.assign(s, n);
  }
  lua_pop(L, 1);
}

// The text `tostring` gives for the value at `idx`, without metamethods.
void PlainText(lua_State* L, int idx, std::string& out) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      out.assign(s, n);
      return;
    }
    case LUA_TNUMBER: {
      char buf[64];
      std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, idx));
      out = buf;
      return;
    }
    case LUA_TBOOLEAN: out = lua_toboolean(L, idx) ? "true" : "false"; return;
    case LUA_TNIL: out = "nil"; return;
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s: %p", lua_typename(L, lua_type(L, idx)), lua_topointer(L, idx));
      out = buf;
      return;
    }
  }
}

int HttpFetch(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  CallState* st = StateOf(L);
  HTTPRequest& r = st->request;
  r = HTTPRequest{};
  RawStringField(L, "method", r.method);
  RawStringField(L, "url", r.url);
  RawStringField(L, "body", r.body);
  lua_pushstring(L, "headers");
  lua_rawget(L, 1);
  if (lua_type(L, -1) == LUA_TTABLE) {
    int h = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, h) != 0) {
      PlainText(L, -2, st->text);
      std::string& slot = r.headers[st->text];
      PlainText(L, -1, slot);
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  st->response = st->opts->host->fetch->Fetch(r);
  // A fetch is not interrupted by the deadline, but the call ends as soon as
  // it returns (the host's stop ends the fetch itself, through the fetcher).
  if (Stopping(st, true)) RaiseStop(L, st);
  if (!st->response.ok()) {
    st->text = st->response.error().Message();
    lua_pushnil(L);
    lua_pushlstring(L, st->text.data(), st->text.size());
    return 2;
  }
  const HTTPResponse& resp = st->response.value();
  lua_createtable(L, 0, 2);
  lua_pushnumber(L, resp.status);
  lua_setfield(L, -2, "status");
  lua_pushlstring(L, resp.body.data(), resp.body.size());
  lua_setfield(L, -2, "body");
  lua_pushnil(L);
  return 2;
}

// ---- library functions of our own ----

// pcall: catches what the script raises, never the call's stop.
int PCall(lua_State* L) {
  luaL_checkany(L, 1);
  const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  CallState* st = StateOf(L);
  if (st->stopped) RaiseStop(L, st);
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

// xpcall (f, handler): the handler is called with the error once it has
// unwound, as an ordinary call under the hooks; a memory error skips it, and
// an error in it answers "error in error handling", as the interpreter's own.
int XPCall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushvalue(L, 1);
  int status = lua_pcall(L, 0, LUA_MULTRET, 0);
  CallState* st = StateOf(L);
  if (st->stopped) RaiseStop(L, st);
  if (status == 0) {
    lua_pushboolean(L, 1);
    lua_replace(L, 2);
    return lua_gettop(L) - 1;
  }
  if (status != LUA_ERRMEM) {
    lua_pushvalue(L, 2);
    lua_insert(L, -2);
    status = lua_pcall(L, 1, 1, 0);
    if (st->stopped) RaiseStop(L, st);
    if (status != 0) {
      lua_pop(L, 1);
      lua_pushliteral(L, "error in error handling");
    }
  }
  lua_pushboolean(L, 0);
  lua_replace(L, 2);
  return 2;
}

// string.rep, charging the bytes it writes; an empty text repeated is empty
// at once.
int StrRep(lua_State* L) {
  size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  int n = luaL_checkint(L, 2);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t since = 0;
  while (l > 0 && n-- > 0) {
    luaL_addlstring(&b, s, l);
    since += l;
    if (since >= kPatternCheckEvery * kRepBytesPerStep) {
      Charge(L, since / kRepBytesPerStep);
      since = 0;
    }
  }
  luaL_pushresult(&b);
  return 1;
}

// table.insert as the interpreter's, charging every element it moves: a
// position far below the table's start makes it move for minutes.
int TableInsert(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  int e = static_cast<int>(lua_objlen(L, 1)) + 1;  // the first empty element
  int pos = e;
  switch (lua_gettop(L)) {
    case 2: break;
    case 3: {
      pos = luaL_checkint(L, 2);
      if (pos > e) e = pos;
      unsigned long moved = 0;
      for (int i = e; i > pos; i--) {
        if (++moved % kPatternCheckEvery == 0) Charge(L, kPatternCheckEvery);
        lua_rawgeti(L, 1, i - 1);
        lua_rawseti(L, 1, i);
      }
      break;
    }
    default: return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_rawseti(L, 1, pos);
  return 0;
}

// table.sort as the interpreter's (the same quicksort, so the same order for
// a comparator that is not a strict order, and the same errors), charging
// every comparison: a crafted array makes it quadratic without one
// instruction of the script.
struct SortRun {
  lua_State* L;
  unsigned long compared;
};

bool SortLess(SortRun* r, int a, int b) {
  lua_State* L = r->L;
  if (++r->compared % kPatternCheckEvery == 0) Charge(L, kPatternCheckEvery);
  if (!lua_isnil(L, 2)) {
    lua_pushvalue(L, 2);
    lua_pushvalue(L, a - 1);
    lua_pushvalue(L, b - 2);
    lua_call(L, 2, 1);
    const bool less = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return less;
  }
  return lua_lessthan(L, a, b) != 0;
}

void SortSet2(lua_State* L, int i, int j) {
  lua_rawseti(L, 1, i);
  lua_rawseti(L, 1, j);
}

void SortRange(SortRun* r, int l, int u) {
  lua_State* L = r->L;
  while (l < u) {
    lua_rawgeti(L, 1, l);
    lua_rawgeti(L, 1, u);
    if (SortLess(r, -1, -2)) {
      SortSet2(L, l, u);
    } else {
      lua_pop(L, 2);
    }
    if (u - l == 1) break;
    int i = (l + u) / 2;
    lua_rawgeti(L, 1, i);
    lua_rawgeti(L, 1, l);
    if (SortLess(r, -2, -1)) {
      SortSet2(L, i, l);
    } else {
      lua_pop(L, 1);
      lua_rawgeti(L, 1, u);
      if (SortLess(r, -1, -2)) {
        SortSet2(L, i, u);
      } else {
        lua_pop(L, 2);
      }
    }
    if (u - l == 2) break;
    lua_rawgeti(L, 1, i);  // the pivot
    lua_pushvalue(L, -1);
    lua_rawgeti(L, 1, u - 1);
    SortSet2(L, i, u - 1);
    i = l;
    int j = u - 1;
    for (;;) {
      while (lua_rawgeti(L, 1, ++i), SortLess(r, -1, -2)) {
        if (i > u) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      while (lua_rawgeti(L, 1, --j), SortLess(r, -3, -1)) {
        if (j < l) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      if (j < i) {
        lua_pop(L, 3);
        break;
      }
      SortSet2(L, i, j);
    }
    lua_rawgeti(L, 1, u - 1);
    lua_rawgeti(L, 1, i);
    SortSet2(L, u - 1, i);
    if (i - l < u - i) {
      j = l;
      i = i - 1;
      l = i + 2;
    } else {
      j = i + 1;
      i = u;
      u = j - 2;
    }
    SortRange(r, j, i);  // the smaller part; the loop goes on with the larger
  }
}

int TableSort(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int n = static_cast<int>(lua_objlen(L, 1));
  luaL_checkstack(L, 40, "");
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  SortRun r{L, 0};
  SortRange(&r, 1, n);
  return 0;
}

// Opens the libraries, removes the loaders and installs the host functions.
int Setup(lua_State* L) {
  const CallState* st = static_cast<const CallState*>(lua_touserdata(L, 1));
  const struct {
    const char* name;
    lua_CFunction open;
  } libs[] = {{"", luaopen_base}, {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
              {LUA_MATHLIBNAME, luaopen_math}};
  for (const auto& lib : libs) {
    lua_pushcfunction(L, lib.open);
    lua_pushstring(L, lib.name);
    lua_call(L, 1, 0);
  }
  // The pattern functions run in C: they charge their steps to the same budget.
  InstallPatternFunctions(L, &kPatternBudget);
  const struct {
    const char* table;  // null: a global
    const char* name;
    lua_CFunction fn;
  } own[] = {{LUA_STRLIBNAME, "rep", StrRep}, {LUA_TABLIBNAME, "sort", TableSort},
             {LUA_TABLIBNAME, "insert", TableInsert},
             {nullptr, "pcall", PCall}, {nullptr, "xpcall", XPCall}};
  for (const auto& f : own) {
    if (f.table) lua_getglobal(L, f.table);
    lua_pushcfunction(L, f.fn);
    if (f.table) {
      lua_setfield(L, -2, f.name);
      lua_pop(L, 1);
    } else {
      lua_setglobal(L, f.name);
    }
  }
  // The base library brings the coroutine library along; it is not offered,
  // and neither is newproxy (see the file comment).
  for (const char* g : {"dofile", "loadfile", "load", "loadstring", "require", "module", "coroutine", "newproxy"}) {
    lua_pushnil(L);
    lua_setglobal(L, g);
  }
  lua_pushcfunction(L, Print);
  lua_setglobal(L, "print");
  lua_pushcfunction(L, Print);
  lua_setglobal(L, "log");
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, JsonDecode);
  lua_setfield(L, -2, "decode");
  lua_pushcfunction(L, JsonEncode);
  lua_setfield(L, -2, "encode");
  lua_setglobal(L, "json");
  if (st->opts->host && st->opts->host->fetch) {
    lua_pushcfunction(L, HttpFetch);
    lua_setglobal(L, "http_fetch");
  }
  return 0;
}

struct CallArgs {
  const std::string* op;
  const Value* args;
  bool missing = false;  // the op names no function
};

constexpr int kResultRef = 1;  // registry slot of the entry point's result

// Calls the entry point with the args and keeps its one result in the
// registry, with room on the stack to convert it.
int CallEntry(lua_State* L) {
  auto* a = static_cast<CallArgs*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  lua_pushlstring(L, a->op->data(), a->op->size());
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (!lua_isfunction(L, -1)) {
    a->missing = true;
    return 0;
  }
  PushValue(L, *a->args, 0);
  lua_call(L, 1, 1);
  lua_rawseti(L, LUA_REGISTRYINDEX, kResultRef);
  luaL_checkstack(L, 3 * kMaxDepth + 10, "value nested too deep");
  return 0;
}

std::string ErrorText(lua_State* L) {
  const char* s = lua_tostring(L, -1);
  return s ? s : "(error object is not a string)";
}

bool Precompiled(std::string_view src) { return !src.empty() && src[0] == '\x1b'; }

class LuaPlugin : public Plugin {
 public:
  LuaPlugin(std::string code, Options opts) : code_(std::move(code)), opts_(opts) {}

  Result<Value> Invoke(const Context& ctx, const std::string& op, const Value& args) const override {
    auto [cctx, cancel] = WithTimeout(ctx, opts_.Timeout());
    struct Done {
      std::function<void()> f;
      ~Done() { f(); }
    } done{cancel};
    CallState st;
    st.opts = &opts_;
    st.ctx = &cctx;
    st.deadline = Context::Clock::now() + opts_.Timeout();
    if (auto d = cctx.Deadline()) st.deadline = std::min(st.deadline, *d);
    lua_State* L = lua_newstate(Alloc, &st);
    if (!L) return NewError("loading plugin: not enough memory");
    struct Closer {
      lua_State* L;
      ~Closer() { lua_close(L); }
    } closer{L};
    lua_sethook(L, Hook, LUA_MASKCOUNT | LUA_MASKCALL, kHookEvery);
    // A stopped call ends with its stop, whatever the error object on top.
    auto why = [&] { return st.stopped ? st.stop : ErrorText(L); };
    if (lua_cpcall(L, Setup, &st) != 0) return Errorf("loading plugin: {}", why());
    if (Precompiled(code_)) return NewError("loading plugin: precompiled chunks are not accepted");
    if (luaL_loadbuffer(L, code_.data(), code_.size(), "=plugin") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
      return Errorf("loading plugin: {}", why());
    }
    CallArgs a{&op, &args};
    if (lua_cpcall(L, CallEntry, &a) != 0) return Errorf("plugin {}() failed: {}", op, why());
    if (a.missing) return Errorf("plugin does not define function {}", Quote(op));
    lua_checkstack(L, 3 * kMaxDepth + 10);  // reserved by CallEntry: allocates nothing
    lua_rawgeti(L, LUA_REGISTRYINDEX, kResultRef);
    st.walk.path.clear();
    st.walk.left = opts_.memory_limit_bytes;
    auto v = ToValue(L, -1, st.walk);
    if (!v.ok()) return Errorf("plugin {}() failed: {}", op, v.error().Message());
    if (!v.value().is_object()) return Errorf("plugin {}() must return a table", op);
    return std::move(v.value());
  }

 private:
  std::string code_;
  Options opts_;
};

}  // namespace

Result<std::unique_ptr<Plugin>> LoadLua(std::string source, Options opts) {
  if (source.empty()) return NewError(ErrorKind::kInvalidInput, "empty plugin source");
  return std::unique_ptr<Plugin>(std::make_unique<LuaPlugin>(std::move(source), opts));
}

Error ValidateLua(std::string_view source) {
  if (Precompiled(source)) return NewError(ErrorKind::kInvalidInput, "Lua syntax error: precompiled chunks are not accepted");
  CallState st;
  Options o;
  st.opts = &o;
  lua_State* L = lua_newstate(Alloc, &st);
  if (!L) return NewError("not enough memory");
  int rc = luaL_loadbuffer(L, source.data(), source.size(), "=plugin");
  Error e;
  if (rc != 0) e = NewError(ErrorKind::kInvalidInput, ErrorText(L));
  lua_close(L);
  return e;
}

EnrichOutput EnrichOutputFromMap(const Value& m) {
  EnrichOutput o;
  if (!m.is_object()) return o;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = m.find(k); it != m.end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag = [&](const char* k, bool& out) {
    if (auto it = m.find(k); it != m.end() && it->is_boolean()) out = it->get<bool>();
  };
  text("summary", o.summary);
  text("error", o.error);
  flag("malicious", o.malicious);
  flag("suspicious", o.suspicious);
  if (auto it = m.find("data"); it != m.end() && it->is_object()) o.data = *it;
  if (auto it = m.find("network_indicators"); it != m.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto v = e.find("value"), k = e.find("kind");
      if (v == e.end() || k == e.end() || !v->is_string() || !k->is_string()) continue;
      if (v->get_ref<const std::string&>().empty() || k->get_ref<const std::string&>().empty()) continue;
      o.network_indicators.push_back({v->get<std::string>(), k->get<std::string>()});
    }
  }
  return o;
}

SubmitRequest SubmitRequestFromMap(const Value& m) {
  SubmitRequest r;
  if (!m.is_object()) return r;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = m.find(k); it != m.end() && it->is_string()) out = it->get<std::string>();
  };
  auto map = [&](const char* k, std::map<std::string, std::string>& out) {
    auto it = m.find(k);
    if (it == m.end() || !it->is_object()) return;
    for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = e->is_string() ? e->get<std::string>() : "";
  };
  text("url", r.url);
  text("method", r.method);
  text("file_field", r.file_field);
  text("wrap", r.wrap);
  map("headers", r.headers);
  map("fields", r.fields);
  return r;
}

}  // namespace nq::plugin
