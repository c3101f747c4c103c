// The query language over HTTP: running a query for the caller's tenant and
// checking a query's syntax.
#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "accounts/notifications/notify.h"
#include "midware/request_locals.h"
#include "core/cpus.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "data/gen/consortium.h"
#include "graph/neighbourhood.h"
#include "api/graph/query_automation.h"
#include "api/graph/views.h"
#include "api/graph/write_permission.h"
#include "graph/slot.h"
#include "graph/tlp.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/ratelimit.h"
#include "nqql/exec.h"
#include "nqql/gate.h"
#include "nqql/parse.h"

namespace nq::graph::rest {

namespace {
// The nodes of an answer go to the database as one id list (degrees,
// provenance), which neither database takes much longer than this.
constexpr int64_t kMostRows = 30000;
}  // namespace

nqql::QueryBounds QueryBoundsOf(const ServeOptions* o) {
  nqql::QueryBounds b;
  if (!o) return b;
  if (o->query_max_visited > 0) b.max_visited = static_cast<size_t>(o->query_max_visited);
  if (o->query_max_memory_mb > 0) b.max_bytes = static_cast<size_t>(o->query_max_memory_mb) << 20;
  if (o->query_max_rows > 0) b.max_rows = static_cast<size_t>(std::min(o->query_max_rows, kMostRows));
  if (o->query_timeout > 0) b.timeout = std::chrono::seconds(o->query_timeout);
  return b;
}

namespace {

// A query document without a limit answers at most this many nodes.
constexpr int64_t kDefaultLimit = 1000;

// The query bounds as serve was given them; an option left at 0 (a test's
// options, or the heavy queries' share not given) keeps the default.
struct QueryLimits {
  nqql::QueryBounds bounds;
  std::shared_ptr<nqql::TenantGate> heavy;
};

QueryLimits LimitsOf(const ServeOptions* o, heap::PromptReturns* heap) {
  QueryLimits out;
  out.bounds = QueryBoundsOf(o);
  int64_t heavy = static_cast<int64_t>(nqql::TenantGate::DefaultPerTenant(UsableCpus()));
  if (o && o->query_heavy_per_tenant > 0) heavy = o->query_heavy_per_tenant;
  out.heavy = std::make_shared<nqql::TenantGate>(static_cast<size_t>(heavy), heap);
  return out;
}

struct QueryInput {
  std::string query;
  nlohmann::json params;
  bool confirm = false;
};
NQ_BODY_FIELDS(QueryInput, query, params, confirm)

bool HasScope(const std::vector<std::string>& scopes, std::string_view want) {
  for (const auto& s : scopes) {
    if (s == want || s == "admin") return true;
  }
  return false;
}

// The result's nodes as views for the viewing tenant: the records are loaded
// again in one query with their tenant, consortium and creator, which the
// executor does not load, so that provenance can be told; a node that
// cannot be loaded is shown as the system's.
nlohmann::ordered_json DecorateNodes(const Context& ctx, const data::Client& db,
                                     const std::vector<std::shared_ptr<data::GraphNode>>& nodes, const Uuid& viewer) {
  namespace gn = data::graphnode;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (nodes.empty()) return out;
  std::vector<Uuid> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n->ID);
  std::unordered_map<Uuid, std::shared_ptr<data::GraphNode>> loaded;
  auto rows = db.GraphNode().Query().Where(gn::ID.In(ids)).With(gn::Org).With(gn::Consortium).With(gn::CreatedBy).All(ctx);
  if (rows.ok()) {
    for (auto& r : *rows) loaded.emplace(r->ID, std::move(r));
  }
  const Provenance system{"system", "system", std::nullopt, std::nullopt, std::nullopt};
  for (const auto& n : nodes) {
    auto view = n->ToJson();
    auto it = loaded.find(n->ID);
    view["provenance"] = (it == loaded.end() ? system : ComputeProvenance(it->second.get(), viewer)).ToJson();
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace

Error HandleParseQuery(http::Ctx& c, const Services&) {
  QueryInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  nlohmann::ordered_json out;
  if (in.query.empty()) return SendJSON(c, 200, {{"valid", true}});
  auto doc = nqql::Parse(in.query);
  if (doc) {
    out["valid"] = true;
    out["kind"] = static_cast<int>(doc->Kind);
    out["name"] = doc->Name;
  } else if (const auto* pe = doc.error().As<nqql::ParseError>()) {
    out = {{"valid", false}, {"error", pe->Msg}, {"offset", pe->Offset}};
  } else {
    out = {{"valid", false}, {"error", doc.error().Message()}};
  }
  return SendJSON(c, 200, out);
}

Result<nqql::Doc> ParseQueryText(std::string_view text) {
  auto doc = nqql::Parse(text);
  if (doc) return doc;
  if (const auto* pe = doc.error().As<nqql::ParseError>()) {
    return Error(http::Fail(400, pe->Msg).With("offset", static_cast<int64_t>(pe->Offset)));
  }
  return Error(http::Fail(400, doc.error().Message()));
}

namespace {

Error HandleExecuteQuery(http::Ctx& c, const Services& s, const QueryLimits& limits) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  QueryInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.query.empty()) return http::Fail(400, "query is required");
  auto doc = ParseQueryText(in.query);
  if (!doc) return doc.error();
  const auto* scopes = c.Locals(accounts::kAPIKeyScopesLocal);
  const bool writes = doc->Kind == nqql::Kind::Mutation || doc->Kind == nqql::Kind::Delete ||
                      doc->Kind == nqql::Kind::Automation;
  if (scopes) {
    const char* need = writes ? "graph:write" : "graph:read";
    if (!HasScope(*scopes, need)) return http::Fail(403, std::string("missing required scope: ") + need);
  }
  // Every execution, with its degree count and node views, runs under the
  // time bound (30 s unless serve was told otherwise).
  auto [ctx, cancel] = WithTimeout(c.RequestContext(), limits.bounds.timeout);
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{cancel};
  nqql::Caller caller{who->tenant->ID, who->user->ID, who->user->TLP, false};
  caller.bounds = limits.bounds;
  caller.may_write = ResolveWritePermission(*who->user, scopes);
  caller.hub = s.hub;
  caller.notify_owners = accounts::notify::NotifyClusterChangeOwners;
  caller.followups = s.graph_followups;
  caller.adjacency = s.graph ? s.graph->adjacency : nullptr;
  std::optional<AutomationStatement> automation;
  if (doc->Kind == nqql::Kind::Automation) {
    auto st = CheckAutomation(c.RequestContext(), s, *who, std::move(*doc), caller.may_write);
    if (!st) return st.error();
    automation.emplace(std::move(*st));
    doc.value() = std::move(automation->query);
  }
  if (!automation && doc->Kind == nqql::Kind::Query && !nqql::WritesLimit(*doc)) doc->Limit = kDefaultLimit;
  // Held until the answer is written.
  const bool is_heavy = nqql::IsHeavy(*doc, kDefaultLimit);
  const std::optional<nqql::TenantGate::Ticket> heavy =
      is_heavy ? limits.heavy->TryEnter(who->tenant->ID) : std::nullopt;
  if (is_heavy && !heavy) {
    return http::Fail(429, fmt::format("too many heavy queries of this tenant at once \u2014 at most {}; try again "
                                       "when one has finished",
                                       limits.heavy->per_tenant()))
        .Header("Retry-After", "5");
  }
  auto g = nqql::ExecuteWithParams(ctx, *s.db, *doc, caller, in.params.is_null() ? nlohmann::json::object() : in.params);
  if (!g) return http::KindFail(g.error(), "failed to run query");
  nlohmann::ordered_json out;
  std::vector<Uuid> ids;
  out["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : g->Nodes) ids.push_back(n->ID);
  out["edges"] = nlohmann::ordered_json::array();
  // Edges among the answer's nodes come without their end records (both ends
  // are in the answer): their own keys name the ends.
  for (const auto& e : g->Edges) out["edges"].push_back(EdgeListItem(*e, EdgeEnds::kOwnKeys));
  out["node_degrees"] = nlohmann::ordered_json::object();
  if (!ids.empty()) {
    if (auto deg = ComputeDegrees(ctx, *s.db, ids, AllowedTLPs(who->user->TLP))) {
      for (const auto& [id, d] : *deg) out["node_degrees"][id.String()] = {{"out", d.out}, {"in", d.in}};
    }
  }
  out["nodes"] = DecorateNodes(ctx, *s.db, g->Nodes, who->tenant->ID);
  if (g->Truncated) out["truncated"] = true;
  if (g->Mutation) out["mutation_info"] = g->Mutation->ToJson();
  if (doc->AggregateCount) out["aggregate_count"] = *doc->AggregateCount;
  if (automation) {
    auto started = StartAutomation(s, *who, *automation, ids, in.confirm, in.query);
    if (!started) return started.error();
    out["automation"] = std::move(*started);
  }
  return SendJSON(c, 200, out);
}

}  // namespace

void RegisterQueryRoutes(http::Router& api, const Services& s) {
  api.Post("/graph/query", midware::RateLimitByTenant(), http::Bind(HandleExecuteQuery, s, LimitsOf(s.options, s.heap_returns)));
}

}  // namespace nq::graph::rest
