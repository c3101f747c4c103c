/*
 * Defines the tools a model may call during a skill run: one fetches a web page, one queries the
 * tenant's graph, and four propose changes to it. Each tool checks its JSON arguments, does its
 * work and answers with JSON text. The graph tools report mistakes the model can mend as a normal
 * answer with a hint, and keep real errors for the rest. The writing tools share one Invoke and
 * differ only in their argument checks and in the writer method they call. Fetched HTML goes
 * through a chain of text passes whose order matters. RegisterTools decides which tools exist from
 * the dependencies it is given.
 */
#include "aiskills/tools.h"

#include "aiskills/bundle.h"
#include "core/kvlog.h"
#include "core/strings.h"
#include "core/url.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/user.h"
#include "graph/tlp.h"
#include "nqql/exec.h"
#include "nqql/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <any>
#include <set>

namespace nq::aiskills {
namespace tool = tavik::tool;
using ojson = nlohmann::ordered_json;
namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  // Both ends are inclusive positions, hence the + 1. The subtraction cannot wrap, as some byte is
  // known not to be blank.
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // of UTF-8 text can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The tool's arguments as an object; nothing when they are not one.
std::optional<nlohmann::json> Args(std::string_view text, std::string& why) {
  // Exceptions are off, so broken JSON from the model arrives as a discarded value and is reported
  // through `why`.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    why = "invalid character in JSON text";
    return std::nullopt;
  }
  // Valid JSON such as [1] or "x" is refused too: the tools look their arguments up by key.
  if (!j.is_object()) {
    why = "json: cannot unmarshal " + std::string(j.type_name()) + " into an object";
    return std::nullopt;
  }
  return j;
}

// A key that is missing and one that holds another type both read as empty, so {"value": 5} is
// treated like no value at all and the tool's check for required arguments catches it.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Recoverable(const std::string& message, const std::string& hint) {
  // This is an ordinary tool result, not an Error: the model reads it and can call again with
  // better arguments.
  return ojson{{"error", message}, {"hint", hint}, {"ok", false}}.dump();
}

ojson Prop(const char* description, ojson extra = ojson::object()) {
  // The ordered JSON type keeps insertion order, so a property reads as type, extras, then
  // description. An extra named "type" would replace "string".
  ojson p = {{"type", "string"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  p["description"] = description;
  return p;
}

// The member functions named Schema hide this one, so they call it as aiskills::Schema. Unlisted
// arguments are ruled out in the published schema; the tools themselves do not check for them.
std::string Schema(std::vector<std::string> required, ojson props) {
  return ojson{{"type", "object"}, {"required", required}, {"properties", props}, {"additionalProperties", false}}
      .dump(1, '\t');
}

// Used by each tool that offers a TLP argument, so their schemas list the same levels.
const ojson kTLPEnum = {"white", "green", "amber", "red"};

// The query tool shows this text in its description and again in the hint after a failed call, so
// the model sees the same syntax rules in both places.
const char kPrimer[] =
    "NQQL is NOT SQL \xE2\x80\x94 there is no SELECT, no WHERE, no FROM <table>, and no FIND. A read query starts with "
    "'from' and filters a node type's property:\n"
    "  from <node_type>.<property>=\"<value>\"\n"
    "Examples:\n"
    "  from nbi.id=\"<uuid>\"                                  (look up one node by id \xE2\x80\x94 use its real type: "
    "nbi, hbi, cluster, campaign, ...)\n"
    "  from cluster.name=\"APT29\" limit 100                   (a cluster plus its neighbors)\n"
    "  from nbi.type=\"domain\" after \"2026-05-28T00:00:00Z\" limit 200\n"
    "Clauses: limit <N>; order by <prop> asc|desc; after/before/between \"<RFC3339>\"; edge traversal "
    ">+<edge_type>>; combine conditions with and/or.\n"
    "Never a mutation or delete \xE2\x80\x94 those are rejected.";

std::string QueryHint() {
  return std::string("Rewrite as a valid read-only NQQL query and call run_nqql_query again.\n") + kPrimer;
}

// ---- fetch_url

class FetchURL : public tool::Tool {
 public:
  // The policy is turned into a guard once, and the one client made here serves all calls. The
  // guard is handed to the client as an option, so it applies to redirect targets as well as to
  // the first URL.
  explicit FetchURL(net::AddressPolicy policy) : guard_(Refusing(net::MakeAddressGuard(std::move(policy)))) {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.connect_timeout = std::chrono::seconds(10);
    o.address_guard = guard_;
    o.no_proxy = true;  // a proxy would dial past the guard's check of each address
    http_ = std::make_unique<net::HttpClient>(o);
  }
  std::string Name() const override { return "fetch_url"; }
  std::string Description() const override {
    return "Fetch a remote URL (http/https) and return the response body + Content-Type. SSRF-hardened \xE2\x80\x94 "
           "refuses private, loopback, link-local, and metadata addresses. Body capped at 5 MiB; deadline 30s; "
           "redirects capped at 5.";
  }
  std::string Schema() const override {
    return aiskills::Schema({"url"}, {{"url", Prop("Absolute http:// or https:// URL to fetch.", {{"format", "uri"}})}});
  }
  // A signed-in user is enough; no tenant is asked for because this tool reads nothing from the
  // graph.
  bool CanInvoke(const Context&, const tool::User& u) const override { return !u.id.empty(); }

  Result<std::string> Invoke(const Context& ctx, const tool::RunContext&, std::string_view args) const override {
    std::string why;
    auto a = Args(args, why);
    // Bad arguments are returned as errors here, not as the recoverable answers that the graph
    // tools give.
    if (!a) return Errorf(ErrorKind::kInvalidInput, "fetch_url: parse args: {}", why);
    auto u = url::Parse(Trim(Text(*a, "url")));
    if (!u.ok()) return WithKind(ErrorKind::kInvalidInput, Wrap(u.error(), "fetch_url: invalid url: "));
    // Checked before any request is made; Redirect repeats the check for each later hop.
    if (u->scheme != "http" && u->scheme != "https")
      return Errorf(ErrorKind::kInvalidInput, "fetch_url: refusing scheme {} (http/https only)",
                    nlohmann::json(u->scheme).dump());
    if (u->Hostname().empty()) return NewError(ErrorKind::kInvalidInput, "fetch_url: missing host");

    // The URL being asked for now. After redirects it holds the last one, which is what the answer
    // reports.
    std::string target = u->String();
    std::string body;
    body.reserve(kFetchBodyCap + 1);  // untouched room costs no memory; growing copies the body again and again
    bool over = false;
    // Redirects are followed by hand so that each target passes the scheme check. `request` starts
    // at 1 and counts the first request too, so at most kFetchMaxRequests are sent.
    for (int request = 1;; ++request) {
      // Drops the body of a redirect answer, so only the final page is returned; the reserved room
      // stays.
      body.clear();
      over = false;
      net::Request r;
      r.url = target;
      r.headers = {{"User-Agent", "NQDB-tavik-fetch/1.0"}};
      r.on_body = [&](int, std::string_view chunk) {
        // Keeps one byte more than the cap. A body of exactly kFetchBodyCap bytes is thus told
        // apart from a longer one: only the longer one sets `over`. Later chunks are taken in but
        // not stored.
        if (body.size() < kFetchBodyCap + 1) body.append(chunk.substr(0, kFetchBodyCap + 1 - body.size()));
        if (body.size() > kFetchBodyCap) over = true;
        return true;
      };
      auto resp = http_->Do(ctx, r);
      if (!resp.ok()) return WithKind(ErrorKind::kUnavailable, Wrap(resp.error(), "fetch_url: "));
      const std::string location = resp->Header("Location");
      // A 3xx status without a Location, such as 304, is no redirect and is returned as the
      // answer.
      if (resp->status >= 300 && resp->status < 400 && !location.empty()) {
        if (request >= kFetchMaxRequests)
          return Errorf(ErrorKind::kUnavailable, "fetch_url: too many redirects (max {})", kFetchMaxRequests);
        // Resolved against the URL that just answered, not the first one, so a chain of relative
        // redirects is followed step by step.
        auto next = Redirect(*u, location);
        if (!next.ok()) return WithKind(ErrorKind::kUnavailable, Wrap(next.error(), "fetch_url: "));
        *u = *next;
        target = u->String();
        continue;
      }
      return Answer(target, *resp, std::move(body), over);
    }
  }

 private:
  // The tool's own refusal of an address the guard refuses; the guard's
  // reason goes to the log.
  static net::AddressGuard Refusing(net::AddressGuard guard) {
    // Runs the wrapped guard and passes its approval through unchanged. On refusal the model
    // learns the address but not the reason.
    return [guard = std::move(guard)](std::string_view host, std::string_view ip) -> Error {
      Error why = guard(host, ip);
      if (!why) return Error();
      kvlog::Info("fetch_url refused", {{"ip", std::string(ip)}, {"reason", why.Message()}});
      return Errorf(ErrorKind::kForbidden, "fetch_url: refusing to connect to {} \xE2\x80\x94 blocked address range", ip);
    };
  }

  // The Location of a redirect against the URL that answered it.
  static Result<url::Url> Redirect(const url::Url& base, const std::string& location) {
    std::string abs;
    // Four forms are handled: a full URL, "//host/path" that borrows the scheme, "/path" that
    // borrows scheme and host, and a relative path.
    if (location.find("://") != std::string::npos) abs = location;
    else if (location.starts_with("//")) abs = base.scheme + ":" + location;
    else if (location.starts_with("/")) abs = base.scheme + "://" + base.host + location;
    else {
      // Keeps the base path up to and including its last slash: from /a/b.html, the location
      // c.html becomes /a/c.html.
      std::string dir = base.raw_path.empty() ? std::string("/") : base.raw_path.substr(0, base.raw_path.rfind('/') + 1);
      abs = base.scheme + "://" + base.host + dir + location;
    }
    auto u = url::Parse(abs);
    if (!u.ok()) return u.error();
    // Without this a server could redirect from http to another scheme after the first check has
    // passed.
    if (u->scheme != "http" && u->scheme != "https")
      return Errorf("redirect to scheme {} refused", nlohmann::json(u->scheme).dump());
    return *u;
  }

  static std::string Answer(const std::string& target, const net::Response& resp, std::string body, bool over) {
    // Set by either of two limits: the byte cap while reading, or the text cap after HTML is
    // reduced.
    bool truncated = over;
    // Removes the one extra byte that was read to detect an overlong body.
    if (body.size() > kFetchBodyCap) body.resize(kFetchBodyCap);
    const std::string ctype = resp.Header("Content-Type");
    // The body is sniffed as well, since a server may send HTML with a missing or wrong
    // Content-Type.
    if (Lower(ctype).find("html") != std::string::npos || LooksLikeHTML(body)) {
      body = HtmlToText(body);
      if (body.size() > kFetchTextCap) {
        body.resize(kFetchTextCap);
        truncated = true;
      }
    }
    // Cutting at a byte count can split a UTF-8 character, and a page need not be UTF-8 at all.
    // The replace handler swaps such bytes out where the default would throw.
    return ojson{{"url", target},
                 {"status", resp.status},
                 {"content_type", ctype},
                 {"body", body},
                 {"truncated", truncated}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  net::AddressGuard guard_;
  std::unique_ptr<net::HttpClient> http_;
};

// ---- run_nqql_query

constexpr size_t kModelQueryRows = 1000;

class RunNQQLQuery : public tool::Tool {
 public:
  explicit RunNQQLQuery(const data::Client& db) : db_(db) {}
  std::string Name() const override { return "run_nqql_query"; }
  std::string Description() const override {
    return std::string("Execute a read-only NQQL query against the tenant's threat graph and return the matching "
                       "nodes + edges. Useful for deduping proposed indicators or sanity-checking a generated query. "
                       "Mutations and DELETEs are rejected \xE2\x80\x94 analyst confirms before any write hits the "
                       "graph.\n\n") +
           kPrimer;
  }
  std::string Schema() const override {
    return aiskills::Schema(
        {"query"},
        {{"query", Prop("NQQL query source (NOT SQL). A read query is: from <node_type>.<property>=\"<value>\" "
                        "\xE2\x80\x94 e.g. from nbi.id=\"<uuid>\" or from cluster.name=\"APT29\" limit 100. No "
                        "SELECT/WHERE/FROM-table/FIND. Read-only; mutations and DELETEs are rejected.")}});
  }
  // A tenant is required here because the query runs inside one.
  bool CanInvoke(const Context&, const tool::User& u) const override {
    return !u.id.empty() && !u.tenant_id.empty();
  }

  Result<std::string> Invoke(const Context& ctx, const tool::RunContext& rc, std::string_view args) const override {
    std::string why;
    auto a = Args(args, why);
    // Arguments the model got wrong give a recoverable answer with the syntax rules attached. A
    // bad tenant id below is an internal error, since the model did not supply it.
    if (!a) return Recoverable("run_nqql_query: could not parse tool arguments as JSON: " + why, QueryHint());
    auto tenant = Uuid::Parse(rc.tenant_id);
    if (!tenant.ok())
      return WithKind(ErrorKind::kInternal, Wrap(tenant.error(), "run_nqql_query: invalid tenant id in RunContext: "));
    // A failure is not fatal: the caller then gets a nil actor, which Clearance answers with
    // white.
    auto actor = Uuid::Parse(rc.user_id);
    auto doc = nqql::Parse(Text(*a, "query"));
    if (!doc.ok()) return Recoverable("run_nqql_query: NQQL parse error: " + doc.error().Message(), QueryHint());
    // The parser accepts other kinds of statement too, so anything but a query is turned away
    // before execution.
    if (doc->Kind != nqql::Kind::Query)
      return Recoverable(fmt::format("run_nqql_query: only read-only queries are allowed; got {} \xE2\x80\x94 rewrite "
                                     "as a FIND query",
                                     static_cast<int>(doc->Kind)),
                         QueryHint());
    nqql::Caller caller;
    caller.tenant = *tenant;
    caller.actor = actor.ok() ? *actor : Uuid();
    caller.clearance = Clearance(ctx, caller.actor, caller.tenant);
    // States the read-only rule to the executor as well, next to the check of the statement's kind
    // above.
    caller.may_write = false;
    caller.bounds.max_rows = kModelQueryRows;
    auto g = nqql::ExecuteWithParams(ctx, db_, *doc, caller, nullptr);
    if (!g.ok()) return Wrap(g.error(), "run_nqql_query: ");
    // Must come before the answer is built: the counts below are taken from the narrowed graph, so
    // they do not give away how much was hidden.
    Narrow(*g, caller.clearance);
    return ojson{{"node_count", g->Nodes.size()}, {"edge_count", g->Edges.size()}, {"subgraph", nqql::SubgraphJson(*g)}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  // A model reads with the starting user's rights, never above amber: the
  // lower of the user's clearance and amber; white for a user not of the tenant.
  std::string Clearance(const Context& ctx, const Uuid& actor, const Uuid& tenant) const {
    if (actor.IsNil()) return "white";
    auto user = db_.User().Query().Where(data::user::ID(actor)).Only(ctx);
    // Each doubt leads to the lowest level: no such user, a user of another tenant, or a stored
    // level that is not valid.
    if (!user.ok() || (*user)->FkUserTenant() != tenant || !graph::IsValidTLP((*user)->TLP)) return "white";
    // Picks the lower of the two levels: a green user reads at green, an amber user at amber, and
    // a red user is held down to amber.
    return graph::TLPAdmits("amber", (*user)->TLP) ? (*user)->TLP : std::string("amber");
  }

  // The query layer shows a tenant its own content whatever the clearance; a
  // model sees nothing above the clearance it runs under, own content included.
  static void Narrow(nqql::Subgraph& g, const std::string& clearance) {
    // Nodes are filtered first because the edge filter needs the ids that remain.
    std::set<Uuid> kept;
    std::erase_if(g.Nodes, [&](const auto& n) { return !graph::TLPAdmits(clearance, n->TLP); });
    for (const auto& n : g.Nodes) kept.insert(n->ID);
    std::erase_if(g.Edges, [&](const auto& e) {
      auto from = e->FkGraphNodeOutboundEdges(), to = e->FkGraphNodeInboundEdges();
      // An edge goes when it is above the clearance itself or when a known end is not among the
      // kept nodes; otherwise its node id would reveal a hidden node. An end that is not set does
      // not count against it.
      return !graph::TLPAdmits(clearance, e->TLP) || (from && !kept.count(*from)) || (to && !kept.count(*to));
    });
  }

  // A reference, not a copy: the client must outlive the tool.
  const data::Client& db_;
};

// ---- the writing tools

struct WriterTraits {
  // Both are plain pointers that the tool keeps, so they must outlive it; the tools below pass
  // string literals.
  const char* name;
  const char* hint;
};

// The common part of the graph writers. Invoke parses the arguments, lets the subclass check them
// and call the writer through Write, and turns the outcome into one answer format. Subclasses
// supply the name, hint, schema and Write.
class WritingTool : public tool::Tool {
 public:
  WritingTool(const GraphWriter& w, WriterTraits traits) : w_(w), traits_(traits) {}
  std::string Name() const override { return traits_.name; }
  bool CanInvoke(const Context&, const tool::User& u) const override {
    if (u.id.empty() || u.tenant_id.empty()) return false;
    // The pointer form of any_cast gives null when the context holds another type, so an unknown
    // principal is denied instead of raising an exception.
    const auto* who = std::any_cast<ToolPrincipal>(&u.app_context);
    return who && who->Has("graph:write");
  }
  Result<std::string> Invoke(const Context& ctx, const tool::RunContext& rc, std::string_view args) const override {
    std::string why;
    auto a = Args(args, why);
    if (!a) return Recoverable(Name() + ": could not parse tool arguments as JSON: " + why, traits_.hint);
    // Filled in by Write: `kind` and `label` describe the proposal in the answer, and `refused`
    // stops it.
    std::string kind, label, refused;
    auto out = Write(ctx, rc, *a, kind, label, refused);
    // Must be looked at before `out`: a Write that refuses returns a default outcome, which would
    // pass as a success below.
    if (!refused.empty()) return Recoverable(refused, traits_.hint);
    if (!out.ok()) {
      // The writer's complaints about content go back to the model with the hint; other failures,
      // such as those of storage, end the call as errors.
      if (IsValidationError(out.error())) return Recoverable(Name() + ": " + out.error().Message(), traits_.hint);
      return Wrap(out.error(), Name() + ": ");
    }
    // "ok" says the proposal was accepted, not that it was written. With committed = false the
    // status reads "staged_for_confirmation".
    return ojson{{"committed", out->committed}, {"detail", out->detail}, {"id", out->id}, {"kind", kind},
                 {"label", label}, {"ok", true},
                 {"status", out->committed ? "committed" : "staged_for_confirmation"}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 protected:
  // The writer's call; `refused` set when an argument fails the tool's own checks.
  virtual Result<WriteOutcome> Write(const Context& ctx, const tool::RunContext& rc, const nlohmann::json& a,
                                     std::string& kind, std::string& label, std::string& refused) const = 0;
  // Held by reference, so the writer must outlive the tools registered with it.
  const GraphWriter& w_;

 private:
  WriterTraits traits_;
};

class ProposeIndicator : public WritingTool {
 public:
  explicit ProposeIndicator(const GraphWriter& w)
      : WritingTool(w, {"propose_indicator",
                        "Fix the argument and call propose_indicator again. Use a supported type and a refanged, "
                        "non-empty value."}) {}
  std::string Description() const override {
    return "Add an indicator (IOC) to the tenant's threat graph. Supply the IOC type and its refanged value. "
           "Depending on the skill's configured write policy the indicator is either written immediately or staged "
           "for the analyst to confirm \xE2\x80\x94 the result tells you which happened. Never defang the value "
           "(refang any [.] / hxxp:// first).";
  }
  std::string Schema() const override {
    return aiskills::Schema(
        {"type", "value"},
        {{"type", Prop("IOC type matched against NQDB's indicator schema.",
                       {{"enum", {"ipv4", "ipv6", "domain", "url", "email", "md5", "sha1", "sha256", "file_path",
                                  "registry_key"}}})},
         {"value", Prop("The IOC value, refanged (no [.] / hxxp://).", {{"minLength", 1}})},
         {"context", Prop("One-sentence paraphrase from the source explaining why this IOC matters.")},
         {"confidence", Prop("How confidently the source attributes this IOC.", {{"enum", {"high", "medium", "low"}}})},
         {"tlp", Prop("TLP level for the new node. Defaults to white.", {{"enum", kTLPEnum}})}});
  }

 protected:
  Result<WriteOutcome> Write(const Context& ctx, const tool::RunContext& rc, const nlohmann::json& a,
                             std::string& kind, std::string& label, std::string& refused) const override {
    // The value is trimmed before the check, so one made up of blanks counts as empty.
    const std::string value = Trim(Text(a, "value")), type = Text(a, "type");
    // The chain reports one fault at a time, the value first.
    if (value.empty()) refused = "propose_indicator: value is required and must be non-empty";
    else if (type.empty()) refused = "propose_indicator: type is required";
    if (!refused.empty()) return WriteOutcome{};
    kind = "indicator";
    label = value;
    // Optional arguments that were left out go on as empty text. The enums in the schema are not
    // enforced here, so a type outside the list still reaches the writer.
    return w_.ProposeIndicator(ctx, rc, type, value, Text(a, "context"), Text(a, "confidence"), Text(a, "tlp"));
  }
};

class CreateCluster : public WritingTool {
 public:
  explicit CreateCluster(const GraphWriter& w)
      : WritingTool(w, {"create_cluster", "Fix the argument and call create_cluster again with a non-empty name."}) {}
  std::string Description() const override {
    return "Add a cluster node (campaign, threat group, or malware family) to the tenant's threat graph. Supply the "
           "cluster name as the source uses it (e.g. \"APT29\", \"Volt Typhoon\", \"Cobalt Strike\"). Depending on "
           "the skill's write policy the cluster is written immediately or staged for the analyst to confirm "
           "\xE2\x80\x94 the result tells you which happened.";
  }
  std::string Schema() const override {
    return aiskills::Schema(
        {"name"},
        {{"name", Prop("Cluster name as the source uses it.", {{"minLength", 1}})},
         {"kind", Prop("Optional sub-classification (e.g. apt_group, malware_family, campaign).")},
         {"description", Prop("One-to-two sentence neutral description of the cluster.")},
         {"tlp", Prop("TLP level for the new node. Defaults to white.", {{"enum", kTLPEnum}})}});
  }

 protected:
  Result<WriteOutcome> Write(const Context& ctx, const tool::RunContext& rc, const nlohmann::json& a,
                             std::string& kind, std::string& label, std::string& refused) const override {
    // The trimmed name is both what gets checked and what is written.
    const std::string name = Trim(Text(a, "name"));
    if (name.empty()) {
      refused = "create_cluster: name is required and must be non-empty";
      return WriteOutcome{};
    }
    // This is the kind in the answer. The argument of the same name is a sub-classification and
    // goes to the writer on its own.
    kind = "cluster";
    label = name;
    return w_.CreateCluster(ctx, rc, name, Text(a, "kind"), Text(a, "description"), Text(a, "tlp"));
  }
};

class LinkEvidence : public WritingTool {
 public:
  explicit LinkEvidence(const GraphWriter& w)
      : WritingTool(w, {"link_evidence",
                        "Fix the argument and call link_evidence again. Use node ids returned by earlier "
                        "propose_indicator / create_cluster calls and an edge type valid for those node types."}) {}
  std::string Description() const override {
    return "Link two existing graph nodes with a relationship edge \xE2\x80\x94 for example, link an indicator to the "
           "cluster it forms part of (edge_type \"forms\"), or relate two clusters (edge_type \"related_to\"). Supply "
           "the two node ids (from earlier propose_indicator / create_cluster results) and the edge type. Depending "
           "on the skill's write policy the edge is written immediately or staged for the analyst to confirm "
           "\xE2\x80\x94 the result tells you which happened.";
  }
  std::string Schema() const override {
    return aiskills::Schema(
        {"from_id", "to_id", "edge_type"},
        {{"from_id", Prop("UUID of the source graph node (e.g. an indicator).")},
         {"to_id", Prop("UUID of the target graph node (e.g. the cluster).")},
         {"edge_type", Prop("Relationship type. Base types: forms (hbi|nbi -> cluster), related_to (cluster -> "
                            "cluster), comprises, detects, observed_on, attributed_to, leads_to, documents. Must be "
                            "valid for the two node types.")},
         {"confidence",
          Prop("Confidence in the relationship. Defaults to moderate.", {{"enum", {"low", "moderate", "high"}}})}});
  }

 protected:
  Result<WriteOutcome> Write(const Context& ctx, const tool::RunContext& rc, const nlohmann::json& a,
                             std::string& kind, std::string& label, std::string& refused) const override {
    // Ids and edge type are trimmed because a model may copy them with blanks around them. Whether
    // the nodes exist, and whether the type fits them, is not checked here.
    const std::string from = Trim(Text(a, "from_id")), to = Trim(Text(a, "to_id")), type = Trim(Text(a, "edge_type"));
    if (from.empty() || to.empty()) refused = "link_evidence: from_id and to_id are both required";
    else if (type.empty()) refused = "link_evidence: edge_type is required";
    if (!refused.empty()) return WriteOutcome{};
    // Gives the answer a kind such as "edge/forms", so it shows the relationship as well.
    kind = "edge/" + type;
    label = from + " -> " + to;
    return w_.LinkNodes(ctx, rc, from, to, type, Text(a, "confidence"));
  }
};

class UpdateNode : public WritingTool {
 public:
  explicit UpdateNode(const GraphWriter& w)
      : WritingTool(w, {"update_node",
                        "Fix the argument and call update_node again. Use a node id from a run_nqql_query result, a "
                        "valid TLP (white/green/amber/red), and/or a properties object to merge."}) {}
  std::string Description() const override {
    return "Refine an EXISTING graph node: set its TLP and/or merge properties (e.g. attribution, context, "
           "confidence) into it. Supply the node id (from a run_nqql_query result) plus a tlp and/or a properties "
           "object. Properties are merged \xE2\x80\x94 existing keys you don't supply are preserved. Never creates a "
           "node. Depending on the skill's write policy the update is applied immediately or staged for the analyst "
           "to confirm \xE2\x80\x94 the result tells you which happened.";
  }
  std::string Schema() const override {
    // Built by hand because Prop describes string arguments only. This object takes arbitrary
    // keys, although the argument object around it does not.
    ojson props = {{"type", "object"},
                   {"additionalProperties", true},
                   {"description", "Properties to merge into the node (e.g. {\"attribution\":\"APT29\","
                                   "\"context\":\"...\"}). Merged, not replaced. Omit to leave properties unchanged."}};
    return aiskills::Schema(
        {"node_id"}, {{"node_id", Prop("UUID of the existing graph node to update.")},
                      {"tlp", Prop("New TLP level. Omit to leave TLP unchanged.", {{"enum", kTLPEnum}})},
                      {"properties", props}});
  }

 protected:
  Result<WriteOutcome> Write(const Context& ctx, const tool::RunContext& rc, const nlohmann::json& a,
                             std::string& kind, std::string& label, std::string& refused) const override {
    const std::string node = Trim(Text(a, "node_id")), tlp = Text(a, "tlp");
    // Properties of any other type count as absent. A call with a tlp and a malformed properties
    // value therefore changes the TLP alone.
    nlohmann::json props = a.contains("properties") && a["properties"].is_object() ? a["properties"]
                                                                                    : nlohmann::json::object();
    // A node id by itself is refused: at least one of tlp and properties must carry something.
    if (node.empty()) refused = "update_node: node_id is required";
    else if (tlp.empty() && props.empty())
      refused = "update_node: supply a tlp and/or a non-empty properties object \xE2\x80\x94 nothing to update";
    if (!refused.empty()) return WriteOutcome{};
    kind = "node-update";
    label = node;
    return w_.UpdateNode(ctx, rc, node, tlp, props);
  }
};

// ---- HTML to text

bool HasTag(std::string_view lower) {
  // Compares byte by byte, so the caller must pass lower-case text. The names are left open at the
  // end to allow attributes, as in <html lang="en">.
  return lower.find("<!doctype html") != std::string_view::npos || lower.find("<html") != std::string_view::npos ||
         lower.find("<body") != std::string_view::npos;
}

// Decodes in a single pass and never looks again at what it wrote: "&amp;lt;" becomes "&lt;" and
// not "<".
void ReplaceEntities(std::string_view s, std::string& out) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},    {"&gt;", ">"},    {"&quot;", "\""},
      {"&#39;", "'"},   {"&apos;", "'"},  {"&#x27;", "'"},  {"&nbsp;", " "}};
  // `out` is emptied before `s` is read, so `s` must not view the same buffer. This holds for each
  // of the passes in this chain.
  out.clear();
  // Enough for the whole result, as each replacement is a single byte and shorter than its entity.
  out.reserve(s.size());
  size_t i = 0;
  for (size_t amp; (amp = s.find('&', i)) != std::string_view::npos;) {
    out.append(s.substr(i, amp - i));
    i = amp + 1;
    bool hit = false;
    for (const auto& [from, to] : kEntities) {
      // A substr near the end is merely shorter and does not match, so no length check is needed.
      if (s.substr(amp, from.size()) == from) {
        out += to;
        i = amp + from.size();
        hit = true;
        break;
      }
    }
    // An ampersand that starts no known entity stays; `i` already points past it.
    if (!hit) out += '&';
  }
  out.append(s.substr(i));
}

// A byte of a word as a regular expression's \b sees it: ASCII letters, digits and '_'.
bool IsWordByte(unsigned char c) {
  // Setting bit 0x20 maps upper-case ASCII letters to lower case, so one range test covers both.
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// Whether `s` holds `word` (lower case) at `at`, ASCII letters in any case.
bool HasAt(std::string_view s, size_t at, std::string_view word) {
  // The first test keeps the subtraction in the second from wrapping when `at` lies past the end.
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    const char c = s[at + k], w = word[k];
    // Case is folded only where the word has a letter. Signs such as '/' and '>' must match
    // exactly, since setting the bit could turn an unrelated control byte into them.
    if (c != w && !(w >= 'a' && w <= 'z' && (c | 0x20) == w)) return false;
  }
  return true;
}

// The end of the name of `names` that starts at `at` and ends at a word
// boundary (the first such in the list), or npos.
size_t NameEnd(std::string_view s, size_t at, std::initializer_list<std::string_view> names) {
  // Past the end this gives a NUL byte, which no name contains, so a '<' at the very end of the
  // text is handled without a separate check.
  auto fold = [&](size_t k) { return k < s.size() && s[k] >= 'A' && s[k] <= 'Z' ? char(s[k] + 32) : k < s.size() ? s[k] : '\0'; };
  const char c0 = fold(at), c1 = fold(at + 1);
  for (std::string_view n : names) {
    // Most tags differ from every name in their first two bytes.
    if (n[0] != c0 || (n.size() > 1 && n[1] != c1) || !HasAt(s, at, n)) continue;
    // With "br", both <br/> and <BR > match, but <broken> does not, because an 'o' follows.
    const size_t end = at + n.size();
    // A boundary: the name ends in a word byte, so the next must not be one.
    if (end == s.size() || !IsWordByte(static_cast<unsigned char>(s[end]))) return end;
  }
  return std::string_view::npos;
}

// Each pass below rewrites the text as one regular expression over bytes
// would (leftmost matches, none overlapping), in one scan without a regex
// engine: a page of several MiB holds hundreds of thousands of tags.

// <script|style|noscript ...> up to the first closing tag of any of the three: " ".
void DropHidden(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  for (size_t lt; (lt = s.find('<', i)) != std::string_view::npos;) {
    size_t name = NameEnd(s, lt + 1, {"script", "style", "noscript"});
    // A missing name carries on as npos, so the search for a closing tag below is skipped.
    size_t gt = name == std::string_view::npos ? name : s.find('>', name);
    size_t close = std::string_view::npos;
    // Looks at each "</" after the opening tag. Any of the three names closes it, so
    // "a<script>x</style>b" becomes "a b".
    for (size_t at = gt; at != std::string_view::npos && (at = s.find("</", at + 1)) != std::string_view::npos;) {
      for (std::string_view n : {"script>", "style>", "noscript>"}) {
        if (HasAt(s, at + 2, n)) {
          close = at + 2 + n.size();
          break;
        }
      }
      if (close != std::string_view::npos) break;
    }
    if (close == std::string_view::npos) {
      // No closing tag after this opening one: none after any later one either.
      if (gt != std::string_view::npos) break;
      // Not one of the three tags: the text is copied up to and including '<', and the scan
      // resumes right after it.
      out.append(s.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    out.append(s.substr(i, lt - i));
    // The blank keeps the words on either side of the removed block apart.
    out += ' ';
    i = close;
  }
  // Copies what follows the last match, or the whole text when nothing matched.
  out.append(s.substr(i));
}

// Line breaks and ends of blocks (<br>, </p>, </div>, ...): "\n".
void MarkBreaks(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  for (size_t lt; (lt = s.find('<', i)) != std::string_view::npos;) {
    // Only closing tags of blocks are listed, so a paragraph gives one break and not two:
    // "<p>a</p>" becomes "<p>a" and a line break, and DropTags later removes the "<p>".
    const size_t name =
        NameEnd(s, lt + 1, {"br", "/p", "/div", "/li", "/tr", "/h1", "/h2", "/h3", "/h4", "/h5", "/h6", "/td", "/th"});
    const size_t gt = name == std::string_view::npos ? name : s.find('>', name);
    out.append(s.substr(i, lt - i));
    // Either some other tag or one without a '>': its '<' is kept so that DropTags can still judge
    // it.
    if (gt == std::string_view::npos) {
      out += '<';
      i = lt + 1;
      continue;
    }
    out += '\n';
    i = gt + 1;
  }
  out.append(s.substr(i));
}

// Every other tag: "".
void DropTags(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  for (size_t lt; (lt = s.find('<', i)) != std::string_view::npos;) {
    const size_t gt = s.find('>', lt + 1);
    // With no '>' left, no later '<' can start a tag either, so the rest is copied as text.
    if (gt == std::string_view::npos) break;
    // The '<' is copied and the scan goes on at the '>', so "a<>b" comes out unchanged.
    if (gt == lt + 1) {  // "<>" is no tag
      out.append(s.substr(i, gt - i));
      i = gt;
      continue;
    }
    out.append(s.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(s.substr(i));
}

// Runs of blanks other than line breaks: " "; three or more line breaks: two.
void FoldBlanks(std::string_view s, std::string& out) {
  // A table built at compile time, so each byte costs one lookup. Bytes of multi-byte UTF-8
  // characters have kind 0 and pass as text.
  static constexpr auto kKind = [] {
    std::array<char, 256> k{};  // 0: text, 'b': a blank, 'n': a line break
    for (unsigned char c : {' ', '\t', '\v', '\f', '\r'}) k[c] = 'b';
    k['\n'] = 'n';
    return k;
  }();
  // Without the cast, a byte above 127 could be a negative index where char is signed.
  auto kind = [](char c) { return kKind[static_cast<unsigned char>(c)]; };
  auto blank = [&](char c) { return kind(c) == 'b'; };
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Each branch moves `j` past at least the byte at `i`, so the loop always advances.
    size_t j = i;
    if (blank(s[i])) {
      while (j < s.size() && blank(s[j])) ++j;
      out += ' ';
    } else if (s[i] == '\n') {
      while (j < s.size() && s[j] == '\n') ++j;
      // Five breaks become two, while one or two stay as they are. A blank between breaks ends the
      // run, so they are counted separately.
      out.append(j - i >= 3 ? 2 : j - i, '\n');
    } else {
      while (j < s.size() && !kind(s[j])) ++j;
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
}

}  // namespace

Error Invalid(std::string text) {
  // Wraps the error in the type that IsValidationError looks for; WritingTool uses that test to
  // send the message back to the model instead of failing the call.
  return Error(std::make_shared<ValidationError>(NewError(ErrorKind::kInvalidInput, std::move(text))));
}

// False for an empty Error, and for an error that carries no ValidationError.
bool IsValidationError(const Error& e) { return e && e.As<ValidationError>() != nullptr; }

// Only the first 2048 bytes are examined, which keeps the lower-case copy small however large the
// body is.
bool LooksLikeHTML(std::string_view text) { return HasTag(Lower(std::string(text.substr(0, 2048)))); }

std::string HtmlToText(std::string_view html) {
  // Each pass writes into the other of two buffers, which keep their room.
  std::string a, b;
  // Hidden blocks go first, while their tags are still there to find them by; a later pass would
  // leave script code behind as text. Breaks are marked before the remaining tags vanish.
  DropHidden(html, a);
  MarkBreaks(a, b);
  DropTags(b, a);
  // Runs after the tags are gone, so "&lt;b&gt;" ends up as the visible text "<b>" and is not
  // removed as a tag.
  ReplaceEntities(a, b);
  // Comes last of the passes because the earlier ones add blanks and line breaks, among them those
  // from "&nbsp;".
  FoldBlanks(b, a);
  return Trim(a);
}

void RegisterTools(tool::Registry& r, const ToolDeps& d) {
  // The only tool that needs neither database nor writer, so it is registered in every case.
  r.Register(std::make_shared<FetchURL>(d.outbound));
  // The tools keep references to what these pointers name, so the database client and the writer
  // must live as long as the registry. A null pointer leaves the tools that need it out.
  if (d.db) r.Register(std::make_shared<RunNQQLQuery>(*d.db));
  if (d.writer) {
    r.Register(std::make_shared<ProposeIndicator>(*d.writer));
    r.Register(std::make_shared<CreateCluster>(*d.writer));
    r.Register(std::make_shared<LinkEvidence>(*d.writer));
    r.Register(std::make_shared<UpdateNode>(*d.writer));
  }
}

}  // namespace nq::aiskills
