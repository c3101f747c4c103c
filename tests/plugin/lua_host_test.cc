// The Lua sandbox: what a script may reach, how values cross, and what ends
// a call (errors, the deadline, cancellation, the memory and instruction
// ceilings).
#include "plugin/fetcher.h"
#include "plugin/plugin.h"

#include <gtest/gtest.h>

#include <thread>

namespace nq::plugin {
namespace {

using nlohmann::json;

// Runs small Lua scripts through LoadLua and Invoke and compares the answer's JSON, or the error
// text, with what is expected. RunLua takes a whole script and calls one function in it with a
// fixed input; Answer wraps a function body in enrich() and folds answer and error into one
// string, which lets most tests be tables of rows. The prefix of an error tells the stage:
// "loading plugin:" for the script's top level, "plugin enrich() failed:" for the call. Limits,
// host callbacks and the stop switch travel in Options, where the host and the stop are plain
// pointers to objects the test owns and must keep alive through the call.
Result<Value> RunLua(const std::string& code, const std::string& op = "enrich", Options o = {},
                  const Context& ctx = Context::Background()) {
  auto p = LoadLua(code, o);
  if (!p.ok()) return p.error();
  return p.value()->Invoke(ctx, op, EnrichInput{"1.2.3.4", "ip"}.ToMap());
}

// What enrich(input) returns, as JSON text, or the call's error text.
std::string Answer(const std::string& body, Options o = {}) {
  auto r = RunLua("function enrich(input)\n" + body + "\nend", "enrich", o);
  // dump() writes object keys in sorted order, so expected strings must list their keys
  // alphabetically, whatever order the Lua table was written in.
  return r.ok() ? r.value().dump() : "error: " + r.error().Message();
}

TEST(LuaHost, LibrariesAndLoadersOfferedAndGone) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"type(io)", "nil"},          {"type(os)", "nil"},          {"type(debug)", "nil"},
      {"type(package)", "nil"},     {"type(coroutine)", "nil"},   {"type(require)", "nil"},
      {"type(dofile)", "nil"},      {"type(loadfile)", "nil"},    {"type(load)", "nil"},
      {"type(loadstring)", "nil"},  {"type(module)", "nil"},      {"type(string.format)", "function"},
      {"type(table.concat)", "function"}, {"type(math.floor)", "function"}, {"type(pcall)", "function"},
      {"type(json.encode)", "function"},  {"type(http_fetch)", "nil"},
  };
  for (const auto& c : cases) {
    // type() returns a string, so a missing library shows as {"v":"nil"} with quotes, not as a
    // JSON null or a missing key.
    EXPECT_EQ(Answer(std::string("return {v = ") + c.expr + "}"), json({{"v", c.want}}).dump()) << c.expr;
  }
  for (const char* f : {"require('os')", "dofile('/etc/passwd')", "loadstring('return 1')", "load(print)",
                        "loadfile('/etc/passwd')", "module('x')"}) {
    std::string got = Answer(std::string(f) + " return {}");
    // "attempt to call" is Lua's own error for calling a nil value. It shows that the name is
    // gone, not that a function exists and turned the argument down.
    EXPECT_NE(got.find("attempt to call"), std::string::npos) << f << ": " << got;
  }
}

TEST(LuaHost, CallOutcomes) {
  // An empty table passes as an answer but {1, 2, 3} does not: the answer has to be an object, and
  // a list counts as no table here. The "\x1bLua" row starts with the escape byte that marks
  // precompiled Lua and is refused before anything runs.
  struct Case {
    const char* code;
    const char* op;
    const char* want;  // the answer's JSON, or "error: " and its text
  } cases[] = {
      {"function enrich() return {} end", "enrich", "{}"},
      {"function enrich() return {1, 2, 3} end", "enrich", "error: plugin enrich() must return a table"},
      {"function enrich() end", "enrich", "error: plugin enrich() must return a table"},
      {"function enrich() return 'x' end", "enrich", "error: plugin enrich() must return a table"},
      {"x = 1", "enrich", "error: plugin does not define function \"enrich\""},
      {"function enrich() error('boom') end", "enrich", "error: plugin enrich() failed: plugin:1: boom"},
      {"error('top')", "enrich", "error: loading plugin: plugin:1: top"},
      {"function enrich( return {} end", "enrich", "error: loading plugin: plugin:1: <name> or '...' expected near 'return'"},
      {"\x1bLua", "enrich", "error: loading plugin: precompiled chunks are not accepted"},
      {"function other(i) return {v = i.value, k = i.kind} end", "other", R"({"k":"ip","v":"1.2.3.4"})"},
      {"function enrich() local function f(n) return f(n + 1) + 1 end return {f(1)} end", "enrich", ""},
  };
  for (const auto& c : cases) {
    auto r = RunLua(c.code, c.op);
    std::string got = r.ok() ? r.value().dump() : "error: " + r.error().Message();
    // An empty want marks the recursion row, where only the prefix is checked. Its f(n + 1) + 1 is
    // not a tail call, so each level keeps its frame and the stack has to run out; a plain "return
    // f(n + 1)" would loop without growing.
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(r.ok()) << c.code;  // deep recursion ends with the interpreter's error
      EXPECT_NE(got.find("plugin enrich() failed: "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.code;
    }
  }
  // Empty source is turned down by LoadLua itself, so there is no plug-in to invoke and the
  // message carries no "loading plugin:" prefix.
  EXPECT_EQ(LoadLua("", {}).error().Message(), "empty plugin source");
}

TEST(LuaHost, GlobalsDoNotSurviveACall) {
  // "was or false" matters: a nil field would vanish from the table and the answer would be {}
  // instead of {"was":false}.
  auto p = LoadLua("function enrich() local was = seen; seen = true; return {was = was or false} end", {});
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 2; ++i) {
    // Both rounds use the same loaded plug-in. If the Lua state were shared between calls, the
    // second round would find seen already set and answer true.
    auto r = p.value()->Invoke(Context::Background(), "enrich", json::object());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value(), json({{"was", false}}));
  }
}

TEST(LuaHost, ValueConversions) {
  // An empty table becomes an object, and a hole inside a list becomes null. Once a table has a
  // string key, its numbered entries are dropped: {1, 2, a = 'x'} gives {"a":"x"}. A lone index
  // such as [5] makes no list and gives {}. A function turns into null, while a table that
  // contains itself fails the call.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"return {t = {}}", R"({"t":{}})"},
      {"return {t = {1, 'a', true}}", R"({"t":[1,"a",true]})"},
      {"return {t = {1, nil, 3}}", R"({"t":[1,null,3]})"},
      {"return {t = {1, 2, a = 'x'}}", R"({"t":{"a":"x"}})"},
      {"return {t = {[5] = 'x'}}", R"({"t":{}})"},
      {"return {n = 2.5, f = print}", R"({"f":null,"n":2.5})"},
      {"local t = {} t.self = t return {t = t}", "error: plugin enrich() failed: table contains itself"},
      {"return {e = json.encode({})}", R"({"e":"{}"})"},
      {"return {e = json.encode({1, 2})}", R"({"e":"[1,2]"})"},
      {"return {e = json.encode({a = 1, [1] = 2})}", R"({"e":"{\"a\":1}"})"},
      {"return {e = json.encode({b = 1.5, a = 'x'})}", R"({"e":"{\"a\":\"x\",\"b\":1.5}"})"},
      {"local v, e = json.encode(0/0) return {v = v or 'nil', e = e ~= nil}", R"({"e":true,"v":"nil"})"},
      {"local t = {} t[1] = t local v, e = json.encode(t) return {v = v or 'nil', e = e ~= nil}", R"({"e":true,"v":"nil"})"},
      {"local v = json.decode('{\"a\":null,\"b\":[1,null,3]}') return {a = v.a == nil, b1 = v.b[1], b2 = v.b[2] == nil, b3 = v.b[3]}",
       R"({"a":true,"b1":1,"b2":true,"b3":3})"},
      {"local v, e = json.decode('{bad') return {v = v == nil, e = type(e)}", R"({"e":"string","v":true})"},
      {"local v, e = json.decode('null') return {v = v == nil, e = e == nil}", R"({"e":true,"v":true})"},
      {"local v = json.decode(12) return {v = v}", R"({"v":12})"},
      {"json.decode({}) return {}", "error: plugin enrich() failed: plugin:2: bad argument #1 to 'decode' (string expected, got table)"},
      {"return {ok = http_fetch == nil}", R"({"ok":true})"},
      {"http_fetch({}) return {}", "error: plugin enrich() failed: plugin:2: attempt to call global 'http_fetch' (a nil value)"},
  };
  // The json functions report bad data as nil plus a message and raise only for a wrong argument
  // type. Decoding 'null' also gives nil, so a script must look at the second value to tell it
  // from a failure. A number passes as a string, as is usual for Lua library arguments:
  // json.decode(12) reads the text "12".
  for (const auto& c : cases) EXPECT_EQ(Answer(c.body), c.want) << c.body;
}

TEST(LuaHost, PrintPassesTheFirstArgumentOnly) {
  std::vector<std::string> lines;
  Host h;
  h.logf = [&](const std::string& l) { lines.push_back(l); };
  Options o;
  o.host = &h;
  ASSERT_EQ(Answer("print('x', 'y') log(5) print({}) print() return {}", o), "{}");
  // Four calls give four lines: 'y' is dropped, the number 5 is written as text, and both a table
  // and a missing argument leave just the prefix. log behaves as print does.
  EXPECT_EQ(lines, (std::vector<std::string>{"plugin: x", "plugin: 5", "plugin: ", "plugin: "}));
}

// Takes the network's place for http_fetch: it keeps the last request for the test to inspect and
// gives a fixed 201 answer, or the scheme error when the URL is empty.
class RecordingFetcher : public HTTPFetcher {
 public:
  Result<HTTPResponse> Fetch(const HTTPRequest& r) const override {
    // Stored before the URL check, so a refused request is recorded as well. Each call overwrites
    // the one before.
    seen = r;
    if (r.url.empty()) return NewError("only http/https URLs are allowed");
    return HTTPResponse{201, "body"};
  }
  // Mutable because Fetch is const in the interface it overrides.
  mutable HTTPRequest seen;
};

TEST(LuaHost, HttpFetchReadsTheRequestTable) {
  RecordingFetcher f;
  Host h;
  h.fetch = &f;
  Options o;
  o.host = &h;
  // A url that is not a string is read as empty instead of being converted, so the fetcher refuses
  // it. Its error reaches the script as a second return value after nil, and the script carries
  // on.
  EXPECT_EQ(Answer("local r, e = http_fetch({url = 5}) return {r = r == nil, e = e}", o),
            R"({"e":"only http/https URLs are allowed","r":true})");
  EXPECT_EQ(Answer("local r = http_fetch({url = 'http://x/', method = 'POST', body = 'b', headers = {Count = 5, B = true}})"
                   " return {s = r.status, b = r.body}", o),
            R"({"b":"body","s":201})");
  EXPECT_EQ(f.seen.method, "POST");
  EXPECT_EQ(f.seen.body, "b");
  // Header values, unlike the url, are converted to text: 5 becomes "5" and true becomes "true".
  EXPECT_EQ(f.seen.headers, (std::map<std::string, std::string>{{"B", "true"}, {"Count", "5"}}));
  // An argument that is not a table is a mistake in the script and raises a Lua error, whereas a
  // failed fetch is returned as a value.
  EXPECT_NE(Answer("http_fetch('x') return {}", o).find("bad argument #1 to 'http_fetch'"), std::string::npos);
}

TEST(LuaHost, BoundsEndTheCall) {
  Options short_time;
  short_time.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(Answer("while true do end", short_time), "error: plugin enrich() failed: context deadline exceeded");
  // The same endless loop at the top level rather than inside enrich(): the deadline covers it
  // too, and only the prefix differs.
  auto top = RunLua("while true do end", "enrich", short_time);
  EXPECT_EQ(top.error().Message(), "loading plugin: context deadline exceeded");

  Options few;
  // No short timeout is set here, so the loop has to be ended by its instruction count and not by
  // the clock.
  few.instruction_limit = 100000;
  EXPECT_EQ(Answer("while true do end", few), "error: plugin enrich() failed: instruction limit exceeded");

  Options small;
  // 4 << 20 is 4194304 bytes. The first script passes it through many small strings, the second
  // through a single 8 MiB one, so both gradual growth and one large allocation are held to the
  // limit.
  small.memory_limit_bytes = 4 << 20;
  EXPECT_EQ(Answer("local t = {} for i = 1, 1e7 do t[i] = string.rep('x', 100) .. i end return {}", small),
            "error: plugin enrich() failed: not enough memory");
  EXPECT_EQ(Answer("local s = string.rep('x', 8 * 1024 * 1024) return {}", small),
            "error: plugin enrich() failed: not enough memory");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The 50 ms give the loop time to start, so the cancel meets a running script. The lambda holds
  // cancel by reference, so the thread must be joined before the test returns.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto r = RunLua("function enrich() while true do end end", "enrich", {}, ctx);
  stopper.join();
  EXPECT_EQ(r.error().Message(), "plugin enrich() failed: context canceled");
}

// Hostile scripts: each ends with a clear error within its bounds, and the
// host runs the next call as usual. A stop cannot be caught or outlived:
// pcall and xpcall give it on, and no script code runs with the hook off.
TEST(LuaHost, HostileScriptsEndWithinTheirBounds) {
  // Both bounds are small so that each row finishes quickly: 300 ms, and 16 << 20 = 16777216
  // bytes, which "string doubling" would pass by its 24th round (2^24 characters).
  Options o;
  o.timeout = std::chrono::milliseconds(300);
  o.memory_limit_bytes = 16 << 20;
  const std::string deadline = "plugin enrich() failed: context deadline exceeded";
  const std::string memory = "plugin enrich() failed: not enough memory";
  // Many rows run script code from inside a C function (sort, gsub, a metamethod), where a stop
  // must still get through. Others are small to write but huge to expand: 40 levels of {t, t} make
  // 2^40 leaves, and 1e5 references to a table of 1e5 items make 1e10 values. Neither contains
  // itself, so a size bound has to end them, not the cycle check.
  struct Case {
    const char* name;
    // The insert row pins ordinary behaviour: after 0,1,2,3,9 a write at position 7 leaves 6
    // empty, so the length stays 5 although t[7] is set. Inserting at -2^31 + 1 means shifting
    // about 2^31 slots, which only the deadline cuts short.
    const char* code;  // a whole script
    // Two rows expect no metamethod to run after the script has ended: an error object's
    // __tostring gives way to a fixed text, and an answer's __index is ignored, so just its own
    // field a is read.
    std::string want;  // the call's error text, or the answer's JSON
  } cases[] = {
      {"pcall catching the stop", "function enrich(i) while true do pcall(function() while true do end end) end end",
       deadline},
      {"pcall of pcall", "function enrich() while true do pcall(pcall, function() while true do end end) end end",
       deadline},
      {"xpcall whose handler loops",
       "function enrich() xpcall(function() while true do end end, function() while true do end end) end", deadline},
      {"xpcall catching the stop",
       "function enrich() while true do xpcall(function() while true do end end, function(e) return e end) end end",
       deadline},
      {"pcall at the top level", "while true do pcall(function() while true do end end) end",
       "loading plugin: context deadline exceeded"},
      {"newproxy finaliser",
       "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end function enrich() end",
       "loading plugin: plugin:1: attempt to call global 'newproxy' (a nil value)"},
      {"sort comparator", "function enrich() table.sort({3, 1, 2}, function() while true do end end) end", deadline},
      {"sort comparator catching", R"(function enrich()
         table.sort({5, 3, 1, 4, 2}, function(a, b) pcall(function() while true do end end) return a < b end) end)",
       deadline},
      {"gsub function", "function enrich() string.gsub('abc', '.', function() pcall(function() while true do end end) end) end",
       deadline},
      {"__index of _G", "setmetatable(_G, {__index = function() while true do end end}) function enrich() return x end",
       deadline},
      {"__index of strings", R"(getmetatable('').__index = function() while true do end end
         function enrich() return ('x'):upper() end)", deadline},
      {"__tostring", "function enrich() tostring(setmetatable({}, {__tostring = function() while true do end end})) end",
       deadline},
      {"__lt in a sort", R"(local mt = {__lt = function() while true do end end}
         function enrich() table.sort({setmetatable({}, mt), setmetatable({}, mt)}) end)", deadline},
      {"__concat", "function enrich() return setmetatable({}, {__concat = function() while true do end end}) .. 'x' end",
       deadline},
      {"error object with __tostring",
       "function enrich() error(setmetatable({}, {__tostring = function() while true do end end})) end",
       "plugin enrich() failed: (error object is not a string)"},
      {"answer with metamethods",
       "function enrich() return setmetatable({a = 1}, {__index = function() while true do end end}) end",
       R"({"a":1})"},
      {"pattern backtracking", "function enrich() string.find(string.rep('a', 40), string.rep('a*', 40) .. 'b') end",
       deadline},
      {"backtracking through the old name of gmatch",
       "function enrich() for w in string.gfind(string.rep('a', 40), string.rep('a*', 40) .. 'b') do end end", deadline},
      {"deep recursion", "local function f() return 1 + f() end function enrich() f() end",
       "plugin enrich() failed: plugin:1: stack overflow"},
      {"string doubling", "function enrich() local s = 'x' for i = 1, 40 do s = s .. s end end", memory},
      {"string.rep bomb", "function enrich() string.rep('x', 2 ^ 30) end", memory},
      {"string.rep of nothing", "function enrich() return {n = #string.rep('', 2 ^ 31 - 1)} end", R"({"n":0})"},
      {"table bomb", "function enrich() local t = {} for i = 1, 1e9 do t[i] = i end end", memory},
      {"insert far below the start", "function enrich() table.insert({}, -2 ^ 31 + 1, 1) end", deadline},
      {"insert", R"(function enrich() local t = {1, 2, 3} table.insert(t, 1, 0) table.insert(t, 9)
         table.insert(t, 7, 'x') return {t = table.concat(t, ','), n = #t, x = t[7]} end)",
       R"({"n":5,"t":"0,1,2,3,9","x":"x"})"},
      {"encoding shared parts", R"(function enrich() local t = {} for i = 1, 40 do t = {t, t} end
         local s, e = json.encode(t) return {e = e} end)", R"({"e":"json: unsupported value: value too large"})"},
      {"answering shared parts", "function enrich() local t = {} for i = 1, 40 do t = {a = t, b = t} end return t end",
       "plugin enrich() failed: value too large"},
      {"answering a wide table many times", R"(function enrich() local t = {x = 1} for i = 1, 1e5 do t[i] = i end
         local u = {} for i = 1, 1e5 do u[i] = t end return {u = u} end)", "plugin enrich() failed: value too large"},
      {"sort order", R"(function enrich() local t = {5, 3, 1, 4, 2} table.sort(t) local u = {1, 2, 3}
         table.sort(u, function(a, b) return a > b end) return {t = t, u = u} end)", R"({"t":[1,2,3,4,5],"u":[3,2,1]})"},
      {"sort with a bad order", "function enrich() table.sort({3, 2, 1, 5, 4, 6}, function() return true end) end",
       "plugin enrich() failed: plugin:1: invalid order function for sorting"},
      {"xpcall's handler", R"(function enrich() local a, b = xpcall(function() error('x', 0) end, function(e) return e .. '!' end)
         local c, d = xpcall(function() error('x') end, function() error('y') end)
         local e, f = xpcall(function() return 7 end, print) return {r = {a, b, c, d, e, f}} end)",
       R"({"r":[false,"x!",false,"error in error handling",true,7]})"},
      {"os", "function enrich() os.execute('true') end",
       "plugin enrich() failed: plugin:1: attempt to index global 'os' (a nil value)"},
      {"io", "function enrich() io.open('/etc/passwd') end",
       "plugin enrich() failed: plugin:1: attempt to index global 'io' (a nil value)"},
      {"loadlib", "function enrich() package.loadlib('libc.so.6', 'system') end",
       "plugin enrich() failed: plugin:1: attempt to index global 'package' (a nil value)"},
      {"debug", "function enrich() debug.sethook() end",
       "plugin enrich() failed: plugin:1: attempt to index global 'debug' (a nil value)"},
      {"coroutine", "function enrich() coroutine.wrap(function() end)() end",
       "plugin enrich() failed: plugin:1: attempt to index global 'coroutine' (a nil value)"},
      {"bytecode", "function enrich() loadstring(string.dump(function() end))() end",
       "plugin enrich() failed: plugin:1: attempt to call global 'loadstring' (a nil value)"},
  };
  // A case that is to end at the deadline gets a short one; every other
  // case, and the call after each, a deadline a loaded machine cannot reach,
  // so that only the bound the case is about can end it.
  Options roomy = o;
  // roomy is copied from o, so it keeps the 16 MiB memory limit; only the time differs.
  roomy.timeout = std::chrono::seconds(30);
  for (const auto& c : cases) {
    // The deadline is chosen from the expected text, so a new row that should end by time must
    // contain this phrase, or it will run for the full 30 s.
    const bool at_deadline = c.want.find("context deadline exceeded") != std::string::npos;
    auto r = RunLua(c.code, "enrich", at_deadline ? o : roomy);
    EXPECT_EQ(r.ok() ? r.value().dump() : r.error().Message(), c.want) << c.name;
    // Runs after each row to show that a stopped script leaves nothing behind that breaks the next
    // call.
    EXPECT_EQ(Answer("return {ok = true}", roomy), R"({"ok":true})") << "after " << c.name;
  }

  Options few = o;
  few.timeout = std::chrono::seconds(60);
  // The inner pcall would swallow an ordinary error and the outer loop would start again, so this
  // passes only if the instruction stop gets through pcall. The 60 s timeout keeps the clock from
  // ending it first.
  few.instruction_limit = 100000;
  EXPECT_EQ(RunLua("function enrich() while true do pcall(function() while true do end end) end end", "enrich", few)
                .error()
                .Message(),
            "plugin enrich() failed: instruction limit exceeded");
}

// Cancellation and the host's stop end a script that catches errors; after
// the stop, a new call fails at once.
TEST(LuaHost, CancellationAndTheHostsStopCannotBeCaught) {
  // Each error caught by pcall just restarts the loop, so the script ends only through a stop that
  // pcall does not absorb.
  const std::string code = "function enrich() while true do pcall(function() while true do end end) end end";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto r = RunLua(code, "enrich", {}, ctx);
  canceller.join();
  EXPECT_EQ(r.error().Message(), "plugin enrich() failed: context canceled");

  // Options holds only a pointer to the switch, which therefore has to outlive both calls below.
  // Stop() is called from another thread while the script runs.
  RunStop stop;
  Options o;
  o.stop = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Stop();
  });
  r = RunLua(code, "enrich", o);
  stopper.join();
  EXPECT_EQ(r.error().Message(), "plugin enrich() failed: " + std::string(kStoppedText));
  // The switch stays thrown: this script would finish at once by itself, yet it already fails in
  // the loading stage, before enrich() is called.
  EXPECT_EQ(RunLua("function enrich() return {} end", "enrich", o).error().Message(),
            "loading plugin: " + std::string(kStoppedText));
}

TEST(LuaHost, AnswerReaders) {
  // A field of the wrong type falls back to its default instead of failing the answer: malicious
  // is the number 1, not a boolean, so it reads false, and a list for data reads as null. Of the
  // four indicators only a.com is kept; the others lack a kind, are no object, or have an empty
  // value.
  auto o = EnrichOutputFromMap(json::parse(R"({"summary":"s","malicious":1,"suspicious":true,"data":[1],
      "network_indicators":[{"value":"a.com","kind":"domain"},{"value":"b.com"},"x",{"value":"","kind":"ip"}]})"));
  EXPECT_EQ(o.summary, "s");
  EXPECT_FALSE(o.malicious);
  EXPECT_TRUE(o.suspicious);
  EXPECT_TRUE(o.data.is_null());
  ASSERT_EQ(o.network_indicators.size(), 1u);
  EXPECT_EQ(o.network_indicators[0].value, "a.com");
  auto s = SubmitRequestFromMap(json::parse(R"({"url":"u","headers":{"A":5},"wrap":3})"));
  EXPECT_EQ(s.url, "u");
  // A header whose value is not a string keeps its name with an empty value. http_fetch differs
  // here, as it turns 5 into "5".
  EXPECT_EQ(s.headers, (std::map<std::string, std::string>{{"A", ""}}));
  EXPECT_TRUE(s.fields.empty());
  EXPECT_EQ(s.wrap, "");
}

// The pattern functions answer as Debian's lua5.1 does (the expected text is
// what lua5.1 printed for the same chunk), and a pathological pattern is
// stopped by the call's deadline although it runs in C.
TEST(LuaHost, PatternFunctionsMatchTheInterpreter) {
  // Each function gives one line of output, in table order: its results joined by "|", or "ERR "
  // and the message with the "plugin:N: " position cut off so that moving code does not change it.
  // A new function therefore needs its line at the same place in the expected text. A lone nil
  // result leaves an empty line. The '(a' row gives "|1" and no error, because an empty
  // replacement never looks at the unclosed capture.
  const std::string code = R"LUA(local C = {
  function() return string.find('hello world', 'o w') end,
  function() return string.find('hello', 'l+') end,
  function() return string.find('a.b', '.', 1, true) end,
  function() return string.find('abc', 'b', -1) end,
  function() return string.match('key=val', '(%w+)=(%w+)') end,
  function() return string.match('  x  ', '^%s*(.-)%s*$') end,
  function() return string.match('f(a(b)c)', '%b()') end,
  function() return string.match('THE (quick) fox', '%f[%a]%a+') end,
  function() return string.match('hello', '()ll()') end,
  function() return string.gsub('hello world', 'o', '0') end,
  function() return string.gsub('abc', '%w', '%0%0') end,
  function() return string.gsub('abc', '', '-') end,
  function() return string.gsub('hello world', '(%w+)', '<%1>') end,
  function() return string.gsub('$x $y', '%$(%w+)', {x = 'X'}) end,
  function() return string.gsub('a,b,c', ',', ';', 1) end,
  function() return string.gsub('abc', '^a', 'z') end,
  function() return string.gsub('x', 'x', function() return false end) end,
  function() return string.match('2024-01-02', '(%d+)-(%d+)-(%d+)') end,
  function() return string.find('aaa', 'a-', 2) end,
  function() return string.match('[x]', '[%[](.)[%]]') end,
  function() return string.match('A-z', '[A-Z]%-[a-z]') end,
  function() return string.match('ab', 'a?b') end,
  function() return string.match('b', 'a?b') end,
  function() return string.match('a', '^b*$') end,
  function() return ('x=1, y=2'):gsub('(%w+)=(%w+)', '%2=%1') end,
  function() return string.find('a+b', '+', 1, true) end,
  function() return string.match('hello', '.-(l+)(.*)') end,
  function() return string.gsub('abc', '.', {a = 1, b = true}) end,
  function() return string.find('', '') end,
  function() return string.find('abc', '', 10) end,
  function() return string.match('a\0b', '%z') end,
  function() return string.gsub('hello', 'l', '%%') end,
  function() return string.match('  word', '^%s*()') end,
  function() return string.find('a', '%') end,
  function() return string.match('a', '[a') end,
  function() return string.gsub('a', 'a', '%2') end,
  function() return string.gsub('a', '(a', '') end,
  function() return string.gsub('a', 'a', {a = {}}) end,
  function() return string.match('a', '%f') end,
  function() return string.gsub('x', 'x', 5) end
}
function enrich()
  local out = {}
  for i, f in ipairs(C) do
    local r = {pcall(f)}
    local n = select('#', unpack(r))
    local parts = {}
    for j = 2, n do parts[#parts + 1] = tostring(r[j]) end
    local text = table.concat(parts, "|")
    if not r[1] then text = "ERR " .. tostring(r[2]):gsub("^[^:]*:%d+: ", "") end
    out[#out + 1] = text
  end
  local words = {}
  for w in ("one two  three"):gmatch("%a+") do words[#words + 1] = w end
  for k, v in ("a=1,b=2"):gmatch("(%w+)=(%w+)") do words[#words + 1] = k .. v end
  for p in ("abc"):gmatch("()") do words[#words + 1] = tostring(p) end
  out[#out + 1] = table.concat(words, ",")
  return {out = table.concat(out, "\n")}
end
)LUA";
  auto r = RunLua(code);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The length is passed because the %z row yields a zero byte, at which a string built from the
  // pointer alone would end. It has to change together with the text. The last line comes from
  // gmatch; "()" over "abc" gives four positions, the one past the end included.
  EXPECT_EQ(r.value()["out"].get<std::string>(), std::string("5|7\n3|4\n2|2\n\nkey|val\nx\n(a(b)c)\nTHE\n3|5\nhell0 w0rld|2\naabbcc|3\n-a-b-c-|4\n<hello> <world>|2\nX $y|2\na;b,c|1\nzbc|1\nx|1\n2024|01|02\n2|1\nx\nA-z\nab\nb\n\n1=x, 2=y|2\n2|2\nll|o\nERR invalid replacement value (a boolean)\n1|0\n4|3\n\0\nhe%%o|2\n3\nERR malformed pattern (ends with '%')\nERR malformed pattern (missing ']')\nERR invalid capture index\n|1\nERR invalid replacement value (a table)\nERR missing '[' after '%f' in pattern\n5|1\none,two,three,a1,b2,1,2,3,4", 436));
}

TEST(LuaHost, PatternsAreBoundedByTheCall) {
  Options o;
  o.timeout = std::chrono::milliseconds(300);
  // Two expressions, for s and p. The forty a* can share out forty letters in a vast number of
  // ways, and all of them fail because the subject has no 'c', so the matcher would backtrack
  // practically without end.
  const char* slow = "string.rep('a', 40) .. 'b', string.rep('a*', 40) .. 'c'";
  for (const char* call : {"find(s, p)", "match(s, p)", "gsub(s, p, '')"}) {
    EXPECT_EQ(Answer(std::string("local s, p = ") + slow + " string." + call + " return {}", o),
              "error: plugin enrich() failed: context deadline exceeded") << call;
  }
  Options few;
  // The loop body is empty and the first match never completes, so the script itself executes few
  // instructions. The limit can be reached only if the matcher's own steps count towards it.
  few.instruction_limit = 50000;
  EXPECT_EQ(Answer(std::string("for w in (") + "string.rep('a', 40) .. 'b'):gmatch(string.rep('a*', 40) .. 'c') do end return {}", few),
            "error: plugin enrich() failed: instruction limit exceeded");
}

TEST(LuaHost, ValidateLua) {
  // An Error is false when there is none, so EXPECT_FALSE means the source was accepted.
  EXPECT_FALSE(ValidateLua("function enrich() return {} end"));
  EXPECT_NE(ValidateLua("function (").Message().find("plugin:1:"), std::string::npos);
  // The refusal of precompiled code is the one loading gives, but under the prefix "Lua syntax
  // error:" instead of "loading plugin:".
  EXPECT_EQ(ValidateLua("\x1bLuaQ").Message(), "Lua syntax error: precompiled chunks are not accepted");
}

}  // namespace
}  // namespace nq::plugin
