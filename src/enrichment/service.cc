/*
 * Runs a tenant's enrichment sources against graph nodes and stores what they answer. Callers
 * either run a node directly or queue it for the workers, which go through the same per-node
 * method; scheduled re-enrichment calls it too. That method classifies the node, waits on the
 * throttle before each source, writes one row per source and then merges the successful results
 * into the node in a transaction. The queue and the worker handles are shared under mu_, and Start
 * has to run before queued work goes to workers rather than running in the caller.
 */
#include "enrichment/service.h"

#include "core/json.h"
#include "core/kvlog.h"
#include "core/sentry.h"
#include "core/time.h"
#include "data/errors.h"
#include "data/gen/audit_log.h"
#include "data/gen/enrichment.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/tenant_enrichment_config.h"
#include "enrichment/classify.h"
#include "enrichment/settings.h"

#include <cmath>
#include <set>

namespace nq::enrichment {
namespace {

namespace gn = data::graphnode;
namespace en = data::enrichment;
using nlohmann::json;

// Bounds one queued node's whole run, all its sources together, throttle waits included.
constexpr auto kBackgroundDeadline = std::chrono::minutes(5);

// Node properties a source may never write: they say what the node is.
const std::set<std::string>& ProtectedKeys() {
  // Merge writes keys as source, underscore, field, so a source named "hash" with a data field
  // "type" would otherwise overwrite hash_type.
  static const std::set<std::string> k = {"value", "hash_type", "indicator_type", "name", "external_id", "verdict"};
  return k;
}

std::string NumberText(double d) {
  // The 1e6 bound also keeps the cast in range: 3.0 gives "3", while 2500000.0 goes on to the loop
  // and gives "2.5e+06".
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e6) return std::to_string(static_cast<int64_t>(d));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);  // exponent from 1e+06 and below 1e-04
  std::string s = buf;
  // %g keeps 6 digits; take the shortest text that reads back the same.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    // 17 significant digits are enough for any finite double to read back the same. NaN equals
    // nothing, itself included, so it alone runs through the loop to the %g text.
    if (std::strtod(buf, nullptr) == d) return buf;
  }
  return s;
}

std::string ElementText(const json& e) {
  switch (e.type()) {
    case json::value_t::string: return e.get<std::string>();
    case json::value_t::boolean: return e.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(e.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(e.get<uint64_t>());
    case json::value_t::number_float: return NumberText(e.get<double>());
    case json::value_t::null: return "<nil>";
    // Nested arrays and objects are kept as their JSON text.
    default: return DumpJson(e);
  }
}

}  // namespace

const Error& ErrNoSources() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "enrichment is not enabled or no sources are configured");
  return e;
}
const Error& ErrNoIOC() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "node has no enrichable IOC value");
  return e;
}
const Error& ErrMergeFailed() {
  static const Error e = NewError("failed to update node");
  return e;
}

// Gives the flat form of a source's field: scalars stay as they are and an array becomes one text,
// so ["a", 2, true] gives "a, 2, true". Null, an object, an empty text and an empty array give
// nothing, and Merge then leaves the property untouched.
std::optional<json> FlattenProp(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty() ? std::nullopt : std::optional<json>(v);
  if (v.is_boolean() || v.is_number()) return v;
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::string out;
  for (const auto& e : v) {
    if (!out.empty()) out += ", ";
    out += ElementText(e);
  }
  return json(out);
}

// Any other verdict, the empty text included, ranks 0 and so can be raised by either flag.
int VerdictRank(const std::string& v) {
  if (v == "malicious") return 2;
  if (v == "suspicious") return 1;
  return 0;
}

// Gives a verdict only when the results raise the current one; it never lowers it. From
// "suspicious", one malicious result gives "malicious" while a suspicious one gives nullopt. The
// order of the results does not matter, because a later suspicious result cannot replace
// "malicious".
std::optional<std::string> AutoVerdict(const std::string& current, const std::vector<SourceResult>& results) {
  std::string cand = current;
  for (const auto& r : results) {
    if (r.malicious && VerdictRank(cand) < 2) {
      cand = "malicious";
    } else if (r.suspicious && !r.malicious && VerdictRank(cand) == 0) {
      cand = "suspicious";
    }
  }
  if (VerdictRank(cand) > VerdictRank(current)) return cand;
  return std::nullopt;
}

namespace {

ServiceOptions WithStop(ServiceOptions o, const plugin::RunStop* stop) {
  o.sources.stop = stop;
  return o;
}

}  // namespace

Service::Service(const data::Client& db, ServiceOptions o)
    : db_(db), opts_(WithStop(std::move(o), &plugin_stop_)), throttle_(opts_.spacing_scale) {}

Service::~Service() = default;

// Registers one periodic task per configured worker. The period is a fallback: QueueBackground
// triggers the workers as soon as it has added jobs.
void Service::Start(scheduler::Scheduler& s) {
  MutexLock lk(mu_);
  for (int i = 0; i < opts_.workers; ++i) {
    scheduler::Worker w;
    w.name = "enrichment-" + std::to_string(i);
    w.period = std::chrono::seconds(5);
    w.first = std::chrono::seconds(0);
    workers_.push_back(s.Add(w, [this](const Context& ctx) { Drain(ctx); }));
  }
}

// Takes jobs until the queue is empty or the context is done. The lock covers only the removal, so
// other workers and callers can use the queue during a run. Jobs still queued when the context
// ends stay there.
void Service::Drain(const Context& ctx) {
  while (!ctx.Done()) {
    Job j;
    {
      MutexLock lk(mu_);
      if (queue_.empty()) return;
      j = std::move(queue_.front());
      queue_.pop_front();
    }
    RunJob(ctx, j);
  }
}

// No caller waits for a result here, so a failure is only logged; the job is not queued again.
void Service::RunJob(const Context& parent, const Job& j) {
  auto [ctx, cancel] = WithTimeout(parent, kBackgroundDeadline);
  auto r = EnrichNodeFiltered(ctx, j.names, j.tenant, j.actor, j.node);
  cancel();
  if (!r.ok()) {
    kvlog::Warn("enrichment: background enrich failed", {{"node", j.node.String()}, {"error", r.error().Message()}});
  }
}

bool Service::EnrichNodeBackgroundFiltered(std::vector<std::string> names, const Uuid& tenant, const Uuid& actor,
                                           const Uuid& node) {
  return QueueBackground(names, tenant, actor, {node});
}

// Takes all the nodes or none: with a limit of 100 and 90 jobs waiting, 10 more fit, while 11
// return false and add nothing. True means accepted, not enriched. Without workers the nodes run
// before this returns, and their failures also give true.
bool Service::QueueBackground(const std::vector<std::string>& names, const Uuid& tenant, const Uuid& actor,
                              const std::vector<Uuid>& nodes) {
  std::vector<std::shared_ptr<scheduler::Scheduler::Handle>> workers;
  {
    MutexLock lk(mu_);
    if (!workers_.empty()) {
      if (queue_.size() + nodes.size() > opts_.queue_limit) return false;
      for (const Uuid& n : nodes) queue_.push_back(Job{names, tenant, actor, n});
      // The handles are copied so that Trigger is called without holding mu_, which Drain needs to
      // take a job.
      workers = workers_;
    }
  }
  if (workers.empty()) {
    for (const Uuid& n : nodes) RunJob(Context::Background(), Job{names, tenant, actor, n});  // no pool (a test)
    return true;
  }
  for (auto& w : workers) {
    if (w) w->Trigger();
  }
  return true;
}

// One node's failure does not stop the others. The map holds only the failed nodes, so an empty
// map means that every run succeeded.
std::map<Uuid, Error> Service::EnrichNodesFiltered(const Context& ctx, const std::vector<Uuid>& nodes,
                                                   const std::vector<std::string>& names, const Uuid& tenant,
                                                   const Uuid& actor) {
  std::map<Uuid, Error> failed;
  for (const Uuid& n : nodes) {
    auto r = EnrichNodeFiltered(ctx, names, tenant, actor, n);
    if (!r.ok()) failed[n] = r.error();
  }
  return failed;
}

// Runs the tenant's sources, or just those in `names` when it is not empty, one after another on a
// single node. A source that fails gets an error row and the rest go on, so success can come with
// fewer results than sources, or with none if no source supports the kind. Missing sources, an
// unknown node and a node without an indicator are errors before any source is called.
nq::Result<std::vector<SourceResult>> Service::EnrichNodeFiltered(const Context& ctx,
                                                                  const std::vector<std::string>& names,
                                                                  const Uuid& tenant, const Uuid& actor,
                                                                  const Uuid& node_id) {
  auto cfg = LoadConfig(db_, ctx, tenant);
  if (!cfg.ok()) return Wrap(cfg.error(), "loading config: ");
  auto sources = PluginAdapters(db_, ctx, cfg.value().get(), tenant, opts_.sources);
  if (!names.empty()) {
    const std::set<std::string> want(names.begin(), names.end());
    std::erase_if(sources, [&](const std::unique_ptr<Adapter>& a) { return !want.contains(a->Name()); });
  }
  if (sources.empty()) return ErrNoSources();
  // The tenant condition makes another tenant's node read as not found.
  auto node = db_.GraphNode().Query().Where({gn::ID(node_id), gn::Org.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
  if (!node.ok()) {
    if (data::IsNotFound(node.error())) return NewError(ErrorKind::kNotFound, "node not found");
    return Wrap(node.error(), "loading node: ");
  }
  const auto [kind, value] = ClassifyIOC(node.value()->Properties);
  if (kind.empty()) return ErrNoIOC();

  std::vector<SourceResult> results;
  for (const auto& src : sources) {
    if (!src->Supports(kind)) continue;
    const std::string name = src->Name();
    // A failed wait, unlike a failed source, ends the whole run: rows already written stay, but
    // nothing is merged into the node.
    if (Error e = throttle_.Wait(ctx, ThrottleKey(name, tenant), name, tenant)) return e;
    auto r = src->Enrich(ctx, value, kind);
    // Stopped by the shutdown: the run ends and the node keeps its rows.
    if (!r.ok() && plugin_stop_.Stopped()) return r.error();
    if (!r.ok()) {
      const std::string text = r.error().Message();
      kvlog::Warn("enrichment: source failed", {{"source", name}, {"node", node_id.String()}, {"error", text}});
      sentry::CaptureMessage("warning", "enrichment source " + Quote(name) + " failed: " + text,
                             {{"op", "enrich"}, {"source", name}, {"tenant", tenant.String()}, {"node", node_id.String()}});
      // The null result marks a failure; Persist takes the error text from the last argument.
      Persist(name, value, kind, nullptr, tenant, node_id, r.error());
      continue;
    }
    Persist(name, value, kind, &r.value(), tenant, node_id, Error());
    results.push_back(std::move(r.value()));
  }

  if (!results.empty()) {
    if (Error e = Merge(ctx, node_id, results)) {
      kvlog::Error("enrichment: failed to merge results into node", {{"node", node_id.String()}, {"error", e.Message()}});
      return ErrMergeFailed();
    }
  }
  // The linker is optional and runs for hashes only. Indicators are told apart by value alone, so
  // when two sources report the same address the first one's kind is kept.
  if (kind == "hash" && linker_) {
    std::vector<NetworkIndicator> all;
    std::set<std::string> seen;
    for (const auto& r : results) {
      for (const auto& n : r.network_indicators) {
        if (n.value.empty() || !seen.insert(n.value).second) continue;
        all.push_back(n);
      }
    }
    if (!all.empty()) linker_(ctx, *node.value(), all, tenant, actor);
  }
  WriteAuditLog("enrich", "GraphNode", actor, tenant, node_id);
  return results;
}

// Adds the results to the node's properties and raises its verdict in one transaction. Existing
// properties are kept unless a new value has the same key, so fields from a source that failed
// this time remain.
Error Service::Merge(const Context& ctx, const Uuid& node_id, const std::vector<SourceResult>& results) {
  return data::WithTx(db_, ctx, [&](data::Tx& tx) -> Error {
    data::Client c = tx.GetClient();
    // Read again: the sources took their time, and an edit made meanwhile stays.
    auto fresh = c.GraphNode().Query().Where(gn::ID(node_id)).Only(ctx);
    if (!fresh.ok()) return fresh.error();
    const data::GraphNode& n = *fresh.value();
    json props = n.Properties.is_object() ? n.Properties : json::object();
    props.erase("enrichment");
    // Every per-source key goes through here, so the protected list cannot be bypassed by a field
    // name.
    auto put = [&](const std::string& key, json v) {
      if (ProtectedKeys().contains(key)) {
        kvlog::Warn("enrichment: key skipped", {{"node", node_id.String()}, {"key", key}});
        return;
      }
      props[key] = std::move(v);
    };
    std::string sources;
    for (const auto& r : results) {
      // With source "nvd", the summary lands in nvd_summary and a data field "score" in nvd_score.
      // Data comes last, so a data field named "summary" replaces the one set here.
      if (!r.summary.empty()) put(r.source + "_summary", r.summary);
      put(r.source + "_malicious", r.malicious);
      put(r.source + "_suspicious", r.suspicious);
      if (r.data.is_object()) {
        for (auto it = r.data.begin(); it != r.data.end(); ++it) {
          if (auto v = FlattenProp(*it)) put(r.source + "_" + it.key(), std::move(*v));
        }
      }
      if (!sources.empty()) sources += ",";
      sources += r.source;
    }
    // Names only the sources merged in this run, not those of earlier runs.
    props["enriched_sources"] = sources;
    props["enriched_at"] = Time::Now().UTC().Truncate(1000000000).RFC3339();
    auto u = c.GraphNode().UpdateOneID(node_id).SetProperties(props);
    // Compares with the verdict just read, so one raised while the sources ran is not lowered.
    if (auto v = AutoVerdict(n.Verdict.String(), results)) u.SetVerdict(gn::Verdict(*v));
    auto saved = u.Save(ctx);
    return saved.ok() ? Error() : saved.error();
  });
}

// Does nothing when the config cannot be loaded, enrichment is off or no automatic sources are
// named. The empty list has to stop here, because further down it would mean every source.
void Service::AutoEnrichOnCreate(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Uuid& node) {
  auto cfg = LoadConfig(db_, ctx, tenant);
  if (!cfg.ok() || !cfg.value()->EnrichmentEnabled) return;
  std::vector<std::string> names = StringList(cfg.value()->AutoEnrichSources);
  if (names.empty()) return;
  if (!EnrichNodeBackgroundFiltered(std::move(names), tenant, actor, node)) {
    kvlog::Warn("enrichment: background queue full", {{"node", node.String()}});
  }
}

std::vector<std::string> Service::SourceNames(const Context& ctx, const data::TenantEnrichmentConfig* cfg,
                                              const Uuid& tenant) const {
  std::vector<std::string> names;
  for (const auto& a : PluginAdapters(db_, ctx, cfg, tenant, opts_.sources)) names.push_back(a->Name());
  return names;
}

// Collects up to `limit` distinct nodes, those with the oldest rows first. The id as second order
// keeps rows of equal age in a fixed order.
nq::Result<std::vector<Uuid>> Service::StaleNodeIDs(const Context& ctx, const Time& cutoff, size_t limit,
                                                    const Uuid& tenant, const std::vector<std::string>& sources) {
  std::vector<Uuid> out;
  if (sources.empty() || limit == 0) return out;
  // Rows of sources the tenant no longer has would stay old for ever and
  // take every pass's places.
  auto rows = db_.Enrichment()
                  .Query()
                  .Where({en::Org.HasWith({data::tenant::ID(tenant)}), en::FetchedAt.LT(cutoff), en::Source.In(sources)})
                  .Order(en::FetchedAt.Asc())
                  .Order(en::ID.Asc())
                  .Limit(static_cast<int>(4 * limit))
                  .All(ctx);
  if (!rows.ok()) return rows.error();
  std::set<Uuid> seen;
  for (const auto& r : rows.value()) {
    auto node = r->FkEnrichmentNode();
    // A node counts once, at its oldest row; rows without a node are passed over.
    if (!node || !seen.insert(*node).second) continue;
    out.push_back(*node);
    if (out.size() == limit) break;
  }
  return out;
}

void Service::RunDueReenrichment(const Context& ctx) {
  namespace tec = data::tenantenrichmentconfig;
  auto cfgs = db_.TenantEnrichmentConfig()
                  .Query()
                  .Where({tec::EnrichmentEnabled(true), tec::ReenrichIntervalHours.GT(0)})
                  .All(ctx);
  if (!cfgs.ok()) {
    kvlog::Error("enrichment: reenrich tenant scan failed", {{"error", cfgs.error().Message()}});
    return;
  }
  constexpr size_t kPerPass = 25;
  for (const auto& cfg : cfgs.value()) {
    if (ctx.Done()) return;
    auto tenant = cfg->FkTenantEnrichmentConfigTenant();
    if (!tenant) continue;
    // The product is in nanoseconds: 24 hours give 24 x 3600 x 1000000000, and only rows fetched
    // before that point are due.
    const Time cutoff = Time::Now().Add(-cfg->ReenrichIntervalHours * 3600 * int64_t{1000000000});
    // A tenant with more stale nodes than kPerPass gets the rest in later passes, as the runs
    // renew fetched_at on the rows they write.
    auto ids = StaleNodeIDs(ctx, cutoff, kPerPass, *tenant, SourceNames(ctx, cfg.get(), *tenant));
    if (!ids.ok()) {
      kvlog::Error("enrichment: stale node scan failed", {{"tenant", tenant->String()}, {"error", ids.error().Message()}});
      continue;
    }
    if (ids.value().empty()) continue;
    kvlog::Info("enrichment: scheduled re-enrich",
                {{"tenant", tenant->String()}, {"nodes", std::to_string(ids.value().size())}});
    // The empty list means every source. The nil actor leaves the audit entry without one, since
    // no user asked for this run.
    for (const auto& [node, err] : EnrichNodesFiltered(ctx, ids.value(), {}, *tenant, Uuid())) {
      kvlog::Warn("enrichment: re-enrich node failed",
                  {{"tenant", tenant->String()}, {"node", node.String()}, {"error", err.Message()}});
    }
  }
}

// Keeps one row per source and node, updating it if found and creating it otherwise. Failures
// renew fetched_at as well, so a failing source is not due again until the interval has passed.
// The background context lets the outcome be written even when the run's own context has expired.
// Errors are logged and not returned.
void Service::Persist(const std::string& source, const std::string& value, const IOCKind& kind, const SourceResult* r,
                      const Uuid& tenant, const Uuid& node, const Error& err) {
  const Time now = Time::Now();
  const bool ok = r != nullptr;
  const std::string summary = ok ? r->summary : "";
  const std::string error_message = ok ? "" : err.Message();
  const bool has_data = ok && r->data.is_object();
  auto found = db_.Enrichment().Query().Where({en::Source(source), en::Node.HasWith({gn::ID(node)})}).Only(Context::Background());
  // Not found leads to a new row. After any other error it is unknown whether a row exists, so
  // nothing is written.
  if (!found.ok() && !data::IsNotFound(found.error())) {
    kvlog::Error("enrichment: query existing row failed",
                 {{"source", source}, {"node", node.String()}, {"error", found.error().Message()}});
    return;
  }
  const auto status = ok ? en::StatusSuccess : en::StatusError;
  if (found.ok()) {
    auto u = db_.Enrichment().UpdateOneID(found.value()->ID);
    u.SetStatus(status).SetSummary(summary).SetErrorMessage(error_message).SetMalicious(ok && r->malicious);
    u.SetSuspicious(ok && r->suspicious).SetIOCValue(value).SetIOCKind(kind).SetFetchedAt(now);
    // Without an object the field is not set, so an update after a failure leaves the earlier data
    // in the row.
    if (has_data) u.SetData(r->data);
    if (auto s = u.Save(Context::Background()); !s.ok()) {
      kvlog::Error("enrichment: update row failed", {{"source", source}, {"node", node.String()}, {"error", s.error().Message()}});
    }
    return;
  }
  auto b = db_.Enrichment().Create();
  b.SetSource(source).SetStatus(status).SetSummary(summary).SetErrorMessage(error_message);
  b.SetMalicious(ok && r->malicious).SetSuspicious(ok && r->suspicious).SetIOCValue(value).SetIOCKind(kind);
  b.SetFetchedAt(now).SetNodeID(node).SetOrgID(tenant);
  if (has_data) b.SetData(r->data);
  if (auto s = b.Save(Context::Background()); !s.ok()) {
    kvlog::Error("enrichment: create row failed", {{"source", source}, {"node", node.String()}, {"error", s.error().Message()}});
  }
}

void Service::WriteAuditLog(const std::string& action, const std::string& resource_type, const Uuid& actor,
                            const Uuid& tenant, const Uuid& resource) {
  auto b = db_.AuditLog().Create();
  b.SetAction(action).SetResourceType(resource_type).SetResourceID(resource).SetPayload("{}").SetLedgerTxID(0);
  // Nil ids are left unset rather than stored as an all-zero id.
  if (!actor.IsNil()) b.SetActorID(actor);
  if (!tenant.IsNil()) b.SetTenantID(tenant);
  (void)b.Save(Context::Background());
}

}  // namespace nq::enrichment
