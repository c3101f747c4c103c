/*
 * Serves detection imports, the rule feed, detection counts and the tenant's saved watch queries
 * (BOLOs). The imports bring their payload into one ImportInput and share RunImport; the
 * connectors add their own logging and warnings. The watch query routes pass ActionDeps to the
 * service, whose callback decides whether the caller may use an action, and then map the service's
 * typed errors to answers. Publishing copies a watch query into one or more consortia in a single
 * transaction.
 */
#include "api/detections/routes.h"

#include "accounts/org/caps_for_user.h"
#include "api/caller/request.h"
#include "api/graph/write_permission.h"
#include "automation/registry.h"
#include "automation/slot.h"
#include "consortium/membership.h"
#include "core/logger.h"
#include "core/reqbody.h"
#include "data/errors.h"
#include "data/gen/bolo.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "detections/detection/bolo.h"
#include "detections/detection/feed.h"
#include "detections/detection/import.h"
#include "detections/detection/normalize.h"
#include "graph/read_access.h"
#include "http/bind.h"
#include "http/errors.h"
#include "insight/attribution.h"
#include "midware/request_locals.h"
#include "watchlist/expr.h"

#include <chrono>
#include <optional>

namespace nq::detection {

NQ_BODY_FIELDS(MatchInput, type, hash_type, indicator_type, value)
NQ_BODY_FIELDS(ImportInput, rule_name, engine, content, matches, source_system, matched_at)
NQ_BODY_FIELDS(CreateBOLOInput, name, query, severity, on_match_action, on_match_args)
NQ_BODY_FIELDS(UpdateBOLOInput, name, query, severity, enabled, on_match_action, on_match_args)

namespace rest {
namespace {

using api::Caller;
using api::CallerAndTenant;
using api::NoTenantContext;
using api::PathID;
using api::SendJSON;
using OJson = nlohmann::ordered_json;

struct PublishInput {
  std::vector<std::string> consortium_ids;
};
NQ_BODY_FIELDS(PublishInput, consortium_ids)

using Normalizer = Result<ImportInput> (*)(std::string_view);

// Import takes this as its read check; it adds the consortium memberships to the graph's own test,
// so nodes can be judged by membership as well as by tenant and clearance.
Result<bool> CanRead(const Context& ctx, const data::Client& db, const data::GraphNode& node, const Uuid& tenant,
                     std::string_view clearance) {
  return graph::CanReadNode(ctx, db, consortium::GraphMemberships(), node, tenant, clearance);
}

OJson ResultJSON(const ImportResult& r) {
  return {{"detection_node_id", r.detection_node_id},
          {"matched_nodes", r.matched_nodes},
          {"created_nodes", r.created_nodes},
          {"edges_created", r.edges_created}};
}

// Only a validation error becomes an HTTP answer here. Other errors come back raw, so each caller
// must first pass a FailError through and then wrap the rest with its own text.
Result<ImportResult> RunImport(http::Ctx& c, const Services& s, const Caller& who, const ImportInput& in) {
  ImportHooks hooks{s.graph_followups, CanRead};
  auto r = Import(c.RequestContext(), *s.db, who.tenant->ID, who.user->ID, in, hooks);
  if (!r.ok() && r.error().As<ValidationError>()) return Error(http::Fail(400, r.error().Message()));
  return r;
}

Error ImportDetection(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  ImportInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto r = RunImport(c, s, *who, in);
  if (!r.ok()) {
    // Without this test, the 400 made by RunImport would be wrapped again as a server failure.
    if (r.error().As<http::FailError>()) return r.error();
    return http::ServerFail("failed to import detection", r.error());
  }
  return SendJSON(c, 201, ResultJSON(*r));
}

// Differs from the other product imports: it logs nothing itself and answers 201 even when the
// alert yielded no indicators.
Error ImportElastic(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto in = NormalizeElastic(c.Body());
  if (!in.ok()) return http::Fail(400, "invalid elastic payload: " + in.error().Message());
  auto r = RunImport(c, s, *who, *in);
  if (!r.ok()) {
    if (r.error().As<http::FailError>()) return r.error();
    return http::ServerFail("failed to import detection", r.error());
  }
  return SendJSON(c, 201, ResultJSON(*r));
}

std::string ReportText(std::string_view name) {
  return "If you expected indicators here, please report this via the in-app feedback button (choose \"Bug\" and "
         "keep \"attach recent errors\" enabled) so we can improve the " +
         std::string(name) + " connector against your real payload.";
}

// Has four outcomes: 400 for a payload the normalizer refuses, the import's own error, 201 when at
// least one node was matched or created, and 200 with a warning when there was none.
Error ImportFromConnector(http::Ctx& c, const Services& s, const char* name, Normalizer normalize) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const logger::Logger& log = logger::FromCtx(c.RequestContext());
  auto in = normalize(c.Body());
  if (!in.ok()) {
    log.Warn("connector payload rejected", {logger::String("connector", name), logger::Err(in.error())});
    return http::Fail(400, std::string("invalid ") + name + " payload: " + in.error().Message());
  }
  auto r = RunImport(c, s, *who, *in);
  if (!r.ok()) {
    if (r.error().As<http::FailError>()) return r.error();
    log.Error("connector import failed", {logger::String("connector", name), logger::Err(r.error())});
    // The report text is attached to server failures only; a validation refusal has already left
    // above with its own message.
    return http::ServerFail("failed to import detection", r.error()).With("report", ReportText(name));
  }
  // One count above zero is enough: 0 matched and 3 created is a normal 201. With both at zero the
  // detection itself is still stored, so its id is returned along with the warning.
  if (r->matched_nodes > 0 || r->created_nodes > 0) return SendJSON(c, 201, ResultJSON(*r));
  // Logged as an error although the request succeeds, since the field mapping may be at fault. The
  // payload's size is logged, not its content.
  log.Error("connector extracted no indicators from payload",
            {logger::String("connector", name), logger::String("rule", in->rule_name),
             logger::Int("payload_bytes", static_cast<int64_t>(c.Body().size()))});
  return SendJSON(c, 200,
                  {{"detection_node_id", r->detection_node_id},
                   {"matched_nodes", 0},
                   {"created_nodes", 0},
                   {"warning", "received the alert but extracted 0 indicators \u2014 the " + std::string(name) +
                                   " field mapping may not match your payload"},
                   {"report", ReportText(name)}});
}

// Fixes name and normalizer at compile time, so that each instance has the plain handler signature
// that the routes bind.
template <const char* Name, Normalizer Normalize>
Error Connector(http::Ctx& c, const Services& s) {
  return ImportFromConnector(c, s, Name, Normalize);
}

// These names are arrays and not literals in the route table because a string literal cannot be a
// template argument. They also appear in answers and logs.
constexpr char kSplunk[] = "Splunk";
constexpr char kSentinel[] = "Microsoft Sentinel";
constexpr char kCrowdStrike[] = "CrowdStrike Falcon";
constexpr char kSecOps[] = "Google SecOps";
constexpr char kQRadar[] = "IBM QRadar";

Error ListRulesRoute(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  // The user's clearance and tenant go into the query along with the optional engine filter, which
  // is empty when not given.
  auto feed = ListRules(c.RequestContext(), *s.db, who->user->TLP, c.Query("engine"), who->tenant->ID);
  if (!feed.ok()) return http::ServerFail("failed to list rules", feed.error());
  return SendJSON(c, 200, feed->ToJson());
}

// Drops the fraction of a second: 10:15:30.75 is written as 10:15:30, in UTC.
std::string Second(const Time& t) { return Time::FromUnix(t.Unix()).UTC().RFC3339(); }

Error DetectionSince(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const std::string given = c.Query("since");
  // The default window is the last 24 hours: 24 * 3600 * 1,000,000,000 = 86,400,000,000,000 ns.
  // The product exceeds 32 bits, so it is computed in int64_t.
  Time since = Time::Now().Add(-int64_t{24} * 3600 * 1000000000LL);
  if (!given.empty()) {
    auto t = Time::ParseRFC3339(given);
    if (!t.ok()) return http::Fail(400, "since must be RFC3339");
    since = *t;
  }
  const std::string source = c.Query("source");
  auto n = CountSince(c.RequestContext(), *s.db, since, source, who->tenant->ID);
  if (!n.ok()) return http::ServerFail("failed to count detections", n.error());
  // The count uses `since` at full precision; only the echoed value is cut to whole seconds.
  OJson out{{"count", n->count}, {"since", Second(since)}};
  // Left out when nothing was counted or no time is known, so that a client never reads a zero
  // time as a real detection.
  if (n->count > 0 && n->latest != Time()) out["latest"] = Second(n->latest);
  if (!source.empty()) out["source"] = source;
  return SendJSON(c, 200, out);
}

// A refused action is the caller's fault: 403 with its text.
class ActionRefused : public ErrorBase {
 public:
  // A type of its own lets the routes tell a refused action from other failures with
  // As<ActionRefused>() and not by its text.
  explicit ActionRefused(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }
  ErrorKind Kind() const override { return ErrorKind::kForbidden; }

 private:
  std::string msg_;
};

// An action runs with its starter's rights: the capability it names, or,
// when it names none and `may_write` is given (saving a watch query), the
// right to write the graph. A run of a saved query checks the capability here
// and the write right when its action starts in the background.
ActionDeps Deps(const Services& s, const Context& ctx, const data::User& user, std::optional<bool> may_write) {
  ActionDeps d;
  // Without the automation service both pointers are null; the permission callback is set all the
  // same.
  d.actions = s.automation ? s.automation->actions : nullptr;
  d.runner = s.automation ? s.automation->runs : nullptr;
  // The callback holds services, context and user by reference, so the deps must not outlive the
  // request that made them. `may_write` is copied.
  d.may_run = [&s, &ctx, &user, may_write](const automation::Action& a) -> Error {
    const std::string cap = a.RequiredCapability();
    if (cap.empty()) {
      // Without a value the action is let through at this point; a given false refuses it. The
      // value matters only for actions that name no capability.
      if (may_write.value_or(true)) return Error();
      return Error(std::make_shared<ActionRefused>("write permission required"));
    }
    // Capabilities are computed when an action is checked, not when the deps are built, so a
    // request that checks no action does not pay for the lookup.
    if (accounts::ComputeCapsForUser(ctx, *s.db, user).Has(cap)) return Error();
    return Error(std::make_shared<ActionRefused>("not permitted to run " + a.Name() + " (missing capability)"));
  };
  return d;
}

// The deps of a save: the caller's write right as the graph routes resolve it.
ActionDeps SavingDeps(const Services& s, const Context& ctx, const http::Ctx& c, const data::User& user) {
  // The scopes of an API key, if the request came with one, are weighed together with the user's
  // own rights.
  return Deps(s, ctx, user, graph::rest::ResolveWritePermission(user, c.Locals(accounts::kAPIKeyScopesLocal)));
}

// The service's refusals as their answers; nullopt for a failure of the server.
std::optional<Error> Refusal(const Error& e) {
  // Covers the two errors a caller can cause, 400 for invalid input and 403 for a refused action.
  // Callers must try this before falling back to a server failure.
  if (e.As<ValidationError>()) return Error(http::Fail(400, e.Message()));
  if (e.As<ActionRefused>()) return Error(http::Fail(403, e.Message()));
  return std::nullopt;
}

OJson BoloJSON(const data::OrgBolo& b) { return b.ToJson(); }

// Used for reading; creating and updating answer with the plain row, without the attribution
// block.
OJson BoloResponse(const Services& s, const Caller& who, const data::OrgBolo& b) {
  OJson j = BoloJSON(b);
  // Declared as a variable of its own so that `key` can refer to it without a copy when Services
  // holds no key; it must live until Build has returned.
  attribution::Key fallback;
  const attribution::Key& key = s.attribution ? *s.attribution : fallback;
  auto a = attribution::Build(key, who.tenant, b.Edges.Creator.get(), who.tenant->AttributionPolicy, who.tenant->ID);
  j["attribution"] = {{"display", a.display},
                      {"tenant_slug", a.tenant_slug},
                      {"tenant_name", a.tenant_name},
                      {"external", a.external}};
  return j;
}

Error ListBOLOsRoute(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto rows = ListBOLOs(c.RequestContext(), *s.db, who->tenant->ID);
  if (!rows.ok()) return http::ServerFail("failed to list bolos", rows.error());
  // Starts as an array, so a tenant without watch queries gets [] and not null.
  OJson out = OJson::array();
  for (const auto& b : *rows) out.push_back(BoloResponse(s, *who, *b));
  return SendJSON(c, 200, out);
}

Error GetBOLORoute(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  // The tenant goes into the lookup with the id; a failed lookup of the not-found kind is answered
  // 404, all others as a server failure.
  auto b = GetBOLO(c.RequestContext(), *s.db, who->tenant->ID, *id);
  if (!b.ok()) {
    if (data::IsNotFound(b.error())) return http::Fail(404, "not found");
    return http::ServerFail("failed to get bolo", b.error());
  }
  return SendJSON(c, 200, BoloResponse(s, *who, **b));
}

Error CreateBOLORoute(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  CreateBOLOInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  const Context& ctx = c.RequestContext();
  // The deps carry the caller's write right, so an action that names no capability can be refused
  // at saving and not only when it runs.
  auto b = CreateBOLO(ctx, *s.db, SavingDeps(s, ctx, c, *who->user), who->tenant->ID, who->user->ID, in);
  if (!b.ok()) {
    if (auto r = Refusal(b.error())) return *r;
    return http::ServerFail("failed to create bolo", b.error());
  }
  return SendJSON(c, 201, BoloJSON(**b));
}

Error UpdateBOLORoute(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  UpdateBOLOInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  const Context& ctx = c.RequestContext();
  // Takes the same deps as creating, so a changed action goes through the same permission
  // callback. The id comes from the path, not from the body.
  auto b = UpdateBOLO(ctx, *s.db, SavingDeps(s, ctx, c, *who->user), who->tenant->ID, *id, in);
  if (!b.ok()) {
    // Tested apart from Refusal, which does not know this kind of error and would let it end as a
    // server failure.
    if (data::IsNotFound(b.error())) return http::Fail(404, "not found");
    if (auto r = Refusal(b.error())) return *r;
    return http::ServerFail("failed to update bolo", b.error());
  }
  return SendJSON(c, 200, BoloJSON(**b));
}

Error DeleteBOLORoute(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  if (Error e = DeleteBOLO(c.RequestContext(), *s.db, who->tenant->ID, *id)) {
    if (data::IsNotFound(e)) return http::Fail(404, "not found");
    return http::ServerFail("failed to delete bolo", e);
  }
  // Answers 200 with a status body, so clients must not expect an empty 204.
  return SendJSON(c, 200, {{"status", "disabled"}});
}

Error RunBOLORoute(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  // Starts without the write right, which the next line sets from the user and the API key's
  // scopes. Hub, owner notice and follow-ups are handed over for the effects of a run that changes
  // the graph.
  nqql::Caller caller{who->tenant->ID, who->user->ID, who->user->TLP, false};
  caller.may_write = graph::rest::ResolveWritePermission(*who->user, c.Locals(accounts::kAPIKeyScopesLocal));
  caller.hub = s.hub;
  caller.notify_owners = accounts::notify::NotifyClusterChangeOwners;
  caller.followups = s.graph_followups;
  // The run gets a context limited by the caller's default bounds; everything below must use this
  // one and not the request's, or the limit would not apply.
  auto [ctx, cancel] = WithTimeout(c.RequestContext(), caller.bounds.timeout);
  // Calls cancel on every way out, early returns included, so the timeout's resources are released
  // as soon as the handler ends.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{cancel};
  // No write right is given to the deps here, so the callback lets an action without a capability
  // through; the right itself travels in `caller`.
  auto r = RunBOLO(ctx, *s.db, Deps(s, ctx, *who->user, std::nullopt), caller, *id);
  if (!r.ok()) {
    // A record missing inside the run can also give a not-found error. Only the one whose text
    // begins with this prefix means the watch query itself, so the prefix must stay in step with
    // the text RunBOLO uses.
    if (data::IsNotFound(r.error()) && r.error().Message().starts_with("loading org bolo: ")) {
      return http::Fail(404, "not found");
    }
    if (r.error().As<ActionRefused>()) return http::Fail(403, r.error().Message());
    return http::ServerFail("failed to run bolo", r.error());
  }
  return SendJSON(c, 200, {{"match_count", r->match_count}, {"subgraph", nqql::SubgraphJson(r->subgraph)}});
}

// All checks come before the first write: the watch query is loaded, every id parsed, every
// membership confirmed and the expression validated. A refusal at any of these steps leaves
// nothing published.
Error PublishBOLO(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  PublishInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.consortium_ids.empty()) return http::Fail(400, "consortium_ids is required");
  const Context& ctx = c.RequestContext();
  auto b = GetBOLO(ctx, *s.db, who->tenant->ID, *id);
  if (!b.ok()) {
    if (data::IsNotFound(b.error())) return http::Fail(404, "bolo not found");
    return http::ServerFail("failed to load bolo", b.error());
  }
  // Parsed in a pass of its own, so a malformed last id is answered 400 before any membership is
  // looked up. Order and repeats are kept as given.
  std::vector<Uuid> ids;
  for (const auto& text : in.consortium_ids) {
    auto u = Uuid::Parse(text);
    if (!u.ok()) return http::Fail(400, "invalid consortium id: " + text);
    ids.push_back(*u);
  }
  // One missing membership refuses the whole request; the consortia the tenant does belong to are
  // not served in part.
  for (const Uuid& cid : ids) {
    auto member = consortium::CheckMembership(ctx, *s.db, cid, who->tenant->ID);
    if (!member.ok()) return http::ServerFail("failed to verify membership", member.error());
    if (!*member) return http::Fail(403, "not a member of consortium " + cid.String());
  }
  // A consortium watch list holds a filter expression: a text that is none
  // would never match.
  if (Error e = watchlist::ValidateExpr((*b)->Query)) {
    return http::Fail(422, "invalid query expression: " + e.Message());
  }
  OJson published = OJson::array();
  Error failed;
  // Records which consortium's insert failed. It stays nil when the error came from the
  // transaction itself, such as its commit, and the answer then names no consortium.
  Uuid failed_at;
  // One transaction spans all consortia: if the second of three inserts fails, the first is rolled
  // back too. `published` may then hold an entry already, but it is sent only on success.
  Error e = data::WithTx(*s.db, ctx, [&](data::Tx& tx) -> Error {
    for (const Uuid& cid : ids) {
      auto row = tx.Bolo()
                     .Create()
                     .SetTitle((*b)->Name)
                     .SetQuery((*b)->Query)
                     .SetTLP("green")
                     .SetStatus("active")
                     .SetConsortiumID(cid)
                     .SetCreatorTenantID(who->tenant->ID)
                     .Save(ctx);
      if (!row.ok()) {
        failed_at = cid;
        return row.error();
      }
      published.push_back({{"id", (*row)->ID.String()}, {"consortium_id", cid.String()}, {"title", (*row)->Title}});
    }
    return Error();
  });
  if (e) {
    if (failed_at.IsNil()) return http::ServerFail("failed to publish", e);
    return http::ServerFail("failed to publish to consortium " + failed_at.String(), e);
  }
  return SendJSON(c, 201, {{"published", std::move(published)}});
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  // Without a database client no route is mounted, as the handlers dereference it without a test.
  if (!s.db) return;
  // The imports and publishing carry the graph write guard here. Creating, updating and running a
  // watch query resolve the write right in their handlers, because there it depends on the action.
  api.Post("/detection/import/", graph::rest::RequireGraphWrite(), http::Bind(ImportDetection, s));
  api.Post("/detection/import/elastic/", graph::rest::RequireGraphWrite(), http::Bind(ImportElastic, s));
  api.Post("/detection/import/splunk/", graph::rest::RequireGraphWrite(), http::Bind(Connector<kSplunk, NormalizeSplunk>, s));
  api.Post("/detection/import/sentinel/", graph::rest::RequireGraphWrite(), http::Bind(Connector<kSentinel, NormalizeSentinel>, s));
  api.Post("/detection/import/crowdstrike/", graph::rest::RequireGraphWrite(), http::Bind(Connector<kCrowdStrike, NormalizeCrowdStrike>, s));
  api.Post("/detection/import/google-secops/", graph::rest::RequireGraphWrite(), http::Bind(Connector<kSecOps, NormalizeChronicle>, s));
  api.Post("/detection/import/qradar/", graph::rest::RequireGraphWrite(), http::Bind(Connector<kQRadar, NormalizeQRadar>, s));
  api.Get("/detection/rules/", http::Bind(ListRulesRoute, s));
  api.Get("/detection/since/", http::Bind(DetectionSince, s));
  api.Get("/detection/bolos/", http::Bind(ListBOLOsRoute, s));
  api.Get("/detection/bolos/:id/", http::Bind(GetBOLORoute, s));
  api.Post("/detection/bolos/", http::Bind(CreateBOLORoute, s));
  api.Put("/detection/bolos/:id/", http::Bind(UpdateBOLORoute, s));
  api.Delete("/detection/bolos/:id/", http::Bind(DeleteBOLORoute, s));
  api.Post("/detection/bolos/:id/run/", http::Bind(RunBOLORoute, s));
  api.Post("/detection/bolos/:id/publish/", graph::rest::RequireGraphWrite(), http::Bind(PublishBOLO, s));
}

}  // namespace rest
}  // namespace nq::detection
