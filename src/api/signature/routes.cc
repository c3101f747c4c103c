/*
 * Turns HTTP requests into calls on the signature service and renders the results as JSON. Routes
 * on a stored signature first resolve the caller to a Who, then load the signature under the
 * caller's tenant, then check cluster ownership where the route requires it, and only then write.
 * A Deny stops the request, while Review lets create, attach, detach and recompute write at once
 * but queues a PendingChange. After attach, detach, recompute, share and unshare the row is
 * reloaded, since View prints only relations that were loaded. The settings routes and those under
 * scoring need an organisation administrator instead.
 */
#include "api/signature/routes.h"

#include "accounts/org/roles.h"
#include "api/caller/request.h"
#include "consortium/membership.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_node.h"
#include "data/gen/pending_change.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "nqql/governance.h"
#include "signature/service.h"

namespace nq::signature {
NQ_BODY(ConfigPatch, NQ_FIELD(scoring_enabled) NQ_FIELD(interval_minutes) NQ_FIELD(min_score) NQ_FIELD(lenses)
                         NQ_FIELD(max_clusters_per_run) NQ_FIELD(include_unattached) NQ_FIELD(drift_enabled)
                             NQ_FIELD(drift_window_days) NQ_FIELD(drift_threshold))
}  // namespace nq::signature

namespace nq::signature::rest {

// Body of compute and score. Either node_ids or query must be given, not both; ToSelection
// enforces this. A custom_config left out stays null and means that no custom lens is used.
struct SelectionInput {
  std::vector<std::string> node_ids;
  std::string query;
  std::vector<std::string> excluded_edge_ids;
  std::string primary_lens;
  nlohmann::json custom_config;
};
NQ_BODY_FIELDS(SelectionInput, node_ids, query, excluded_edge_ids, primary_lens, custom_config)

struct CreateInput {
  std::vector<std::string> node_ids;
  std::string query;
  std::vector<std::string> excluded_edge_ids;
  std::string primary_lens;
  nlohmann::json custom_config;
  std::string name;
  std::string description;
  std::string cluster_id;
};
NQ_BODY_FIELDS(CreateInput, node_ids, query, excluded_edge_ids, primary_lens, custom_config, name, description,
               cluster_id)

struct AttachInput {
  std::string cluster_id;
};
NQ_BODY_FIELDS(AttachInput, cluster_id)

struct ShareInput {
  std::string consortium_id;
};
NQ_BODY_FIELDS(ShareInput, consortium_id)


namespace {

namespace gs = data::graphsignature;
namespace gn = data::graphnode;
using OJ = nlohmann::ordered_json;
using api::SendJSON;

constexpr int kScoreLimit = 20;

struct Who {
  std::shared_ptr<const data::User> user;
  Actor actor;
};

// Empty when the request has no user with a tenant, which the routes answer with NoTenantContext.
// A failed consortium lookup does not fail the request: the list stays empty, so the caller acts
// with the tenant alone and the shared listing comes back empty.
std::optional<Who> ActorFromCtx(const http::Ctx& c, const Services& s) {
  auto caller = api::CallerAndTenant(c);
  if (!caller) return std::nullopt;
  Who w{caller->user, {caller->user->ID, caller->tenant->ID, {}, caller->user->TLP}};
  if (auto ids = consortium::ActiveConsortiumIDs(c.RequestContext(), *s.db, w.actor.tenant); ids.ok()) {
    w.actor.consortia = std::move(*ids);
  }
  return w;
}

// The query bounds as serve was given them.
Limits LimitsOf(const ServeOptions* o) {
  Limits l;
  if (!o) return l;
  // Only positive settings override the defaults in Limits, so zero or a negative value leaves a
  // bound as it was. Megabytes become bytes by the shift: 256 gives 268435456.
  if (o->query_max_visited > 0) l.bounds.max_visited = static_cast<size_t>(o->query_max_visited);
  if (o->query_max_memory_mb > 0) l.bounds.max_bytes = static_cast<size_t>(o->query_max_memory_mb) << 20;
  if (o->query_max_rows > 0) l.bounds.max_rows = static_cast<size_t>(o->query_max_rows);
  if (o->query_timeout > 0) l.bounds.timeout = std::chrono::seconds(o->query_timeout);
  return l;
}

// A refusal of the caller's input with its own text; the database's failures
// with a text of ours (their cause goes to the log).
Error ComputeFail(const Error& e, int status) {
  const ErrorKind k = e.Kind();
  // These two kinds are the server's trouble whatever status the caller chose, so they are
  // separated out before e.Message() can reach the client.
  if (k == ErrorKind::kInternal || k == ErrorKind::kUnavailable) return http::ServerFail("failed to compute signature", e);
  // Callers pass 422 when the input is stored data, such as a saved signature or a cluster, and
  // 400 when it came in the request.
  if (status == 422) return http::Fail(422, e.Message(), e);
  return http::Fail(400, e.Message(), e);
}

// A query selection leaves with an empty node list; ResolveCompute passes the query text on beside
// it. The source tag, query or manual, records which form was used. Excluded edges are carried in
// both cases.
Result<Selection> ToSelection(const std::vector<std::string>& node_ids, const std::string& query,
                              const std::vector<std::string>& excluded) {
  if (!query.empty() && !node_ids.empty()) return Error(http::Fail(400, "provide node_ids or query, not both"));
  Selection sel{node_ids, excluded, ""};
  if (!query.empty()) {
    sel.source = "query";
  } else if (!node_ids.empty()) {
    sel.source = "manual";
  } else {
    return Error(http::Fail(400, "node_ids or query is required"));
  }
  return sel;
}

// Two layers of result: an error means the config was refused with 400 and the parser's reason,
// while success with an empty optional means none was sent.
Result<std::optional<CustomConfig>> CustomOf(const nlohmann::json& j) {
  if (j.is_null()) return std::optional<CustomConfig>();
  std::string why;
  auto c = CustomConfig::FromJson(j, &why);
  if (!c) return Error(http::Fail(400, why));
  return std::optional<CustomConfig>(std::move(*c));
}

// Shared by compute, score and create, so a selection is validated and limited in the same way in
// all three. The lens is passed through as given: only Create fills in a default beforehand.
Result<ComputeResult> ResolveCompute(const http::Ctx& c, const Services& s, const Who& w,
                                     const std::vector<std::string>& node_ids, const std::string& query,
                                     const std::vector<std::string>& excluded, const std::string& lens,
                                     const std::optional<CustomConfig>& custom) {
  auto sel = ToSelection(node_ids, query, excluded);
  if (!sel.ok()) return sel.error();
  auto r = ResolveAndCompute(c.RequestContext(), *s.db, LimitsOf(s.options), w.actor, std::move(*sel), query, lens,
                             custom);
  if (!r.ok()) return ComputeFail(r.error(), 400);
  return r;
}

std::string TimeText(const Time& t) { return t.UTC().RFC3339(); }

// Relations that the query did not load, or that are not set, leave their keys out and do not
// appear as null. A new caller must therefore load Cluster, Creator and Consortium if it wants
// them shown. The pending_review key likewise appears only when true.
OJ View(const data::GraphSignature& g, bool pending) {
  OJ v{{"id", g.ID.String()},
       {"name", g.Name},
       {"description", g.Description},
       {"primary_lens", g.PrimaryLens},
       {"algorithm_version", g.AlgorithmVersion},
       {"wl_iterations", g.WlIterations},
       {"gsig", g.Gsig},
       {"node_count", g.NodeCount},
       {"edge_count", g.EdgeCount},
       {"archived", g.Archived},
       {"created_at", TimeText(g.CreatedAt)},
       {"updated_at", TimeText(g.UpdatedAt)}};
  if (pending) v["pending_review"] = true;
  if (const auto& cl = g.Edges.Cluster) {
    v["cluster_id"] = cl->ID.String();
    if (std::string name = ClusterName(*cl); !name.empty()) v["cluster_name"] = name;
  }
  if (const auto& u = g.Edges.Creator) v["creator_email"] = u->Email;
  if (const auto& co = g.Edges.Consortium) {
    v["consortium_id"] = co->ID.String();
    v["consortium_name"] = co->Name;
  }
  return v;
}

// The tenant is part of the condition, so another tenant's id gives not found, the same as an id
// that does not exist. Besides the first load, this is run after a write to fetch the relations
// that View prints.
Result<SignaturePtr> ReloadSignature(const Context& ctx, const Services& s, const Actor& a, const Uuid& id) {
  return s.db->GraphSignature()
      .Query()
      .Where({gs::ID(id), gs::Tenant.HasWith({data::tenant::ID(a.tenant)})})
      .With(gs::Cluster)
      .With(gs::Creator)
      .With(gs::Consortium)
      .With(gs::PreviousVersion)
      .Only(ctx);
}

Result<SignaturePtr> LoadTenantSignature(const http::Ctx& c, const Services& s, const Actor& a) {
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  auto sig = ReloadSignature(c.RequestContext(), s, a, *id);
  if (sig.ok()) return sig;
  if (data::IsNotFound(sig.error())) return Error(http::Fail(404, "signature not found"));
  return Error(http::ServerFail("failed to load signature", sig.error()));
}

// Exists only for a cluster change that was not denied. When review is true, the caller of
// EnforceClusterAttach must queue a pending change after its write.
struct ClusterCheck {
  bool review = false;
  Uuid cluster;
};

// Used for creating, attaching, detaching and recomputing alike. The order matters: the tenant
// lookup comes before the ownership check, so a cluster outside the tenant answers 404 and its
// ownership is not disclosed by a 403.
Result<ClusterCheck> EnforceClusterAttach(const http::Ctx& c, const Services& s, const Who& w,
                                          const std::string& cluster_text) {
  auto id = Uuid::Parse(cluster_text);
  if (!id.ok()) return Error(http::Fail(400, "invalid cluster_id"));
  auto node = ClusterNodeForTenant(c.RequestContext(), *s.db, w.actor.tenant, *id);
  if (!node.ok()) {
    if (data::IsNotFound(node.error())) return Error(http::Fail(404, "cluster not found"));
    return Error(http::ServerFail("failed to load cluster", node.error()));
  }
  auto cls = nqql::ClassifyClusterForActor(c.RequestContext(), *s.db, *id, w.user->ID);
  if (cls.err) return Error(http::ServerFail("failed to check cluster ownership", cls.err));
  if (cls.decision == clusterown::Decision::Deny) {
    return Error(
        http::Fail(403, "cluster ownership: only members of the owning group can modify attribution criteria"));
  }
  return ClusterCheck{cls.decision == clusterown::Decision::Review, *id};
}

// Writes a pending record that points at the cluster both as target and as cluster. The name and
// gsig are copied into the details, so the record shows them as they were at this moment even if
// the signature changes later.
Error QueueSignaturePendingChange(const http::Ctx& c, const Services& s, const Who& w, const std::string& type,
                                  const data::GraphSignature& sig, const Uuid& cluster) {
  nlohmann::json details{{"signature_id", sig.ID.String()},
                         {"signature_name", sig.Name},
                         {"gsig", sig.Gsig},
                         {"cluster_id", cluster.String()}};
  auto ch = s.db->PendingChange()
                .Create()
                .SetChangeType(type)
                .SetChangeDetails(details)
                .SetReviewStatus("pending")
                .SetTargetNodeID(cluster)
                .SetClusterID(cluster);
  // A nil user id is left out, so the record then has no actor.
  if (!w.user->ID.IsNil()) ch.SetActorID(w.user->ID);
  auto saved = ch.Save(c.RequestContext());
  if (!saved.ok()) return http::ServerFail("failed to record the change for review", saved.error());
  return Error();
}

// After an attachment or detachment: the change queued for the owners'
// review when `review_type` names one, then the signature as it now is.
Error AnswerClusterChange(http::Ctx& c, const Services& s, const Who& w, const data::GraphSignature& sig,
                          const std::string& review_type, const Uuid& cluster) {
  if (!review_type.empty()) {
    // The link itself has already been written by the caller of this function; the record asks for
    // a review of it and does not hold it back.
    if (Error e = QueueSignaturePendingChange(c, s, w, review_type, sig, cluster)) return e;
  }
  auto fresh = ReloadSignature(c.RequestContext(), s, w.actor, sig.ID);
  if (!fresh.ok()) return http::ServerFail("failed to load signature", fresh.error());
  return SendJSON(c, 200, View(**fresh, !review_type.empty()));
}

// The computation of a selection body (compute and score).
Result<ComputeResult> ComputeBody(const http::Ctx& c, const Services& s, const Who& w) {
  SelectionInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto custom = CustomOf(in.custom_config);
  if (!custom.ok()) return custom.error();
  return ResolveCompute(c, s, w, in.node_ids, in.query, in.excluded_edge_ids, in.primary_lens, *custom);
}

Error Compute(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto r = ComputeBody(c, s, *w);
  if (!r.ok()) return r.error();
  return SendJSON(c, 200, r->ToJson());
}

Error ScoreRoute(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto r = ComputeBody(c, s, *w);
  if (!r.ok()) return r.error();
  // This route saves no signature: the selection is computed for the request and ranked against
  // stored ones. The counts in the answer describe the submitted selection, not the matches.
  auto ranked = ScoreAgainstStored(c.RequestContext(), *s.db, *r, kScoreLimit, w->actor);
  if (!ranked.ok()) return http::ServerFail("failed to rank signatures", ranked.error());
  OJ matches = OJ::array();
  for (const auto& m : *ranked) matches.push_back(m.ToJson());
  return SendJSON(c, 200, OJ{{"matches", matches}, {"node_count", r->node_count}, {"edge_count", r->edge_count}});
}

Error Create(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.name.empty()) return http::Fail(400, "name is required");
  // Filled in before the custom check and the computation, so the lens that is computed with is
  // also the one saved.
  if (in.primary_lens.empty()) in.primary_lens = std::string(kTopology);
  if (in.primary_lens == kCustom && in.custom_config.is_null()) {
    return http::Fail(400, "custom primary lens requires custom_config");
  }
  std::optional<ClusterCheck> cluster;
  if (!in.cluster_id.empty()) {
    // Checked ahead of the computation, so a refused cluster costs no graph query and leaves no
    // signature behind.
    auto chk = EnforceClusterAttach(c, s, *w, in.cluster_id);
    if (!chk.ok()) return chk.error();
    cluster = *chk;
  }
  auto custom = CustomOf(in.custom_config);
  if (!custom.ok()) return custom.error();
  auto comp = ResolveCompute(c, s, *w, in.node_ids, in.query, in.excluded_edge_ids, in.primary_lens, *custom);
  if (!comp.ok()) return comp.error();
  // The last field names the previous version; it is empty for a new signature, and Recompute
  // fills it with the old id.
  SaveInput si{in.name, in.description, in.primary_lens, *custom, std::nullopt, std::nullopt};
  if (cluster) si.cluster = cluster->cluster;
  auto saved = Save(c.RequestContext(), *s.db, si, *comp, w->actor);
  if (!saved.ok()) return http::ServerFail("failed to save signature", saved.error());
  const bool review = cluster && cluster->review;
  if (review) {
    if (Error e = QueueSignaturePendingChange(c, s, *w, "attach_signature", **saved, cluster->cluster)) return e;
  }
  return SendJSON(c, 201, View(**saved, review));
}

Error List(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  const Context& ctx = c.RequestContext();
  OJ out = OJ::array();
  if (c.Query("shared") == "true") {
    // The shared listing shows what other tenants have shared with a consortium of the caller,
    // leaving out the caller's own and archived rows. Without a consortium there is nothing to
    // match, so the query is skipped. The cluster_id and unattached filters are not read in this
    // branch.
    if (w->actor.consortia.empty()) return SendJSON(c, 200, OJ{{"signatures", out}});
    auto rows = s.db->GraphSignature()
                    .Query()
                    .Where({gs::Consortium.HasWith({data::consortium::ID.In(w->actor.consortia)}),
                            gs::Not(gs::Tenant.HasWith({data::tenant::ID(w->actor.tenant)})), gs::Archived(false)})
                    .Order(gs::CreatedAt.Desc())
                    .With(gs::Cluster)
                    .With(gs::Tenant)
                    .With(gs::Consortium)
                    .All(ctx);
    if (!rows.ok()) return http::ServerFail("failed to list signatures", rows.error());
    for (const auto& r : *rows) {
      // Creator is not loaded for these rows, so creator_email stays out; owner_org names the
      // tenant instead.
      OJ v = View(*r, false);
      v["shared"] = true;
      v["external"] = true;
      if (r->Edges.Tenant) v["owner_org"] = r->Edges.Tenant->Name;
      out.push_back(std::move(v));
    }
    return SendJSON(c, 200, OJ{{"signatures", out}});
  }
  auto q = s.db->GraphSignature().Query().Where(
      {gs::Tenant.HasWith({data::tenant::ID(w->actor.tenant)}), gs::Archived(false)});
  // Both filters narrow the same tenant query, so a cluster_id together with unattached=true
  // matches nothing.
  if (const std::string cl = c.Query("cluster_id"); !cl.empty()) {
    auto id = Uuid::Parse(cl);
    if (!id.ok()) return http::Fail(400, "invalid cluster_id");
    q.Where(gs::Cluster.HasWith({gn::ID(*id)}));
  }
  if (c.Query("unattached") == "true") q.Where(gs::Not(gs::Cluster.Has()));
  auto rows = q.Order(gs::CreatedAt.Desc()).With(gs::Cluster).With(gs::Creator).With(gs::Consortium).All(ctx);
  if (!rows.ok()) return http::ServerFail("failed to list signatures", rows.error());
  for (const auto& r : *rows) out.push_back(View(*r, false));
  return SendJSON(c, 200, OJ{{"signatures", out}});
}

Error Get(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  OJ v = View(**sig, false);
  v["sketches"] = (*sig)->Sketches;
  v["selection"] = (*sig)->Selection;
  v["query"] = (*sig)->Query;
  // The key is named after the reverse relation, but it is read here as the id of the version
  // before this one; a first version has none.
  if (auto prev = (*sig)->FkGraphSignatureNextVersions()) v["previous_version_id"] = prev->String();
  return SendJSON(c, 200, v);
}

Error StalenessRoute(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  // The limits and the caller's actor are passed along, so the check runs under the same bounds as
  // a fresh computation. Refusals use 422, as the input is the stored signature and not a request
  // body.
  auto st = CheckStaleness(c.RequestContext(), *s.db, LimitsOf(s.options), **sig, w->actor);
  if (!st.ok()) return ComputeFail(st.error(), 422);
  return SendJSON(c, 200, OJ{{"stale", st->stale}, {"scores", ScoresJson(st->scores)}});
}

// Takes no body: name, description, lens and custom config all come from the stored row, and only
// the computed content is new. The result is a separate signature whose predecessor is the old
// one, so its id differs from the id in the path.
Error Recompute(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  const data::GraphSignature& old = **sig;
  std::optional<ClusterCheck> cluster;
  // The new version is attached to the same cluster, which counts as an attachment of its own and
  // needs the same ownership check.
  if (auto cl = old.FkGraphSignatureCluster()) {
    auto chk = EnforceClusterAttach(c, s, *w, cl->String());
    if (!chk.ok()) return chk.error();
    cluster = *chk;
  }
  const Context& ctx = c.RequestContext();
  auto live = RecomputeLive(ctx, *s.db, LimitsOf(s.options), old, w->actor);
  if (!live.ok()) return ComputeFail(live.error(), 422);
  auto custom = StoredCustomConfig(old);
  if (!custom.ok()) return http::ServerFail("failed to read the custom lens", custom.error());
  SaveInput si{old.Name, old.Description, old.PrimaryLens, *custom, std::nullopt, old.ID};
  if (cluster) si.cluster = cluster->cluster;
  auto made = SaveNewVersion(ctx, *s.db, si, *live, w->actor, old.ID);
  if (!made.ok()) return http::ServerFail("failed to save the new version", made.error());
  const bool review = cluster && cluster->review;
  if (review) {
    if (Error e = QueueSignaturePendingChange(c, s, *w, "attach_signature", **made, cluster->cluster)) return e;
  }
  auto fresh = ReloadSignature(ctx, s, w->actor, (*made)->ID);
  if (!fresh.ok()) return http::ServerFail("failed to load signature", fresh.error());
  return SendJSON(c, 201, View(**fresh, review));
}

Error Attach(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  AttachInput in;
  if (Error e = reqbody::Parse(c, in); e || in.cluster_id.empty()) return http::Fail(400, "cluster_id is required");
  auto chk = EnforceClusterAttach(c, s, *w, in.cluster_id);
  if (!chk.ok()) return chk.error();
  // Review does not delay the link: it is saved in either case, and an empty review type below
  // tells AnswerClusterChange that nothing needs queueing.
  auto saved = s.db->GraphSignature().UpdateOneID((*sig)->ID).SetClusterID(chk->cluster).Save(c.RequestContext());
  if (!saved.ok()) return http::ServerFail("failed to attach signature", saved.error());
  return AnswerClusterChange(c, s, *w, **saved, chk->review ? "attach_signature" : "", chk->cluster);
}

Error Detach(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  // Held from the loaded row, since the review record still needs the cluster after the link is
  // cleared.
  auto cl = (*sig)->FkGraphSignatureCluster();
  if (!cl) return http::Fail(409, "signature is not attached to a cluster");
  auto chk = EnforceClusterAttach(c, s, *w, cl->String());
  if (!chk.ok()) return chk.error();
  auto saved = s.db->GraphSignature().UpdateOneID((*sig)->ID).ClearCluster().Save(c.RequestContext());
  if (!saved.ok()) return http::ServerFail("failed to detach signature", saved.error());
  return AnswerClusterChange(c, s, *w, **saved, chk->review ? "detach_signature" : "", *cl);
}

// Deleting an unattached signature needs only the tenant. For an attached one, Review is refused
// along with Deny, so EnforceClusterAttach, which lets Review pass, cannot be used here.
Error Remove(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  const Context& ctx = c.RequestContext();
  if (auto cl = (*sig)->FkGraphSignatureCluster()) {
    auto cls = nqql::ClassifyClusterForActor(ctx, *s.db, *cl, w->user->ID);
    if (cls.err) return http::ServerFail("failed to check cluster ownership", cls.err);
    if (cls.decision != clusterown::Decision::Allow) {
      return http::Fail(403, "cluster ownership: only members of the owning group can delete attached attribution criteria");
    }
  }
  if (Error e = s.db->GraphSignature().DeleteOneID((*sig)->ID).Exec(ctx)) {
    return http::ServerFail("failed to delete signature", e);
  }
  return SendJSON(c, 200, OJ{{"deleted", (*sig)->ID.String()}});
}

Error Share(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  ShareInput in;
  if (Error e = reqbody::Parse(c, in); e || in.consortium_id.empty()) {
    return http::Fail(400, "consortium_id is required");
  }
  auto consortium = Uuid::Parse(in.consortium_id);
  if (!consortium.ok()) return http::Fail(400, "invalid consortium_id");
  const Context& ctx = c.RequestContext();
  // Sharing follows the deletion rule: an attached signature needs Allow, and Review is refused.
  if (auto cl = (*sig)->FkGraphSignatureCluster()) {
    auto cls = nqql::ClassifyClusterForActor(ctx, *s.db, *cl, w->user->ID);
    if (cls.err) return http::ServerFail("failed to check cluster ownership", cls.err);
    if (cls.decision != clusterown::Decision::Allow) {
      return http::Fail(403, "cluster ownership: only members of the owning group can share attribution criteria");
    }
  }
  if (Error e = ShareToConsortium(ctx, *s.db, w->actor.tenant, (*sig)->ID, *consortium)) {
    if (e.Is(ErrNotMember())) return http::Fail(403, "your tenant is not a member of that consortium");
    if (data::IsNotFound(e)) return http::Fail(404, "signature not found");
    return http::ServerFail("failed to share signature", e);
  }
  auto fresh = ReloadSignature(ctx, s, w->actor, (*sig)->ID);
  if (!fresh.ok()) return http::ServerFail("failed to load signature", fresh.error());
  OJ v = View(**fresh, false);
  // Set from the request, so the answer names the consortium even if View had no relation to
  // print.
  v["consortium_id"] = consortium->String();
  return SendJSON(c, 200, v);
}

Error UnshareRoute(http::Ctx& c, const Services& s) {
  auto w = ActorFromCtx(c, s);
  if (!w) return api::NoTenantContext();
  auto sig = LoadTenantSignature(c, s, w->actor);
  if (!sig.ok()) return sig.error();
  const Context& ctx = c.RequestContext();
  // Unlike sharing, this has no cluster ownership check; owning the signature through the tenant
  // is enough.
  if (Error e = Unshare(ctx, *s.db, w->actor.tenant, (*sig)->ID)) return http::ServerFail("failed to unshare signature", e);
  // The copy loaded earlier still holds the old consortium, so printing it would show the
  // signature as shared.
  auto fresh = ReloadSignature(ctx, s, w->actor, (*sig)->ID);
  if (!fresh.ok()) return http::ServerFail("failed to load signature", fresh.error());
  return SendJSON(c, 200, View(**fresh, false));
}

// ---- settings, scoring and drift -------------------------------------------

Result<const data::User*> OrgAdmin(const http::Ctx& c) {
  // Guards the settings and scoring routes, with 403 for a user who lacks the role. The pointer
  // does not own the user; the routes below use the result only as a pass mark.
  auto caller = api::CallerAndTenant(c);
  if (!caller) return api::NoTenantContext();
  if (!accounts::IsOrgAdmin(*caller->user)) return Error(http::Fail(403, "org_admin role required"));
  return caller->user.get();
}

Error GetConfig(http::Ctx& c, const Services& s) {
  auto u = OrgAdmin(c);
  if (!u.ok()) return u.error();
  // OrgAdmin has succeeded, so a caller with a tenant exists and the second CallerAndTenant can be
  // dereferenced unchecked. The other administrator routes rely on the same order.
  auto cfg = GetOrCreateConfig(c.RequestContext(), *s.db, api::CallerAndTenant(c)->tenant->ID);
  if (!cfg.ok()) return http::ServerFail("failed to load signature config", cfg.error());
  return SendJSON(c, 200, ConfigView(**cfg));
}

Error UpdateConfig(http::Ctx& c, const Services& s) {
  auto u = OrgAdmin(c);
  if (!u.ok()) return u.error();
  ConfigPatch p;
  if (Error e = reqbody::Parse(c, p)) return http::BadRequest(e);
  // The tenant comes from the signed-in caller and the body has no tenant field, so an
  // administrator can change only their own organisation's settings.
  auto cfg = ApplyConfig(c.RequestContext(), *s.db, api::CallerAndTenant(c)->tenant->ID, p);
  if (!cfg.ok()) return http::ServerFail("failed to update signature config", cfg.error());
  return SendJSON(c, 200, ConfigView(**cfg));
}

Error RunNow(http::Ctx& c, const Services& s) {
  auto u = OrgAdmin(c);
  if (!u.ok()) return u.error();
  // Runs inside the request, so the answer waits for the run and reports how many alerts it
  // created.
  auto n = RunScoringForTenant(c.RequestContext(), *s.db, api::CallerAndTenant(c)->tenant->ID);
  if (!n.ok()) {
    const ErrorKind k = n.error().Kind();
    if (k == ErrorKind::kInternal || k == ErrorKind::kUnavailable) {
      return http::ServerFail("failed to run signature scoring", n.error());
    }
    return http::Fail(422, n.error().Message(), n.error());
  }
  return SendJSON(c, 200, OJ{{"alerts_created", *n}});
}

Error Status(http::Ctx& c, const Services& s) {
  auto u = OrgAdmin(c);
  if (!u.ok()) return u.error();
  auto st = GetScoringStatus(c.RequestContext(), *s.db, api::CallerAndTenant(c)->tenant->ID);
  if (!st.ok()) return http::ServerFail("failed to read scoring status", st.error());
  return SendJSON(c, 200, st->ToJson());
}

// Here the id in the path is a cluster, not a signature. The route is open to tenant users without
// the administrator role, and cluster ownership is not consulted; the tenant's settings supply the
// length of the drift window.
Error Drift(http::Ctx& c, const Services& s) {
  auto caller = api::CallerAndTenant(c);
  if (!caller) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid cluster id");
  if (!id.ok()) return id.error();
  const Context& ctx = c.RequestContext();
  const Uuid tenant = caller->tenant->ID;
  auto node = ClusterNodeForTenant(ctx, *s.db, tenant, *id);
  if (!node.ok()) {
    if (data::IsNotFound(node.error())) return http::Fail(404, "cluster not found");
    return http::ServerFail("failed to load cluster", node.error());
  }
  auto cfg = GetOrCreateConfig(ctx, *s.db, tenant);
  if (!cfg.ok()) return http::ServerFail("failed to load signature config", cfg.error());
  auto d = ClusterDrift(ctx, *s.db, (*cfg)->DriftWindowDays, tenant, *id);
  if (!d.ok()) return ComputeFail(d.error(), 422);
  return SendJSON(c, 200, d->ToJson());
}

void RegisterConfigRoutes(http::Router& api, const Services& s) {
  api.Get("/signature/config/", http::Bind(GetConfig, s));
  api.Put("/signature/config/", http::Bind(UpdateConfig, s));
  api.Post("/signature/scoring/run/", http::Bind(RunNow, s));
  api.Get("/signature/scoring/status/", http::Bind(Status, s));
  api.Get("/signature/cluster/:id/drift/", http::Bind(Drift, s));
}

void RegisterShareRoutes(http::Router& api, const Services& s) {
  api.Post("/signature/:id/share/", http::Bind(Share, s));
  api.Post("/signature/:id/unshare/", http::Bind(UnshareRoute, s));
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  // With no database the whole group is left unregistered, which is why the handlers use s.db
  // without a check.
  if (!s.db) return;
  // GET /signature/config/ also fits the pattern /signature/:id/, so keep this ahead of the
  // pattern in case order decides: taken as an id, the word config is not a UUID.
  RegisterConfigRoutes(api, s);
  api.Post("/signature/compute/", http::Bind(Compute, s));
  api.Post("/signature/score/", http::Bind(ScoreRoute, s));
  api.Post("/signature/", http::Bind(Create, s));
  api.Get("/signature/", http::Bind(List, s));
  api.Get("/signature/:id/", http::Bind(Get, s));
  api.Get("/signature/:id/staleness/", http::Bind(StalenessRoute, s));
  api.Post("/signature/:id/recompute/", http::Bind(Recompute, s));
  api.Post("/signature/:id/attach/", http::Bind(Attach, s));
  api.Post("/signature/:id/detach/", http::Bind(Detach, s));
  api.Delete("/signature/:id/", http::Bind(Remove, s));
  RegisterShareRoutes(api, s);
}

}  // namespace nq::signature::rest
