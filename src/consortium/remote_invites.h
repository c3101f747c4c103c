// Invitations across installations: every invitation made while a broker is
// configured is registered there under its token's hash; a token that matches
// none of this installation's invitations is looked up there and accepted
// through the relay; an approval is relayed back to the invitee's
// installation. Broker requests are signed in the installation's name.
#pragma once

#include "consortium/writer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nq::data {
class ConsortiumInvite;
class User;
}  // namespace nq::data

namespace nq::consortium {

struct BrokerInvite {
  std::string invite_id, consortium_id, consortium_name, consortium_description, passphrase_hash, origin_tenant_id,
      expires_at;
};

// The body of an invitation's registration, as the broker takes it.
std::string InviteRegistrationBody(const data::ConsortiumInvite& invite, const std::string& token_hash,
                                   const std::string& consortium_name, const Uuid& consortium,
                                   const Uuid& origin_tenant, const std::string& consortium_description);
// Sends one registration body to the broker. A broker that answers 5xx or
// 429 is unavailable (another try may pass); other answers are refusals.
Error SendInviteRegistration(const Context& ctx, const Federation& fed, const std::string& broker,
                             const Uuid& invite, const std::string& body);
// Both, at once and without the outbox.
Error RegisterBrokerInvite(const Context& ctx, const Federation& fed, const std::string& broker,
                           const data::ConsortiumInvite& invite, const std::string& token_hash,
                           const std::string& consortium_name, const Uuid& consortium, const Uuid& origin_tenant,
                           const std::string& consortium_description);

// The registration step of a new invitation, whose registration was queued
// as the outbox delivery `delivery` with the invitation: it is sent now, and
// the caller waits at most about 2 s for "ok", "error" (with the error's
// text) or "timeout" (the send goes on in the background). What does not
// reach the broker now is tried again by the delivery task.
struct Registration {
  std::string status, error;
};
Registration RegisterInviteWithBroker(const Federation& fed, const std::string& broker, const Uuid& invite,
                                      const Uuid& delivery, std::chrono::milliseconds wait = std::chrono::seconds(2));

Result<BrokerInvite> LookupBrokerInvite(const Context& ctx, const Federation& fed, const std::string& broker,
                                        const std::string& token_hash);

// Runs `op` up to three times, after 0, 200 and 500 ms, while it fails with an
// error that wraps "could not reach broker".
Error RetryOnBrokerUnreachable(const Context& ctx, const std::string& label, const std::function<Error()>& op,
                               const std::vector<std::chrono::milliseconds>& delays = {
                                   std::chrono::milliseconds(0), std::chrono::milliseconds(200),
                                   std::chrono::milliseconds(500)});

// The remote branch of an acceptance: the invitation's id.
Result<Uuid> AcceptRemoteInvite(const Context& ctx, const Federation& fed, const std::string& broker,
                                const std::string& token_hash, const std::string& passphrase, const Uuid& tenant);

// Queues the notice of the approval to the invitee's installation through
// `db` (the approval's transaction): a delivery of the outbox. Nothing without
// a broker; a notice that cannot be signed is logged and left out. Only the
// row's write is an error.
Error QueueInviteeApproved(const Context& ctx, const data::Client& db, const Federation& fed,
                           const std::string& broker, const Uuid& invitee, const Uuid& consortium,
                           const std::string& consortium_name, const std::string& consortium_description,
                           const Uuid& approving_tenant);

// The "acceptance" event of the tenant's acceptance of `invite`.
void RecordAcceptanceEvent(const Context& ctx, const Federation& fed, const Uuid& consortium, const Uuid& tenant,
                           const Uuid& invite);

// `msg` signed with the installation's key, as the text to seal for a peer
// (consortium/peer_message.h).
Result<std::string> SignedMessage(const Federation& fed, const nlohmann::ordered_json& msg);

// The installation's primary tenant (its identity's, else its keys'); nil
// when there is none.
Uuid PrimaryTenant(const Federation& fed);

// Runs `fn` detached from the caller under a deadline of its own: a one-pass
// task of the federation's scheduler, which stops and joins it. Without a
// scheduler (a one-shot command, a test) the caller runs it before this
// returns.
void RunDetached(const Federation& fed, const std::string& name, std::chrono::seconds deadline,
                 std::function<void(const Context&)> fn);

}  // namespace nq::consortium
