// A port of Lua 5.1's pattern matcher (lstrlib.c) in C style: errors raised
// here longjmp through these frames, so they hold nothing with a destructor.
#include "plugin/lua_patterns.h"

extern "C" {
#include <lauxlib.h>
}

#include <cctype>
#include <cstring>

namespace nq::plugin {
namespace {

// Also the fixed size of `MatchState::capture`, so a match allocates nothing for its captures;
// StartCapture raises an error before writing past it.
constexpr int kMaxCaptures = 32;
// Bounds nested Match calls, and so the C stack. Plain items advance by `goto init` and cost no
// depth; captures, the repeat suffixes and a taken `?` do.
constexpr int kMaxMatchDepth = 200;
// Stored in a capture's `len`. Both markers are negative, so they cannot be mistaken for a real
// length, which is zero or more.
constexpr int kCapUnfinished = -1;
constexpr int kCapPosition = -2;
constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

using Budget = PatternBudget;

struct MatchState {
  const char* src_init;
  const char* src_end;
  lua_State* L;
  // Number of captures begun so far, closed or not; entries of `capture` at or above it are stale.
  int level;
  int depth;
  unsigned long steps;
  const Budget* budget;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

// Hands work to the budget in blocks of kPatternCheckEvery, so most steps cost one increment. The
// charge may raise and not come back.
void Step(MatchState* ms) {
  if (++ms->steps % kPatternCheckEvery == 0) ms->budget->charge(ms->L, ms->budget->ud, kPatternCheckEvery);
}

// Works only inside a C closure whose first upvalue is the budget's light userdata, as
// InstallPatternFunctions and Gmatch arrange.
const Budget* BudgetOf(lua_State* L) { return static_cast<const Budget*>(lua_touserdata(L, lua_upvalueindex(1))); }

// A negative position counts from the end: -1 in a text of 5 gives 5. One too far back stays below
// 1 (-10 gives -4), and the caller must clamp it.
ptrdiff_t PosRelat(ptrdiff_t pos, size_t len) {
  return pos >= 0 ? pos : static_cast<ptrdiff_t>(len) + pos + 1;
}

// Takes the digit as a character, so '1' becomes index 0. '0', a capture not yet begun and one
// still open all raise an error.
int CheckCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished) return luaL_error(ms->L, "invalid capture index");
  return l;
}

// Searches downwards so that the innermost open capture closes first: in "((a)b)" the first ')'
// closes index 1, the second index 0.
int CaptureToClose(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--) {
    if (ms->capture[level].len == kCapUnfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just past one single-character item, where a repeat suffix may stand. It
// also checks that the item is complete, so the class matchers can read it without looking for the
// pattern's end.
const char* ClassEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      // The body runs before the test, so a ']' straight after '[' or '[^' is an ordinary member:
      // "[]a]" is a set of ']' and 'a'.
      do {
        if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEsc && *p != '\0') p++;
      } while (*p != ']');
      return p + 1;
    default: return p;
  }
}

// Both arguments must be unsigned char values, since the ctype functions are undefined for other
// negative ints than EOF.
int MatchClass(int c, int cl) {
  int res;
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
    // Not a class letter, so the escape stands for the character itself: "%." matches a dot only.
    // This returns before the upper-case rule below can invert it.
    default: return (cl == c);
  }
  // An upper-case letter is the complement of its class: %D matches whatever %d does not.
  if (std::islower(cl)) return res;
  return !res;
}

// `p` is at the '[' and `ec` at the closing ']'. `sig` is the answer for a member of the set, and
// a leading '^' flips it.
int MatchBracketClass(int c, const char* p, const char* ec) {
  int sig = 1;
  if (*(p + 1) == '^') {
    sig = 0;
    p++;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return sig;
    } else if (*(p + 1) == '-' && (p + 2 < ec)) {
      p += 2;
      if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return sig;
    } else if (static_cast<unsigned char>(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

int SingleMatch(int c, const char* p, const char* ep) {
  switch (*p) {
    case '.': return 1;
    case kEsc: return MatchClass(c, static_cast<unsigned char>(*(p + 1)));
    case '[': return MatchBracketClass(c, p, ep - 1);
    default: return (static_cast<unsigned char>(*p) == c);
  }
}

const char* Match(MatchState* ms, const char* s, const char* p);

// `p` is at the two delimiters of %b. With "()" on "(a(b)c)" the count goes 1, 2, 1, 0 and the
// match ends after the last ')'.
const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
  if (*p == 0 || *(p + 1) == 0) luaL_error(ms->L, "unbalanced pattern");
  if (*s != *p) return nullptr;
  int b = *p, e = *(p + 1), cont = 1;
  while (++s < ms->src_end) {
    Step(ms);
    // The closing character is tested first, so when both delimiters are the same the second one
    // ends the match instead of nesting.
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// Greedy repeat: counts as many items as fit, then gives them back one at a time until the rest
// matches. For "a*ab" on "aaab" it takes 3, fails at 'b', and succeeds with 2.
const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  while ((s + i) < ms->src_end && SingleMatch(static_cast<unsigned char>(*(s + i)), p, ep)) {
    Step(ms);
    i++;
  }
  while (i >= 0) {
    Step(ms);
    const char* res = Match(ms, (s + i), ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

// Lazy repeat: tries the rest of the pattern first and takes one more item only when that fails.
const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    Step(ms);
    const char* res = Match(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (s < ms->src_end && SingleMatch(static_cast<unsigned char>(*s), p, ep)) {
      s++;
    } else {
      return nullptr;
    }
  }
}

// The rest of the pattern is matched from inside this call, so a failure can drop the capture
// again before the caller tries another path.
const char* StartCapture(MatchState* ms, const char* s, const char* p, int what) {
  int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char* res = Match(ms, s, p);
  if (res == nullptr) ms->level--;
  return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
  int l = CaptureToClose(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = Match(ms, s, p);
  // Reopens the capture, so that backtracking finds the state as it was before this ')'.
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  // A position capture's -2 becomes a huge size here, more than any text has left, so a back
  // reference to one fails to match.
  size_t len = static_cast<size_t>(ms->capture[l].len);
  if (static_cast<size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) return s + len;
  return nullptr;
}

// Matches pattern `p` at exactly `s` and returns the end of the match, or null. Recursion happens
// where there is a choice to undo or a capture to restore; other items loop through `init`. Each
// normal return gives back its level of `depth`.
const char* Match(MatchState* ms, const char* s, const char* p) {
  Step(ms);
  if (++ms->depth > kMaxMatchDepth) luaL_error(ms->L, "pattern too complex");
init:
  switch (*p) {
    case '(': {
      const char* r = *(p + 1) == ')' ? StartCapture(ms, s, p + 2, kCapPosition)
                                       : StartCapture(ms, s, p + 1, kCapUnfinished);
      ms->depth--;
      return r;
    }
    case ')': {
      const char* r = EndCapture(ms, s, p + 1);
      ms->depth--;
      return r;
    }
    case kEsc: {
      switch (*(p + 1)) {
        case 'b': {
          s = MatchBalance(ms, s, p + 2);
          if (s == nullptr) break;
          // Skips the four characters of "%bxy".
          p += 4;
          goto init;
        }
        case 'f': {
          p += 2;
          if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
          const char* ep = ClassEnd(ms, p);
          // The frontier matches between a character outside the set and one inside it. The start
          // counts as '\0', and at the end `*s` reads the '\0' that Lua keeps after every string,
          // so both edges of the text can be frontiers.
          char previous = (s == ms->src_init) ? '\0' : *(s - 1);
          if (MatchBracketClass(static_cast<unsigned char>(previous), p, ep - 1) ||
              !MatchBracketClass(static_cast<unsigned char>(*s), p, ep - 1)) {
            s = nullptr;
            break;
          }
          p = ep;
          goto init;
        }
        default: {
          if (std::isdigit(static_cast<unsigned char>(*(p + 1)))) {
            s = MatchCapture(ms, s, static_cast<unsigned char>(*(p + 1)));
            if (s == nullptr) break;
            p += 2;
            goto init;
          }
          goto dflt;
        }
      }
      break;
    }
    case '\0': break;  // end of pattern: s is the match's end
    case '$': {
      if (*(p + 1) == '\0') {
        s = (s == ms->src_end) ? s : nullptr;
        break;
      }
      goto dflt;
    }
    default:
    dflt: {
      const char* ep = ClassEnd(ms, p);
      // The end is tested before the character is read. `m` may be false without failing the
      // match, since '?', '*' and '-' accept zero items.
      int m = s < ms->src_end && SingleMatch(static_cast<unsigned char>(*s), p, ep);
      switch (*ep) {
        case '?': {
          const char* res;
          if (m && ((res = Match(ms, s + 1, ep + 1)) != nullptr)) {
            s = res;
            break;
          }
          p = ep + 1;
          goto init;
        }
        case '*': s = MaxExpand(ms, s, p, ep); break;
        // The first item is required and already tested, so the expansion starts one character
        // later.
        case '+': s = (m ? MaxExpand(ms, s + 1, p, ep) : nullptr); break;
        case '-': s = MinExpand(ms, s, p, ep); break;
        default: {
          if (!m) {
            s = nullptr;
            break;
          }
          s++;
          p = ep;
          goto init;
        }
      }
      break;
    }
  }
  ms->depth--;
  return s;
}

// Finds plain bytes, embedded zeros included. After the two adjustments `l1` counts the possible
// starting places: 5 bytes searched for 2 leave 4.
const char* LMemFind(const char* s1, size_t l1, const char* s2, size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  l2--;
  l1 = l1 - l2;
  const char* init;
  while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
    init++;
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= static_cast<size_t>(init - s1);
    s1 = init;
  }
  return nullptr;
}

void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  // Without captures, index 0 means the whole match, so "%1" in a gsub replacement then works like
  // "%0".
  if (i >= ms->level) {
    if (i == 0) {
      lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));  // the whole match
    } else {
      luaL_error(ms->L, "invalid capture index");
    }
  } else {
    ptrdiff_t l = ms->capture[i].len;
    if (l == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
    if (l == kCapPosition) {
      lua_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
    } else {
      lua_pushlstring(ms->L, ms->capture[i].init, static_cast<size_t>(l));
    }
  }
}

int PushCaptures(MatchState* ms, const char* s, const char* e) {
  // A null `s` asks for explicit captures only; `find` passes it because it has already pushed the
  // positions.
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) PushOneCapture(ms, i, s, e);
  return nlevels;
}

void InitState(MatchState* ms, lua_State* L, const char* s, size_t ls) {
  ms->L = L;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->level = 0;
  ms->depth = 0;
  ms->steps = 0;
  ms->budget = BudgetOf(L);
}

int FindAux(lua_State* L, int find) {
  size_t l1, l2;
  const char* s = luaL_checklstring(L, 1, &l1);
  const char* p = luaL_checklstring(L, 2, &l2);
  ptrdiff_t init = PosRelat(luaL_optinteger(L, 3, 1), l1) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<size_t>(init) > l1) {
    // A start past the end is moved to the end, where an empty pattern still matches: find("abc",
    // "", 10) gives 4 and 3.
    init = static_cast<ptrdiff_t>(l1);
  }
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    const char* s2 = LMemFind(s + init, l1 - static_cast<size_t>(init), p, l2);
    if (s2) {
      lua_pushinteger(L, s2 - s + 1);
      lua_pushinteger(L, static_cast<lua_Integer>(s2 - s + static_cast<ptrdiff_t>(l2)));
      return 2;
    }
  } else {
    MatchState ms;
    int anchor = (*p == '^') ? (p++, 1) : 0;
    const char* s1 = s + init;
    InitState(&ms, L, s, l1);
    do {
      ms.level = 0;
      ms.depth = 0;
      const char* res = Match(&ms, s1, p);
      if (res != nullptr) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);
          lua_pushinteger(L, res - s);
          return PushCaptures(&ms, nullptr, nullptr) + 2;
        }
        return PushCaptures(&ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindAux(L, 1); }
int MatchFn(lua_State* L) { return FindAux(L, 0); }

// One iteration. Upvalues are the budget, the text, the pattern and the offset to resume from; the
// offset is written back before the captures are returned. '^' is not an anchor here and matches
// itself.
int GmatchAux(lua_State* L) {
  MatchState ms;
  size_t ls;
  const char* s = lua_tolstring(L, lua_upvalueindex(2), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(3));
  InitState(&ms, L, s, ls);
  ms.budget = static_cast<const Budget*>(lua_touserdata(L, lua_upvalueindex(1)));
  for (const char* src = s + static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(4))); src <= ms.src_end; src++) {
    ms.level = 0;
    ms.depth = 0;
    const char* e = Match(&ms, src, p);
    if (e != nullptr) {
      lua_Integer newstart = e - s;
      // Without this the next call would find the same empty match again and the loop would not
      // end. At the end of the text it moves the offset past it, which finishes the iteration.
      if (e == src) newstart++;  // empty match: go at least one position
      lua_pushinteger(L, newstart);
      lua_replace(L, lua_upvalueindex(4));
      return PushCaptures(&ms, src, e);
    }
  }
  return 0;
}

int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // Drops extra arguments, so that the four values on the stack line up with the upvalues
  // GmatchAux reads.
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));  // the budget
  lua_insert(L, 1);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchAux, 4);
  return 1;
}

// Expands the replacement text: with captures "a" and "b", "%2%1" adds "ba". An escaped character
// that is no digit is added as it is, so "%%" gives one '%'.
void AddS(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  size_t l;
  const char* news = lua_tolstring(ms->L, 3, &l);
  for (size_t i = 0; i < l; i++) {
    if (news[i] != kEsc) {
      luaL_addchar(b, news[i]);
    } else {
      i++;  // skip the escape
      if (!std::isdigit(static_cast<unsigned char>(news[i]))) {
        luaL_addchar(b, news[i]);
      } else if (news[i] == '0') {
        luaL_addlstring(b, s, static_cast<size_t>(e - s));
      } else {
        PushOneCapture(ms, news[i] - '1', s, e);
        luaL_addvalue(b);
      }
    }
  }
}

// Leaves exactly one value on top for `luaL_addvalue`; the buffer may keep its own pieces on the
// stack below, so nothing else may remain there.
void AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING: AddS(ms, b, s, e); return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = PushCaptures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE: {
      // A table is looked up by the first capture, or by the whole match if there is none.
      PushOneCapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    }
    default: break;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the original text
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int Gsub(lua_State* L) {
  size_t srcl;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checkstring(L, 2);
  int tr = lua_type(L, 3);
  // One more than the length, because an empty pattern also matches at the end: gsub("abc", "",
  // "-") makes 4 replacements, "-a-b-c-".
  int max_s = luaL_optint(L, 4, static_cast<int>(srcl) + 1);
  int anchor = (*p == '^') ? (p++, 1) : 0;
  int n = 0;
  MatchState ms;
  luaL_Buffer b;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  luaL_buffinit(L, &b);
  InitState(&ms, L, src, srcl);
  while (n < max_s) {
    ms.level = 0;
    ms.depth = 0;
    const char* e = Match(&ms, src, p);
    if (e) {
      n++;
      AddValue(&ms, &b, src, e);
    }
    // A non-empty match is skipped whole. After an empty match or none, one character is copied so
    // the scan advances. An empty match right after a non-empty one still counts: gsub("abc",
    // "%w*", "x") gives "xx" and 2.
    if (e && e > src) {
      src = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // Copies what is left after an anchored attempt or once `max_s` is reached.
  luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

// The string library must be open already, as its entries are replaced in place. Lua keeps only
// the pointer, so `budget` must outlive the state.
void InstallPatternFunctions(lua_State* L, const PatternBudget* budget) {
  lua_pushlightuserdata(L, const_cast<PatternBudget*>(budget));
  int bi = lua_gettop(L);
  lua_getglobal(L, "string");
  const struct {
    const char* name;
    lua_CFunction fn;
  } fns[] = {{"find", Find}, {"match", MatchFn}, {"gmatch", Gmatch}, {"gfind", Gmatch}, {"gsub", Gsub}};
  for (const auto& f : fns) {
    lua_pushvalue(L, bi);
    lua_pushcclosure(L, f.fn, 1);
    lua_setfield(L, -2, f.name);
  }
  lua_pop(L, 2);
}

}  // namespace nq::plugin
