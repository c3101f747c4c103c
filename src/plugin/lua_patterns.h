// The string library's pattern functions (find, match, gmatch and its old
// name gfind, which the interpreter still offers, gsub) with
// the semantics of Lua 5.1, charging every matching step to a budget: the
// interpreter's count hook never runs inside C, so without it one pattern
// call could outlive the call's deadline.
#pragma once

extern "C" {
#include <lua.h>
}

namespace nq::plugin {

// `charge` is called every `kPatternCheckEvery` steps with `ud`; it raises a
// Lua error to stop.
struct PatternBudget {
  void (*charge)(lua_State* L, void* ud, unsigned long steps);
  void* ud;
};
inline constexpr unsigned long kPatternCheckEvery = 1000;

// Replaces string.find, string.match, string.gmatch, string.gfind and string.gsub (the
// string table must be open) with the budgeted ones. `budget` must outlive
// the state: the functions hold it as a light userdata, so the state has no
// collectable object of the host's that a script could give a finaliser.
void InstallPatternFunctions(lua_State* L, const PatternBudget* budget);

}  // namespace nq::plugin
