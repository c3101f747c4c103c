// The string library's pattern functions (find, match, gmatch, gsub) with
// the semantics of Lua 5.1, charging every matching step to a budget: the
// interpreter's count hook never runs inside C, so without it one pattern
// call could outlive the call's deadline.
#pragma once

extern "C" {
#include <lua.h>
}

namespace nq::plugin {

// Called every `kPatternCheckEvery` steps; raises a Lua error to stop.
using PatternBudget = void (*)(lua_State* L, void* ud, unsigned long steps);
inline constexpr unsigned long kPatternCheckEvery = 1000;

// Replaces string.find, string.match, string.gmatch and string.gsub (the
// string table must be open) with the budgeted ones; `ud` goes to `charge`.
void InstallPatternFunctions(lua_State* L, PatternBudget charge, void* ud);

}  // namespace nq::plugin
