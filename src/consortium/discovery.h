// Discovery and joining: the public consortia of this installation merged
// with the broker's directory, joining (at once or as a request the owner
// approves), the owner's list of join requests and the change of visibility,
// whose directory row follows in the background.
#pragma once

#include "consortium/writer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Consortium;
class ConsortiumMembership;
}  // namespace nq::data

namespace nq::consortium {

// Memberships of the consortium with zero `revoked_at` and a set `joined_at`.
Result<int64_t> CountActiveMembers(const Context& ctx, const data::Client& db, const Uuid& consortium);

struct DiscoverRow {
  Uuid id;
  std::string name, slug, description, visibility, owner_tenant;
  int64_t active_members = 0;
  std::string created_at;  // RFC 3339
  std::string origin;      // "local" or "federated"
  std::string origin_public_url;
};
nlohmann::ordered_json ToJSON(const DiscoverRow& r);

// The local public consortia, then the directory's rows that are no local
// consortium. Only the local read fails the list; a failed directory fetch
// is logged and leaves the local rows alone.
Result<std::vector<DiscoverRow>> Discover(const Context& ctx, const data::Client& db,
                                          const federation::DirectoryPublisher& directory, const std::string& broker);

const Error& ErrInviteOnly();               // "this consortium is invite-only"
const Error& ErrCheckingMembership();       // wraps the failed test of an existing row
const Error& ErrRecordingMembership();      // wraps the failed creation
const Error& ErrMembershipNotFound();       // "membership not found"
const Error& ErrMembershipAlreadyActive();  // "membership is already active"

struct Joined {
  std::shared_ptr<data::ConsortiumMembership> membership;
  bool active = false;  // joined at once (or already a member)
};
// The tenant's unrevoked row of the consortium, or a new one (active for
// "public_auto_join", a pending request otherwise), under one lock per
// consortium and tenant so that two joins at once make one row. The data
// layer's not-found error when the consortium is missing.
Result<Joined> Join(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant,
                    const Uuid& user);

// Pending rows (zero `joined_at` and `revoked_at`) with their tenants.
Result<std::vector<std::shared_ptr<data::ConsortiumMembership>>> ListJoinRequests(const Context& ctx,
                                                                                 const data::Client& db,
                                                                                 const Uuid& consortium);

// Fills `joined_at` of the consortium's membership `membership`, only while
// it is still pending: of two approvals at once one wins, the other is told
// the membership is already active.
Result<std::shared_ptr<data::ConsortiumMembership>> ApproveJoinRequest(const Context& ctx, const data::Client& db,
                                                                      const Uuid& consortium, const Uuid& membership);

bool IsVisibility(std::string_view v);
bool IsPublic(std::string_view v);

// The directory row after a change of visibility (or a dissolution, with
// `gone`), as a delivery of the outbox written through `db` (the change's
// transaction, or not): a withdrawal for a private (or dissolved)
// consortium, else its row with its count of active members. Its id; nil
// without a broker.
Result<Uuid> QueueDirectorySync(const Context& ctx, const Federation& fed, const data::Client& db,
                                const data::Consortium& c, const Uuid& origin, const std::string& public_url,
                                bool gone = false);
// Sends that delivery now (the caller runs it in the background): a failure
// is logged, and tried again by the delivery task when another try may
// pass; the directory's cache is invalidated.
void SendDirectorySync(const Context& ctx, const Federation& fed, const Uuid& delivery, const Uuid& consortium,
                       bool gone = false);

}  // namespace nq::consortium
