// Which stored signatures a tenant sees, and their ranking against a computation.
#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "signature/service.h"

#include <algorithm>

namespace nq::signature {
namespace {

namespace gs = data::graphsignature;
using OJ = nlohmann::ordered_json;

// The tenant's own signatures qualify in every case. The consortium arm is added only when there
// are memberships, so a tenant in no consortium is matched on ownership alone and no In() is built
// over an empty list.
gs::Pred AccessPredicate(const std::vector<Uuid>& consortia, const Uuid& tenant) {
  std::vector<gs::Pred> any{gs::Tenant.HasWith({data::tenant::ID(tenant)})};
  if (!consortia.empty()) any.push_back(gs::Consortium.HasWith({data::consortium::ID.In(consortia)}));
  return gs::Or(std::move(any));
}

}  // namespace

// Optional keys are left out rather than written empty or false, so a reader must take a missing
// "shared" or "external" as false.
OJ RankedMatch::ToJson() const {
  OJ out{{"signature_id", signature_id}, {"name", name}, {"gsig", gsig}};
  if (!cluster_id.empty()) out["cluster_id"] = cluster_id;
  if (!cluster_name.empty()) out["cluster_name"] = cluster_name;
  out["best_score"] = best_score;
  out["scores"] = ScoresJson(scores);
  if (shared) out["shared"] = true;
  if (!owner_org.empty()) out["owner_org"] = owner_org;
  if (external) out["external"] = true;
  return out;
}

Result<std::vector<SignaturePtr>> VisibleSignatures(const Context& ctx, const data::Client& db,
                                                    const std::vector<Uuid>& consortia, const Uuid& tenant) {
  return db.GraphSignature()
      .Query()
      .Where({AccessPredicate(consortia, tenant), gs::Archived(false)})
      .With(gs::Cluster)
      .With(gs::Tenant)
      .With(gs::Consortium)
      .All(ctx);
}

Result<std::vector<RankedMatch>> ScoreAgainstStored(const Context& ctx, const data::Client& db,
                                                    const ComputeResult& comp, int limit, const Actor& actor) {
  auto sigs = VisibleSignatures(ctx, db, actor.consortia, actor.tenant);
  if (!sigs.ok()) return Wrap(sigs.error(), "loading signatures: ");
  std::vector<RankedMatch> out;
  for (const auto& s : *sigs) {
    auto bundle = SketchBundle(*s);
    // A signature whose stored sketches don't decode is skipped, so one bad row can't fail the
    // whole ranking.
    if (!bundle.ok()) continue;
    const auto& owner = s->Edges.Tenant;
    const bool external = owner && owner->ID != actor.tenant;
    if (external) bundle->erase(std::string(kCustom));  // another tenant's custom lens is never compared
    auto scores = ScoreBundles(comp.sketches, *bundle);
    // Without a single lens score there is nothing to rank, so the signature is dropped instead of
    // being listed with 0.
    if (scores.empty()) continue;
    RankedMatch m;
    m.signature_id = s->ID.String();
    m.name = s->Name;
    m.gsig = s->Gsig;
    // The best lens decides the rank: scores of 0.4 and 0.9 give 0.9. This has to run before the
    // next line moves the scores away.
    for (const auto& l : scores) m.best_score = std::max(m.best_score, l.score);
    m.scores = std::move(scores);
    m.shared = s->FkGraphSignatureConsortium().has_value();
    m.external = external;
    if (external) m.owner_org = owner->Name;
    if (const auto& c = s->Edges.Cluster) {
      m.cluster_id = c->ID.String();
      m.cluster_name = ClusterName(*c);
    }
    out.push_back(std::move(m));
  }
  // Equal scores fall back to the id text, so the order, and with it the cut below, doesn't depend
  // on the order of the rows.
  std::sort(out.begin(), out.end(), [](const RankedMatch& a, const RankedMatch& b) {
    if (a.best_score != b.best_score) return a.best_score > b.best_score;
    return a.signature_id < b.signature_id;
  });
  // The cut comes after the sort so that it drops the weakest matches. A limit of 0 or less keeps
  // them all.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace nq::signature
