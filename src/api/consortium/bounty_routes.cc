// Consortium bounties for detection content: posting (with its escrow),
// the list, submitting a detection (checked at once), the submissions and
// the poster's approval, which pays the escrow to the author's tenant.
#include "accounts/org/roles.h"
#include "api/bounty/answers.h"
#include "api/consortium/handlers.h"
#include "api/consortium/routes.h"
#include "bounty/consortium_bounty.h"
#include "bounty/nqx.h"
#include "consortium/membership.h"
#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/bounty.h"
#include "data/gen/consortium.h"
#include "data/gen/detection.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "detections/rulecheck/rulecheck.h"
#include "http/bind.h"
#include "http/errors.h"
#include "insight/attribution.h"
#include "midware/auth.h"
#include "midware/request_locals.h"

#include <cctype>

namespace nq::consortium {
namespace {

namespace bt = data::bounty;
namespace dt = data::detection;
using OJson = nlohmann::ordered_json;

// No field is marked as required, so the handler does the checking. A body without reward_nqx
// keeps the 0 set here, which passes the check for negative amounts and posts a bounty without
// reward.
struct PostBountyInput {
  std::string title, description, artifact_type, tlp, deadline;
  double reward_nqx = 0;
};
NQ_BODY(PostBountyInput,
        NQ_FIELD(title)
        NQ_FIELD(description)
        NQ_FIELD(artifact_type)
        NQ_FIELD(reward_nqx)
        NQ_FIELD(tlp)
        NQ_FIELD(deadline))

struct SubmitDetectionInput {
  std::string content, tlp;
};
NQ_BODY(SubmitDetectionInput, NQ_FIELD(content) NQ_FIELD(tlp))

// The caller's active membership of the path's consortium, or the answer.
Error RequireMember(http::Ctx& c, const Services& s, const CallerIn& in) {
  // An empty Error means the caller is a member. Handlers rely on that with "if (Error e =
  // RequireMember(...)) return e;", so every refusal has to come back as a set Error.
  auto member = CheckMembership(c.RequestContext(), *s.db, in.consortium, in.who.tenant->ID);
  if (!member.ok()) return http::ServerFail("failed to verify membership", member.error());
  if (!*member) return http::Fail(403, "you are not a member of this consortium");
  return Error();
}

// Posting and approving move the organisation's money: a signed-in operator
// or organisation administrator only (an API key carries no role).
bool MayMoveMoney(const http::Ctx& c, const data::User& u) {
  // The key test comes first and wins over the role: a request made with an API key is refused
  // even if the user attached to it is an operator or administrator.
  if (c.Locals(accounts::kAPIKeyIDLocal)) return false;
  return u.RoleType == "operator" || accounts::IsOrgAdmin(u);
}

// A user without a stored clearance counts as "white", so the TLP filters of both lists still get
// a level to work from.
std::string ClearanceOf(const data::User& u) { return u.TLP.empty() ? "white" : u.TLP; }

// "YYYY-MM-DD" as midnight UTC of that day.
std::optional<Time> ParseDay(const std::string& s) {
  // The shape is checked before any number is read. "2024-2-30" fails on its length of 9, and
  // "+024-01-01" fails the digit test below, although std::stoi would have accepted the sign.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    // The cast matters: std::isdigit is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be tested before it is used as an index into kDays below.
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  // Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not. So "2024-02-29" passes,
  // as 29 is not above 28 + 1, while "2023-02-29" is refused, as 29 is above 28.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return Time::FromCivil(y, m, d);
}

// One calendar month after `t` (a day the next month lacks rolls over).
Time NextMonth(const Time& t) {
  // Converted once, so that the date and the time of day taken from it below belong to the same
  // UTC day.
  const Time u = t.UTC();
  const std::string day = u.DateKey();
  int y = std::stoi(day.substr(0, 4)), m = std::stoi(day.substr(5, 2)) + 1;
  const int d = std::stoi(day.substr(8, 2));
  // December wraps into the next year: 2024-12-15 gives month 13, which becomes month 1 of 2025.
  if (m > 12) {
    m = 1;
    ++y;
  }
  // Seconds since midnight UTC. The second modulo keeps the value within 0 to 86399 for times
  // before 1970 too, where % yields a negative remainder: -1 becomes 86399, or 23:59:59.
  const int64_t secs = ((u.Unix() % 86400) + 86400) % 86400;
  // The time of day is kept: 45296 seconds split into 12:34:56. The day is passed on unchanged, so
  // 31 January 2023 asks for 31 February, which becomes 3 March.
  return Time::FromCivil(y, m, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                         static_cast<int>(secs % 60), u.Nanosecond());
}

// The redact flag is deliberately absent from this object; it takes effect through UserEdge, in
// the answers built below.
OJson AttributionJson(const attribution::Attribution& a) {
  return OJson{{"display", a.display},
               {"tenant_slug", a.tenant_slug},
               {"tenant_name", a.tenant_name},
               {"external", a.external}};
}

attribution::Attribution AttributionOf(const Services& s, const data::Tenant* owner, const data::User* who,
                                       const Uuid& viewer) {
  // The attribution key in Services is optional. The static object outlives every call, so the
  // reference handed to Build is valid when there is none.
  static const attribution::Key none;
  // The owner may be null, as it is for an author without a tenant; the policy is then passed as
  // an empty string.
  return attribution::Build(s.attribution ? *s.attribution : none, owner, who, owner ? owner->AttributionPolicy : "",
                            viewer);
}

// The row must come with its Tenant and Creator edges loaded, as ListConsortiumBounties does. The
// viewer is the caller's tenant and feeds the attribution, so the same bounty may read differently
// to two members.
OJson BountyAnswer(const Services& s, const data::Bounty& b, const Uuid& viewer) {
  OJson j = b.ToJson();
  const data::Tenant* owner = b.Edges.Tenant.get();
  const data::User* creator = b.Edges.Creator.get();
  OJson edges = OJson::object();
  attribution::Attribution a;
  // Attribution is built before the edges, because its redact flag decides how the creator is
  // shown. Without an owner it stays at its default and is not sent at all.
  if (owner) a = AttributionOf(s, owner, creator, viewer);
  if (owner) edges["tenant"] = bountyroutes::TenantEdge(*owner);
  if (creator) edges["creator"] = bountyroutes::UserEdge(*creator, owner && a.redact);
  j["edges"] = std::move(edges);
  if (owner) j["attribution"] = AttributionJson(a);
  return j;
}

// Attribution here follows the author's own tenant, not the tenant that posted the bounty. The
// query must therefore load Author and, nested in it, that user's Tenant, as ListDetections does.
OJson DetectionAnswer(const Services& s, const data::Detection& d, const Uuid& viewer) {
  OJson j = d.ToJson();
  const data::User* author = d.Edges.Author.get();
  OJson edges = OJson::object();
  if (author) {
    const data::Tenant* t = author->Edges.Tenant.get();
    const attribution::Attribution a = AttributionOf(s, t, author, viewer);
    // The redact flag governs the user part only; the tenant edge is added below whenever the
    // author has a tenant.
    OJson who = bountyroutes::UserEdge(*author, a.redact);
    if (t) who["edges"] = OJson{{"tenant", bountyroutes::TenantEdge(*t)}};
    edges["author"] = std::move(who);
    j["edges"] = std::move(edges);
    j["attribution"] = AttributionJson(a);
  } else {
    // Without an author the answer still has an "edges" object, though an empty one, and no
    // "attribution" key.
    j["edges"] = std::move(edges);
  }
  return j;
}

// The checks go from the caller to the role to the body, and nothing is written before
// PostConsortiumBounty is called at the end.
Error CreateConsortiumBounty(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  if (Error e = RequireMember(c, s, *in)) return e;
  if (!MayMoveMoney(c, *in->who.user)) {
    return http::Fail(403, "only operators or organisation admins can post consortium bounties");
  }
  PostBountyInput body;
  if (Error e = reqbody::Parse(c, body)) return http::BadRequest(e);
  if (body.title.empty() || body.artifact_type.empty()) {
    return http::Fail(400, "title and artifact_type are required");
  }
  // The type has to be one rulecheck knows, because SubmitDetection later validates each
  // submission against the type stored with the bounty.
  if (!rulecheck::ArtifactTypes().contains(body.artifact_type)) return http::Fail(400, "invalid artifact_type");
  // Written as a negated >= so that NaN is refused as well: every comparison with NaN is false, so
  // a test for "< 0" would let it through.
  if (!(body.reward_nqx >= 0)) return http::Fail(400, "reward_nqx must not be negative");
  // The default has to be filled in before the ladder test, which would otherwise be given the
  // empty string of a body without tlp.
  if (body.tlp.empty()) body.tlp = "green";
  if (!bounty::OnLadder(body.tlp)) return http::Fail(400, "tlp must be one of white, green, amber, red");
  // A given day means its first instant: "2025-03-10" is 2025-03-10 00:00 UTC, not the end of that
  // day. Without one the deadline is a month from now, at the current time of day.
  Time deadline;
  if (!body.deadline.empty()) {
    auto day = ParseDay(body.deadline);
    if (!day) return http::Fail(400, "invalid deadline format (use YYYY-MM-DD)");
    deadline = *day;
  } else {
    deadline = NextMonth(Time::Now());
  }
  auto made = bounty::PostConsortiumBounty(c.RequestContext(), *s.db,
                                           {.consortium = in->consortium,
                                            .tenant = in->who.tenant->ID,
                                            .creator = in->who.user->ID,
                                            .title = body.title,
                                            .description = body.description,
                                            .artifact_type = body.artifact_type,
                                            .tlp = body.tlp,
                                            .reward_nqx = body.reward_nqx,
                                            .deadline = deadline});
  // Refusals the poster can act on are told apart from faults. A balance that is too low gives 402
  // with both amounts in cents, and an amount over a limit gives 400 with its own message;
  // whatever is left is a 500.
  if (!made.ok()) {
    if (const auto* low = nqx::AsInsufficientBalance(made.error())) {
      return http::Fail(402, "insufficient NQX balance")
          .With("balance_cents", low->Have())
          .With("required_cents", low->Need());
    }
    if (nqx::AsOverLimit(made.error())) return http::Fail(400, made.error().Message());
    return http::ServerFail("failed to create bounty", made.error());
  }
  return SendJSON(c, 201, (*made)->ToJson());
}

Error ListConsortiumBounties(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  if (Error e = RequireMember(c, s, *in)) return e;
  // The clearance filter is part of the query, so bounties above the user's level are left out
  // without any hint that they exist. The two loaded edges are what BountyAnswer reads.
  auto rows = s.db->Bounty()
                  .Query()
                  .Where({bt::ConsortiumID.EQ(in->consortium),
                          bt::TLP.In(bounty::AdmittedLevels(ClearanceOf(*in->who.user)))})
                  .With(bt::Tenant)
                  .With(bt::Creator)
                  .Order(bt::CreatedAt.Asc())
                  .Order(bt::ID.Asc())
                  .All(c.RequestContext());
  if (!rows.ok()) return http::ServerFail("failed to list bounties", rows.error());
  OJson out = OJson::array();
  for (const auto& b : *rows) out.push_back(BountyAnswer(s, *b, in->who.tenant->ID));
  return SendJSON(c, 200, out);
}

// The bounty of the path within the path's consortium; 404 otherwise.
Result<bounty::BountyPtr> BountyIn(http::Ctx& c, const Services& s, const Uuid& consortium, const Uuid& id) {
  // The tenant edge is loaded for ApproveDetection, which compares it with the caller. The result
  // is tested before the row is read, and a bounty of another consortium gets the same 404 as an
  // unknown id.
  auto b = s.db->Bounty().Query().Where(bt::ID(id)).With(bt::Tenant).Only(c.RequestContext());
  if (!b.ok() || (*b)->ConsortiumID != consortium) return Error(http::Fail(404, "bounty not found"));
  return b;
}

Error SubmitDetection(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  auto bounty_id = PathUuid(c, "bounty_id", "invalid bounty id");
  if (!bounty_id.ok()) return bounty_id.error();
  if (Error e = RequireMember(c, s, *in)) return e;
  auto b = BountyIn(c, s, in->consortium, *bounty_id);
  if (!b.ok()) return b.error();
  // The status is tested before the body is read, so a submission to a bounty that is no longer
  // open gets 409 even if its body is malformed.
  if ((*b)->Status != "open") return http::Fail(409, "bounty is not open for submissions");
  SubmitDetectionInput body;
  if (Error e = reqbody::Parse(c, body)) return http::BadRequest(e);
  if (body.content.empty()) return http::Fail(400, "content is required");
  // A submission without a level takes that of its bounty, not the fixed "green" used when posting
  // one.
  if (body.tlp.empty()) body.tlp = (*b)->TLP;
  if (!bounty::OnLadder(body.tlp)) return http::Fail(400, "tlp must be one of white, green, amber, red");
  // The content is checked against the bounty's type; the sender cannot name another. A score of 0
  // is refused and nothing is stored, while any other score is accepted and kept with the row.
  const rulecheck::Verdict v = rulecheck::Validate((*b)->ArtifactType, body.content);
  if (v.score == 0) {
    return http::Fail(422, "artifact failed syntax validation").With("syntax_error", v.message);
  }
  auto create = s.db->Detection().Create();
  create.SetArtifactType((*b)->ArtifactType)
      .SetContent(body.content)
      .SetTLP(body.tlp)
      .SetScoreSyntax(v.score)
      .SetStatus("pending")
      .SetBountyID(*bounty_id)
      .SetAuthorID(in->who.user->ID)
      .SetConsortiumID(in->consortium);
  // An accepted artifact can still carry a message from the check. It is stored then; otherwise
  // the column is left unset.
  if (!v.message.empty()) create.SetSyntaxError(v.message);
  auto row = create.Save(c.RequestContext());
  if (!row.ok()) return http::ServerFail("failed to store detection", row.error());
  // The answer is put together by hand and leaves out the submitted content. Its "syntax_error" is
  // always present, as an empty string if the check had nothing to say.
  return SendJSON(c, 201,
                  OJson{{"id", (*row)->ID.String()},
                        {"artifact_type", (*row)->ArtifactType},
                        {"status", (*row)->Status},
                        {"score_syntax", (*row)->ScoreSyntax},
                        {"syntax_error", v.message},
                        {"tlp", (*row)->TLP}});
}

Error ListDetections(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  auto bounty_id = PathUuid(c, "bounty_id", "invalid bounty id");
  if (!bounty_id.ok()) return bounty_id.error();
  if (Error e = RequireMember(c, s, *in)) return e;
  // The consortium is part of the filter, so a bounty id from elsewhere gives an empty list and
  // not a 404. The clearance is compared with each detection's own level, which may differ from
  // that of its bounty.
  auto rows = s.db->Detection()
                  .Query()
                  .Where({dt::BountyID.EQ(*bounty_id), dt::Consortium.HasWith({data::consortium::ID(in->consortium)}),
                          dt::TLP.In(bounty::AdmittedLevels(ClearanceOf(*in->who.user)))})
                  .With(dt::Author, [](data::UserQuery& q) { q.With(data::user::Tenant); })
                  .Order(dt::CreatedAt.Asc())
                  .Order(dt::ID.Asc())
                  .All(c.RequestContext());
  if (!rows.ok()) return http::ServerFail("failed to list detections", rows.error());
  OJson out = OJson::array();
  for (const auto& d : *rows) out.push_back(DetectionAnswer(s, *d, in->who.tenant->ID));
  return SendJSON(c, 200, out);
}

Error ApproveDetection(http::Ctx& c, const Services& s) {
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  auto bounty_id = PathUuid(c, "bounty_id", "invalid bounty id");
  if (!bounty_id.ok()) return bounty_id.error();
  auto detection_id = PathUuid(c, "detection_id", "invalid detection id");
  if (!detection_id.ok()) return detection_id.error();
  const Context& ctx = c.RequestContext();
  // Approving pays out of the consortium's bounty: only a tenant that is a
  // member now may do it.
  if (Error e = RequireMember(c, s, *in)) return e;
  auto owned = BountyIn(c, s, in->consortium, *bounty_id);
  if (!owned.ok()) return owned.error();
  // A reference into the row that `owned` holds, so `owned` has to stay alive while it is used.
  // The edge can be empty, hence the null test before the ids are compared.
  const auto& poster = (*owned)->Edges.Tenant;
  if (!poster || poster->ID != in->who.tenant->ID) {
    return http::Fail(403, "only the bounty poster can approve submissions");
  }
  // Being the poster's tenant is not enough: the user must also hold a role that may move money,
  // and the request must not come from an API key.
  if (!MayMoveMoney(c, *in->who.user)) {
    return http::Fail(403, "only operators or organisation admins can approve submissions");
  }
  if ((*owned)->Status != "open") return http::Fail(409, "bounty already fulfilled or closed");
  auto d = s.db->Detection()
               .Query()
               .Where(dt::ID(*detection_id))
               .With(dt::Author, [](data::UserQuery& q) { q.With(data::user::Tenant); })
               .Only(ctx);
  if (!d.ok()) return http::Fail(404, "detection not found");
  // The detection was loaded by its id alone. Without this test, the escrow of this bounty could
  // be released for a detection submitted to a different one.
  if ((*d)->BountyID != *bounty_id) return http::Fail(404, "detection not found for this bounty");
  if ((*d)->Status != "pending") return http::Fail(409, "detection already approved or rejected");
  // Stays a default Uuid if the author or the author's tenant is not there; the service receives
  // it in that form.
  Uuid author_tenant;
  if ((*d)->Edges.Author && (*d)->Edges.Author->Edges.Tenant) author_tenant = (*d)->Edges.Author->Edges.Tenant->ID;
  auto done = bounty::ApproveConsortiumDetection(ctx, *s.db,
                                                 {.bounty = *bounty_id,
                                                  .detection = *detection_id,
                                                  .poster = in->who.tenant->ID,
                                                  .user = in->who.user->ID,
                                                  .author_tenant = author_tenant});
  // The service can still refuse after the checks above have passed. Such a refusal brings its own
  // HTTP status and message, and any other error is a 500.
  if (!done.ok()) {
    if (const auto* r = bounty::AsRefusal(done.error())) return http::Fail(r->HTTPStatus(), r->Message());
    return http::ServerFail("failed to approve detection", done.error());
  }
  // The reward is the amount on the bounty as read before the approval. A note from the service is
  // added only if there is one.
  OJson out{{"detection_id", detection_id->String()},
            {"bounty_id", bounty_id->String()},
            {"status", "approved"},
            {"reward_nqx", (*owned)->RewardAmount}};
  if (!done->note.empty()) out["note"] = done->note;
  return SendJSON(c, 200, out);
}

}  // namespace

void SetDetectionRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  const auto scope = [] { return midware::EnforceScopeForMethod("graph:read", "graph:write"); };
  api.Post("/consortium/:id/bounty/", scope(), Bind(CreateConsortiumBounty, s));
  api.Get("/consortium/:id/bounty/", scope(), Bind(ListConsortiumBounties, s));
  api.Post("/consortium/:id/bounty/:bounty_id/submit/", scope(), Bind(SubmitDetection, s));
  api.Get("/consortium/:id/bounty/:bounty_id/submissions/", scope(), Bind(ListDetections, s));
  // Both ids are needed: the bounty says which escrow is paid, the detection says to whom, and
  // ApproveDetection checks that they belong together.
  api.Post("/consortium/:id/bounty/:bounty_id/approve/:detection_id/", scope(), Bind(ApproveDetection, s));
}

}  // namespace nq::consortium
