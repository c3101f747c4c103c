/*
 * Turns messages that peers send through the relay into changes of the local consortium rows. The
 * handlers that take a `Receiver` parse the payload, check its signature under the sender's key,
 * and only then look at or change rows through `db`. Joining takes two messages: an acceptance
 * marks the inviter's invite as pending, and the later approval activates the membership row
 * waiting at the invitee. Both end in a conditional update whose row count tells whether this
 * delivery made the change, and the hub hears of it only then. An empty `Error` also answers a
 * repeated delivery that finds the work done.
 */
#include "consortium/receive.h"

#include "consortium/membership.h"
#include "consortium/reshare.h"
#include "consortium/service.h"
#include "core/events.h"
#include "core/linelog.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

namespace nq::consortium {

namespace ci = data::consortiuminvite;
namespace cm = data::consortiummembership;

namespace {

// The text member `key` of a message object; empty when absent or not a text.
std::string MessageText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Guarantees an object to its callers, which look members up by key. An array or a bare number is
// valid JSON but is refused just as broken text is.
Result<nlohmann::json> ParseMessage(std::string_view payload, const char* what) {
  // The last argument turns exceptions off: malformed bytes from a peer give a discarded value,
  // which the next line tests, instead of a throw.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return NewError(ErrorKind::kInvalidInput, std::string("unmarshal ") + what + ": not a JSON object");
  }
  return j;
}

// Gives a parse failure the kind kInvalidInput, so a bad id in a message counts as bad input.
// `what` is put in front of the error text and brings its own colon and space.
Result<Uuid> ParseMessageId(const std::string& text, const char* what) {
  auto id = Uuid::Parse(text);
  if (!id.ok()) return Wrap(WithKind(ErrorKind::kInvalidInput, id.error()), what);
  return id;
}

}  // namespace

// Moves an invite from waiting to pending and records who accepted it. Approved stays false, since
// the owner still has to decide.
Error IngestInviteAcceptance(const Context& ctx, const Receiver& r, std::string_view payload,
                             const std::string& sender) {
  auto msg = ParseMessage(payload, "invite acceptance");
  if (!msg.ok()) return msg.error();
  auto invite_id = ParseMessageId(MessageText(*msg, "invite_id"), "invalid invite_id: ");
  if (!invite_id.ok()) return invite_id.error();
  auto invitee = ParseMessageId(MessageText(*msg, "invitee_tenant_id"), "invalid invitee_tenant_id: ");
  if (!invitee.ok()) return invitee.error();
  // The signature proves only who sent the message, so the tenant named inside must be that
  // sender; otherwise one tenant could accept in another's name.
  if (sender != invitee->String()) {
    return Errorf(ErrorKind::kForbidden, "invite acceptance for tenant {} was sent by tenant {}", invitee->String(),
                  sender);
  }
  if (Error e = VerifyPeerMessage(ctx, r.sender_keys, *msg, sender)) return Wrap(e, "invite acceptance: ");
  const data::Client& db = *r.db;
  // An approved invite is filtered out here, so it gets the same not-found answer as an unknown
  // id.
  auto inv = db.ConsortiumInvite().Query().Where({ci::ID(*invite_id), ci::Approved.EQ(false)}).Only(ctx);
  if (!inv.ok()) {
    if (data::IsNotFound(inv.error())) {
      return Errorf(ErrorKind::kNotFound, "invite {} not found locally \xE2\x80\x94 may already be processed",
                    invite_id->String());
    }
    return Wrap(inv.error(), "loading invite: ");
  }
  // The token's hash as its registration gave it to the broker: whoever
  // holds it was given the token.
  const std::string proof = MessageText(*msg, "token_hash");
  const std::string& want = (*inv)->TokenHash;
  // The size test must come first: CRYPTO_memcmp reads `want.size()` bytes from both sides and
  // would run past a shorter proof. An empty stored hash is refused because an empty proof would
  // otherwise match it over zero bytes. The comparison's time does not depend on where the two
  // differ.
  if (proof.size() != want.size() || want.empty() || CRYPTO_memcmp(proof.data(), want.data(), want.size()) != 0) {
    return Errorf(ErrorKind::kForbidden, "invite acceptance for invite {} from tenant {}: no proof of the invitation token",
                  invite_id->String(), sender);
  }
  // Stands before the expiry check, so an acceptance delivered again after the invite ran out is
  // still answered without error.
  if ((*inv)->Pending) return Error();
  // An invite whose expiry is exactly now has already expired.
  if ((*inv)->ExpiresAt.Sub(Time::Now()) <= 0) {
    return Errorf(ErrorKind::kInvalidInput, "invite {} has expired", invite_id->String());
  }
  auto have = db.Tenant().Query().Where(data::tenant::ID(*invitee)).Exist(ctx);
  if (!have.ok()) return Wrap(have.error(), "find/create invitee tenant: ");
  // A tenant not known here gets a row under its own id, with a placeholder name from the id's
  // first eight characters: 1b4e28ba-... becomes "external-1b4e28ba".
  if (!*have) {
    auto t = db.Tenant().Create().SetID(*invitee).SetName("external-" + invitee->String().substr(0, 8)).Save(ctx);
    if (!t.ok()) return Wrap(t.error(), "find/create invitee tenant: ");
  }
  // Conditional on the invite still waiting, so a second delivery racing the
  // first changes nothing further.
  auto n = db.ConsortiumInvite().Update()
               .Where({ci::ID(*invite_id), ci::Pending.EQ(false), ci::Approved.EQ(false)})
               .SetPending(true)
               .SetAcceptedAt(Time::Now())
               .SetInviteeTenantID(*invitee)
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "marking invite pending: ");
  // Zero rows means the invite stopped waiting after it was read above; returning here keeps the
  // log line and the event to the delivery that changed it.
  if (*n == 0) return Error();
  linelog::Info("[-] relay poller: invite {} accepted by tenant {} -- awaiting owner approval", invite_id->String(),
                invitee->String());
  events::Publish(r.hub, "consortium_invite_pending", nlohmann::json{{"invite_id", invite_id->String()}},
                  r.primary_tenant);
  return Error();
}

// Activates our own membership by setting JoinedAt on a row that already exists; an approval
// creates neither a consortium nor a membership.
Error IngestMemberApproval(const Context& ctx, const Receiver& r, std::string_view payload,
                           const std::string& sender) {
  auto msg = ParseMessage(payload, "member approval");
  if (!msg.ok()) return msg.error();
  if (Error e = VerifyPeerMessage(ctx, r.sender_keys, *msg, sender)) return Wrap(e, "member approval: ");
  auto consortium = ParseMessageId(MessageText(*msg, "consortium_id"), "invalid consortium_id in approval: ");
  if (!consortium.ok()) return consortium.error();
  const data::Client& db = *r.db;
  const std::string id = consortium->String();
  auto c = db.Consortium().Get(ctx, *consortium);
  if (!c.ok()) {
    if (data::IsNotFound(c.error())) {
      return Errorf(ErrorKind::kNotFound, "approval for consortium {}: no acceptance of ours awaits it", id);
    }
    return Wrap(c.error(), "find consortium " + id + ": ");
  }
  auto member = CheckMembership(ctx, db, *consortium, r.primary_tenant);
  if (!member.ok()) return Wrap(member.error(), "check existing membership: ");
  // A repeated approval ends here, before the owner and pending-row checks, which it could no
  // longer pass once JoinedAt is set.
  if (*member) return Error();
  // An owner here other than the approving tenant: the consortium is not the
  // one our acceptance joined, and no peer approves us into it.
  auto owners = db.ConsortiumMembership().Query()
                    .Where({cm::Consortium.HasWith({data::consortium::ID(*consortium)}), cm::Role.EQ("owner"),
                            cm::RevokedAt.EQ(Time())})
                    .With(cm::Tenant)
                    .All(ctx);
  if (!owners.ok()) return Wrap(owners.error(), "check consortium owner: ");
  // Each unrevoked owner must be the sender, so a second owner is enough to refuse, as is one
  // whose tenant is missing. With no owner row the loop passes, and the Note condition of the
  // update below decides alone.
  for (const auto& o : *owners) {
    if (!o->Edges.Tenant || o->Edges.Tenant->ID.String() != sender) {
      return Errorf(ErrorKind::kForbidden, "approval for consortium {} from tenant {}: the consortium has another owner",
                    id, sender);
    }
  }
  // Only the pending row our own acceptance recorded, which names the
  // inviting tenant, becomes active.
  auto n = db.ConsortiumMembership().Update()
               .Where({cm::Consortium.HasWith({data::consortium::ID(*consortium)}),
                       cm::Tenant.HasWith({data::tenant::ID(r.primary_tenant)}), cm::JoinedAt.EQ(Time()),
                       cm::RevokedAt.EQ(Time()), cm::Note.EQ(sender)})
               .SetJoinedAt(Time::Now())
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "activating consortium membership: ");
  // Unlike in the acceptance handler, zero rows is an error here: no row of ours is unjoined,
  // unrevoked and noted with this sender.
  if (*n == 0) {
    return Errorf(ErrorKind::kForbidden, "approval for consortium {} from tenant {}: no acceptance of ours awaits it",
                  id, sender);
  }
  linelog::Info("[-] relay poller: joined consortium {} ({}) as member", Quote((*c)->Name), id);
  events::Publish(r.hub, "consortium_updated", nlohmann::json{{"consortium_id", id}}, r.primary_tenant);
  return Error();
}

Error IngestReshareRequest(std::string_view payload) {
  auto req = DecodeReshareRequest(payload);
  if (!req.ok()) return Wrap(req.error(), "unmarshal reshare request: ");
  if (Error e = VerifyReshareRequest(&*req)) return Wrap(e, "reshare request signature invalid: ");
  linelog::Warn("[!] reshare: accepted request for consortium {} since_seq={} -- replay not yet implemented",
                req->consortium_id.String(), req->since_seq);
  return Error();
}

// Fills a `SchemaPublishedPayload` from the verified message and leaves the decision to accept it
// to ReceiveSchemaPublication.
Error IngestSchemaPublication(const Context& ctx, const Receiver& r, std::string_view payload,
                              const std::string& sender) {
  auto msg = ParseMessage(payload, "schema publication");
  if (!msg.ok()) return msg.error();
  if (Error e = VerifyPeerMessage(ctx, r.sender_keys, *msg, sender)) return Wrap(e, "schema publication: ");
  SchemaPublishedPayload p;
  // An absent id is no error and leaves `out` at its default; only text that is present and does
  // not parse is refused, with the key named in the error.
  auto id_of = [&](const char* key, Uuid& out) -> Error {
    const std::string text = MessageText(*msg, key);
    if (text.empty()) return Error();
    auto id = Uuid::Parse(text);
    if (!id.ok()) return Wrap(id.error(), std::string("unmarshal schema publication: ") + key + ": ");
    out = *id;
    return Error();
  };
  for (auto [key, dest] : {std::pair{"consortium_id", &p.consortium_id}, std::pair{"origin_tenant_id", &p.origin_tenant_id},
                           std::pair{"remote_version_id", &p.remote_version_id}}) {
    if (Error e = id_of(key, *dest)) return e;
  }
  p.origin_tenant_name = MessageText(*msg, "origin_tenant_name");
  p.schema_name = MessageText(*msg, "schema_name");
  // Copied as it came, whatever its JSON type; nothing in this function looks inside.
  if (auto it = msg->find("type_definitions"); it != msg->end()) p.type_definitions = *it;
  // A missing time keeps the default, while one that is not RFC 3339 refuses the whole
  // publication.
  if (const std::string at = MessageText(*msg, "published_at"); !at.empty()) {
    auto t = Time::ParseRFC3339(at);
    if (!t.ok()) return Wrap(t.error(), "unmarshal schema publication: ");
    p.published_at = *t;
  }
  // The sender named by the broker is passed on beside the payload, because `origin_tenant_id` is
  // only what the message says of itself.
  auto from = Uuid::Parse(sender);
  if (!from.ok()) return Wrap(from.error(), "schema publication from unparseable sender " + Quote(sender) + ": ");
  if (Error e = ReceiveSchemaPublication(ctx, *r.db, *from, p)) return Wrap(e, "schema publication rejected: ");
  linelog::Info("[-] relay poller: federated schema {} from {} into consortium {}", Quote(p.schema_name),
                p.origin_tenant_name, p.consortium_id.String());
  return Error();
}

}  // namespace nq::consortium
