// The read side: which bounties and submissions a caller may see.
#include "bounty/bounty.h"

#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/predicates.h"

#include <array>

namespace nq::bounty {
namespace {

namespace bt = data::bounty;
namespace br = data::bountyresponse;

// Ordered from least to most restricted. AdmittedLevels takes everything up to the clearance, so
// the order decides who sees what.
constexpr std::array<std::string_view, 4> kLadder = {"white", "green", "amber", "red"};

// Bounties the user has responded to, by a join on the submissions (never an
// id list read first).
data::Pred<data::Bounty> RespondedBy(const Uuid& user) {
  return {[user](data::sql::Selector& s) {
    data::sql::Selector sub(s.dialect(), br::Table);
    sub.Select({sub.C(br::BountyColumn)});
    data::pred::EQ(br::UserColumn, data::Value{user}, data::Kind::Uuid)(sub);
    s.Where(data::sql::InSub(s, bt::FieldID, sub));
  }};
}

// A missing status counts as not draft. It needs its own test because in SQL a comparison of NULL
// with "draft" is not true, and those rows would drop out.
data::Pred<data::Bounty> PublicNotDraft() {
  return bt::And({bt::Visibility.EQ("public"), bt::Or({bt::Status.IsNil(), bt::Status.NEQ("draft")})});
}

// An operator sees its tenant's bounties in any status or visibility. A researcher sees public
// ones that are not drafts, plus those they have responded to, which therefore stay visible after
// being made private. The TLP limit applies to both.
data::Pred<data::Bounty> ViewOf(const Viewer& v) {
  const auto levels = AdmittedLevels(v.clearance);
  if (v.IsOperator()) return bt::And({bt::Tenant.HasWith({data::tenant::ID(v.tenant)}), bt::TLP.In(levels)});
  return bt::And({bt::TLP.In(levels), bt::Or({PublicNotDraft(), RespondedBy(v.user)})});
}

}  // namespace

// Collects rungs from the bottom until it reaches the clearance: "amber" gives white, green and
// amber, and "white" gives white alone.
std::vector<std::string> AdmittedLevels(std::string_view clearance) {
  std::vector<std::string> out;
  for (std::string_view rung : kLadder) {
    out.emplace_back(rung);
    if (rung == clearance) return out;
  }
  // A clearance that is not on the ladder, an empty one included, admits only the lowest level.
  // The list built so far holds all four rungs by now and is dropped.
  return {"white"};
}

// Exact match, so "White" or an empty string is not on the ladder.
bool OnLadder(std::string_view tlp) {
  for (std::string_view rung : kLadder) {
    if (rung == tlp) return true;
  }
  return false;
}

// One shared value, built on first use, so callers can tell this outcome from a failed query.
const Error& ErrNoAcceptedSubmission() {
  static const Error e = NewError(ErrorKind::kConflict, "no accepted submission for bounty");
  return e;
}

Result<BountyPage> ListBounties(const Context& ctx, const data::Client& db, const Viewer& v, int64_t limit,
                                int64_t offset) {
  // Used only in the error texts; ViewOf makes the actual difference between the roles.
  const char* what = v.IsOperator() ? "operator" : "researcher";
  BountyPage page;
  auto total = db.Bounty().Query().Where(ViewOf(v)).Count(ctx);
  if (!total.ok()) return Wrap(total.error(), std::string("counting ") + what + " bounties: ");
  page.total = *total;
  auto rows = db.Bounty()
                  .Query()
                  .Where(ViewOf(v))
                  .With(bt::Creator)
                  .With(bt::Tenant)
                  .Order(bt::CreatedAt.Desc())
                  .Order(bt::ID.Desc())
                  .Limit(static_cast<int>(limit))
                  .Offset(static_cast<int>(offset))
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), std::string("listing ") + what + " bounties: ");
  page.rows = std::move(*rows);
  return page;
}

Result<BountyPtr> GetBounty(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id) {
  auto q = db.Bounty().Query().Where({bt::ID(id), ViewOf(v)}).With(bt::Creator).With(bt::Tenant);
  // Submissions are loaded for the operator only, so a researcher's result carries none, not even
  // their own; those come from ListSubmissions.
  if (v.IsOperator()) q.With(bt::Responses);
  auto b = q.Only(ctx);
  if (!b.ok()) return Wrap(b.error(), v.IsOperator() ? "getting operator bounty: " : "getting researcher bounty: ");
  return b;
}

Result<std::vector<SubmissionPtr>> ListSubmissions(const Context& ctx, const data::Client& db, const Viewer& v,
                                                   const Uuid& bounty) {
  std::vector<data::Pred<data::BountyResponse>> where = {br::Bounty.HasWith({bt::ID(bounty)}),
                                                         br::TLP.In(AdmittedLevels(v.clearance))};
  // The bounty id alone would return everyone's submissions to it. This adds the role's limit: the
  // operator's tenant must own the bounty, or the row must be the researcher's own.
  if (v.IsOperator()) {
    where.push_back(br::Bounty.HasWith({bt::Tenant.HasWith({data::tenant::ID(v.tenant)})}));
  } else {
    where.push_back(br::User.HasWith({data::user::ID(v.user)}));
  }
  auto rows = db.BountyResponse()
                  .Query()
                  .Where(std::move(where))
                  .With(br::Bounty)
                  .With(br::User, [](data::UserQuery& u) { u.With(data::user::Tenant); })
                  .Order(br::CreatedAt.Desc())
                  .Order(br::ID.Desc())
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing submissions: ");
  return rows;
}

// Takes no viewer and applies neither scope nor TLP limit, so the caller must already have settled
// that the bounty may be acted on. The submitter and their tenant are loaded with the row.
Result<SubmissionPtr> GetAcceptedSubmission(const Context& ctx, const data::Client& db, const Uuid& bounty) {
  auto s = db.BountyResponse()
               .Query()
               .Where({br::Bounty.HasWith({bt::ID(bounty)}), br::Status.EQ("accepted")})
               .With(br::User, [](data::UserQuery& u) { u.With(data::user::Tenant); })
               .First(ctx);
  if (!s.ok()) {
    if (data::IsNotFound(s.error())) return ErrNoAcceptedSubmission();
    return Wrap(s.error(), "query accepted submission: ");
  }
  return s;
}

}  // namespace nq::bounty
