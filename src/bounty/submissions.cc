// Submissions: a researcher hands in work against a bounty; the bounty's
// operator reads and decides it.
#include "bounty/bounty.h"

#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

namespace nq::bounty {
namespace {

namespace bt = data::bounty;
namespace br = data::bountyresponse;

// The row filter by role: an operator gets the submissions to its tenant's bounties, whoever sent
// them, and everyone else gets only what they sent themselves. TLP levels are not part of it; the
// read paths add that predicate beside this one.
data::Pred<data::BountyResponse> ScopeOf(const Viewer& v) {
  if (v.IsOperator()) return br::Bounty.HasWith({bt::Tenant.HasWith({data::tenant::ID(v.tenant)})});
  return br::User.HasWith({data::user::ID(v.user)});
}

// The match is exact and case-sensitive. An empty status fails here, but UpdateSubmission reads it
// as "not sent" and does not ask.
bool ValidStatus(std::string_view s) {
  return s == "pending" || s == "accepted" || s == "rejected" || s == "paid";
}

}  // namespace

Result<SubmissionPage> ListSubmissionPage(const Context& ctx, const data::Client& db, const Viewer& v,
                                          const std::optional<Uuid>& bounty, int64_t limit, int64_t offset) {
  // The count and the page query share this one list, so the total counts the same rows that
  // paging walks through. A condition added to only one of them would make the two disagree.
  std::vector<data::Pred<data::BountyResponse>> where = {br::TLP.In(AdmittedLevels(v.clearance)), ScopeOf(v)};
  // The bounty id only narrows the list. The scope stays in force, so an operator who names
  // another tenant's bounty gets an empty page with a total of 0.
  if (bounty) where.push_back(br::Bounty.HasWith({bt::ID(*bounty)}));
  SubmissionPage page;
  auto total = db.BountyResponse().Query().Where(where).Count(ctx);
  if (!total.ok()) return Wrap(total.error(), "count submissions: ");
  page.total = *total;
  // The id breaks ties between equal creation times. Without it, rows created at the same moment
  // could change places between two requests, and paging would repeat or skip them.
  auto rows = db.BountyResponse()
                  .Query()
                  .Where(where)
                  .With(br::Bounty, [](data::BountyQuery& q) { q.With(bt::Tenant); })
                  .With(br::User, [](data::UserQuery& q) { q.With(data::user::Tenant); })
                  .Order(br::CreatedAt.Desc())
                  .Order(br::ID.Desc())
                  .Limit(static_cast<int>(limit))
                  .Offset(static_cast<int>(offset))
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "list submissions: ");
  page.rows = std::move(*rows);
  return page;
}

// A submission outside the viewer's scope or above the clearance fails the query in the same way
// as an id that does not exist, so the answer does not give away that it is there.
Result<SubmissionPtr> GetSubmission(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id) {
  auto q = db.BountyResponse()
               .Query()
               .Where({br::ID(id), br::TLP.In(AdmittedLevels(v.clearance)), ScopeOf(v)})
               .With(br::Bounty, [](data::BountyQuery& q) { q.With(bt::Tenant); });
  // Only an operator's result carries the submitter and the submitter's tenant. A researcher's row
  // is always their own, and code that handles it must not count on the User edge being loaded.
  if (v.IsOperator()) q.With(br::User, [](data::UserQuery& q) { q.With(data::user::Tenant); });
  return q.Only(ctx);
}

Result<SubmissionPtr> CreateSubmission(const Context& ctx, const data::Client& db, const Viewer& v,
                                       const CreateSubmissionInput& in) {
  // Rule text stands in for missing content, so a rule alone is a complete submission. It is still
  // stored in its own column further down.
  std::string content = in.submission.empty() ? in.rule_text : in.submission;
  if (content.empty()) {
    return Refuse(400, in.rule_engine.empty() ? "submission content is required" : "rule text is required");
  }
  auto b = db.Bounty().Get(ctx, in.bounty);
  if (!b.ok()) {
    if (data::IsNotFound(b.error())) return Refuse(404, "bounty not found");
    return Wrap(b.error(), "verify bounty: ");
  }
  // A private bounty needs a verified account, and a failed user look-up counts as not verified. A
  // visibility that is neither private nor public is answered like a missing bounty.
  if ((*b)->Visibility == "private") {
    auto me = db.User().Get(ctx, v.user);
    if (!me.ok() || !(*me)->Verified) return Refuse(403, "account must be verified to submit against private bounties");
  } else if ((*b)->Visibility != "public") {
    return Refuse(404, "bounty not found");
  }
  // Comes after the visibility checks, so a caller who is turned away there does not learn the
  // bounty's state.
  if ((*b)->Status != "open") return Refuse(409, "bounty is not open");
  auto c = db.BountyResponse().Create();
  c.SetSubmission(content)
      .SetTLP(in.tlp.empty() ? "white" : in.tlp)
      .SetSubmittedAt(Time::Now())
      .SetDecisionAt(Time())
      .SetPayoutReference("")
      .SetRiskAssessment(in.risk_assessment)
      .SetConfidenceLevel(in.confidence_level)
      .SetQualityScore(0)
      .SetBountyID(in.bounty)
      .SetUserID(v.user);
  // Takes a setter as a member pointer and calls it only for a non-empty value, so an optional
  // field that was not sent stays unset instead of being stored as an empty string.
  auto opt = [&](const std::string& val, auto set) {
    if (!val.empty()) (c.*set)(val);
  };
  using C = data::CreateBuilder<data::BountyResponse>;
  opt(in.methodology, &C::SetMethodology);
  opt(in.key_findings, &C::SetKeyFindings);
  opt(in.comments, &C::SetComments);
  opt(in.rule_text, &C::SetRuleText);
  opt(in.rule_engine, &C::SetRuleEngine);
  opt(in.ioc_data, &C::SetIOCData);
  auto row = c.Save(ctx);
  if (!row.ok()) return Wrap(row.error(), "create submission: ");
  return row;
}

// A partial update: an empty string or an absent optional leaves the field as it is, so text
// cannot be cleared this way. Setters only collect changes until Save, so a refusal halfway
// through writes nothing.
Result<SubmissionPtr> UpdateSubmission(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id,
                                       const UpdateSubmissionInput& in) {
  // The update below goes by id alone. This look-up is what ties the row to the viewer, so it has
  // to come first.
  auto cur = db.BountyResponse().Query().Where({br::ID(id), ScopeOf(v)}).Only(ctx);
  if (!cur.ok()) {
    if (data::IsNotFound(cur.error())) return Refuse(404, "not found");
    return Wrap(cur.error(), "find submission: ");
  }
  const bool operator_scope = v.IsOperator();
  auto u = db.BountyResponse().UpdateOneID(id);
  if (!in.submission.empty()) u.SetSubmission(in.submission);
  if (!in.status.empty()) {
    if (!operator_scope) return Refuse(403, "only the bounty's operator can change this field");
    if (!ValidStatus(in.status)) return Refuse(400, "status must be one of: pending, accepted, rejected, paid");
    u.SetStatus(in.status);
  }
  if (!in.payout_reference.empty()) return Refuse(400, "payout_reference is set by the payout");
  // An optional, not a number with a special value, because 0 is a valid score. Both 0 and 100 are
  // accepted.
  if (in.quality_score) {
    if (!operator_scope) return Refuse(403, "only the bounty's operator can change this field");
    if (*in.quality_score < 0 || *in.quality_score > 100) return Refuse(400, "quality_score must be 0-100");
    u.SetQualityScore(*in.quality_score);
  }
  if (!in.decision_at.empty()) {
    if (!operator_scope) return Refuse(403, "only the bounty's operator can change this field");
    auto t = Time::ParseRFC3339(in.decision_at);
    if (!t.ok()) return Refuse(400, "invalid decision_at (RFC3339 required)");
    u.SetDecisionAt(*t);
  }
  if (!in.methodology.empty()) u.SetMethodology(in.methodology);
  if (!in.key_findings.empty()) u.SetKeyFindings(in.key_findings);
  if (in.risk_assessment) u.SetRiskAssessment(*in.risk_assessment);
  if (in.confidence_level) u.SetConfidenceLevel(*in.confidence_level);
  if (!in.comments.empty()) u.SetComments(in.comments);
  if (!in.rule_text.empty()) u.SetRuleText(in.rule_text);
  if (!in.rule_engine.empty()) u.SetRuleEngine(in.rule_engine);
  if (!in.ioc_data.empty()) u.SetIOCData(in.ioc_data);
  u.SetUpdatedAt(Time::Now());
  auto saved = u.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "update submission: ");
  return saved;
}

}  // namespace nq::bounty
