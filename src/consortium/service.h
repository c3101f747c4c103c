// The consortium service: creating and dissolving consortia, removing
// members, invitations, leaving and the publication of graph schemas. Writes
// that belong together run in one transaction; signed events, audit rows and
// ledger records follow the commit, and their failures are reported and
// counted (ReportFollowUpFailure) without undoing what committed. Fixed
// refusals are error values compared by identity (Error::Is).
#pragma once

#include "consortium/writer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Consortium;
class ConsortiumGraphSchema;
class ConsortiumInvite;
class ConsortiumMembership;
class GraphSchemaVersion;
class User;
}  // namespace nq::data

namespace nq::consortium {

// ---- consortia ----
struct NewConsortium {
  std::string name, slug, description, visibility;
};
// The consortium and its owner row, in one transaction: the error names the
// step that failed ("creating consortium: ..." or "creating owner membership: ...").
const Error& ErrCreatingConsortium();
const Error& ErrCreatingOwnerMembership();
Result<std::shared_ptr<data::Consortium>> CreateConsortium(const Context& ctx, const data::Client& db,
                                                           const NewConsortium& in, const Uuid& tenant,
                                                           const Uuid& user);

// "cannot delete a consortium that still has members"
const Error& ErrStillHasMembers();
// Memberships (join requests included), invitations, schema publications and
// the consortium, in one transaction; the data layer's not-found error when
// the consortium is gone.
Error DissolveConsortium(const Context& ctx, const data::Client& db, const Uuid& consortium);
// The same, and then the directory row of a public consortium withdrawn in
// the background.
Error DissolveConsortium(const Context& ctx, const Federation& fed, const Uuid& consortium);

// "the owner's membership cannot be removed — dissolve the consortium instead"
const Error& ErrOwnerRowRemoval();
// "member not found"
const Error& ErrMemberNotFound();
// Deletes the unrevoked row `membership` of the consortium (a join request
// too); the removed row's tenant (nil when it has none).
Result<Uuid> RemoveMember(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& membership);

// ---- invitations ----
const Error& ErrNotOwner();              // "only the consortium owner can perform this action"
const Error& ErrInviteNotFoundOrExpired();  // "invite not found or expired"
const Error& ErrInviteAlreadyAccepted();    // "invite has already been accepted"
const Error& ErrIncorrectPassphrase();      // "incorrect passphrase"
const Error& ErrAlreadyMember();            // "tenant is already a member of this consortium"
const Error& ErrNothingToApprove();         // "invite has not been accepted yet — nothing to approve"
const Error& ErrInviteNotFound();           // "invite not found"
// A passphrase longer than bcrypt hashes.
const Error& ErrPassphraseTooLong();        // "passphrase must be at most 72 bytes"

struct CreatedInvite {
  std::string token;
  std::shared_ptr<data::ConsortiumInvite> invite;
  std::string broker_status;  // empty without a broker
  std::string broker_error;
};
Result<CreatedInvite> CreateInvite(const Context& ctx, const Federation& fed, const data::User& user,
                                   const Uuid& tenant, const std::string& passphrase, const std::string& broker,
                                   const Uuid& consortium);
// The invitation's id.
Result<Uuid> AcceptInvite(const Context& ctx, const Federation& fed, const std::string& token,
                          const std::string& passphrase, const std::string& broker, const Uuid& tenant);
Result<std::shared_ptr<data::ConsortiumMembership>> ApproveInvite(const Context& ctx, const Federation& fed,
                                                                  const data::User& user, const Uuid& tenant,
                                                                  const std::string& broker, const Uuid& invite,
                                                                  const Uuid& consortium);
Result<std::vector<std::shared_ptr<data::ConsortiumInvite>>> ListPendingInvites(const Context& ctx,
                                                                               const data::Client& db,
                                                                               const Uuid& consortium,
                                                                               const Uuid& tenant);
Error RevokeInvite(const Context& ctx, const data::Client& db, const Uuid& invite, const Uuid& consortium,
                   const Uuid& tenant);
// This installation's signing and encryption public keys in standard base64
// (each empty when not loaded).
std::pair<std::string, std::string> InviteeLocalPubKeys(const Federation& fed);

// ---- leaving ----
const Error& ErrNotActiveMember();  // "consortium: not an active member"
const Error& ErrOwnerCannotLeave();  // "consortium: owner cannot leave its own consortium"
struct LeaveResult {
  Uuid membership_id;
  int64_t insights_revoked = 0;
};
Result<LeaveResult> Leave(const Context& ctx, const Federation& fed, const std::string& reason,
                          const Uuid& consortium, const Uuid& tenant, const Uuid& user);

// ---- graph schemas ----
const Error& ErrNotMember();        // "org is not a member of this consortium"
const Error& ErrInactiveVersion();  // "only active schema versions can be published to a consortium"

struct SchemaPublicationRecord {
  Uuid consortium_id, org_id, schema_version_id, published_by_id;
  Time published_at;
};
// With a configured ledger: the record as JSON under
// "schema-publication/<org>/<version>" in the consortium's database.
Error RecordSchemaPublication(const Context& ctx, const federation::ConsortiumLedger& ledger,
                              const SchemaPublicationRecord& rec);

struct SchemaPublishedPayload {
  std::string type = "consortium_graph_schema_published";
  Uuid consortium_id, origin_tenant_id, remote_version_id;
  std::string origin_tenant_name, schema_name;
  nlohmann::json type_definitions;  // an object or null
  Time published_at;
};
nlohmann::ordered_json ToJSON(const SchemaPublishedPayload& p);

using SchemaRow = std::shared_ptr<data::ConsortiumGraphSchema>;
Result<SchemaRow> PublishSchemaToConsortium(const Context& ctx, const Federation& fed, const Uuid& consortium,
                                            const Uuid& tenant, const Uuid& version, const Uuid& user);
Result<std::vector<SchemaRow>> ListConsortiumSchemas(const Context& ctx, const data::Client& db,
                                                     const Uuid& consortium, const Uuid& tenant);
Result<SchemaRow> GetConsortiumSchema(const Context& ctx, const data::Client& db, const Uuid& id,
                                      const Uuid& consortium, const Uuid& tenant);
Result<std::shared_ptr<data::GraphSchemaVersion>> ImportConsortiumSchema(const Context& ctx, const data::Client& db,
                                                                         const Uuid& id, const Uuid& consortium,
                                                                         const Uuid& tenant, const Uuid& user);
nlohmann::json StripBaseTypes(const nlohmann::json& defs);
void DispatchSchemaPublication(const Context& ctx, const Federation& fed, const std::string& broker,
                               const data::ConsortiumGraphSchema& row, const Uuid& consortium, const Uuid& tenant,
                               const Uuid& version);
Error ReceiveSchemaPublication(const Context& ctx, const data::Client& db, const Uuid& sender,
                               const SchemaPublishedPayload& p);

}  // namespace nq::consortium
