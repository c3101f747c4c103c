/*
 * Carries a consortium invitation from creation through acceptance to approval or deletion, with
 * the database row as the shared state between the steps. A new row has neither Pending nor
 * Approved set; acceptance sets Pending and the invitee tenant, and approval sets Approved and
 * creates the membership. Creating, approving, listing and revoking first require that the acting
 * tenant owns the consortium, while accepting rests on the token and, where one was set, the
 * passphrase. Deliveries to other installations are queued inside the same transaction as the
 * change they report, whereas events and notifications follow once the change is stored.
 */
#include "accounts/notifications/notify.h"
#include "accounts/signin/password.h"
#include "accounts/signin/tokenutil.h"
#include "consortium/membership.h"
#include "consortium/peer_outbox.h"
#include "consortium/remote_invites.h"
#include "consortium/service.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

namespace nq::consortium {
namespace ci = data::consortiuminvite;
namespace cm = data::consortiummembership;

namespace {

// Compared with std::string::size(), so it counts bytes and not characters: 72 ASCII letters pass,
// while 25 characters of three UTF-8 bytes each make 75 and are refused.
constexpr size_t kMaxPassphraseBytes = 72;
// Seven days in nanoseconds, 604,800 s * 10^9 = 604,800,000,000,000. The leading int64_t keeps the
// whole product in 64 bits; plain int arithmetic would overflow.
constexpr int64_t kInviteLifetimeNs = int64_t{7} * 24 * 3600 * 1000000000;

// Ownership as the invitation operations need it: a failed test unchanged,
// a stranger the fixed refusal.
Error RequireOwner(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant) {
  auto owns = CheckOwnership(ctx, db, consortium, tenant);
  if (!owns.ok()) return owns.error();
  return *owns ? Error() : ErrNotOwner();
}

}  // namespace

// Returns nothing, so a caller learns of no failure here. The keys are read at the time of the
// call, and either may be an empty string in the payload.
void RecordAcceptanceEvent(const Context& ctx, const Federation& fed, const Uuid& consortium, const Uuid& tenant,
                           const Uuid& invite) {
  const auto [signing, encryption] = InviteeLocalPubKeys(fed);
  RecordEvent(ctx, fed, "RecordAcceptance", ReportTo::kLog, kAcceptance,
              ToJSON(AcceptancePayload{invite, signing, encryption}), true, "", consortium, tenant);
}

// Like the other errors below, built on first use as a function-local static, which is thread-safe
// and independent of initialisation order between source files. The reference stays valid, and
// callers return copies of it.
const Error& ErrNotOwner() {
  static const Error e = NewError(ErrorKind::kForbidden, "only the consortium owner can perform this action");
  return e;
}
// AcceptInvite answers an unknown token, an already approved one and an expired one alike when no
// broker is given, so the reply does not tell them apart.
const Error& ErrInviteNotFoundOrExpired() {
  static const Error e = NewError(ErrorKind::kNotFound, "invite not found or expired");
  return e;
}
const Error& ErrInviteAlreadyAccepted() {
  static const Error e = NewError(ErrorKind::kConflict, "invite has already been accepted");
  return e;
}
const Error& ErrIncorrectPassphrase() {
  static const Error e = NewError(ErrorKind::kForbidden, "incorrect passphrase");
  return e;
}
const Error& ErrAlreadyMember() {
  static const Error e = NewError(ErrorKind::kConflict, "tenant is already a member of this consortium");
  return e;
}
// Covers every way ApproveInvite can miss a waiting invitation: unknown id, another consortium's
// id, not yet accepted, or approved already.
const Error& ErrNothingToApprove() {
  static const Error e =
      NewError(ErrorKind::kInvalidInput, "invite has not been accepted yet \u2014 nothing to approve");
  return e;
}
const Error& ErrInviteNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "invite not found");
  return e;
}

// The message spells out the limit, so it has to change together with kMaxPassphraseBytes.
const Error& ErrPassphraseTooLong() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "passphrase must be at most 72 bytes");
  return e;
}

// Returns the signing key first and the encryption key second, each as Base64 of its raw bytes.
// Both are plain strings, so swapping them would compile unnoticed. A key the installation does
// not have leaves its string empty and is no error.
std::pair<std::string, std::string> InviteeLocalPubKeys(const Federation& fed) {
  std::string signing, encryption;
  if (auto key = fed.keys->SigningKey()) {
    const auto pub = key->Public();
    signing = Base64(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  }
  if (auto enc = fed.keys->EncryptionPublicKey()) {
    encryption = Base64(std::string_view(reinterpret_cast<const char*>(enc->data()), enc->size()));
  }
  return {signing, encryption};
}

// The plain token leaves only through the returned CreatedInvite; the row and the registration
// body are given its hash. The caller has to pass it on from there, as it cannot be read back
// later.
Result<CreatedInvite> CreateInvite(const Context& ctx, const Federation& fed, const data::User& user,
                                   const Uuid& tenant, const std::string& passphrase, const std::string& broker,
                                   const Uuid& consortium) {
  // bcrypt reads no more than 72 bytes: a longer passphrase would be cut
  // short without a word. (A NUL never gets past the request body's reader.)
  if (passphrase.size() > kMaxPassphraseBytes) return ErrPassphraseTooLong();
  const data::Client& db = *fed.db;
  if (Error e = RequireOwner(ctx, db, consortium, tenant)) return e;
  auto loaded = db.Consortium().Get(ctx, consortium);
  if (!loaded.ok()) return Wrap(loaded.error(), "loading consortium: ");
  auto token = accounts::tokenutil::New();
  if (!token.ok()) return Wrap(token.error(), "generating invite token: ");
  std::string passphrase_hash;
  // An empty passphrase means none is required: no hash is stored, and AcceptInvite then skips its
  // check.
  if (!passphrase.empty()) {
    auto hash = accounts::HashPassword(passphrase);
    if (!hash.ok()) return Wrap(hash.error(), "hashing passphrase: ");
    passphrase_hash = std::move(*hash);
  }
  // AcceptInvite finds the row by hashing the presented token with this same function, so changing
  // the hash would make outstanding tokens unfindable.
  const std::string token_hash = accounts::tokenutil::Hash(*token);
  const Uuid primary = PrimaryTenant(fed);
  // The installation's primary tenant is named as origin; the acting tenant stands in when there
  // is none.
  const Uuid origin = primary.IsNil() ? tenant : primary;
  // With a broker, the invitation's registration is a delivery written with it.
  std::shared_ptr<data::ConsortiumInvite> invite;
  Uuid registration;
  Error made = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto create = tx.ConsortiumInvite().Create()
                      .SetTokenHash(token_hash)
                      .SetExpiresAt(Time::Now().Add(kInviteLifetimeNs))
                      .SetConsortiumID(consortium)
                      .SetInvitedByID(user.ID);
    if (!passphrase_hash.empty()) create.SetPassphraseHash(passphrase_hash);
    auto saved = create.Save(ctx);
    if (!saved.ok()) return Wrap(saved.error(), "creating consortium invite: ");
    invite = *saved;
    // Without a broker the transaction ends here successfully, with no delivery queued and
    // registration left nil.
    if (broker.empty()) return Error();
    auto queued = QueueForSending(ctx, tx.GetClient(), kDeliveryInviteRegistration, consortium, tenant, invite->ID,
                                  InviteRegistrationBody(*invite, token_hash, (*loaded)->Name, consortium, origin,
                                                         (*loaded)->Description));
    if (!queued.ok()) return queued.error();
    registration = *queued;
    return Error();
  });
  if (made) return made;
  // From here on the invitation stands.
  RecordEvent(ctx, fed, "RecordInvite", ReportTo::kLog, kInvite,
              ToJSON(InvitePayload{invite->ID, Uuid(), user.ID, invite->ExpiresAt.Truncate(1000000000).RFC3339()}),
              false, "", consortium, tenant);
  CreatedInvite out{std::move(*token), invite, "", ""};
  // Runs after the commit, so a failed registration does not undo the invitation or fail the call;
  // its status and error are handed to the caller beside the token.
  if (!broker.empty()) {
    auto reg = RegisterInviteWithBroker(fed, broker, invite->ID, registration);
    out.broker_status = reg.status;
    out.broker_error = reg.error;
  }
  return out;
}

// Returns the invitation's id, not a membership: for a local invitation the tenant joins only when
// ApproveInvite runs.
Result<Uuid> AcceptInvite(const Context& ctx, const Federation& fed, const std::string& token,
                          const std::string& passphrase, const std::string& broker, const Uuid& tenant) {
  const data::Client& db = *fed.db;
  auto found = db.ConsortiumInvite().Query()
                   .Where({ci::TokenHash.EQ(accounts::tokenutil::Hash(token)), ci::Approved.EQ(false)})
                   .With(ci::Consortium)
                   .First(ctx);
  if (!found.ok()) {
    if (!data::IsNotFound(found.error())) return Wrap(found.error(), "looking up invite: ");
    // A token of another installation: its invitation is registered with the broker.
    if (!broker.empty()) return AcceptRemoteInvite(ctx, fed, broker, accounts::tokenutil::Hash(token), passphrase, tenant);
    return ErrInviteNotFoundOrExpired();
  }
  const auto& inv = **found;
  // An invitation is still good at the exact instant of ExpiresAt. Expiry is tested here and not
  // in ApproveInvite, so one accepted on day six can be approved on day nine.
  if (Time::Now() > inv.ExpiresAt) return ErrInviteNotFoundOrExpired();
  if (inv.Pending) return ErrInviteAlreadyAccepted();
  if (!inv.PassphraseHash.empty() && !accounts::CheckPassword(inv.PassphraseHash, passphrase)) {
    return ErrIncorrectPassphrase();
  }
  // Prefers the loaded edge, then the row's foreign key, and ends with a nil id if neither is
  // there.
  const Uuid consortium = inv.Edges.Consortium ? inv.Edges.Consortium->ID : inv.FkConsortiumInvites().value_or(Uuid());
  auto member = CheckMembership(ctx, db, consortium, tenant);
  if (!member.ok()) return member.error();
  if (*member) return ErrAlreadyMember();
  // Conditional: of two acceptances at once one takes the invitation.
  auto n = db.ConsortiumInvite().Update()
               .Where({ci::ID(inv.ID), ci::Pending.EQ(false), ci::Approved.EQ(false)})
               .SetPending(true)
               .SetAcceptedAt(Time::Now())
               .SetInviteeTenantID(tenant)
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "accepting invite: ");
  // Two requests may both have read Pending as false above; the first update changes 1 row, the
  // second 0 and ends here, before any event or notification.
  if (*n == 0) return ErrInviteAlreadyAccepted();
  RecordAcceptanceEvent(ctx, fed, consortium, tenant, inv.ID);
  std::string who = "A new organization";
  // The name only serves the notification text, so a failed lookup or an empty name keeps the
  // general wording and the acceptance stands.
  if (auto t = db.Tenant().Get(ctx, tenant); t.ok() && !(*t)->Name.empty()) who = (*t)->Name;
  accounts::notify::NotifyConsortiumJoinOwners(ctx, db, who + " requested to join", consortium, Uuid());
  return inv.ID;
}

Result<std::shared_ptr<data::ConsortiumMembership>> ApproveInvite(const Context& ctx, const Federation& fed,
                                                                  const data::User& user, const Uuid& tenant,
                                                                  const std::string& broker, const Uuid& invite,
                                                                  const Uuid& consortium) {
  const data::Client& db = *fed.db;
  if (Error e = RequireOwner(ctx, db, consortium, tenant)) return e;
  // One condition serves both the read and the later update, so they cannot drift apart. The
  // consortium test keeps an owner from approving another consortium's invitation by its id.
  const std::vector<data::Pred<data::ConsortiumInvite>> waiting = {
      ci::ID(invite), ci::Consortium.HasWith({data::consortium::ID(consortium)}), ci::Pending.EQ(true),
      ci::Approved.EQ(false)};
  auto found = db.ConsortiumInvite().Query().Where(waiting).With(ci::InviteeTenant).With(ci::Consortium).Only(ctx);
  if (!found.ok()) {
    if (data::IsNotFound(found.error())) return ErrNothingToApprove();
    return Wrap(found.error(), "loading invite for approval: ");
  }
  if (!(*found)->Edges.InviteeTenant) {
    return Wrap(data::MakeNotFound("tenant"), "invite has no invitee tenant recorded: ");
  }
  const Uuid invitee = (*found)->Edges.InviteeTenant->ID;
  std::shared_ptr<data::ConsortiumMembership> made;
  // The approval mark and the membership commit together; the mark only
  // matches an invitation still waiting, so of two approvals one admits.
  Error err = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto n = tx.ConsortiumInvite().Update().Where(waiting).SetApproved(true).Save(ctx);
    if (!n.ok()) return Wrap(n.error(), "marking invite as approved: ");
    if (*n == 0) return ErrNothingToApprove();
    // The membership check and the outbox entry go through the transaction's own client, so they
    // see its changes and the entry commits or rolls back with them.
    data::Client txdb = tx.GetClient();
    auto member = CheckMembership(ctx, txdb, consortium, invitee);
    if (!member.ok()) return member.error();
    // Tested again because the tenant may have joined since accepting. Returning an error also
    // rolls back the approval mark, so the invitation stays waiting.
    if (*member) return ErrAlreadyMember();
    // The approving user is recorded as the inviter, which may be someone other than the user who
    // created the invitation.
    auto m = tx.ConsortiumMembership().Create().SetJoinedAt(Time::Now()).SetRevokedAt(Time()).SetRole("member")
                 .SetConsortiumID(consortium).SetTenantID(invitee).SetInvitedByID(user.ID).Save(ctx);
    if (!m.ok()) return Wrap(m.error(), "creating consortium membership: ");
    made = *m;
    // The invitee's installation hears of it through the outbox, queued with
    // the membership.
    const auto& c = (*found)->Edges.Consortium;
    return QueueInviteeApproved(ctx, txdb, fed, broker, invitee, c ? c->ID : Uuid(), c ? c->Name : "",
                                c ? c->Description : "", tenant);
  });
  if (err) return err;
  // Reached only when the transaction succeeded, so made is set: the lambda assigns it before its
  // last step.
  made->Unwrap();
  return made;
}

Result<std::vector<std::shared_ptr<data::ConsortiumInvite>>> ListPendingInvites(const Context& ctx,
                                                                               const data::Client& db,
                                                                               const Uuid& consortium,
                                                                               const Uuid& tenant) {
  if (Error e = RequireOwner(ctx, db, consortium, tenant)) return e;
  // Both marks are needed: approval leaves Pending set, so Pending alone would also list finished
  // invitations. Rows come oldest first, expired ones included, and no match gives an empty list.
  auto rows = db.ConsortiumInvite().Query()
                  .Where({ci::Consortium.HasWith({data::consortium::ID(consortium)}), ci::Pending.EQ(true),
                          ci::Approved.EQ(false)})
                  .With(ci::InviteeTenant)
                  .With(ci::InvitedBy)
                  .Order(ci::CreatedAt.Asc())
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing pending invites: ");
  return *rows;
}

Error RevokeInvite(const Context& ctx, const data::Client& db, const Uuid& invite, const Uuid& consortium,
                   const Uuid& tenant) {
  if (Error e = RequireOwner(ctx, db, consortium, tenant)) return e;
  // Deletes the row whatever its Pending and Approved marks. Zero rows means an unknown id,
  // another consortium's invitation or a repeated revocation, all answered as not found.
  auto n = db.ConsortiumInvite().Delete()
               .Where({ci::ID(invite), ci::Consortium.HasWith({data::consortium::ID(consortium)})})
               .Exec(ctx);
  if (!n.ok()) return Wrap(n.error(), "revoking invite: ");
  return *n == 0 ? ErrInviteNotFound() : Error();
}

}  // namespace nq::consortium
