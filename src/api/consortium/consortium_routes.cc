// Creating, listing, reading, updating and dissolving consortia, and
// removing a member.
#include "api/consortium/handlers.h"
#include "consortium/peer_outbox.h"
#include "consortium/membership.h"
#include "consortium/service.h"
#include "consortium/writer.h"

#include "accounts/org/roles.h"
#include "core/linelog.h"
#include "core/reqbody.h"
#include "core/scheduler.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"


namespace nq::consortium {
namespace cm = data::consortiummembership;

namespace {

// Nothing is enforced while parsing: Create demands the name and fills in an empty slug or
// visibility itself.
struct CreateInput {
  std::string name, slug, description, visibility;
};
NQ_BODY_FIELDS(CreateInput, name, slug, description, visibility)

struct UpdateInput {
  // Slug and visibility are not fields here, so they cannot be changed through Update.
  std::string name, description;
};
NQ_BODY_FIELDS(UpdateInput, name, description)

void PrintLine(const std::string& line) { linelog::BareStdout(line); }

// The consortium's active memberships, each with its tenant.
void WithActiveMembers(data::ConsortiumQuery& q) {
  // A zero Time means "not set" in both columns. A membership is active if it has a joining time
  // and no revocation time, so rows not yet joined are left out along with revoked ones. List
  // applies the same two conditions to the caller.
  q.With(data::consortium::Memberships, [](data::ConsortiumMembershipQuery& m) {
    m.Where({cm::RevokedAt.EQ(Time()), cm::JoinedAt.NEQ(Time())}).With(cm::Tenant);
  });
}

// Ownership before anything else of an owner route: a failed test 500, a
// stranger 403 with the route's own text.
Error RequireOwner(const Context& ctx, const Services& s, const Uuid& consortium, const Uuid& tenant,
                   const char* refusal) {
  auto owns = CheckOwnership(ctx, *s.db, consortium, tenant);
  if (!owns.ok()) return http::ServerFail("failed to verify ownership", owns.error());
  if (!*owns) return http::Fail(403, refusal);
  return Error();
}

// The directory row of a new public consortium: a delivery of the outbox,
// sent in a scheduler task of its own (one pass, 20 s), not awaited; what
// does not reach the broker then is tried again by the delivery task.
void PublishInBackground(const Services& s, const data::Consortium& made, const Uuid& origin) {
  // Publishing is optional: without a scheduler or a broker nothing is even queued, and Create
  // answers as usual.
  if (!s.scheduler) return;
  const Federation fed = Federation::Of(s);
  if (fed.broker.empty()) return;
  federation::DirectoryPublisher::Entry entry{made.ID, made.Name, made.Slug, made.Description, made.Visibility,
                                              s.settings ? s.settings->host.PublicURL() : std::string(), 1, origin,
                                              made.CreatedAt};
  // The entry is queued before the task is scheduled, so a send that fails still leaves a delivery
  // to try again. The background context keeps this write from depending on the request's own
  // context.
  auto queued = QueueForSending(Context::Background(), *s.db, kDeliveryDirectoryPublish, made.ID, origin, made.ID,
                                DirectoryEntryBytes(entry));
  // A failure here is only printed. The consortium already exists at this point, so its creation
  // must not be reported as failed.
  if (!queued.ok()) {
    PrintLine("[consortium] Publish on create failed for " + made.ID.String() + ": " + queued.error().Message());
    return;
  }
  scheduler::Worker w;
  w.name = "consortium directory publish";
  w.once = true;
  w.first = scheduler::Duration::zero();
  w.deadline = std::chrono::seconds(20);
  // Everything the task needs is captured by value, because it can run after the request has ended
  // and the row behind `made` is gone.
  s.scheduler->Add(w, [fed, id = *queued, consortium = made.ID](const Context& ctx) {
    if (Error e = DeliverOne(ctx, fed, id)) {
      PrintLine("[consortium] Publish on create failed for " + consortium.String() + ": " + e.Message());
    }
  });
}

}  // namespace

Error Create(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.name.empty()) return http::Fail(400, "name is required");
  // The defaults come before the visibility test, so a body with only a name "Acme" goes on with
  // slug "Acme" and visibility "private".
  if (in.slug.empty()) in.slug = in.name;
  if (in.visibility.empty()) in.visibility = "private";
  if (in.visibility != "private" && in.visibility != "public" && in.visibility != "public_auto_join") {
    return http::Fail(400, "visibility must be one of: private, public, public_auto_join");
  }
  const Context& ctx = c.RequestContext();
  // Both public forms need a platform administrator. For a private consortium the question is not
  // asked, so any caller with a tenant may create one.
  if (in.visibility != "private") {
    auto admin = IsPlatformAdmin(ctx, s, *who->user);
    if (!admin.ok()) return http::ServerFail("failed to create consortium", admin.error());
    if (!*admin) return http::Fail(403, "only platform admins can create public consortiums");
  }
  const Uuid tenant = who->tenant->ID;
  auto made = CreateConsortium(ctx, *s.db, {in.name, in.slug, in.description, in.visibility}, tenant, who->user->ID);
  if (!made.ok()) {
    // Both cases are a 500; the text tells whether creating the owner's membership was the step
    // that failed.
    if (made.error().Is(ErrCreatingOwnerMembership())) return http::ServerFail("failed to join consortium", made.error());
    return http::ServerFail("failed to create consortium", made.error());
  }
  const Federation fed = Federation::Of(s);
  // A reference into the object `made` owns, so `made` has to live until the answer is sent.
  const auto& row = **made;
  // Recorded only once the row exists, as the event needs its id. The outcome is not examined
  // here, so it does not change the 201.
  RecordEvent(ctx, fed, "RecordGenesis", ReportTo::kStdout, kGenesis,
              ToJSON(GenesisPayload{row.Name, row.Slug, row.Description, tenant.String()}), true, "", row.ID, tenant);
  if (row.Visibility != "private") PublishInBackground(s, row, tenant);
  return SendJSON(c, 201, row.ToJson());
}

Error List(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  // Two separate selections: this one picks the consortia in which the caller's tenant is active,
  // and WithActiveMembers then loads all active members of those, not just the caller.
  auto q = s.db->Consortium().Query().Where(data::consortium::Memberships.HasWith(
      {cm::Tenant.HasWith({data::tenant::ID(who->tenant->ID)}), cm::RevokedAt.EQ(Time()), cm::JoinedAt.NEQ(Time())}));
  WithActiveMembers(q);
  auto rows = q.All(c.RequestContext());
  if (!rows.ok()) return http::ServerFail("failed to list consortiums", rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(r->ToJson());
  return SendJSON(c, 200, out);
}

Error Get(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  const Context& ctx = c.RequestContext();
  auto member = CheckMembership(ctx, *s.db, in_path->consortium, in_path->who.tenant->ID);
  if (!member.ok()) return http::ServerFail("failed to verify membership", member.error());
  // An outsider gets 404 here and not 403, so the answer does not reveal that the consortium
  // exists.
  if (!*member) return http::Fail(404, "not found");
  auto q = s.db->Consortium().Query().Where(data::consortium::ID(in_path->consortium));
  WithActiveMembers(q);
  return SendRecord(c, 200, q.Only(ctx), "failed to get consortium");
}

Error Update(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  const Context& ctx = c.RequestContext();
  // Ownership comes before the body, so a stranger gets 403 whatever was sent.
  if (Error e = RequireOwner(ctx, s, in_path->consortium, in_path->who.tenant->ID, "only the consortium owner can update consortium details")) {
    return e;
  }
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto u = s.db->Consortium().UpdateOneID(in_path->consortium);
  // An empty field means "leave as it is": {"name": "", "description": "x"} changes the
  // description alone. It follows that neither field can be blanked through this route.
  if (!in.name.empty()) u.SetName(in.name);
  if (!in.description.empty()) u.SetDescription(in.description);
  return SendRecord(c, 200, u.Save(ctx), "failed to update consortium");
}

Error RemoveMemberRoute(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  const Context& ctx = c.RequestContext();
  const Uuid tenant = in_path->who.tenant->ID;
  if (Error e = RequireOwner(ctx, s, in_path->consortium, tenant, "only the consortium owner can remove members")) return e;
  auto mid = PathUuid(c, "mid", "invalid membership id");
  if (!mid.ok()) return mid.error();
  // The consortium goes along with the membership id, which on its own would not tie the row to
  // the consortium whose owner was just checked.
  auto removed = RemoveMember(ctx, *s.db, in_path->consortium, *mid);
  if (!removed.ok()) {
    if (removed.error().Is(ErrMemberNotFound())) return http::Fail(404, "member not found");
    if (removed.error().Is(ErrOwnerRowRemoval())) return http::Fail(422, ErrOwnerRowRemoval().Message());
    return http::ServerFail("failed to remove member", removed.error());
  }
  const Federation fed = Federation::Of(s);
  // Runs only after a successful removal, and its payload takes what RemoveMember returned. The
  // outcome is not examined, so the 204 stands either way.
  RecordEvent(ctx, fed, "RecordRemoval", ReportTo::kStdout, kRemoval, ToJSON(RemovalPayload{*removed, in_path->who.user->ID, ""}),
              false, fed.broker, in_path->consortium, tenant);
  return NoContent(c);
}

Error DeleteConsortium(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  const Context& ctx = c.RequestContext();
  const Uuid tenant = in_path->who.tenant->ID;
  if (Error e = RequireOwner(ctx, s, in_path->consortium, tenant, "only the consortium owner can delete a consortium")) return e;
  const Federation fed = Federation::Of(s);
  // A consortium that still has members is a conflict the owner can resolve, hence 409. The 404
  // covers a row that is no longer there even though the ownership check passed.
  if (Error e = DissolveConsortium(ctx, fed, in_path->consortium)) {
    if (e.Is(ErrStillHasMembers())) return http::Fail(409, ErrStillHasMembers().Message());
    if (data::IsNotFound(e)) return http::Fail(404, "not found");
    return http::ServerFail("failed to delete consortium", e);
  }
  // The event is built from the path, the caller and the tenant alone, so it does not need the
  // consortium's row after the dissolution.
  RecordEvent(ctx, fed, "RecordDissolution", ReportTo::kStdout, kDissolution,
              ToJSON(DissolutionPayload{in_path->who.user->ID, ""}), false, fed.broker, in_path->consortium, tenant);
  return NoContent(c);
}

}  // namespace nq::consortium
