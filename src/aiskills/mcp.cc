/*
 * Turns one JSON-RPC message into the text of its answer. Handle decodes the bytes, drops a
 * message without an id, fills in the AI provider for tool calls and passes the request to
 * Dispatch, whose handlers return a Reply that Finish turns into an Outcome. The read tool answers
 * at once; a skill call starts a run and goes through Look, which Poll repeats with the
 * PendingCall that carries id, token and deadline between calls. The tool and prompt tables are
 * function-local statics, built on first use and then only read.
 */
#include "aiskills/mcp.h"

#include "core/json.h"
#include "core/strings.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nq::aiskills::mcp {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr const char* kProtocolVersion = "2025-06-18";

// Raw JSON text of a value as it came (members in their order, compact).
std::string Raw(const ojson& v) { return DumpJson(v); }

// The surrounding quotes are part of the result, so callers splice it straight after a colon and
// add none of their own.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonStringAsIs(out, s);
  return out;
}

// {"jsonrpc":"2.0"[,"id":..][,"result":..][,"error":..]}, in that order.
std::string Response(const std::string& id, const std::string* result, int code = 0, std::string_view message = {}) {
  // The id and the result are spliced in unescaped, so both have to be valid JSON text by now;
  // only the error message is quoted here. An empty id leaves the member out, while an id sent as
  // null arrives as the text null and is written.
  std::string out = R"({"jsonrpc":"2.0")";
  if (!id.empty()) out.append(R"(,"id":)").append(id);
  if (result) {
    out.append(R"(,"result":)").append(*result);
  } else {
    out.append(R"(,"error":{"code":)").append(std::to_string(code)).append(R"(,"message":)");
    out.append(Quoted(message)).append("}");
  }
  out.append("}");
  return out;
}

// What a handler hands to Finish, which tests pending first, then result, and falls back to code
// and message. Progress goes along with whichever applies.
struct Reply {
  std::optional<std::string> result;  // JSON text
  int code = 0;
  std::string message;
  std::optional<PendingCall> pending;
  std::vector<std::string> progress;
};

Reply Ok(std::string result) {
  Reply r;
  r.result = std::move(result);
  return r;
}
// A protocol error. A tool that ran and failed is instead an Ok reply whose ToolText has isError
// set, so the client receives it as a tool result.
Reply Fail(int code, std::string message) {
  Reply r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

// The text is quoted as a string even when it is JSON itself, so a client parses a skill's final
// result twice: the answer first, then the text inside it.
std::string ToolText(std::string_view text, bool is_error = false) {
  std::string out = R"({"content":[{"text":)";
  out.append(Quoted(text)).append(R"(,"type":"text"}])");
  if (is_error) out.append(R"(,"isError":true)");
  out.append("}");
  return out;
}

// ---- the tool and prompt tables

struct Prop {
  std::string name;
  json schema;
};

// The required array keeps the order of the argument, whereas the properties come out sorted by
// name, because json keeps its objects in a sorted map. A property is required by the list it is
// passed in; its own schema does not say so.
json InputSchema(std::vector<Prop> required, std::vector<Prop> optional) {
  json props = json::object();
  json req = json::array();
  for (auto& p : required) {
    req.push_back(p.name);
    props[p.name] = std::move(p.schema);
  }
  for (auto& p : optional) props[p.name] = std::move(p.schema);
  return json{{"type", "object"}, {"required", std::move(req)}, {"properties", std::move(props)},
              {"additionalProperties", false}};
}

json Str(std::string d) { return json{{"type", "string"}, {"description", std::move(d)}}; }
json Bool(std::string d) { return json{{"type", "boolean"}, {"description", std::move(d)}}; }
json Int(std::string d) { return json{{"type", "integer"}, {"minimum", 1}, {"description", std::move(d)}}; }
json Strs(std::string d) {
  return json{{"type", "array"}, {"items", json{{"type", "string"}}}, {"description", std::move(d)}};
}

struct ToolEntry {
  std::string name;
  // Picks the path in ToolsCall: true runs the tool inline through InvokeReadTool, false
  // dispatches a run and needs an AI provider. It also decides whether ToolList asks for a
  // declared schema.
  bool read;
  std::string description;
  json schema;
};

// ToolList and ToolNames both follow the order of this table. LookupTool returns pointers into the
// vector, which stay valid because it is not changed once built.
const std::vector<ToolEntry>& Tools() {
  static const std::vector<ToolEntry> kTools = {
      {"run_nqql_query", true,
       "Execute a read-only NQQL query against the tenant's threat graph and return matching nodes + edges. "
       "Read-only \xE2\x80\x94 mutations/deletes are rejected.",
       InputSchema({{"query", Str("NQQL query source (FIND / LET / FROM). Read-only.")}}, {})},
      {"ingest-osint-blog", false,
       "Fetch an OSINT blog/vendor report by URL and propose Indicators + Cluster + Evidence for the threat graph "
       "(staged for analyst confirmation).",
       InputSchema({{"url", json{{"type", "string"}, {"format", "uri"}, {"description", "Report URL to ingest."}}}},
                   {{"tenant_dedupe", Bool("Dedupe proposed IOCs against existing indicators.")}})},
      {"nqql-copilot", false,
       "Translate a natural-language analyst question into a read-only NQQL query with a one-line explanation.",
       InputSchema({{"question", Str("Natural-language question to translate to NQQL.")}},
                   {{"self_check", Bool("Run the query against the live graph to confirm it parses.")}})},
      {"enrich-indicator", false,
       "Enrich one existing graph node in place \xE2\x80\x94 classify TLP, attribute it to a threat cluster, merge "
       "cited context. Writes are staged for analyst confirmation.",
       InputSchema({{"node_id", Str("UUID of the node to enrich.")}},
                   {{"context", Str("Optional source material to enrich from.")}})},
      {"triage-new-intel", false,
       "Produce a 'what's new since a cutoff' triage digest \xE2\x80\x94 new + consortium-shared intel, overlap with "
       "tracked clusters, ranked by urgency. Read-only.",
       InputSchema({{"since", Str("RFC3339 cutoff; report nodes first seen at/after this.")}},
                   {{"max_items", Int("Cap on digest items (default 25).")}})},
      {"draft-insight", false,
       "Draft a cited analyst brief about a cluster/campaign from the graph (read-only / draft-only \xE2\x80\x94 the "
       "analyst saves it).",
       InputSchema({{"subject_id", Str("UUID of the cluster/campaign to brief on.")}},
                   {{"audience", json{{"type", "string"}, {"enum", {"analyst", "soc", "exec"}},
                                      {"description", "Register for the brief."}}}})},
      {"suggest-hunts", false,
       "Given newly added indicator node ids, propose read-only BOLO hunt queries (exact, related-infrastructure, "
       "type-window, cluster-expansion).",
       InputSchema({{"node_ids", Strs("Seed indicator node ids.")}},
                   {{"self_check", Bool("Run each proposed query to confirm it parses.")},
                    {"max_hunts", Int("Cap on proposed hunts (default 8).")}})},
      {"auto-link", false,
       "Given existing node ids, propose relationship edges linking them to related existing nodes. Writes are "
       "staged for analyst confirmation.",
       InputSchema({{"node_ids", Strs("Node ids to find links for.")}},
                   {{"max_links_per_node", Int("Cap on edges proposed per node (default 5).")}})},
  };
  return kTools;
}

const ToolEntry* LookupTool(std::string_view name) {
  for (const auto& t : Tools())
    if (t.name == name) return &t;
  return nullptr;
}

struct PromptArg {
  std::string name, description;
  bool required;
};
struct PromptEntry {
  std::string name, description;
  std::vector<PromptArg> args;
  // A plain function pointer, so the lambdas in the table cannot capture. What they need comes in
  // through the argument map, which PromptsGet has checked for required arguments before the call.
  std::string (*render)(const std::map<std::string, std::string>&);
};

// Absent and empty look the same to the caller, which lets PromptsGet find missing arguments, and
// brief-cluster fall back to analyst, with a single test.
std::string ArgOf(const std::map<std::string, std::string>& a, const std::string& k) {
  auto it = a.find(k);
  return it == a.end() ? std::string() : it->second;
}

// The texts name tools as plain literals, so renaming one in Tools() means changing it here too.
const std::vector<PromptEntry>& Prompts() {
  static const std::vector<PromptEntry> kPrompts = {
      {"triage-since",
       "Triage what's new in the threat graph since a cutoff and surface the items worth an analyst's attention.",
       {{"since", "RFC3339 cutoff (e.g. 2026-06-01T00:00:00Z).", true}},
       [](const std::map<std::string, std::string>& a) {
         return "Use the triage-new-intel tool with since=" + ArgOf(a, "since") +
                " to pull a digest of new and consortium-shared intel. "
                "Then summarize the highest-urgency items, calling out any overlap with clusters the tenant already "
                "tracks, and for anything notable propose a follow-up run_nqql_query the analyst could run to dig in.";
       }},
      {"ingest-and-hunt", "Ingest an OSINT report, then propose BOLO hunts for the indicators it surfaces.",
       {{"url", "URL of the OSINT blog/vendor report to ingest.", true}},
       [](const std::map<std::string, std::string>& a) {
         return "1) Call ingest-osint-blog with url=" + ArgOf(a, "url") +
                " to extract structured indicators and clusters (these are staged for analyst confirmation \xE2\x80\x94 "
                "do not assume they are committed). "
                "2) From the proposed indicators, call suggest-hunts to draft read-only BOLO hunt queries. "
                "3) Present the analyst with the summary, the proposed indicators grouped by cluster, and the hunt "
                "queries to review.";
       }},
      {"brief-cluster", "Draft a cited analyst brief about a cluster/campaign and the hunts that follow from it.",
       {{"subject_id", "UUID of the cluster/campaign node to brief on.", true},
        {"audience", "Register: analyst | soc | exec (default analyst).", false}},
       [](const std::map<std::string, std::string>& a) {
         std::string audience = ArgOf(a, "audience");
         if (audience.empty()) audience = "analyst";
         return "Call draft-insight with subject_id=" + ArgOf(a, "subject_id") + " and audience=" + audience +
                " to produce a cited brief. "
                "Then run_nqql_query to confirm the cluster's current neighborhood, and note any gaps between the "
                "brief and the live graph.";
       }},
  };
  return kPrompts;
}

// ---- decoding

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Past the string that starts at `i`.
size_t SkipString(std::string_view t, size_t i) {
  // A backslash takes the next character with it, so an escaped quote does not end the string. An
  // unclosed string gives the size of the text, even when a final backslash has pushed i past it.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// Past the value that starts at `i`.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets share one counter, which is enough because the text has parsed and they
    // are known to pair up. Strings are skipped whole, so the brace inside {"a":"}"} is not
    // counted and the value ends at the last character.
    int depth = 0;
    while (i < t.size()) {
      const char ch = t[i];
      if (ch == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (ch == '{' || ch == '[') ++depth;
      if ((ch == '}' || ch == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
  return i;
}

// The text of the top-level member `key` of the JSON object `t` exactly as the
// client wrote it (the last one when the key repeats, as the parser keeps);
// `t` has parsed already. Empty when there is no such member.
std::string_view RawMember(std::string_view t, std::string_view key) {
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);  // a byte order mark, as the parser allows
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return {};
  std::string_view found;
  // Each round takes a key, its colon, its value and a comma; the closing brace is not a quote and
  // ends the loop. SkipValue passes over nested objects, so an id inside params is not taken for
  // the request's own.
  for (i = SkipSpace(t, i + 1); i < t.size() && t[i] == '"';) {
    const size_t key_end = SkipString(t, i);
    const std::string_view written = t.substr(i, key_end - i);
    bool match = written.size() == key.size() + 2 && written.substr(1, key.size()) == key;
    if (!match && written.find('\\') != std::string_view::npos) {
      const json k = json::parse(written, nullptr, false);
      match = k.is_string() && k.get_ref<const std::string&>() == key;
    }
    i = SkipSpace(t, key_end);
    if (i < t.size() && t[i] == ':') i = SkipSpace(t, i + 1);
    const size_t value_end = SkipValue(t, i);
    if (match) found = t.substr(i, value_end - i);
    i = SkipSpace(t, value_end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return found;
}

struct Request {
  std::string id;      // JSON text; empty when absent
  std::string method;
  std::optional<ojson> params;  // absent: none
};

// A JSON object with the request's keys of the right types; a batch or any
// other value is a parse error. `null` decodes to an empty request.
std::optional<Request> Decode(std::string_view bytes) {
  ojson v = ParseJsonLimited<ojson>(bytes, false);
  if (v.is_discarded()) return std::nullopt;
  Request r;
  if (v.is_null()) return r;
  if (!v.is_object()) return std::nullopt;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "jsonrpc" || k == "method") {
      // A null method leaves the name empty, which Dispatch answers as method not found; a number
      // or an object makes the whole message a parse error.
      if (!it->is_string() && !it->is_null()) return std::nullopt;
      if (k == "method" && it->is_string()) r.method = it->get<std::string>();
    } else if (k == "id") {
      // Printing the parsed number again could change it: an id sent as 1e2 goes back as 1e2, not
      // as 100.0. Handle takes an empty id for a notification, so the next line falls back to the
      // parsed value.
      r.id = std::string(RawMember(bytes, "id"));  // answered as written, byte for byte
      if (r.id.empty()) r.id = Raw(*it);
    } else if (k == "params") {
      // A null is stored as a present value. DecodeCall and PromptsGet refuse absent params as
      // invalid but read null as an object without members, which then ends as an unknown tool or
      // prompt with an empty name.
      r.params = *it;
    }
  }
  return r;
}

struct CallParams {
  std::string name;
  std::string arguments;  // JSON text; empty when absent
  std::string progress_token;
};

// Params as `tools/call` takes them; `meta` reads `_meta.progressToken` too.
std::optional<CallParams> DecodeCall(const std::optional<ojson>& params, bool meta) {
  if (!params) return std::nullopt;
  CallParams out;
  if (params->is_null()) return out;
  if (!params->is_object()) return std::nullopt;
  if (auto it = params->find("name"); it != params->end()) {
    if (it->is_string()) out.name = it->get<std::string>();
    else if (!it->is_null()) return std::nullopt;
  }
  // An explicit null is kept as the text null; ToolsCall puts {} in place of absent arguments
  // only.
  if (auto it = params->find("arguments"); it != params->end()) out.arguments = Raw(*it);
  if (meta) {
    // A _meta of the wrong type fails the decode only when meta is set. Handle then chooses the
    // plain path, where ToolsCall decodes without it, so the call still runs but reports no
    // progress.
    if (auto it = params->find("_meta"); it != params->end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      if (auto t = it->find("progressToken"); t != it->end()) out.progress_token = Raw(*t);
    }
  }
  return out;
}

// Either scope is enough, compared as a whole string. Handle applies the same test before it
// chooses streaming, so a refused caller is answered on the plain path.
bool MayCall(const CallContext& cc) {
  const auto& s = cc.principal.scopes;
  return std::find(s.begin(), s.end(), "graph:read") != s.end() || std::find(s.begin(), s.end(), "admin") != s.end();
}

// The first AuthzFailure in an error's chain.
const tavik::tool::AuthzFailure* AsAuthz(const Error& e) { return e.As<tavik::tool::AuthzFailure>(); }

// A status outside these three counts as still going, so such a run stays pending until the
// deadline.
bool IsTerminal(const std::string& status) {
  return status == tavik::runtime::kDone || status == tavik::runtime::kBlocked ||
         status == tavik::runtime::kCancelled;
}

// The error and output members appear only when they are not empty. A blocked or cancelled run is
// reported here too, and the client tells it apart by status, since isError is not set.
std::string FinalResult(const tavik::runtime::Run& run) {
  std::string text = "{";
  if (!run.error.empty()) text.append(R"("error":)").append(Quoted(run.error)).append(",");
  text.append(R"("note":)")
      .append(Quoted("Any graph writes this skill proposed are staged for analyst confirmation in NQDB unless the "
                     "tenant set this skill to auto-approve. Review run " +
                     run.id + " in the NQDB UI."));
  if (!run.output.empty()) {
    // Output that parses is nested as JSON with its members in their order. Other text goes in as
    // a string, so done becomes "done" and the whole remains valid JSON.
    ojson out = ParseJsonLimited<ojson>(run.output, false);
    text.append(R"(,"output":)").append(out.is_discarded() ? Quoted(run.output) : Raw(out));
  }
  text.append(R"(,"run_id":)").append(Quoted(run.id));
  text.append(R"(,"status":)").append(Quoted(run.status)).append("}");
  return ToolText(text);
}

std::string StillRunning(const std::string& run_id, const std::string& status) {
  json note = {{"note", "Run still in progress after the MCP call timeout; follow run " + run_id + " in the NQDB UI."},
               {"run_id", run_id},
               {"status", status}};
  return ToolText(DumpJsonAsIs(note));
}

// The token is spliced in as the JSON text it came as, so 7 stays a number and "7" stays a string.
std::string Progress(const PendingCall& call, const std::string& status) {
  std::string out = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)";
  out.append(Quoted("run " + call.run_id + ": " + status));
  out.append(R"(,"progress":)").append(std::to_string(call.progress));
  out.append(R"(,"progressToken":)").append(call.progress_token).append("}}");
  return out;
}

// One look at the run: the answer when it has ended or time is up, else
// progress (when asked for) and the call left pending.
Reply Look(const Context& ctx, const Dispatcher& d, PendingCall& call, bool streaming) {
  auto run = d.GetRun(ctx, call.run_id);
  // A failed read ends the call with an error result; it is not left pending for another try.
  if (!run.ok()) return Ok(ToolText("could not read run " + call.run_id + ": " + run.error().Message(), true));
  // Tested before the deadline, so a run found finished after the 150 seconds still returns its
  // result.
  if (IsTerminal(run->status)) return Ok(FinalResult(*run));
  Reply r;
  if (streaming && !call.progress_token.empty()) {
    // The first look reports 1 and later looks count on from there. The call is a reference, so
    // the caller's own PendingCall moves on as well as the copy placed in r.pending below.
    ++call.progress;
    r.progress.push_back(Progress(call, run->status));
  }
  // Running out of time does not stop the run; the answer gives its id to follow. A notification
  // made just above still goes out ahead of that answer.
  if (std::chrono::steady_clock::now() > call.deadline || ctx.Done()) {
    r.result = StillRunning(call.run_id, run->status);
    return r;
  }
  r.pending = call;
  return r;
}

Reply CallSkill(const Context& ctx, const Dispatcher& d, const std::string& id, const CallParams& p,
                const CallContext& cc, bool streaming) {
  // Tested before the dispatch, so no run is started without a provider.
  if (!cc.provider) {
    return Ok(ToolText("no AI provider configured for this tenant \xE2\x80\x94 an org admin sets one in Settings "
                       "\xE2\x86\x92 AI Provider",
                       true));
  }
  auto run = d.DispatchSkill(ctx, p.name, cc.tenant_id, cc.user_id, cc.principal, cc.provider, p.arguments);
  if (!run.ok()) {
    // On the plain path an AuthzFailure in the chain keeps the error's message under -32001. A
    // streaming call answers a dispatch failure of either kind with -32603 and the prefix.
    if (!streaming && AsAuthz(run.error())) return Fail(-32001, run.error().Message());
    return Fail(-32603, "dispatch failed: " + run.error().Message());
  }
  PendingCall call;
  // Poll is given no request, so the id has to travel with the call for the later answer to match.
  call.id = id;
  call.run_id = *run;
  call.progress_token = streaming ? p.progress_token : std::string();
  // The time starts once the dispatch has returned, so what that took is not counted. The steady
  // clock keeps the limit independent of changes to the system time.
  call.deadline = std::chrono::steady_clock::now() + kCallTimeout;
  return Look(ctx, d, call, streaming);
}

Reply CallReadTool(const Context& ctx, const Dispatcher& d, const CallParams& p, const CallContext& cc) {
  tavik::tool::RunContext rc;
  rc.tenant_id = cc.tenant_id;
  // An API key has no clearance of its own: its queries read white.
  if (cc.principal.kind != "service_account") rc.user_id = cc.user_id;
  auto out = d.InvokeReadTool(ctx, p.name, rc, p.arguments);
  if (!out.ok()) return Ok(ToolText(p.name + " failed: " + out.error().Message(), true));
  return Ok(ToolText(*out));
}

Reply ToolsCall(const Context& ctx, const Dispatcher& d, const Request& req, const CallContext& cc, bool streaming) {
  auto p = DecodeCall(req.params, streaming);
  if (!p) return Fail(-32602, "invalid params");
  // The scope is tested before the name, so a caller without it gets -32001 whichever tool it
  // names.
  if (!MayCall(cc)) return Fail(-32001, "the graph:read scope is required to call NQDB MCP tools");
  const ToolEntry* t = LookupTool(p->name);
  if (!t) return Fail(-32602, "unknown tool: " + p->name);
  if (p->arguments.empty()) p->arguments = "{}";
  if (t->read) return CallReadTool(ctx, d, *p, cc);
  return CallSkill(ctx, d, req.id, *p, cc, streaming);
}

std::string ToolList(const Context& ctx, const Dispatcher& d, const CallContext& cc) {
  std::vector<std::string> skills;
  for (const auto& t : Tools())
    if (!t.read) skills.push_back(t.name);
  const auto declared = d.SkillInputSchemas(ctx, cc.tenant_id, skills);
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const auto& t : Tools()) {
    if (!first) out.append(",");
    first = false;
    std::string schema;
    if (auto it = declared.find(t.name); !t.read && it != declared.end()) {
      // A declared schema replaces the table's when it parses and is not null. Otherwise schema
      // stays empty and the table's own is used, so a bad stored text does not cost the tool its
      // place in the list.
      ojson stored = ParseJsonLimited<ojson>(it->second, false);
      if (!stored.is_discarded() && !stored.is_null()) schema = Raw(stored);
    }
    if (schema.empty()) schema = DumpJsonAsIs(t.schema);
    out.append(R"({"description":)").append(Quoted(t.description));
    out.append(R"(,"inputSchema":)").append(schema);
    out.append(R"(,"name":)").append(Quoted(t.name)).append("}");
  }
  out.append("]}");
  return out;
}

std::string PromptList() {
  json prompts = json::array();
  for (const auto& p : Prompts()) {
    json args = json::array();
    for (const auto& a : p.args)
      args.push_back(json{{"name", a.name}, {"description", a.description}, {"required", a.required}});
    prompts.push_back(json{{"name", p.name}, {"description", p.description}, {"arguments", std::move(args)}});
  }
  return DumpJsonAsIs(json{{"prompts", std::move(prompts)}});
}

Reply PromptsGet(const Request& req) {
  if (!req.params) return Fail(-32602, "invalid params");
  std::string name;
  std::map<std::string, std::string> args;
  const ojson& p = *req.params;
  if (!p.is_null()) {
    if (!p.is_object()) return Fail(-32602, "invalid params");
    if (auto it = p.find("name"); it != p.end()) {
      if (it->is_string()) name = it->get<std::string>();
      else if (!it->is_null()) return Fail(-32602, "invalid params");
    }
    if (auto it = p.find("arguments"); it != p.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(-32602, "invalid params");
      for (auto a = it->begin(); a != it->end(); ++a) {
        // A null becomes an empty string, which is missing for a required argument and the default
        // for an optional one. Numbers, booleans and nested values are refused, not converted.
        if (a->is_string()) args[a.key()] = a->get<std::string>();
        else if (a->is_null()) args[a.key()] = "";
        else return Fail(-32602, "invalid params");
      }
    }
  }
  const PromptEntry* entry = nullptr;
  for (const auto& e : Prompts())
    if (e.name == name) entry = &e;
  if (!entry) return Fail(-32602, "unknown prompt: " + name);
  std::string missing;
  for (const auto& a : entry->args) {
    // A blank value counts as missing, so a since of three spaces is refused, though a value that
    // passes is rendered untrimmed. The loop goes on after a gap so that one answer can name them
    // all.
    if (!a.required || !strings::Trim(ArgOf(args, a.name)).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += a.name;
  }
  if (!missing.empty()) return Fail(-32602, "missing required argument(s): " + missing);
  // The rendered text is one user message; json::array keeps it inside a list, as the messages
  // member is a list even with one entry.
  json result = {{"description", entry->description},
                 {"messages", json::array({json{{"role", "user"},
                                                {"content", json{{"type", "text"}, {"text", entry->render(args)}}}}})}};
  return Ok(DumpJsonAsIs(result));
}

Reply Dispatch(const Context& ctx, const Dispatcher& d, const Request& req, const CallContext& cc, bool streaming) {
  const std::string& m = req.method;
  if (m == "ping") return Ok("{}");
  // The params are not read: the answer gives the same version whatever the client asked for. The
  // empty tools and prompts objects announce the two features without options.
  if (m == "initialize") {
    return Ok(DumpJsonAsIs(json{{"protocolVersion", kProtocolVersion},
                                {"serverInfo", {{"name", "nqdb"}, {"version", "0.1.0"}}},
                                {"capabilities", {{"tools", json::object()}, {"prompts", json::object()}}}}));
  }
  if (m == "tools/list") return Ok(ToolList(ctx, d, cc));
  if (m == "tools/call") return ToolsCall(ctx, d, req, cc, streaming);
  if (m == "prompts/list") return Ok(PromptList());
  if (m == "prompts/get") return PromptsGet(req);
  return Fail(-32601, "method not found: " + m);
}

Outcome Finish(const std::string& id, Reply r) {
  Outcome o;
  o.progress = std::move(r.progress);
  // While a call is pending no answer is written, so the request gets its single answer from a
  // later Poll.
  if (r.pending) {
    o.pending = std::move(r.pending);
  } else if (r.result) {
    o.answer = Response(id, &*r.result);
  } else {
    o.answer = Response(id, nullptr, r.code, r.message);
  }
  return o;
}

}  // namespace

Outcome Server::Handle(const Context& ctx, std::string_view message, const CallContext& cc, bool streaming) const {
  auto req = Decode(message);
  if (!req) {
    Outcome o;
    o.answer = Response("", nullptr, -32700, "parse error");
    return o;
  }
  // Returned before anything is dispatched, so a tools/call sent without an id starts no run. A
  // message that is just null decodes to an empty request and ends here as well.
  if (req->id.empty()) return Outcome{};
  CallContext caller = cc;
  // Has to come before stream_call is worked out, which tests the provider. When this yields null,
  // a skill call is told that no provider is configured, while the read tool still works.
  if (req->method == "tools/call" && !caller.provider && caller.resolve_provider) caller.provider = caller.resolve_provider();
  // Only a skill call with every condition of the streaming path met reports
  // progress; anything else is answered as on the plain path.
  bool stream_call = false;
  if (streaming && req->method == "tools/call") {
    auto p = DecodeCall(req->params, true);
    const ToolEntry* t = p ? LookupTool(p->name) : nullptr;
    stream_call = t && !t->read && MayCall(caller) && caller.provider;
  }
  return Finish(req->id, Dispatch(ctx, d_, *req, caller, stream_call));
}

Outcome Server::Poll(const Context& ctx, PendingCall& call, bool streaming) const {
  // Tested before Look, so a cancelled context costs no read of the run and gets this text even if
  // the run has just ended. A context found done inside Look gives the still-running answer with
  // the run's id instead.
  if (ctx.Done()) return Finish(call.id, Ok(ToolText("request cancelled", true)));
  return Finish(call.id, Look(ctx, d_, call, streaming));
}

const std::vector<std::string>& ToolNames() {
  // Copied from Tools() on first use, so a tool added to the table appears here without a second
  // list to keep in step.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> out;
    for (const auto& t : Tools()) out.push_back(t.name);
    return out;
  }();
  return kNames;
}

}  // namespace nq::aiskills::mcp
