/*
 * Carries invitations, acceptances and approvals between installations by way of the broker. The
 * inviting side sends a queued registration in the background and waits briefly for its result.
 * The accepting side looks the invitation up by token hash, checks the passphrase, fetches the
 * origin's encryption key, sends a signed and sealed message, and only then records the acceptance
 * locally. Broker failures are sorted into unreachable and rejected, and the retry helper repeats
 * only the first kind. An approval travels back as a signed text queued in the outbox.
 */
#include "consortium/remote_invites.h"

#include "accounts/signin/password.h"
#include "consortium/directory.h"
#include "consortium/peer_outbox.h"
#include "consortium/peer_message.h"
#include "consortium/service.h"
#include "core/json.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "federation/instance.h"
#include "federation/relay_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace nq::consortium {
namespace cm = data::consortiummembership;

namespace {

constexpr std::chrono::seconds kRegisterTimeout{15};
constexpr std::chrono::seconds kLookupTimeout{10};
// Bounds a whole background send or a whole acceptance, whereas the two limits above are handed to
// single broker calls.
constexpr std::chrono::seconds kBrokerWork{10};

// The installation's signer of broker requests: its identity's key and
// primary tenant, else those of its keys.
brokerauth::Auth InstallationAuth(const Federation& fed) {
  if (fed.identity) {
    // The identity counts only when it has both a key and a tenant; with either one lacking, both
    // parts are taken from the installation's keys, so the two sources are not mixed.
    if (auto own = fed.identity->BrokerAuth(); own.key && !own.tenant_id.empty()) return own;
  }
  // A part that cannot be had stays empty in the result; no error is returned from here.
  brokerauth::Auth auth;
  if (auto key = fed.keys->SigningKey()) {
    const auto& raw = key->bytes();
    // The seed is the first 32 bytes of the stored key, so `raw` must hold at least that many.
    if (auto k = fedcrypto::Ed25519Key::FromSeed(std::string_view(reinterpret_cast<const char*>(raw.data()), 32));
        k.ok()) {
      auth.key = *k;
    }
  }
  if (const Uuid t = fed.keys->PrimaryTenant(); !t.IsNil()) auth.tenant_id = t.String();
  return auth;
}

// These tests also match the errors made by the Wrap functions below, which add a cause to the
// text but keep the underlying broker error. The retry loop and BareOr depend on that.
bool Unreachable(const Error& e) { return e.Is(federation::ErrBrokerUnreachable()); }
bool Rejected(const Error& e) { return e.Is(federation::ErrBrokerUnauthorized()); }

Error WrapUnreachable(const std::string& what) {
  return WrapWithText(federation::ErrBrokerUnreachable(), "could not reach broker: " + what);
}
Error WrapRejected(const std::string& what) {
  return WrapWithText(federation::ErrBrokerUnauthorized(), "broker rejected this instance's credentials: " + what);
}

// The bare broker error a failure of a remote acceptance's step answers, else
// `fallback`.
Error BareOr(const Error& e, Error fallback) {
  if (Rejected(e)) return federation::ErrBrokerUnauthorized();
  if (Unreachable(e)) return federation::ErrBrokerUnreachable();
  return fallback;
}

// A missing key and a value of another type both read as an empty string: {"invite_id": 7} gives
// "". Nothing is reported here, so callers parse the ids they need afterwards.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Waits `d` unless the context ends first.
Error Pause(const Context& ctx, std::chrono::milliseconds d) {
  // Sleeps in slices of at most 10 ms, so an ended context is noticed within about that time; a
  // 200 ms pause takes some twenty slices. The steady clock keeps the wait independent of changes
  // to the system time.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (Error e = ctx.Err()) return e;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
  }
  // Catches a context that ended during the last slice.
  return ctx.Err();
}

// What the invitee's installation keeps of an acceptance until the owner's
// approval arrives: the consortium (private, from the broker's record) and
// the tenant's pending membership, whose note names the inviting tenant.
Error RecordRemoteAcceptance(const Context& ctx, const data::Client& db, const Uuid& consortium,
                             const BrokerInvite& rec, const Uuid& tenant) {
  // Both rows belong to one transaction, so that no consortium is recorded without the membership
  // that gives it a reason to be here.
  return data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto have = tx.Consortium().Query().Where(data::consortium::ID(consortium)).Exist(ctx);
    if (!have.ok()) return have.error();
    // A consortium that is already known keeps its name, description and visibility; the broker's
    // record fills in only a new row.
    if (!*have) {
      // The broker's record has no slug, so the name serves as both.
      auto c = tx.Consortium().Create().SetID(consortium).SetName(rec.consortium_name).SetSlug(rec.consortium_name)
                   .SetDescription(rec.consortium_description).SetVisibility("private").Save(ctx);
      if (!c.ok()) return Wrap(c.error(), "recording consortium: ");
    }
    // Looks for an unrevoked membership, pending or joined. Finding one ends the work without a
    // write, which makes a repeated acceptance harmless; a revoked one does not match, so
    // accepting again after a revocation adds a new row.
    auto held = tx.ConsortiumMembership().Query()
                    .Where({cm::Consortium.HasWith({data::consortium::ID(consortium)}),
                            cm::Tenant.HasWith({data::tenant::ID(tenant)}), cm::RevokedAt.EQ(Time())})
                    .Exist(ctx);
    if (!held.ok()) return held.error();
    if (*held) return Error();
    // The zero JoinedAt is what makes the membership pending, and the zero RevokedAt is what the
    // query above looks for. Both must be written as the zero time for those checks to hold.
    auto m = tx.ConsortiumMembership().Create().SetRole("member").SetConsortiumID(consortium).SetTenantID(tenant)
                 .SetJoinedAt(Time()).SetRevokedAt(Time()).SetNote(rec.origin_tenant_id).Save(ctx);
    if (!m.ok()) return Wrap(m.error(), "recording pending membership: ");
    return Error();
  });
}

}  // namespace

Result<std::string> SignedMessage(const Federation& fed, const nlohmann::ordered_json& msg) {
  const auto key = fed.keys->SigningKey();
  // Without a key this is an error, so no caller can send an unsigned message by mistake.
  if (!key) return NewError("no installation signing key");
  return SignPeerMessage(msg, *key);
}

Uuid PrimaryTenant(const Federation& fed) {
  if (fed.identity) {
    if (const Uuid t = fed.identity->PrimaryTenantID(); !t.IsNil()) return t;
  }
  return fed.keys->PrimaryTenant();
}

void RunDetached(const Federation& fed, const std::string& name, std::chrono::seconds deadline,
                 std::function<void(const Context&)> fn) {
  // With a scheduler, `fn` can run after the caller has returned, so it must own whatever it
  // captures. Without one it has finished by the time this function returns.
  if (fed.scheduler) {
    scheduler::Worker w;
    w.name = name;
    w.once = true;
    w.first = scheduler::Duration::zero();
    w.deadline = deadline;
    fed.scheduler->Add(w, std::move(fn));
    return;
  }
  // No scheduler to own the work: the caller runs it, under its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
  fn(ctx);
  cancel();
}

std::string InviteRegistrationBody(const data::ConsortiumInvite& invite, const std::string& token_hash,
                                   const std::string& consortium_name, const Uuid& consortium,
                                   const Uuid& origin_tenant, const std::string& consortium_description) {
  // Holds the token's hash and not the token; the invitee's installation later asks for the
  // invitation by this same hash. The origin tenant matters beyond display: AcceptRemoteInvite
  // fetches that tenant's encryption key and addresses its acceptance to it.
  const nlohmann::ordered_json body = {{"token_hash", token_hash},
                                       {"invite_id", invite.ID.String()},
                                       {"consortium_id", consortium.String()},
                                       {"consortium_name", consortium_name},
                                       {"consortium_description", consortium_description},
                                       {"passphrase_hash", invite.PassphraseHash},
                                       {"origin_tenant_id", origin_tenant.String()},
                                       {"expires_at", invite.ExpiresAt.Truncate(1000000000).RFC3339()}};
  return DumpJsonAsIs(body);
}

Error SendInviteRegistration(const Context& ctx, const Federation& fed, const std::string& broker,
                             const Uuid& invite, const std::string& body) {
  // Having no broker is a success, since there is nowhere to register the invitation.
  if (broker.empty()) return Error();
  if (!fed.http) return NewError("build request: no HTTP client");
  auto resp = BrokerCall(ctx, *fed.http, InstallationAuth(fed), "POST", broker, "/invite/register", body,
                         kRegisterTimeout);
  if (!resp.ok()) return resp.error();
  // Exactly 200 and 201 count as registered; even a 204 ends as an error below.
  if (resp->status != 200 && resp->status != 201) {
    // A broker that is down or busy is tried again; any other answer is its refusal.
    const bool outage = resp->status >= 500 || resp->status == 429;
    // The error's kind carries the verdict: 503 and 429 become kUnavailable, while 400 becomes
    // kInternal.
    return NewError(outage ? ErrorKind::kUnavailable : ErrorKind::kInternal,
                    fmt::format("broker returned status {}: {}", resp->status, resp->body));
  }
  linelog::Info("[broker] registerBrokerInvite: registered invite {} with broker", invite.String());
  return Error();
}

Error RegisterBrokerInvite(const Context& ctx, const Federation& fed, const std::string& broker,
                           const data::ConsortiumInvite& invite, const std::string& token_hash,
                           const std::string& consortium_name, const Uuid& consortium, const Uuid& origin_tenant,
                           const std::string& consortium_description) {
  return SendInviteRegistration(
      ctx, fed, broker, invite.ID,
      InviteRegistrationBody(invite, token_hash, consortium_name, consortium, origin_tenant, consortium_description));
}

Registration RegisterInviteWithBroker(const Federation& fed, const std::string& broker, const Uuid& invite,
                                      const Uuid& delivery, std::chrono::milliseconds wait) {
  linelog::Info("[broker] CreateInvite: registering invite {} with broker {}", invite.String(), broker);
  // One slot: the task never waits for a caller that stopped waiting.
  auto slot = std::make_shared<std::promise<Error>>();
  // Shared because the late task below needs a copy of it inside a std::function, whose captures
  // must be copyable; a plain std::future is not.
  std::shared_future<Error> result = slot->get_future().share();
  // The task works on its own copy of the federation, with the broker named by the caller in place
  // of the one `fed` holds.
  Federation to = fed;
  to.broker = broker;
  // The send settles the delivery: what does not reach the broker now (an
  // outage, or the task's deadline) is the delivery task's to try again.
  RunDetached(fed, "consortium invite registration", kBrokerWork,
              [to, delivery, slot](const Context& ctx) { slot->set_value(DeliverOne(ctx, to, delivery)); });
  // Without a scheduler the send has already run inside RunDetached, so the result is ready and
  // this does not wait.
  if (result.wait_for(wait) != std::future_status::ready) {
    // Only logs the outcome, as the caller has been told "timeout" by then. Its deadline is 10 s +
    // 1 s = 11 s, one second more than that of the send it waits for.
    RunDetached(fed, "consortium invite registration (late)", kBrokerWork + std::chrono::seconds(1),
                [result](const Context&) {
                  if (Error e = result.get()) {
                    linelog::Warn("[broker] CreateInvite (post-timeout): registration failed: {}", e.Message());
                  }
                });
    return {"timeout", ""};
  }
  if (Error e = result.get()) {
    linelog::Warn("[broker] CreateInvite: registration failed: {}", e.Message());
    return {"error", e.Message()};
  }
  return {"ok", ""};
}

Result<BrokerInvite> LookupBrokerInvite(const Context& ctx, const Federation& fed, const std::string& broker,
                                        const std::string& token_hash) {
  // Reported as unreachable, so callers handle a missing client as they do a broker that is down.
  if (!fed.http) return WrapUnreachable("no HTTP client");
  auto resp = BrokerCall(ctx, *fed.http, InstallationAuth(fed), "GET", broker, "/invite/" + token_hash, "",
                         kLookupTimeout);
  if (!resp.ok()) {
    const std::string m = resp.error().Message();
    // A request that could not be signed counts as rejected, because trying again would meet the
    // same key problem. Every other failure of the call counts as unreachable and may be retried.
    return resp.error().Is(federation::ErrBrokerSigning()) ? WrapRejected(m) : WrapUnreachable(m);
  }
  const int st = resp->status;
  if (st == 200) {
    // A 200 whose body is not a JSON object is treated like an outage, so it is retried and not
    // taken for a missing invitation.
    const nlohmann::json j = ParseJsonLimited(resp->body, false);
    if (!j.is_object()) return WrapUnreachable("decode broker response: the answer is not a JSON object");
    return BrokerInvite{Text(j, "invite_id"),         Text(j, "consortium_id"),  Text(j, "consortium_name"),
                        Text(j, "consortium_description"), Text(j, "passphrase_hash"), Text(j, "origin_tenant_id"),
                        Text(j, "expires_at")};
  }
  // The order of outcomes decides what is retried: 401 and 403 are final rejections, 404 and 410
  // mean the invitation is gone, and any remaining status, such as 500, falls through to
  // unreachable and is tried again.
  if (st == 401 || st == 403) return WrapRejected(fmt::format("broker returned {}", st));
  if (st == 404 || st == 410) return ErrInviteNotFoundOrExpired();
  return WrapUnreachable(fmt::format("broker returned {}", st));
}

Error RetryOnBrokerUnreachable(const Context& ctx, const std::string& label, const std::function<Error()>& op,
                               const std::vector<std::chrono::milliseconds>& delays) {
  // Stays "no error" if `delays` is empty, in which case `op` is not run at all.
  Error last;
  for (size_t i = 0; i < delays.size(); ++i) {
    if (delays[i].count() > 0) {
      // A context that ends during the pause gives its own error, in place of the one from the
      // last attempt.
      if (Error e = Pause(ctx, delays[i])) return e;
    }
    last = op();
    // Success and final errors leave at once. With the default delays, a broker that stays down is
    // tried at about 0, 200 and 700 ms, plus the time the attempts take, and the third error is
    // returned.
    if (!last || !Unreachable(last)) return last;
    if (i + 1 < delays.size()) {
      linelog::Warn("[broker] {}: transient unreachable on attempt {}/{} ({}) \u2014 retrying", label, i + 1,
                    delays.size(), last.Message());
    }
  }
  return last;
}

// The broker steps run under a context made here, so they do not end with the caller's request;
// `request` serves only the local records at the end.
Result<Uuid> AcceptRemoteInvite(const Context& request, const Federation& fed, const std::string& broker,
                                const std::string& token_hash, const std::string& passphrase, const Uuid& tenant) {
  // Every broker step, retry delays included, within one deadline of its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBrokerWork);
  // Releases the context on every way out, the many early returns included.
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  BrokerInvite rec;
  Error looked = RetryOnBrokerUnreachable(ctx, "AcceptInvite lookup", [&]() -> Error {
    auto r = LookupBrokerInvite(ctx, fed, broker, token_hash);
    if (!r.ok()) return r.error();
    rec = *r;
    return Error();
  });
  if (looked) {
    linelog::Warn("[broker] AcceptInvite: lookup failed: {}", looked.Message());
    // Apart from the two broker errors, whatever went wrong in the lookup is answered as an
    // invitation not found or expired; the log line above keeps the detail.
    return BareOr(looked, ErrInviteNotFoundOrExpired());
  }
  linelog::Info("[broker] AcceptInvite: found invite {} from tenant {}", rec.invite_id, rec.origin_tenant_id);
  // Compared on this side with the hash from the broker's record, so a wrong passphrase ends here,
  // before anything is sent to the inviting installation.
  if (!rec.passphrase_hash.empty() && !accounts::CheckPassword(rec.passphrase_hash, passphrase)) {
    return ErrIncorrectPassphrase();
  }
  // Both ids are parsed before any message is built: the origin becomes the address of the
  // envelope, and the invitation's id is this function's answer.
  auto invite = Uuid::Parse(rec.invite_id);
  if (!invite.ok()) return Wrap(invite.error(), "invalid invite_id from broker: ");
  auto origin = Uuid::Parse(rec.origin_tenant_id);
  if (!origin.ok()) return Wrap(origin.error(), "invalid origin_tenant_id from broker: ");
  federation::X25519PublicKey key{};
  Error got = RetryOnBrokerUnreachable(ctx, "AcceptInvite GetEncryptionKey", [&]() -> Error {
    auto k = fed.relay->GetEncryptionKey(ctx, broker, origin->String());
    if (!k.ok()) return k.error();
    key = *k;
    return Error();
  });
  if (got) return BareOr(got, Wrap(got, "fetching origin encryption key: "));
  // Signed, and with the token's hash as proof that the token was given.
  const nlohmann::ordered_json msg = {{"type", "consortium_invite_accept"},
                                      {"invite_id", invite->String()},
                                      {"invitee_tenant_id", tenant.String()},
                                      {"token_hash", token_hash}};
  auto text = SignedMessage(fed, msg);
  if (!text.ok()) return Wrap(text.error(), "signing relay acceptance: ");
  // Signed first and sealed second, so the signature travels inside the ciphertext. Sealing stays
  // outside the retried step: if an attempt got through but its answer was lost, the next one
  // sends the same bytes again.
  auto sealed = fed.relay->EncryptPayload(key, *text);
  if (!sealed.ok()) return Wrap(sealed.error(), "encrypting relay message: ");
  Error sent = RetryOnBrokerUnreachable(ctx, "AcceptInvite SendEnvelope", [&]() -> Error {
    auto s = fed.relay->SendEnvelope(ctx, broker, tenant.String(), origin->String(), "", *sealed);
    return s.ok() ? Error() : s.error();
  });
  if (sent) return BareOr(sent, Wrap(sent, "sending relay acceptance: "));
  // The acceptance is on its way by now, so nothing below changes the result. An unreadable or nil
  // consortium id merely leaves out the local event and the pending membership.
  if (auto consortium = Uuid::Parse(rec.consortium_id); consortium.ok() && !consortium->IsNil()) {
    RecordAcceptanceEvent(request, fed, *consortium, tenant, *invite);
    if (fed.db) {
      // A failure is reported as a follow-up problem and not returned, because an error would tell
      // the caller that an acceptance already sent had failed.
      if (Error e = RecordRemoteAcceptance(request, *fed.db, *consortium, rec, tenant)) {
        ReportFollowUpFailure("consortium_remote_acceptance",
                              "[consortium] recording remote acceptance failed: " + e.Message());
      }
    }
  }
  return *invite;
}

Error QueueInviteeApproved(const Context& ctx, const data::Client& db, const Federation& fed,
                           const std::string& broker, const Uuid& invitee, const Uuid& consortium,
                           const std::string& consortium_name, const std::string& consortium_description,
                           const Uuid& approving_tenant) {
  if (broker.empty()) return Error();
  // Answers success, since this runs in the approval's transaction and a notice that cannot be
  // addressed must not undo the approval.
  if (invitee.IsNil() || consortium.IsNil()) {
    linelog::Warn("[broker] notifyInviteeApproved: missing edges, skipping relay");
    return Error();
  }
  const nlohmann::ordered_json msg = {{"type", "consortium_member_approved"},
                                      {"consortium_id", consortium.String()},
                                      {"consortium_name", consortium_name},
                                      {"consortium_description", consortium_description},
                                      {"invitee_tenant_id", invitee.String()}};
  auto text = SignedMessage(fed, msg);
  if (!text.ok()) {
    linelog::Warn("[broker] notifyInviteeApproved: sign: {}", text.error().Message());
    return Error();
  }
  // The notice goes out in the name of the installation's primary tenant; the approving tenant
  // stands in only when there is none.
  const Uuid primary = PrimaryTenant(fed);
  const Uuid sender = primary.IsNil() ? approving_tenant : primary;
  // The delivery stores text that is already signed, so sending it later needs no further
  // signature over the message.
  return QueueDelivery(ctx, db, kDeliveryMemberApproved, consortium, sender, invitee, *text);
}

}  // namespace nq::consortium
