// The organisation membership service: an organisation's members, and the
// changes an organisation administrator makes to them and to the
// organisation. A target member is looked up only among the users of the
// caller's tenant. Every successful change writes one audit row ("{}").
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/pagination.h"
#include "core/uuid.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class User;
class Tenant;
}  // namespace nq::data

namespace nq::accounts::org {

// A refusal of the service: validation (400), not found (404), forbidden
// (403) or conflict (409). Its text is the message alone; `field` names the
// offending input of a validation refusal. Other failures are wrapped errors.
class Refusal : public ErrorBase {
 public:
  Refusal(ErrorKind kind, std::string field, std::string message)
      : kind_(kind), field_(std::move(field)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  ErrorKind Kind() const override { return kind_; }
  const std::string& field() const { return field_; }

 private:
  ErrorKind kind_;
  std::string field_, message_;
};

struct MemberResp {
  Uuid ID;
  std::string Email, Username, FirstName, LastName, RoleType, OrgRole, TLP;
  bool Enabled = false, Verified = false;
  std::string CreatedAt;
  bool IsGraphAdmin = false, IsConsortiumAdmin = false, IsAPIAdmin = false, IsClusterAdmin = false;
};

struct InviteResult {
  Uuid InvitationID;
  std::string InviteeEmail;
  std::string InviteToken;
  std::string InviteLink;
};

// A pending invitation of the organisation, as its administrators see it
// (never its token).
struct PendingInvitation {
  Uuid ID;
  std::string InviteeEmail, RoleTemplate, InviterEmail;
  std::string CreatedAt, ExpiresAt;
};

// The six invitation sub-roles (also checked by the invitation route).
bool IsInvitationSubRole(const std::string& s);

// The organisation's members, oldest first; a page of them when `window` is
// given, with the number of all in `total`.
Result<std::vector<MemberResp>> ListMembers(const Context& ctx, const data::Client& db, const Uuid& tenant_id,
                                            const pagination::Window* window = nullptr, int64_t* total = nullptr);
Result<InviteResult> InviteMember(const Context& ctx, const data::Client& db, const data::User& caller,
                                  const std::string& base_url, const Uuid& tenant_id, const std::string& email,
                                  std::string role_type, const std::vector<std::string>& sub_roles);
// The organisation's invitations neither accepted nor expired, newest first.
Result<std::vector<PendingInvitation>> ListPendingInvitations(const Context& ctx, const data::Client& db,
                                                              const data::User& caller, const Uuid& tenant_id);
// Takes back a pending invitation: its link no longer leads anywhere. Of two
// revocations, or a revocation and an acceptance at once, one wins.
Error RevokeInvitation(const Context& ctx, const data::Client& db, const data::User& caller, const Uuid& tenant_id,
                       const Uuid& invitation_id);
Error RemoveMember(const Context& ctx, const data::Client& db, const data::User& caller, const Uuid& tenant_id,
                   const Uuid& member_id);
Result<std::shared_ptr<data::User>> ChangeRole(const Context& ctx, const data::Client& db, const data::User& caller,
                                               const std::string& role_type, const std::string& org_role,
                                               const Uuid& tenant_id, const Uuid& member_id);
Error SetScopeRole(const Context& ctx, const data::Client& db, const data::User& caller, const std::string& scope,
                   bool grant, const Uuid& tenant_id, const Uuid& member_id);
Error ResetMemberPassword(const Context& ctx, const data::Client& db, const data::User& caller,
                          const std::string& password, const Uuid& tenant_id, const Uuid& member_id);
Result<std::shared_ptr<data::User>> SetMemberTLP(const Context& ctx, const data::Client& db,
                                                 const data::User& caller, const std::string& tlp,
                                                 const Uuid& tenant_id, const Uuid& member_id);
Result<std::shared_ptr<data::Tenant>> UpdateOrg(const Context& ctx, const data::Client& db, const data::User& caller,
                                                const std::string& name, const std::string& billing_email,
                                                const Uuid& tenant_id);

// Ends every way the user is signed in: the cached sessions and the live
// refresh tokens (the stored session id is cleared by the caller's update).
Error RevokeSignIns(const Context& ctx, const data::Client& db, const Uuid& user_id);

}  // namespace nq::accounts::org
