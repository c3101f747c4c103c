// Sharing nodes into a consortium: the share (staged for its undo window),
// the undo, the retraction, and the summary of shares missed while the
// installation was away.
#include "api/consortium/handlers.h"
#include "consortium/membership.h"
#include "consortium/missed.h"
#include "consortium/peer_outbox.h"
#include "consortium/share.h"

#include "core/reqbody.h"
#include "data/errors.h"
#include "data/gen/graph_node.h"
#include "data/gen/peer_delivery.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::consortium {
namespace {

struct RetractInput {
  std::string reason;
};
NQ_BODY_FIELDS(RetractInput, reason)

// The membership test of the sharing routes; the answer that ends the
// request when the caller's tenant is not an active member.
Error RequireMember(const Context& ctx, const Services& s, const Uuid& consortium, const Uuid& tenant) {
  auto member = CheckMembership(ctx, *s.db, consortium, tenant);
  if (!member.ok()) return http::ServerFail("failed to verify membership", member.error());
  if (!*member) return http::Fail(403, "you are not a member of this consortium");
  return Error();
}

const PeerOutbox* Outbox(const Services& s) { return s.peer_outbox; }

}  // namespace

Error ShareNode(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  auto node = PathUuid(c, "node_id", "invalid node id");
  if (!node.ok()) return node.error();
  const Context& ctx = c.RequestContext();
  if (Error e = RequireMember(ctx, s, in->consortium, in->who.tenant->ID)) return e;
  const PeerOutbox* outbox = Outbox(s);
  if (!outbox) return http::Fail(503, "share staging not available");
  const Federation fed = Federation::Of(s);
  const Uuid user = in->who.user->ID;
  auto out = ShareNodeViaBroker(ctx, fed, *outbox, in->consortium, in->who.tenant->ID, *node, user);
  if (!out.ok()) return http::ServerFail("failed to share node", out.error());
  if (out->status == kShareSkippedTLPRed) return http::Fail(422, "TLP RED nodes cannot be shared across consortiums");
  if (out->status == kShareSkippedNotOwned) return http::Fail(404, "node not found or not yours to share");
  if (out->status == kShareAwaitingApproval) {
    return SendJSON(c, 202,
                    {{"status", kShareAwaitingApproval},
                     {"approval_id", out->approval_id.String()},
                     {"cluster_id", out->cluster_id.String()},
                     {"cluster_owner", out->cluster_owner},
                     {"expires_at", out->expires_at.UTC().RFC3339()},
                     {"node_id", node->String()},
                     {"consortium_id", in->consortium.String()},
                     {"requested_by", user.String()}});
  }
  return SendJSON(c, 202,
                  {{"pending_id", out->pending_id.String()},
                   {"undo_until", UndoUntil(outbox->Window())},
                   {"node_id", node->String()},
                   {"consortium_id", in->consortium.String()},
                   {"shared_by", user.String()}});
}

Error UndoPendingShare(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto pending = PathUuid(c, "pending_id", "invalid pending_id");
  if (!pending.ok()) return pending.error();
  const PeerOutbox* outbox = Outbox(s);
  if (!outbox) return http::Fail(404, ErrPendingShareNotFound().Message());
  // Only the tenant the share is sent for may take it back; any other
  // caller learns no more than that the id is not staged.
  if (Error e = outbox->Cancel(c.RequestContext(), *s.db, *pending, who->tenant->ID)) {
    if (e.Is(ErrPendingShareNotFound())) return http::Fail(404, e.Message(), e);
    return http::ServerFail("failed to undo share", e);
  }
  return NoContent(c);
}

Error RetractSharedNode(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  auto node_id = PathUuid(c, "node_id", "invalid node id");
  if (!node_id.ok()) return node_id.error();
  RetractInput body;
  if (Error e = reqbody::ParseOptional(c, body)) return http::Fail(400, e.Message(), e);
  const Context& ctx = c.RequestContext();
  const Uuid tenant = in->who.tenant->ID;
  if (Error e = RequireMember(ctx, s, in->consortium, tenant)) return e;
  auto node = LoadOwnNode(ctx, *s.db, *node_id, tenant);
  if (!node.ok()) {
    if (data::IsNotFound(node.error())) return http::Fail(404, "node not found");
    return http::ServerFail("failed to load node", node.error());
  }
  const Federation fed = Federation::Of(s);
  const bool relayed = !fed.broker.empty();
  auto event = AppendSigned(ctx, fed, kShare, RetractionPayload(**node, body.reason), false, "", in->consortium, tenant);
  if (!event.ok()) return http::ServerFail("failed to record retraction", event.error());
  // What is to be relayed is settled before the node changes, so a
  // retraction that cannot travel leaves the node as it was.
  std::string bytes;
  if (relayed) {
    if (!event->has_value()) return http::Fail(500, "failed to serialise retraction");
    auto encoded = EncodeSignedEvent(**event);
    if (!encoded.ok()) return http::Fail(500, "failed to serialise retraction", encoded.error());
    bytes = std::move(*encoded);
  }
  // The node's mark and a delivery per member commit together; each is then
  // sent at once, and what cannot go now is tried again by the delivery task.
  // Without a broker the retraction stands here alone: it is answered as
  // done, saying that it was not delivered.
  std::vector<Uuid> queued;
  Error marked = data::WithTx(*s.db, ctx, [&](data::Tx& tx) -> Error {
    data::Client txdb = tx.GetClient();
    if (Error e = MarkRetracted(ctx, txdb, *node_id)) return e;
    if (!relayed) return Error();
    auto ids = QueueToMembers(ctx, fed, txdb, kDeliveryRetraction, in->consortium, tenant, *node_id, bytes);
    if (!ids.ok()) return ids.error();
    queued = std::move(*ids);
    return Error();
  });
  if (marked) return http::ServerFail("failed to mark node retracted", marked);
  const RelayCounts counts = DeliverNow(ctx, fed, queued);
  const Uuid user = in->who.user->ID;
  RecordAudit(*s.db, "retract", "GraphNode", *node_id, user, tenant,
              nlohmann::ordered_json{{"consortium_id", in->consortium.String()},
                                     {"relayed", relayed},
                                     {"notified", counts.sent},
                                     {"skipped", counts.skipped}}
                  .dump());
  nlohmann::ordered_json out = {{"node_id", node_id->String()},
                                {"consortium_id", in->consortium.String()},
                                {"status", "retracted"},
                                {"reason", body.reason},
                                {"notified", counts.sent},
                                {"skipped", counts.skipped},
                                {"retracted_by", user.String()}};
  if (!relayed) out["local_ledger_only"] = true;
  return SendJSON(c, 200, out);
}

// What the caller's tenant has sent to this consortium's members: each
// delivery with its state, newest first, and the number in each state. A
// staged share (still in its undo window, recipients not yet settled) shows
// as "staged".
Error ListDeliveriesRoute(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  const Context& ctx = c.RequestContext();
  const Uuid tenant = in->who.tenant->ID;
  if (Error e = RequireMember(ctx, s, in->consortium, tenant)) return e;
  auto view = ListDeliveries(ctx, *s.db, in->consortium, tenant);
  if (!view.ok()) return http::ServerFail("failed to list deliveries", view.error());
  const auto time_text = [](const Time& t) { return t.IsZero() ? std::string() : t.UTC().RFC3339(); };
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& d : view->rows) {
    const bool staged = d->Kind == kDeliveryShare && d->RecipientTenantID.IsNil();
    std::string state = d->DeliveryState.String();
    if (staged && state == "waiting") state = "staged";
    rows.push_back({{"id", d->ID.String()},
                    {"kind", d->Kind},
                    {"recipient_tenant_id", d->RecipientTenantID.IsNil() ? "" : d->RecipientTenantID.String()},
                    {"node_id", d->SubjectID.IsNil() ? "" : d->SubjectID.String()},
                    {"state", state},
                    {"attempts", d->Attempts},
                    {"last_error", d->LastError},
                    {"due_at", time_text(d->DueAt)},
                    {"delivered_at", d->DeliveredAt ? time_text(*d->DeliveredAt) : std::string()},
                    {"created_at", time_text(d->CreatedAt)}});
  }
  return SendJSON(c, 200,
                  {{"counts", {{"waiting", view->waiting}, {"delivered", view->delivered}, {"failed", view->failed}}},
                   {"deliveries", std::move(rows)}});
}

Error GetMissedData(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  if (!s.missed_shares) return SendJSON(c, 200, nlohmann::ordered_json::object());
  auto mine = ActiveConsortiumIDs(c.RequestContext(), *s.db, who->tenant->ID);
  if (!mine.ok()) return http::ServerFail("failed to list consortiums", mine.error());
  return SendJSON(c, 200, s.missed_shares->Of(*mine));
}

Error DismissMissedData(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  if (!s.missed_shares) return NoContent(c);
  auto mine = ActiveConsortiumIDs(c.RequestContext(), *s.db, who->tenant->ID);
  if (!mine.ok()) return http::ServerFail("failed to list consortiums", mine.error());
  s.missed_shares->Dismiss(std::string(c.Param("id")), *mine);
  return NoContent(c);
}

}  // namespace nq::consortium
