// The campaign service: validation, the changes with their audit rows, and
// the insight links.
#include "campaign/campaign.h"

#include "audit/audit.h"
#include "core/kvlog.h"
#include "data/client.h"
#include "data/gen/campaign.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/insight.h"

namespace nq::campaign {

namespace {

namespace cmp = data::campaign;
namespace ins = data::insight;

constexpr const char* kImpactMessage = "impact must be one of [critical high medium low unknown]";
constexpr const char* kTLPMessage = "tlp must be one of white, green, amber, red";

using insight::Invalid;

// Empty values pass here because SetFields later replaces them with defaults. Only a value that
// was given is checked against the allowed ones.
Error ValidateImpactTLP(std::string_view impact, std::string_view tlp) {
  if (!impact.empty() && !insight::IsValidImpact(impact)) return Invalid("impact", kImpactMessage);
  if (!tlp.empty() && !insight::IsLadderTLP(tlp)) return Invalid("tlp", kTLPMessage);
  return Error();
}

// The name is checked first, so a request with several bad fields reports the name alone.
Error ValidateFields(const Fields& f) {
  if (f.name.empty()) return Invalid("name", "name is required");
  return ValidateImpactTLP(f.impact, f.tlp);
}

std::string OrDefault(const std::string& v, const char* fallback) { return v.empty() ? std::string(fallback) : v; }

// Every editable field, on a create or an update: an empty impact is
// "unknown", an empty TLP "white".
template <class B>
B& SetFields(B& b, const Fields& f) {
  // Every field is written, whatever was there before: an update with an empty description clears
  // the stored one, and one with an empty impact sets it back to "unknown". The builder comes back
  // by reference, so that Create can add the tenant and Update the time before saving.
  return b.SetName(f.name)
      .SetDescription(f.description)
      .SetObjective(f.objective)
      .SetImpact(OrDefault(f.impact, "unknown"))
      .SetQuery(f.query)
      .SetTLP(OrDefault(f.tlp, "white"))
      .SetTargeted(f.targeted)
      .SetActive(f.active);
}

// Ownership is tested through the tenant edge. Create sets that edge, and the reads and checks in
// this service share this one predicate for campaigns.
cmp::Pred CampaignOwnedBy(const Uuid& tenant) { return cmp::Tenant.HasWith({data::tenant::ID(tenant)}); }

// Whether the tenant has a campaign of this id, archived or not; the
// `field` refusal when it has none.
Error RequireCampaign(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id,
                      const char* field) {
  // Id and owner are tested in one query, so a campaign of another tenant gets the same answer as
  // one that does not exist. A failed query is returned as a wrapped error and not as a refusal of
  // the field.
  auto found = db.Campaign().Query().Where({cmp::ID(id), CampaignOwnedBy(tenant)}).Exist(ctx);
  if (!found.ok()) return Wrap(found.error(), "checking campaign: ");
  if (!*found) return Invalid(field, "campaign not found");
  return Error();
}

Error RequireOwned(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& campaign,
                   const Uuid& insight) {
  // The campaign is checked before the insight, so when both are unknown the refusal names
  // campaign_id.
  if (Error e = RequireCampaign(ctx, db, tenant, campaign, "campaign_id")) return e;
  auto found = db.Insight().Query().Where({ins::ID(insight), ins::Tenant.HasWith({data::tenant::ID(tenant)})}).Exist(ctx);
  if (!found.ok()) return Wrap(found.error(), "checking insight: ");
  if (!*found) return Invalid("insight_id", "insight not found");
  return Error();
}

// Called after the change has been saved. A failed audit write is logged and goes no further,
// since returning an error would tell the caller that a stored change had failed.
void WriteAuditLog(const Context& ctx, const data::Client& db, std::string_view action, const Uuid& actor,
                   const Uuid& tenant, const Uuid& resource) {
  auto row = audit::WriteAuditLog(ctx, db, action, "campaign", "{}", resource, actor, tenant);
  if (!row.ok()) {
    kvlog::Error("campaign: audit log write failed", {{"action", std::string(action)},
                                                      {"resource_type", "campaign"},
                                                      {"resource_id", resource.String()},
                                                      {"err", row.error().Message()}});
  }
}

}  // namespace

std::optional<ValidationError> AsValidation(const Error& e) { return insight::AsValidation(e); }

Result<CampaignPtr> Create(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                           const Fields& f) {
  // Validation runs before any database call, so a refused request leaves no row and no audit
  // entry.
  if (Error e = ValidateFields(f)) return e;
  auto c = db.Campaign().Create();
  SetFields(c, f).SetTenantID(tenant);
  // A nil actor stands for no user: the creator is left unset instead of pointing at a user with
  // the nil id.
  if (!actor.IsNil()) c.SetCreatorID(actor);
  auto saved = c.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "creating campaign: ");
  // The id is read from the saved row, so this has to follow the check of `saved`.
  WriteAuditLog(ctx, db, "create", actor, tenant, (*saved)->ID);
  return saved;
}

// Returns one page together with the total of all the tenant's campaigns that are not archived.
// With 45 campaigns, limit 20 and offset 40, the page holds 5 rows and the total is 45. The
// clearance limits the insights attached to each row and changes neither the rows nor the total.
Result<ListResult> List(const Context& ctx, const data::Client& db, std::string_view clearance, int64_t limit,
                        int64_t offset, const Uuid& tenant) {
  const std::vector<std::string> levels = insight::AllowedTLPs(clearance);
  std::vector<cmp::Pred> where = {CampaignOwnedBy(tenant), cmp::Archived(false)};
  // The count gets a copy of the predicates because the page query below moves them away; the two
  // must use the same ones for the total to fit the pages. They are separate statements, so a
  // change made between them can show in one and not in the other.
  auto total = db.Campaign().Query().Where(where).Count(ctx);
  if (!total.ok()) return Wrap(total.error(), "counting campaigns: ");
  // The id as second sort key gives campaigns with equal update times a fixed order. Without it,
  // such rows could swap places between two page requests, so that one shows twice and another not
  // at all.
  auto rows = db.Campaign()
                  .Query()
                  .Where(std::move(where))
                  .Order(cmp::UpdatedAt.Desc())
                  .Order(cmp::ID.Desc())
                  .Offset(static_cast<int>(offset))
                  .Limit(static_cast<int>(limit))
                  .With(cmp::Insights,
                        [&levels](data::TypedQuery<data::Insight>& q) {
                          q.Where({ins::Archived(false), ins::TLP.In(levels)});
                        })
                  .With(cmp::Creator)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing campaigns: ");
  return ListResult{std::move(*rows), *total};
}

// Unlike List, this also finds an archived campaign, because the query does not filter on that
// flag. The insights attached to it are still limited to those not archived. A campaign of another
// tenant is reported just like an unknown id.
Result<CampaignPtr> Get(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  auto got = db.Campaign()
                 .Query()
                 .Where({cmp::ID(id), CampaignOwnedBy(tenant)})
                 .With(cmp::Insights, [](data::TypedQuery<data::Insight>& q) { q.Where(ins::Archived(false)); })
                 .With(cmp::Creator)
                 .Only(ctx);
  if (!got.ok()) return Wrap(got.error(), "getting campaign: ");
  return got;
}

Result<CampaignPtr> Update(const Context& ctx, const data::Client& db, const UpdateInput& in) {
  const Fields& f = in.fields;
  if (Error e = ValidateFields(f)) return e;
  // The update below addresses the row by id alone, so this check is what ties it to the tenant.
  // It ignores the archived flag, which means an archived campaign can still be edited, and
  // editing does not bring it back.
  if (Error e = RequireCampaign(ctx, db, in.tenant, in.id, "id")) return e;
  auto u = db.Campaign().UpdateOneID(in.id);
  // The time is set explicitly, which moves the campaign to the front of the list and the
  // dashboard, as both sort by it.
  auto saved = SetFields(u, f).SetUpdatedAt(Time::Now()).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating campaign: ");
  WriteAuditLog(ctx, db, "update", in.actor, in.tenant, in.id);
  return saved;
}

// The row and its links stay in place; only the flag and the time change. List and Dashboard
// filter on the flag, so the campaign disappears there while Get still returns it. Archiving twice
// succeeds both times and writes an audit row each time.
Error Archive(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor, const Uuid& id) {
  if (Error e = RequireCampaign(ctx, db, tenant, id, "id")) return e;
  if (Error e = db.Campaign().UpdateOneID(id).SetArchived(true).SetUpdatedAt(Time::Now()).Exec(ctx)) {
    return Wrap(e, "archiving campaign: ");
  }
  WriteAuditLog(ctx, db, "archive", actor, tenant, id);
  return Error();
}

namespace {

// One change of the link between a campaign and an insight of the tenant,
// then its audit row.
Error ChangeLink(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                 const Uuid& campaign, const Uuid& insight, bool add) {
  // Both ids must belong to the tenant before anything is written; the update that follows does
  // not test ownership itself.
  if (Error e = RequireOwned(ctx, db, tenant, campaign, insight)) return e;
  // The time moves with every call that gets this far, even when the pair was already linked, so
  // the campaign counts as recently changed in the list.
  auto u = db.Campaign().UpdateOneID(campaign).SetUpdatedAt(Time::Now());
  // The link's insert does nothing on a pair already there.
  if (add) {
    u.AddInsightIDs({insight});
  } else {
    u.RemoveInsightIDs({insight});
  }
  // The link and the new time go out in one Exec, and the audit row is written only if it
  // succeeds. The `add` flag picks the matching error text here and the action name below.
  if (Error e = u.Exec(ctx)) return Wrap(e, add ? "linking insight to campaign: " : "unlinking insight from campaign: ");
  WriteAuditLog(ctx, db, add ? "link_insight" : "unlink_insight", actor, tenant, campaign);
  return Error();
}

}  // namespace

Error LinkInsight(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                  const Uuid& campaign, const Uuid& insight) {
  return ChangeLink(ctx, db, tenant, actor, campaign, insight, true);
}

Error UnlinkInsight(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                    const Uuid& campaign, const Uuid& insight) {
  return ChangeLink(ctx, db, tenant, actor, campaign, insight, false);
}

}  // namespace nq::campaign
