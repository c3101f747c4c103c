// GET/POST /submission/ and GET/PUT /submission/:id/.
#include "api/bounty/answers.h"
#include "api/bounty/routes.h"
#include "api/caller/request.h"
#include "bounty/artifact.h"
#include "bounty/bounty.h"
#include "bounty/yara_ci.h"
#include "bounty/yara_ci_enqueue.h"
#include "core/pagination.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/bounty_response.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

namespace nq::bountyroutes {
namespace submissionhandlers {
namespace {

// The two numbers default to 0, so a field left out and an explicit 0 look the same here;
// UpdateInput keeps them apart with optionals.
struct CreateInput {
  std::string bounty_id, submission, tlp, methodology, key_findings;
  int64_t risk_assessment = 0, confidence_level = 0;
  std::string comments, rule_text, rule_engine, ioc_data;
};
NQ_BODY_FIELDS(CreateInput, bounty_id, submission, tlp, methodology, key_findings, risk_assessment, confidence_level,
               comments, rule_text, rule_engine, ioc_data)

struct UpdateInput {
  std::string submission, status, payout_reference, decision_at;
  // Unset means the request did not carry the score, which differs from a score of 0. The
  // distinction is passed on unchanged by both paths of Update.
  std::optional<int64_t> quality_score;
  std::string methodology, key_findings;
  std::optional<int64_t> risk_assessment, confidence_level;
  std::string comments, rule_text, rule_engine, ioc_data;
};
NQ_BODY_FIELDS(UpdateInput, submission, status, payout_reference, decision_at, quality_score, methodology,
               key_findings, risk_assessment, confidence_level, comments, rule_text, rule_engine, ioc_data)

// Queues the CI run of a new YARA rule when the repository is configured;
// a green run hands the rule to the validation service.
void MaybeStartYaraCI(const Services& s, const data::BountyResponse& row) {
  // The engine name must match "yara" exactly. The runner is null when the module was built
  // without a database, so this test has to come before it is used.
  if (row.RuleEngine != "yara" || row.RuleText.empty() || !s.yara_ci) return;
  auto client = s.yara_ci->FromFlags();
  if (!client) return;
  // The callback may run after the request has ended, so it captures copies of these pointers and
  // not `row` or the reference `s`. The objects they point to must outlive the run. The
  // submission's id reaches the callback as a parameter.
  const data::Client* db = s.db;
  const svcclient::Slot* validation = s.validation;
  const bountyartifact::Artifacts* artifacts = s.bounty_artifacts;
  // The background context keeps the run independent of the request that queued it. The callback
  // drops the result of the hand-over, so a failure there is not reported from here.
  s.yara_ci->Submit(Context::Background(), std::move(client), row.ID, row.RuleText,
                    [db, validation, artifacts](const Context& ctx, const yaraci::Summary& sum, const Uuid& id) {
                      (void)bountyvalidation::EnqueueAfterCIGreen(ctx, *db, validation, artifacts, sum, id);
                    });
}

Error List(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  // Left unset, the listing is not narrowed to one bounty. A malformed id is refused with 400 and
  // not treated as if no filter had been given.
  std::optional<Uuid> bounty;
  if (const std::string q = c.Query("bounty_id"); !q.empty()) {
    auto id = Uuid::Parse(q);
    if (!id.ok()) return http::Fail(400, "invalid bounty_id");
    bounty = *id;
  }
  const auto w = pagination::ParseWith(c, 50, 500);
  auto page = bounty::ListSubmissionPage(c.RequestContext(), *s.db, ViewerOf(*who), bounty, w.limit, w.offset);
  if (!page.ok()) {
    // This is a prefix test: `rfind` with position 0 can only match at the start. The answer thus
    // depends on the wording of ListSubmissionPage's errors, and one that no longer begins with
    // "count" would be reported as a listing failure.
    const bool counting = page.error().Message().rfind("count", 0) == 0;
    return http::ServerFail(counting ? "failed to count submissions" : "failed to list submissions", page.error());
  }
  OJson rows = OJson::array();
  for (const auto& r : page->rows) rows.push_back(SubmissionAnswer(s.attribution, *r, who->tenant->ID));
  return api::SendJSON(c, 200,
                       OJson{{"rows", std::move(rows)}, {"total", page->total}, {"limit", w.limit}, {"offset", w.offset}});
}

Error Get(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  // The viewer goes into the lookup itself, so this handler makes no ownership check of its own.
  // Whatever the lookup reports as not found for this viewer gets the same plain 404.
  auto row = bounty::GetSubmission(c.RequestContext(), *s.db, ViewerOf(*who), *id);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return http::Fail(404, "not found");
    return http::ServerFail("failed to get submission", row.error());
  }
  return api::SendJSON(c, 200, SubmissionAnswer(s.attribution, **row, who->tenant->ID));
}

Error Create(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  // The role is checked before the body is read, so a caller with another role gets 403 whatever
  // was sent.
  if (who->user->RoleType != "researcher") return http::Fail(403, "only researchers can submit against bounties");
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.bounty_id.empty()) return http::Fail(400, "bounty_id is required");
  // Either text is enough on its own. With both empty, the engine only picks the message: a body
  // with rule_engine "yara" is told that the rule text is required, one without an engine that the
  // submission content is.
  if (in.submission.empty() && in.rule_text.empty()) {
    return http::Fail(400, in.rule_engine.empty() ? "submission content is required" : "rule text is required");
  }
  auto bounty_id = Uuid::Parse(in.bounty_id);
  if (!bounty_id.ok()) return http::Fail(400, "invalid bounty_id");
  // The fields are filled by position, and most are neighbouring strings. Swapping two of them
  // still compiles and stores each under the other's name, so keep this order in step with the
  // target type.
  auto row = bounty::CreateSubmission(c.RequestContext(), *s.db, ViewerOf(*who),
                                      {*bounty_id, in.submission, in.tlp, in.methodology, in.key_findings,
                                       in.comments, in.rule_text, in.rule_engine, in.ioc_data, in.risk_assessment,
                                       in.confidence_level});
  if (!row.ok()) {
    // A refusal carries its own status and message and goes to the client as it stands. Other
    // errors become server failures, where the prefix "verify" tells a failed bounty check from a
    // failed insert.
    if (const auto* r = bounty::AsRefusal(row.error())) return http::Fail(r->HTTPStatus(), r->Message());
    const bool verify = row.error().Message().rfind("verify", 0) == 0;
    return http::ServerFail(verify ? "failed to verify bounty" : "failed to create submission", row.error());
  }
  // This has to follow the insert, because the run is filed under the new row's ID. It returns
  // nothing, so the answer is 201 whether or not a run was queued.
  MaybeStartYaraCI(s, **row);
  return api::SendJSON(c, 201, SubmissionAnswer(s.attribution, **row, who->tenant->ID));
}

Error Update(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Acceptance takes a path of its own and returns from inside this branch. Of the body only
  // `quality_score` is used there; edits to the text or rule sent along with the status are
  // ignored.
  if (in.status == "accepted") {
    const bountyartifact::Artifacts* artifacts = s.bounty_artifacts;
    // Hands the artifact purge to the acceptance as a callback, so that code needs no artifact
    // store itself. Without a store it returns an empty Error, which counts as success, and the
    // acceptance can go on.
    bounty::Deps d{s.db, s.platform_config, s.hub, [artifacts](const Context& ctx, const Uuid& b) {
                     return artifacts ? artifacts->Purge(ctx, b) : Error();
                   }};
    auto row = bounty::AcceptSubmission(c.RequestContext(), d,
                                        {who->user->RoleType, who->tenant->ID, who->user->ID, true},
                                        in.quality_score, *id);
    if (!row.ok()) {
      if (const auto* r = bounty::AsRefusal(row.error())) return http::Fail(r->HTTPStatus(), r->Message());
      return http::ServerFail("failed to accept submission", row.error());
    }
    return api::SendJSON(c, 200, SubmissionAnswer(s.attribution, **row, who->tenant->ID));
  }
  // Filled by position, in an order that differs from UpdateInput: four strings, then the three
  // optionals together, then six strings. Copying the order of the struct above would put values
  // in the wrong fields.
  bounty::UpdateSubmissionInput u{in.submission,      in.status,      in.payout_reference, in.decision_at,
                                  in.quality_score,   in.risk_assessment, in.confidence_level, in.methodology,
                                  in.key_findings,    in.comments,    in.rule_text,        in.rule_engine,
                                  in.ioc_data};
  auto row = bounty::UpdateSubmission(c.RequestContext(), *s.db, ViewerOf(*who), *id, u);
  if (!row.ok()) {
    if (const auto* r = bounty::AsRefusal(row.error())) return http::Fail(r->HTTPStatus(), r->Message());
    // As in List, the prefix of the error's message chooses the text, here "find" for a failed
    // lookup.
    const bool finding = row.error().Message().rfind("find", 0) == 0;
    return http::ServerFail(finding ? "failed to find submission" : "failed to update submission", row.error());
  }
  return api::SendJSON(c, 200, SubmissionAnswer(s.attribution, **row, who->tenant->ID));
}

}  // namespace
}  // namespace submissionhandlers

void RegisterSubmissionRoutes(http::Router& api, const Services& s) {
  api.Get("/submission/", http::Bind(submissionhandlers::List, s));
  api.Get("/submission/:id/", http::Bind(submissionhandlers::Get, s));
  api.Post("/submission/", http::Bind(submissionhandlers::Create, s));
  // Acceptance has no route of its own; it arrives here as a status of "accepted".
  api.Put("/submission/:id/", http::Bind(submissionhandlers::Update, s));
}

}  // namespace nq::bountyroutes
