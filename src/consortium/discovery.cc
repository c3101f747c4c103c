/*
 * Finds public consortia, lets tenants join them and keeps the broker's directory in step.
 * Discover merges the local public consortia with the directory's rows. Join either admits a
 * tenant at once or leaves a request, which ListJoinRequests shows and ApproveJoinRequest turns
 * into a membership by setting its joined time. For the directory, QueueDirectorySync stores a
 * delivery and SendDirectorySync then sends it by the ID it got, so the two are called in that
 * order.
 */
#include "consortium/discovery.h"

#include "consortium/peer_outbox.h"

#include "core/linelog.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "graph/txlock.h"

#include <unordered_set>

namespace nq::consortium {
namespace cm = data::consortiummembership;
namespace co = data::consortium;

const Error& ErrInviteOnly() {
  static const Error e = NewError(ErrorKind::kForbidden, "this consortium is invite-only");
  return e;
}
const Error& ErrCheckingMembership() {
  static const Error e = NewError("checking membership");
  return e;
}
const Error& ErrRecordingMembership() {
  static const Error e = NewError("recording membership");
  return e;
}
const Error& ErrMembershipNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "membership not found");
  return e;
}
const Error& ErrMembershipAlreadyActive() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "membership is already active");
  return e;
}

// Three values pass: "private", "public" and "public_auto_join". The comparison is exact, so
// "Public" and an empty text do not.
bool IsVisibility(std::string_view v) { return v == "private" || IsPublic(v); }
bool IsPublic(std::string_view v) { return v == "public" || v == "public_auto_join"; }

Result<int64_t> CountActiveMembers(const Context& ctx, const data::Client& db, const Uuid& consortium) {
  // Both times are tested because a pending request is also unrevoked. Of one joined, one pending
  // and one revoked row, only the first counts.
  auto n = db.ConsortiumMembership().Query()
               .Where({cm::Consortium.HasWith({co::ID(consortium)}), cm::RevokedAt.EQ(Time()), cm::JoinedAt.NEQ(Time())})
               .Count(ctx);
  if (!n.ok()) return n.error();
  return static_cast<int64_t>(*n);
}

nlohmann::ordered_json ToJSON(const DiscoverRow& r) {
  nlohmann::ordered_json j = {{"id", r.id.String()},
                              {"name", r.name},
                              {"slug", r.slug},
                              {"description", r.description},
                              {"visibility", r.visibility},
                              {"owner_tenant", r.owner_tenant},
                              {"active_members", r.active_members},
                              {"created_at", r.created_at},
                              {"origin", r.origin}};
  // Left out for local rows, which carry no address.
  if (!r.origin_public_url.empty()) j["origin_public_url"] = r.origin_public_url;
  return j;
}

Result<std::vector<DiscoverRow>> Discover(const Context& ctx, const data::Client& db,
                                          const federation::DirectoryPublisher& directory, const std::string& broker) {
  auto local = db.Consortium().Query()
                   .Where(co::Visibility.In(std::vector<std::string>{"public_auto_join", "public"}))
                   .With(co::Memberships, [](data::ConsortiumMembershipQuery& m) {
                     // Revoked rows are dropped by the query, pending ones by the loop below;
                     // together that is the same rule as in CountActiveMembers.
                     m.Where(cm::RevokedAt.EQ(Time())).With(cm::Tenant);
                   })
                   .All(ctx);
  if (!local.ok()) return local.error();
  std::vector<DiscoverRow> out;
  std::unordered_set<std::string> local_ids;
  for (const auto& c : *local) {
    DiscoverRow row{c->ID, c->Name, c->Slug, c->Description, c->Visibility, "", 0, c->CreatedAt.RFC3339(), "local", ""};
    for (const auto& m : c->Edges.Memberships) {
      if (m->JoinedAt.IsZero()) continue;
      ++row.active_members;
      // The first joined owner row whose tenant has a name wins.
      if (row.owner_tenant.empty() && m->Role == "owner" && m->Edges.Tenant) row.owner_tenant = m->Edges.Tenant->Name;
    }
    local_ids.insert(c->ID.String());
    out.push_back(std::move(row));
  }
  // Without a broker the local rows are the whole answer.
  if (broker.empty()) return out;
  auto fetched = directory.Fetch(ctx, broker);
  if (fetched.error) {
    // Local rows only, also when the cache still holds the last good list.
    linelog::Warn("[consortium] discover: federated directory unavailable, returning local-only: {}",
                  fetched.error.Message());
    return out;
  }
  for (const auto& e : fetched.rows) {
    // The directory may also list consortia stored here. The local row wins, since its count was
    // just taken from the database while the directory's is as old as its last publication.
    if (local_ids.count(e.id)) continue;
    auto id = Uuid::Parse(e.id);
    // An entry whose ID does not parse is passed over instead of failing the list.
    if (!id.ok()) continue;
    // The owner's name stays empty, because a directory row carries the ID of its origin tenant
    // but no name.
    out.push_back({*id, e.name, e.slug, e.description, e.visibility, "", e.active_members, e.origin_created_at,
                   "federated", e.origin_public_url});
  }
  return out;
}

Result<Joined> Join(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant,
                    const Uuid& user) {
  auto c = db.Consortium().Get(ctx, consortium);
  if (!c.ok()) return c.error();
  // The visibility decides the outcome: "private" is refused, "public_auto_join" gives a
  // membership at once, and "public" gives a request that waits for approval.
  if ((*c)->Visibility == "private") return ErrInviteOnly();
  const bool at_once = (*c)->Visibility == "public_auto_join";
  Joined out;
  // One lock per (consortium, tenant): the test for an existing row and the
  // creation of a new one are one step for concurrent joins of a tenant.
  Error err = graph::InLockedTx(db, ctx, "consortium-join:" + consortium.String() + "/" + tenant.String(),
                                [&](data::Tx& tx) -> Error {
    // Only an unrevoked row stops the creation of a new one, so a tenant whose membership was
    // revoked can join again and gets a second row.
    auto existing = tx.ConsortiumMembership().Query()
                        .Where({cm::Consortium.HasWith({co::ID(consortium)}),
                                cm::Tenant.HasWith({data::tenant::ID(tenant)}), cm::RevokedAt.EQ(Time())})
                        .First(ctx);
    if (existing.ok()) {
      out.membership = *existing;
      out.active = true;
      return Error();
    }
    // Only "not found" may lead on to the creation. Going on after another failure could give the
    // tenant a second unrevoked row.
    if (!data::IsNotFound(existing.error())) {
      return WrapWithText(ErrCheckingMembership(), "checking membership: " + existing.error().Message());
    }
    // A zero joined time is what marks the row as pending for ListJoinRequests and
    // ApproveJoinRequest.
    auto made = tx.ConsortiumMembership().Create().SetRole("member").SetConsortiumID(consortium).SetTenantID(tenant)
                    .SetInvitedByID(user).SetRevokedAt(Time()).SetJoinedAt(at_once ? Time::Now() : Time()).Save(ctx);
    if (!made.ok()) return WrapWithText(ErrRecordingMembership(), "recording membership: " + made.error().Message());
    out.membership = *made;
    out.active = at_once;
    return Error();
  });
  if (err) return err;
  // Reached only on success, where either branch has set the membership, so the pointer is not
  // null.
  out.membership->Unwrap();
  return out;
}

Result<std::vector<std::shared_ptr<data::ConsortiumMembership>>> ListJoinRequests(const Context& ctx,
                                                                                 const data::Client& db,
                                                                                 const Uuid& consortium) {
  // Pending means neither joined nor revoked. The tenant is loaded with each row, so the list can
  // show who asks.
  return db.ConsortiumMembership().Query()
      .Where({cm::Consortium.HasWith({co::ID(consortium)}), cm::JoinedAt.EQ(Time()), cm::RevokedAt.EQ(Time())})
      .With(cm::Tenant)
      .All(ctx);
}

Result<std::shared_ptr<data::ConsortiumMembership>> ApproveJoinRequest(const Context& ctx, const data::Client& db,
                                                                      const Uuid& consortium, const Uuid& membership) {
  const auto of = cm::Consortium.HasWith({co::ID(consortium)});
  // The consortium is part of the condition, so a membership ID of another consortium is answered
  // with "membership not found".
  auto row = db.ConsortiumMembership().Query().Where({cm::ID(membership), of}).Only(ctx);
  if (!row.ok()) return data::IsNotFound(row.error()) ? ErrMembershipNotFound() : row.error();
  if (!(*row)->JoinedAt.IsZero()) return ErrMembershipAlreadyActive();
  // Conditional on the row still pending: the second of two approvals changes nothing.
  const Time now = Time::Now();
  // The update reports how many rows it changed: 1 for the approval that took effect, 0 when
  // another one set the time after the read above.
  auto n = db.ConsortiumMembership().Update().Where({cm::ID(membership), of, cm::JoinedAt.EQ(Time())})
               .SetJoinedAt(now).Save(ctx);
  if (!n.ok()) return n.error();
  if (*n == 0) return ErrMembershipAlreadyActive();
  // Read again because the update returns a count, not the row; `row` still holds the zero joined
  // time.
  auto updated = db.ConsortiumMembership().Get(ctx, membership);
  if (!updated.ok()) return updated.error();
  return *updated;
}

Result<Uuid> QueueDirectorySync(const Context& ctx, const Federation& fed, const data::Client& db,
                                const data::Consortium& c, const Uuid& origin, const std::string& public_url,
                                bool gone) {
  // A nil ID means that nothing was queued; SendDirectorySync takes it and does nothing.
  if (fed.broker.empty()) return Uuid();
  // A consortium turned private is withdrawn just like a dissolved one, so its old public row does
  // not stay listed.
  if (gone || c.Visibility == "private") {
    return QueueForSending(ctx, db, kDeliveryDirectoryUnpublish, c.ID, origin, c.ID, "");
  }
  int64_t count = 0;
  // A failed count does not hold up the publication; the entry then goes out with 0 active
  // members.
  if (auto n = CountActiveMembers(ctx, db, c.ID); n.ok()) count = *n;
  return QueueForSending(ctx, db, kDeliveryDirectoryPublish, c.ID, origin, c.ID,
                         DirectoryEntryBytes({c.ID, c.Name, c.Slug, c.Description, c.Visibility, public_url,
                                              static_cast<int>(count), origin, c.CreatedAt}));
}

void SendDirectorySync(const Context& ctx, const Federation& fed, const Uuid& delivery, const Uuid& consortium,
                       bool gone) {
  if (delivery.IsNil()) return;
  // Nobody waits for the result, so a failure ends in the log, which names the change that led to
  // it.
  if (Error err = DeliverOne(ctx, fed, delivery)) {
    linelog::Warn("[consortium] broker sync after {}({}) failed: {}", gone ? "dissolve" : "setVisibility",
                  consortium.String(), err.Message());
  }
  // After the delivery, not before: a Fetch made while it runs could otherwise put the old list
  // back in the cache and keep it there for the full period. It is done after a failure as well.
  fed.directory->InvalidateCache();
}

}  // namespace nq::consortium
