/*
 * Loads a node, the tenant's consortia and their active watch lists, then tests the node against
 * each list and stores a row per hit. A failed load ends the run with an error, while a malformed
 * expression or a failed insert costs only that list. The background entry filters follow-ups and
 * logs the error it has no caller to return to.
 */
#include "watchlist/matcher.h"

#include "consortium/membership.h"
#include "core/kvlog.h"
#include "data/client.h"
#include "data/gen/bolo.h"
#include "data/gen/bolo_match.h"
#include "data/gen/graph_node.h"
#include "graph/followups.h"

namespace nq::watchlist {

Matcher::Matcher(const data::Client& db, size_t cache_bytes) : db_(db), cache_(cache_bytes) {}

Result<Expression> Matcher::Compiled(const std::string& text) {
  if (auto hit = cache_.Find(text)) return *hit;
  auto e = Parse(text);
  if (!e.ok()) return e;
  // The cost covers the key and the tree. Parse failures are not kept, so a malformed list is
  // parsed and logged again on each run.
  cache_.Put(text, *e, text.size() + (*e)->Bytes());
  return e;
}

Result<std::vector<MatchResult>> Matcher::RunMatchersForNode(const Context& ctx, const Uuid& node,
                                                             const Uuid& tenant) {
  std::vector<MatchResult> out;
  if (node.IsNil() || tenant.IsNil()) return out;
  auto n = db_.GraphNode().Get(ctx, node);
  if (!n.ok()) return Wrap(n.error(), "loading node: ");
  auto consortia = consortium::ActiveConsortiumIDsForTenant(ctx, db_, tenant);
  if (!consortia.ok()) return Wrap(consortia.error(), "loading memberships: ");
  if (consortia->empty()) return out;
  auto bolos = db_.Bolo()
                   .Query()
                   .Where({data::bolo::Status.EQ("active"), data::bolo::ConsortiumID.In(*consortia)})
                   .All(ctx);
  if (!bolos.ok()) return Wrap(bolos.error(), "loading bolos: ");
  // These are views into the loaded node, so n must outlive the loop below.
  const NodeFields fields{(*n)->TLP, (*n)->TypeName, (*n)->SemanticLabel, &(*n)->Properties};
  for (const auto& b : *bolos) {
    auto expr = Compiled(b->Query);
    if (!expr.ok()) {
      kvlog::Warn("bolo: malformed stored expression", {{"bolo_id", b->ID.String()}, {"err", expr.error().Message()}});
      continue;
    }
    if (!(*expr)->Match(fields)) continue;
    Error err = db_.BoloMatch().Create().SetBoloID(b->ID).SetMatchedNodeID(node).SetMatchedByTenantID(tenant).Exec(ctx);
    if (err) {
      kvlog::Warn("bolo: failed to persist match", {{"bolo_id", b->ID.String()}, {"err", err.Message()}});
      continue;
    }
    // Reached only once the row is written, so a returned hit is a stored one.
    out.push_back({b->ID, b->Title});
  }
  return out;
}

void Matcher::RunMatchersBackground(const graph::NodeFollowup& f) {
  if (f.kind != graph::NodeFollowup::Kind::kMatch || f.node.IsNil() || f.tenant.IsNil()) return;
  auto r = RunMatchersForNode(Context::Background(), f.node, f.tenant);
  if (!r.ok()) {
    kvlog::Warn("bolo: background matcher failed",
                {{"node_id", f.node.String()}, {"tenant_id", f.tenant.String()}, {"err", r.error().Message()}});
  }
}

}  // namespace nq::watchlist
