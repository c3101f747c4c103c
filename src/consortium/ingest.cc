/*
 * Takes envelopes from the relay, decrypts them and applies what they carry to the local database.
 * IngestEnvelope checks the recipient, opens the ciphertext and routes by the payload's top-level
 * type, or to IngestSignedEvent when the payload has the form of a signed event. A signed event
 * must pass the checks of sender, membership, key and signature before its replay record is
 * written; the ledger entry and the effects of its type follow that record. Shares become or
 * update graph nodes in the same transaction as the record, while key rotations are mirrored
 * afterwards. IngestDeps carries the database, identity, ledger and key sources through these
 * steps, and InboxReceiver adds the key refreshes of the current poll.
 */
#include "consortium/ingest.h"

#include "consortium/membership.h"
#include "consortium/missed.h"
#include "consortium/receive.h"
#include "consortium/reshare.h"
#include "consortium/writer.h"
#include "core/linelog.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/received_event.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"
#include "federation/crypto.h"
#include "federation/envelope.h"
#include "federation/instance.h"
#include "federation/keyfiles.h"
#include "federation/statements.h"
#include "federation/tenantkeys.h"
#include "graph/followups.h"
#include "graph/node_store.h"
#include "graph/store_rows.h"
#include "graph/types.h"

#include <nlohmann/json.hpp>

namespace nq::consortium {

namespace cm = data::consortiummembership;
namespace gn = data::graphnode;
namespace re = data::receivedevent;

namespace {

// Malformed JSON, a value that is no object and a missing or non-text type all give "". A signed
// event normally gives "" too, because its type sits inside the event object, and so it falls
// through to the LooksSigned test.
std::string TopLevelType(std::string_view payload) {
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool NonEmptyText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// An object whose `signature` and `event`.`type` are non-empty texts.
bool LooksSigned(std::string_view payload) {
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !NonEmptyText(j, "signature")) return false;
  auto ev = j.find("event");
  return ev != j.end() && ev->is_object() && NonEmptyText(*ev, "type");
}

// Without an identity this is empty and Primary is the nil UUID. IngestSignedEvent reads an empty
// address as having no broker to refresh keys from.
std::string Broker(const IngestDeps& d) { return d.identity ? d.identity->broker_url : std::string(); }
Uuid Primary(const IngestDeps& d) { return d.identity ? d.identity->PrimaryTenantID() : Uuid(); }

// An unreadable time gives an empty optional inside a successful result, never an error, which is
// why the caller dereferences the result without a test. Later steps decide what an event without
// a time may do.
Result<std::optional<Time>> EventTime(const std::string& text) {
  auto t = Time::ParseRFC3339(text);
  if (!t.ok()) return std::optional<Time>();
  return std::optional<Time>(*t);
}

// properties.source_tenant_id and properties.source_node_id equal to the
// texts, by JSON path on both databases (the second is the key of an
// expression index of the migration, so it is written as the index is).
gn::Pred FromSource(const std::string& tenant, const std::string& node) {
  // The two texts are captured by value, since the predicate runs later, when the query is built.
  // They are passed as bound arguments and not joined into the SQL text.
  return gn::Pred{[tenant, node](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(gn::FieldProperties);
    if (s.dialect() == data::sql::Dialect::Postgres) {
      f.Raw("(" + col + " ->> 'source_node_id') = ").Arg(node).Raw(" AND (" + col + " ->> 'source_tenant_id') = ").Arg(tenant);
    } else {
      f.Raw("json_extract(" + col + ", '$.source_node_id') = ").Arg(node)
          .Raw(" AND json_extract(" + col + ", '$.source_tenant_id') = ").Arg(tenant);
    }
    s.Where(std::move(f));
  }};
}

// The replay record of an event: whether it was applied before. Same bytes
// again: true (nothing to do); other bytes under the same id: refused.
Result<bool> CheckReplay(const Context& ctx, const data::Client& db, const std::string& sender, const std::string& id,
                         const std::string& digest) {
  // Event ids are chosen by their senders, so the record is looked up by sender and id together:
  // the same id from two tenants names two different events.
  auto seen = db.ReceivedEvent().Query().Where({re::SenderRef.EQ(sender), re::EventRef.EQ(id)}).Only(ctx);
  if (seen.ok()) {
    if ((*seen)->Digest == digest) return true;
    return Errorf(ErrorKind::kConflict, "event {} from tenant {} was already applied with other content", id, sender);
  }
  if (!data::IsNotFound(seen.error())) return Wrap(seen.error(), "replay record: ");
  return false;
}

// A new node's enrichment and watch-list run.
void OfferFollowups(graph::FollowupQueue* q, const Uuid& tenant, const Uuid& node) {
  // A nil node id means that no node was created, as after an update or a retraction, and a null
  // queue means that follow-ups are switched off; both end here quietly.
  if (!q || node.IsNil()) return;
  q->Offer({graph::NodeFollowup::Kind::kCreated, tenant, Uuid(), node});
  q->Offer({graph::NodeFollowup::Kind::kMatch, tenant, Uuid(), node});
}

// Where the senders' keys are looked up, under the poll's refreshes.
federation::SenderKeySources Keys(const IngestDeps& d) { return {d.db, Broker(d), d.http, d.refreshes}; }

// The instants at which an event may have been signed: its time, or the
// whole second its time names (events are stamped in whole seconds); now
// for an event without a time.
std::pair<Time, Time> SigningWindow(const std::optional<Time>& at, const std::string& stamp) {
  if (!at) {
    const Time now = Time::Now();
    return {now, now};
  }
  // A stamp of 12:00:05Z covers 12:00:05 up to 12:00:05.999999999. A stamp of 12:00:05.0Z names
  // the same instant but shows a fraction, so it is taken as exact and both ends are equal.
  if (at->Nanosecond() == 0 && stamp.find('.') == std::string::npos) return {*at, at->Add(999'999'999)};
  return {*at, *at};
}

// What a sender must be to write an event of a type: an active member, the
// owner, or nothing it may write (no consortium event has that type).
enum class SenderRight { kMember, kOwner, kNone };

// Types are compared exactly, including case, and an unlisted one gets kNone. A new event type has
// to be added here before a peer can send it.
SenderRight RightFor(const std::string& type) {
  using namespace consortium;
  if (type == kShare || type == kKeyRotation || type == kLeave || type == kAcceptance) return SenderRight::kMember;
  if (type == kGenesis || type == kInvite || type == kRemoval || type == kDissolution) return SenderRight::kOwner;
  return SenderRight::kNone;
}

// An installation that joined through the owner's approval keeps no row of
// the owner: its own active membership names the approving owner in its
// note. That owner counts while no owner row of the consortium is kept here.
Result<bool> OwnerThatApprovedUs(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                 const Uuid& primary, const std::string& sender) {
  const auto of = cm::Consortium.HasWith({data::consortium::ID(consortium)});
  // This looks for an owner row of any state, revoked ones included. Once such a row exists it
  // alone decides, and the note is no longer consulted.
  auto owners = db.ConsortiumMembership().Query().Where({of, cm::Role.EQ("owner")}).Exist(ctx);
  if (!owners.ok()) return Wrap(owners.error(), "checking consortium ownership: ");
  if (*owners) return false;
  // Only our own row counts, joined and not revoked, and its note must equal the sender's id text
  // exactly. The note is therefore data that this check depends on: rewording it would make the
  // owner's events fail.
  auto ours = db.ConsortiumMembership().Query()
                  .Where({of, cm::Tenant.HasWith({data::tenant::ID(primary)}), cm::JoinedAt.NEQ(Time()),
                          cm::RevokedAt.EQ(Time()), cm::Note.EQ(sender)})
                  .Exist(ctx);
  if (!ours.ok()) return Wrap(ours.error(), "checking consortium membership: ");
  return *ours;
}

// The sender's right to the event: an active member of the event's
// consortium at the event's time, its owner for the owner's events.
Error CheckSenderRight(const Context& ctx, const IngestDeps& d, const Event& ev,
                       const std::optional<Time>& at) {
  // The type is judged first, so an unknown type is refused without a query. The membership rows
  // then decide, and the approving owner's note is the fallback for both kinds of right, because
  // an owner may also send events that ask only for membership.
  const std::string id = ev.event_id.String(), sender = ev.sender_id.String();
  const SenderRight right = RightFor(ev.type);
  if (right == SenderRight::kNone) {
    return Errorf(ErrorKind::kForbidden, "event {} from tenant {} has type {}, which is no consortium event", id,
                  sender, Quote(ev.type));
  }
  const bool owner = right == SenderRight::kOwner;
  const auto [from, to] = SigningWindow(at, ev.timestamp);
  // The whole window is passed and not only its start, since a stamp in whole seconds does not
  // tell at which instant within that second the event was signed.
  auto held = CheckMembershipDuring(ctx, *d.db, ev.consortium_id, ev.sender_id, from, to, owner);
  if (!held.ok()) return held.error();
  if (!*held) {
    held = OwnerThatApprovedUs(ctx, *d.db, ev.consortium_id, Primary(d), sender);
    if (!held.ok()) return held.error();
  }
  if (*held) return Error();
  if (owner) {
    return Errorf(ErrorKind::kForbidden, "event {} ({}) from tenant {}: only the owner of consortium {} sends it", id,
                  ev.type, sender, ev.consortium_id.String());
  }
  return Errorf(ErrorKind::kForbidden, "event {} from tenant {}: the sender was no active member of consortium {} at {}",
                id, sender, ev.consortium_id.String(), ev.timestamp);
}

// The sender's key verifies no event stamped at or after its end. A key
// without an end here may have one at the broker: the history is refreshed
// first (once per poll), and a failed refresh refuses the event.
Error CheckKeyNotEnded(const Context& ctx, const IngestDeps& d, const SignedEvent& s,
                       const std::string& sender, const std::optional<Time>& at) {
  auto row = federation::MirroredSigningKey(ctx, *d.db, sender, s.sender_public_key);
  if (!row.ok()) return row.error();
  // A key whose end is already known here needs no refresh. With no row, or a row without an end,
  // silence is not proof that the key is still valid, so the history is fetched and the row read
  // again.
  if (!*row || !(*row)->RevokedAt) {
    if (Error e = federation::RefreshSenderKeys(ctx, Keys(d), sender)) {
      return Wrap(e, "no confirmed signing key for sender tenant " + sender + ": refreshing its key history: ");
    }
    row = federation::MirroredSigningKey(ctx, *d.db, sender, s.sender_public_key);
    if (!row.ok()) return row.error();
  }
  // After a successful refresh, a key that still has no end, or no row at all, passes.
  if (!*row || !(*row)->RevokedAt) return Error();
  const Time end = *(*row)->RevokedAt;
  // The comparison is strict: with an end of 12:00:05, an event stamped 12:00:04 passes and one
  // stamped 12:00:05 is refused. An event without a readable time can't be placed before the end,
  // so it is refused as well.
  if (at && end > *at) return Error();
  return Errorf(ErrorKind::kForbidden, "event {}: the signing key of sender tenant {} ended at {}, before the event's time {}",
                s.event.event_id.String(), sender, end.UTC().RFC3339(), s.event.timestamp);
}

// A peer's share is taken in only below TLP:RED and of a node type our tenant
// knows (a base type or one of its active schema); a retraction always is.
Error CheckPeerShare(const Context& ctx, const IngestDeps& d, const Event& ev) {
  // This runs before the replay record is written, so a refused share leaves no record, ledger
  // entry or node behind.
  if (ev.type != kShare) return Error();
  const nlohmann::json p = nlohmann::json::parse(ev.payload, nullptr, false);
  if (!p.is_object()) return Error();  // refused when materialised
  auto text = [&](const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A retraction is let through before the level and type are looked at; otherwise a node already
  // held here could not be withdrawn after its type had left our schema.
  if (text("status") == "retracted") return Error();
  const std::string id = ev.event_id.String(), sender = ev.sender_id.String();
  // The level is compared without regard to case, so "RED" and "Red" are refused like "red".
  if (strings::EqualFold(text("tlp"), "red")) {
    return Errorf(ErrorKind::kForbidden, "share event {} from tenant {} is TLP:RED, which is never taken in from a peer",
                  id, sender);
  }
  const std::string type = text("node_type_name");
  // A missing type name passes here because MaterializeSharedNode reports it. Base types pass
  // without a schema look-up.
  if (type.empty() || graph::IsBaseNodeType(type)) return Error();
  graph::WriteLookups look(ctx, *d.db, Primary(d));
  auto defs = look.Definitions();
  // ErrUnknownType is no failure of the check: it leads to the refusal below. Other errors are
  // returned as they are, so that a database fault is not reported as an unknown type.
  if (!defs.ok() && !defs.error().Is(graph::ErrUnknownType())) return Wrap(defs.error(), "checking the node type: ");
  if (defs.ok() && (*defs)->FindNode(type)) return Error();
  return Errorf(ErrorKind::kForbidden, "share event {} from tenant {} is of node type {}, which tenant {} does not know",
                id, sender, Quote(type), Primary(d).String());
}

// The signing keys of the senders of peer messages, found as those of
// signed events are.
SenderKeyAt SenderKeys(const IngestDeps& d) {
  // The closure holds d by reference, so it must not outlive the IngestDeps it was made from.
  // IngestEnvelope uses it only within its own call.
  return [&d](const Context& ctx, const std::string& sender, const Time& at, bool refresh) -> Result<std::string> {
    // The result of the refresh is dropped on purpose: the look-up that follows works with the
    // history held here and reports its own error.
    if (refresh) (void)federation::RefreshSenderKeys(ctx, Keys(d), sender);
    return federation::LookupSenderSigningKeyAt(ctx, Keys(d), sender, at);
  };
}

}  // namespace

// An error means the envelope was refused or failed; success also covers payloads that were
// dropped or already applied. The recipient is checked before decryption, so an envelope for
// another tenant is never opened.
Error IngestEnvelope(const Context& ctx, const IngestDeps& d, const relay::Envelope& env) {
  const std::string ours = d.identity ? d.identity->InstanceTenantID() : std::string();
  // An installation without a tenant id accepts nothing, which also keeps an empty recipient from
  // matching an empty id of our own. Case is ignored in the comparison.
  if (ours.empty() || !strings::EqualFold(env.recipient_tenant_id, ours)) {
    return Errorf(ErrorKind::kForbidden, "the envelope is addressed to tenant {}, not to tenant {}",
                  Quote(env.recipient_tenant_id), ours);
  }
  auto sealed = Unbase64(env.ciphertext);
  if (!sealed.ok()) return Wrap(sealed.error(), "decode ciphertext: ");
  auto key = d.identity ? d.identity->EncryptionKey() : nullptr;
  if (!key) return NewError("decrypt: no encryption key");
  auto plain = relay::DecryptPayload(*key, *sealed);
  if (!plain.ok()) return Wrap(plain.error(), "decrypt: ");
  const std::string type = TopLevelType(*plain);
  const Receiver r{d.db, d.hub, Primary(d), SenderKeys(d)};
  // The typed messages are tried before the signed form, so a payload with one of these top-level
  // types goes to its handler even if it also carries a signature. The envelope's sender is handed
  // on with it, except for a reshare request.
  if (type == kInviteAcceptType) return IngestInviteAcceptance(ctx, r, *plain, env.sender_tenant_id);
  if (type == kMemberApprovedType) return IngestMemberApproval(ctx, r, *plain, env.sender_tenant_id);
  if (type == kReshareRequestType) return IngestReshareRequest(*plain);
  if (type == kSchemaPublishedType) {
    return IngestSchemaPublication(ctx, r, *plain, env.sender_tenant_id);
  }
  if (LooksSigned(*plain)) return IngestSignedEvent(ctx, d, *plain, env);
  // An unknown payload counts as handled: it is logged with its size only, not its content, and
  // success is returned.
  linelog::Debug("[-] relay poller: dropping unrecognized payload ({} bytes)", plain->size());
  return Error();
}

// The order of the steps matters. Sender, membership, key, signature and share rules are checked
// first, and no replay record or ledger entry is written until all have passed. The replay record
// then comes before the ledger and the effects, so that a second delivery of the event stops at
// CheckReplay.
Error IngestSignedEvent(const Context& ctx, const IngestDeps& d, std::string_view payload,
                        const relay::Envelope& env) {
  auto s = DecodeSignedEvent(payload);
  if (!s.ok()) return Wrap(s.error(), "unmarshal signed event: ");
  const Event& ev = s->event;
  const std::string& sender = env.sender_tenant_id;
  // The sender names itself in the event; a peer writes under no other name.
  if (!relay::IsUuidText(sender) || ev.sender_id.String() != sender) {
    return Errorf(ErrorKind::kForbidden, "event {} names sender {} but the envelope came from tenant {}",
                  ev.event_id.String(), ev.sender_id.String(), Quote(sender));
  }
  const Uuid primary = Primary(d);
  // Our own tenant must belong to the consortium as well; the sender's membership alone is not
  // enough to bring its events in here.
  auto member = CheckMembership(ctx, *d.db, ev.consortium_id, primary);
  if (!member.ok()) return Wrap(member.error(), "checking consortium membership: ");
  if (!*member) {
    return Errorf(ErrorKind::kForbidden, "event {} is for consortium {}, of which tenant {} is no active member",
                  ev.event_id.String(), ev.consortium_id.String(), primary.String());
  }
  auto at = EventTime(ev.timestamp);
  if (Error e = CheckSenderRight(ctx, d, ev, *at)) return e;
  auto key = federation::LookupSenderSigningKeyAt(ctx, Keys(d), sender, *at);
  if (!key.ok()) return Wrap(key.error(), "no confirmed signing key for sender tenant " + sender + ": ");
  // An empty key with no error means that the look-up worked but found none for that time, so it
  // needs its own refusal.
  if (key->empty()) return Errorf(ErrorKind::kForbidden, "no confirmed signing key for sender tenant {}", sender);
  // The refresh is tried only on a mismatch and only when there is a broker and an HTTP client to
  // ask. Its failure is ignored because the old answer would still differ and be refused below.
  if (*key != s->sender_public_key && !Broker(d).empty() && d.http) {
    // The sender may have rotated since our copy of its history was made:
    // refresh it from the broker (verified statements only) and look again.
    (void)federation::RefreshSenderKeys(ctx, Keys(d), sender);
    key = federation::LookupSenderSigningKeyAt(ctx, Keys(d), sender, *at);
    if (!key.ok()) return Wrap(key.error(), "no confirmed signing key for sender tenant " + sender + ": ");
  }
  // For example, with a stamp of 12:00:05 and a rotation at 12:00:05.4, the look-up at 12:00:05
  // finds the old key and the one at 12:00:05.999999999 the new one. A stamp with a fraction is
  // exact and gets no second chance.
  if (*key != s->sender_public_key && *at && (*at)->Nanosecond() == 0 &&
      ev.timestamp.find('.') == std::string::npos) {
    // Event times are whole seconds: an event stamped t was signed at some
    // instant of [t, t+1s). A rotation within that second makes the key of
    // its end the signer's, which the first look-up (at t) does not see.
    key = federation::LookupSenderSigningKeyAt(ctx, Keys(d), sender, (*at)->Add(999'999'999));
    if (!key.ok()) return Wrap(key.error(), "no confirmed signing key for sender tenant " + sender + ": ");
  }
  // Verify uses the key embedded in the message, so this comparison is what connects that key to
  // the sender. Without it the signature would only show that some key holder signed.
  if (*key != s->sender_public_key) {
    return Errorf(ErrorKind::kForbidden, "sender pubkey mismatch \xE2\x80\x94 embedded differs from PKI active at {}",
                  ev.timestamp);
  }
  // The look-ups above may have been answered from a local history that lacks the key's end, so
  // the end is confirmed separately, even when the keys matched at the first try.
  if (Error e = CheckKeyNotEnded(ctx, d, *s, sender, *at)) return e;
  if (Error e = Verify(*s)) return Wrap(e, "signature verification failed: ");
  if (Error e = CheckPeerShare(ctx, d, ev)) return e;

  // The digest covers the event alone, not the signature or the broker's signature beside it. Two
  // deliveries that differ only there count as the same event.
  auto bytes = EncodeEvent(ev);
  if (!bytes.ok()) return Wrap(bytes.error(), "unmarshal signed event: ");
  const std::string digest = fedcrypto::Sha256Hex(*bytes);
  const std::string id = ev.event_id.String();
  auto seen = CheckReplay(ctx, *d.db, sender, id, digest);
  if (!seen.ok()) return seen.error();
  if (*seen) {
    linelog::Debug("[-] relay poller: event {} from tenant {} already applied", id, sender);
    return Error();
  }
  // The client is a parameter because the record is written inside the share's transaction in one
  // case and directly in the others.
  auto record = [&](const data::Client& db) -> Error {
    auto rec = db.ReceivedEvent().Create().SetSenderRef(sender).SetEventRef(id).SetDigest(digest).Save(ctx);
    return rec.ok() ? Error() : Wrap(rec.error(), "replay record: ");
  };
  // A share's record and node commit together; a share that cannot be
  // materialised keeps its record and ledger entry, without the node.
  Error materialised;
  Uuid made;
  Error recorded;
  if (ev.type == kShare) {
    recorded = data::WithTx(*d.db, ctx, [&](data::Tx& tx) -> Error {
      const data::Client txdb = tx.GetClient();
      // Writing the record first lets a second run of the same event fail before it touches the
      // node.
      if (Error e = record(txdb)) return e;
      // The copy shares all resources of d except the database client, which now points into the
      // transaction. It must not be used after the transaction ends.
      IngestDeps in_tx = d;
      in_tx.db = &txdb;
      in_tx.followups = nullptr;  // handed on after the commit
      materialised = MaterializeSharedNode(ctx, in_tx, *s, env, &made);
      // Returning the node's error rolls back the record together with any partial node. The error
      // is also kept outside the lambda, so that the caller can tell it from a failed record.
      return materialised;
    });
    // Both errors are set only when the node failed, and then the record is written again on its
    // own. If the record itself failed, materialised is still empty and the error goes on to the
    // replay check below.
    if (recorded && materialised) recorded = record(*d.db);
  } else {
    recorded = record(*d.db);
  }
  // Suppose two runs pass the first check and the other one records first. This one then reads
  // that record: equal content is a success, other content a conflict, and with no record found
  // the write error is returned.
  if (recorded) {
    // A record made meanwhile decides as above.
    auto again = CheckReplay(ctx, *d.db, sender, id, digest);
    if (!again.ok()) return again.error();
    if (*again) return Error();
    return recorded;
  }

  Federation fed;
  fed.db = d.db;
  fed.ledger = d.ledger;
  // The replay record is already committed, so a new delivery would stop at CheckReplay and not
  // reach this append. The failure is therefore logged and the event's effects still go ahead.
  if (Error e = AppendReceivedEvent(ctx, fed, *s)) {
    linelog::Warn("[!] relay poller: local ledger append failed: {}", e.Message());
  }
  if (ev.type == kShare) {
    if (materialised) {
      linelog::Warn("[!] relay poller: materialise failed for event {}: {}", id, materialised.Message());
    } else {
      // The follow-ups wait until here because the node must be committed before a queue worker
      // looks for it. The id is nil when the share only updated or retracted a node, and then
      // nothing is offered.
      OfferFollowups(d.followups, Primary(d), made);
      linelog::Info("[-] relay poller: materialised share event {} from tenant {} in consortium {}", id, sender,
                    ev.consortium_id.String());
    }
  } else if (ev.type == kKeyRotation) {
    // A failed mirror is logged and not returned: the event stays recorded and in the ledger.
    if (Error e = MaterializePeerKeyRotation(ctx, d, *s, env)) {
      linelog::Warn("[!] relay poller: key_rotation mirror failed for event {}: {}", id, e.Message());
    } else {
      linelog::Info("[-] relay poller: mirrored key_rotation {} from tenant {}", id, sender);
    }
  } else {
    linelog::Debug("[-] relay poller: ledger-only event {} (type={}) from tenant {}", id, ev.type, sender);
  }
  return Error();
}

// No match is a null pointer with success, so callers must test both the result and the pointer.
// The type name is part of the match: the same source node shared under another type is a
// different node here.
Result<std::shared_ptr<data::GraphNode>> FindSharedNode(const Context& ctx, const data::Client& db,
                                                        const std::string& type_name,
                                                        const std::string& source_tenant,
                                                        const std::string& source_node_id, const Uuid& tenant) {
  auto n = db.GraphNode()
               .Query()
               .Where(gn::TypeName(type_name))
               .Where(gn::Org.HasWith({data::tenant::ID(tenant)}))
               .Where(FromSource(source_tenant, source_node_id))
               .First(ctx);
  if (!n.ok()) {
    if (data::IsNotFound(n.error())) return std::shared_ptr<data::GraphNode>();
    return n.error();
  }
  return n;
}

// The payload is applied in one of three ways: a retraction archives the node held here, a share
// of a known source node updates it, and any other share creates one. The source tenant and source
// node id decide which, so they are written into the properties as well as searched for.
Error MaterializeSharedNode(const Context& ctx, const IngestDeps& d, const SignedEvent& s,
                            const relay::Envelope& env, Uuid* created) {
  const Event& ev = s.event;
  if (ev.type != kShare) return Error();
  const nlohmann::json p = nlohmann::json::parse(ev.payload, nullptr, false);
  if (!p.is_object()) return NewError("unmarshal share payload: not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type_name = text("node_type_name");
  auto node_id = Uuid::Parse(text("node_id"));
  if (!node_id.ok() || node_id->IsNil() || type_name.empty()) return NewError("payload missing node_id or type_name");
  // Missing properties, or ones that are no object, count as empty, so a share without them still
  // yields a node that holds its source fields.
  nlohmann::json props = nlohmann::json::object();
  if (auto it = p.find("properties"); it != p.end() && it->is_object()) props = *it;
  const std::string source_tenant = env.sender_tenant_id.empty() ? ev.sender_id.String() : env.sender_tenant_id;
  // These four are set after the sender's properties are copied and overwrite members of the same
  // name. FromSource finds the node by the last two, so a peer's own values there must not remain.
  props["share_event_id"] = ev.event_id.String();
  props["source_consortium_id"] = ev.consortium_id.String();
  props["source_tenant_id"] = source_tenant;
  props["source_node_id"] = node_id->String();
  const Uuid primary = Primary(d);
  // A share without a level gets the least restrictive one, "white".
  const std::string tlp = text("tlp").empty() ? "white" : text("tlp");

  auto found = FindSharedNode(ctx, *d.db, type_name, source_tenant, node_id->String(), primary);
  if (!found.ok()) return Wrap(found.error(), "lookup existing shared node: ");
  // A retraction changes only the status and the archived flag and keeps the node's content. If
  // the node was never seen here there is nothing to withdraw, which counts as success.
  if (text("status") == "retracted") {
    if (!*found) {
      linelog::Warn("[!] relay poller: retraction for unseen event {} -- skipping", ev.event_id.String());
      return Error();
    }
    auto u = d.db->GraphNode().UpdateOneID((*found)->ID).SetStatus("retracted").SetArchived(true).Save(ctx);
    return u.ok() ? Error() : u.error();
  }
  if (*found) {
    // The level is validated before the update, so an unknown one leaves the node unchanged. The
    // properties are then replaced as a whole: one that the sender has dropped since the last
    // share disappears here too.
    auto level = graph::CheckTLP(tlp);
    if (!level.ok()) return level.error();
    auto u = d.db->GraphNode().UpdateOneID((*found)->ID).SetProperties(props).SetTLP(*level).Save(ctx);
    return u.ok() ? Error() : u.error();
  }
  graph::RawNodeOptions opts;
  opts.source_system = "relay_ingest";
  opts.semantic_label = text("semantic_label");
  // The consortium exists here: the event passed the membership check.
  opts.consortium = ev.consortium_id;
  auto made = graph::CreateNodeRaw(ctx, *d.db, type_name, tlp, props, Uuid(), primary, opts);
  if (!made.ok()) return Wrap(made.error(), "create shared node: ");
  // The id is reported only on this path, which is how the caller distinguishes a new node from an
  // update or a retraction.
  if (created) *created = (*made)->ID;
  // Within IngestSignedEvent the queue in d is null, so this offers nothing there and the caller
  // does it after the commit. A caller that passes a queue gets the follow-ups at once.
  OfferFollowups(d.followups, primary, (*made)->ID);
  return Error();
}

Error MaterializePeerKeyRotation(const Context& ctx, const IngestDeps& d, const SignedEvent& s,
                                 const relay::Envelope& env) {
  const nlohmann::json p = nlohmann::json::parse(s.event.payload, nullptr, false);
  if (!p.is_object()) return NewError("parse KeyRotationPayload: not a JSON object");
  KeyRotationPayload k;
  // The members are copied through a table of names and targets. An absent or null one stays
  // empty, while one of another type, such as a number, fails the whole payload.
  for (auto [key, dest] : {std::pair{"key_type", &k.key_type}, std::pair{"old_public_key", &k.old_public_key},
                           std::pair{"new_public_key", &k.new_public_key}, std::pair{"issued_at", &k.issued_at},
                           std::pair{"transition_canonical", &k.transition_canonical},
                           std::pair{"transition_signature", &k.transition_signature}}) {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("parse KeyRotationPayload: {} is not a string", key);
    *dest = it->get<std::string>();
  }
  const std::string& sender = env.sender_tenant_id;
  // An unreadable time becomes the zero time here because it serves only for the key look-up
  // below. The same text is parsed strictly before the rotation is recorded.
  const Time issued_or_zero = Time::ParseRFC3339(k.issued_at).value_or(Time());
  if (!k.transition_signature.empty() && !k.transition_canonical.empty()) {
    auto sig = Unbase64(k.transition_signature);
    if (!sig.ok()) return Wrap(sig.error(), "decode transition signature: ");
    std::string pem;
    if (k.key_type == "signing") {
      // A new signing key is vouched for by the key it replaces.
      pem = k.old_public_key;
    } else if (k.key_type == "encryption") {
      // An encryption key does not sign, so its change is vouched for by the sender's signing key
      // that was active at the time of issue. That key must already be in the mirror.
      auto active = tenantkeys::ActiveAt(ctx, *d.db, sender, "signing", issued_or_zero);
      if (!active.ok()) return active.error();
      if (active->empty()) return Errorf("no signing key known for tenant {} at {}", sender, k.issued_at);
      pem = *active;
    } else {
      return Errorf("unknown key_type {}", Quote(k.key_type));
    }
    auto pub = identity::DecodePubKeyPEM(pem);
    if (!pub.ok()) return Wrap(pub.error(), "decode inner pub PEM: ");
    if (Error e = keyrotation::Verify(*pub, k.transition_canonical, *sig)) return Wrap(e, "inner transition signature: ");
    // The statement must speak of this rotation: this sender, this key type,
    // these keys.
    auto st = keyrotation::Parse(k.transition_canonical);
    // The statement is parsed only after its signature has passed. A valid signature alone would
    // also fit a statement about some other rotation, hence the comparison of tenant, type and
    // both keys.
    if (!st.ok()) return Wrap(st.error(), "inner transition statement: ");
    if (st->TenantID != sender || st->KeyType != k.key_type || st->OldPublicKey != k.old_public_key ||
        st->NewPublicKey != k.new_public_key) {
      return NewError("inner transition statement: it names another tenant, key type or key");
    }
  }
  auto issued = Time::ParseRFC3339(k.issued_at);
  if (!issued.ok()) return Wrap(issued.error(), "parse issued_at: ");
  // The signature and statement are stored with the keys, so the mirrored rotation keeps the proof
  // that came with it.
  if (Error e = tenantkeys::RecordRotation(ctx, *d.db, sender, k.key_type, k.old_public_key, k.new_public_key, *issued,
                                           k.transition_signature, k.transition_canonical)) {
    return Wrap(e, "record rotation in mirror: ");
  }
  return Error();
}

Error InboxReceiver::Receive(const Context& ctx, const relay::Envelope& env,
                             federation::KeyRefreshes& refreshes) const {
  // The method is const and refreshes belongs to the current poll, so a local copy takes the
  // pointer and deps_ stays unchanged. The pointer is used only during this call, while senders
  // are refreshed through the state shared by the poll.
  IngestDeps deps = deps_;
  deps.refreshes = &refreshes;
  return IngestEnvelope(ctx, deps, env);
}

// The relay's report is converted entry by entry, keyed by the same ids, and merged in one call.
// Without a store for missed events the report is dropped.
void InboxReceiver::Missed(const std::map<std::string, relay::MissedConsortium>& report) const {
  if (!missed_) return;
  std::map<std::string, MissedSummary> summary;
  for (const auto& [id, m] : report) summary.emplace(id, MissedSummary{m.count, m.senders, m.since_seq});
  missed_->Merge(summary);
}

}  // namespace nq::consortium
