/*
 * Tells the other members of each of the tenant's active consortia about a key transition. The
 * canonical transition and its signature go into one JSON body, built once. For each consortium
 * that body becomes a signed event, which is encoded and handed to the outbox for the members.
 * What goes wrong in one consortium is logged and does not keep the others from being told.
 */
#include "consortium/key_rotation.h"

#include "consortium/membership.h"
#include "consortium/peer_outbox.h"
#include "core/linelog.h"
#include "federation/signed_text.h"

namespace nq::consortium {

Result<int> FanoutKeyRotation(const Context& ctx, const Federation& fed, const std::string& broker,
                              const std::string& signature_b64, const Uuid& tenant,
                              const keyrotation::TransitionPayload& p) {
  if (!fed.db) return 0;
  auto ids = ActiveConsortiumIDsForTenant(ctx, *fed.db, tenant);
  if (!ids.ok()) return Wrap(ids.error(), "keyrotation: list consortia: ");
  if (ids->empty()) return 0;
  auto canonical = p.Canonical();
  if (!canonical.ok()) return Wrap(canonical.error(), "keyrotation: canonicalise transition: ");
  // The canonical text travels with the fields, next to the signature.
  KeyRotationPayload payload{p.KeyType,   p.OldPublicKey, p.NewPublicKey, signedtext::Timestamp(p.IssuedAt),
                             *canonical, signature_b64};
  const auto body = ToJSON(payload);
  int made = 0;
  for (const Uuid& c : *ids) {
    auto ev = AppendSigned(ctx, fed, kKeyRotation, body, false, "", c, tenant);
    if (!ev.ok()) {
      linelog::Warn("keyrotation: RecordKeyRotation failed consortium_id={} err={}", c.String(), ev.error().Message());
      continue;
    }
    // No error, but no event was made either: nothing to relay or count.
    if (!*ev) continue;
    // Counted before encoding and relaying, so the result tells of events made, not of deliveries.
    ++made;
    auto bytes = EncodeSignedEvent(**ev);
    if (!bytes.ok()) {
      linelog::Warn("keyrotation: marshal signed event failed consortium_id={} err={}", c.String(),
                    bytes.error().Message());
      continue;
    }
    // The outbox takes its broker from the Federation it is given, so a copy carries the caller's
    // broker.
    Federation to = fed;
    to.broker = broker;
    const RelayCounts n = RelayThroughOutbox(ctx, to, kDeliveryKeyRotation, c, tenant, Uuid(), *bytes);
    linelog::Info("keyrotation: fanout consortium_id={} key_type={} sent={} skipped={}", c.String(), p.KeyType, n.sent,
                  n.skipped);
  }
  return made;
}

}  // namespace nq::consortium
