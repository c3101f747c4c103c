// GET/POST /bounty/, GET /bounty/pricing/, GET/PUT /bounty/:id/,
// POST /bounty/:id/cancel/ and GET /bounty/:id/submissions/.
#include "api/bounty/answers.h"
#include "api/bounty/routes.h"
#include "api/caller/request.h"
#include "bounty/bounty.h"
#include "bounty/nqx.h"
#include "bounty/pricing.h"
#include "core/pagination.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/bounty.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"

#include <cctype>

namespace nq::bountyroutes {
namespace bountyhandlers {
namespace {

// Deadline and consortium_id arrive as plain text, so Create parses them itself and can answer
// with a message for each.
struct CreateInput {
  std::string title, description;
  double reward_amount = 0;
  std::string currency, visibility, tlp, engine, target_os, deadline;
  bool high_priority = false;
  std::string consortium_id;
};
NQ_BODY_FIELDS(CreateInput, title, description, reward_amount, currency, visibility, tlp, engine, target_os, deadline,
               high_priority, consortium_id)

struct UpdateInput {
  std::string title, description;
  double reward_amount = 0;
  std::string visibility, status, tlp, indicator_type, engine, ioc_category, target_os;
  // Optional so that leaving the field out can be told from a value; for high_priority, absent and
  // false are passed on as different things.
  std::optional<Time> deadline;
  std::optional<bool> high_priority;
};
NQ_BODY_FIELDS(UpdateInput, title, description, reward_amount, visibility, status, tlp, indicator_type, engine,
               ioc_category, target_os, deadline, high_priority)

// A calendar date YYYY-MM-DD that exists, as midnight UTC.
std::optional<Time> ParseDate(const std::string& text) {
  // The fixed length and dash positions are tested first, so the indexes in the loop below are
  // within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  auto t = Time::ParseRFC3339(text + "T00:00:00Z");
  // The parsed time is written out again and compared, so a day such as 2025-02-30 is refused
  // whether the parser rejects it or rolls it into March.
  if (!t.ok() || t->UTC().RFC3339().substr(0, 10) != text) return std::nullopt;
  return *t;
}

// A refusal by the bounty rules keeps its own status and message; anything else becomes a server
// failure with the given text.
Error RefusalOr(const Error& e, const char* server_text) {
  if (const auto* r = bounty::AsRefusal(e)) return http::Fail(r->HTTPStatus(), r->Message(), e);
  return http::ServerFail(server_text, e);
}

// Each row is built for this viewer, since attribution may redact a bounty for one tenant and not
// for another.
OJson Page(const Services& s, const std::vector<bounty::BountyPtr>& rows, int64_t total,
           const pagination::Window& w, const Uuid& viewer) {
  OJson list = OJson::array();
  for (const auto& b : rows) list.push_back(BountyAnswer(s.attribution, *b, viewer));
  return OJson{{"rows", std::move(list)}, {"total", total}, {"limit", w.limit}, {"offset", w.offset}};
}

Error List(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  // One window serves both the query and the answer, so the limit and offset sent back are those
  // used.
  const auto w = pagination::ParseWith(c, 50, 500);
  auto page = bounty::ListBounties(c.RequestContext(), *s.db, ViewerOf(*who), w.limit, w.offset);
  if (!page.ok()) return http::ServerFail("failed to list bounties", page.error());
  return api::SendJSON(c, 200, Page(s, page->rows, page->total, w, who->tenant->ID));
}

Error GetPricing(http::Ctx& c, const Services& s) {
  // Needs a signed-in user but no tenant, unlike the other handlers here. Both the local's slot
  // and the pointer in it may be null.
  if (const auto* user = c.Locals(accounts::kUserLocal); !user || !*user) return http::Fail(401, "unauthorized");
  // The configuration source may be unset, so it is tested before it is called.
  if (!s.platform_config) return http::ServerFail("failed to load pricing", NewError("no platform configuration"));
  auto cfg = s.platform_config(c.RequestContext());
  if (!cfg.ok()) return http::ServerFail("failed to load pricing", cfg.error());
  const bounty::Pricing p = bounty::FromRaw((*cfg)->BountyPricing);
  // Started as objects so that an empty table is answered as {} and not as null.
  OJson tlp = OJson::object(), engine = OJson::object();
  for (const auto& [k, v] : p.tlp_multipliers) tlp[k] = v;
  for (const auto& [k, v] : p.engine_multipliers) engine[k] = v;
  return api::SendJSON(c, 200,
                       OJson{{"base_nqx_cents", p.base_nqx_cents},
                             {"tlp_multipliers", std::move(tlp)},
                             {"engine_multipliers", std::move(engine)},
                             {"priority_multiplier", p.priority_multiplier}});
}

Error Get(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  // Visibility is left to the service, which gets the caller as a Viewer; a not-found error
  // becomes a plain 404.
  auto b = bounty::GetBounty(c.RequestContext(), *s.db, ViewerOf(*who), *id);
  if (!b.ok()) {
    if (data::IsNotFound(b.error())) return http::Fail(404, "not found");
    return http::ServerFail("failed to get bounty", b.error());
  }
  return api::SendJSON(c, 200, BountyAnswer(s.attribution, **b, who->tenant->ID));
}

Error Create(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  // Only the operator role passes; an administrator is refused here, though Cancel admits one.
  if (who->user->RoleType != "operator") return http::Fail(403, "only operators can create bounties");
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Stays a default Time when no deadline is sent; only a text that is present but malformed is
  // refused.
  Time deadline;
  if (!in.deadline.empty()) {
    auto d = ParseDate(in.deadline);
    if (!d) return http::Fail(400, "invalid deadline format, expected YYYY-MM-DD");
    deadline = *d;
  }
  // Likewise stays a default Uuid when no consortium is named.
  Uuid consortium;
  if (!in.consortium_id.empty()) {
    auto u = Uuid::Parse(in.consortium_id);
    if (!u.ok()) return http::Fail(400, "invalid consortium_id");
    consortium = *u;
  }
  bounty::Deps d{s.db, s.platform_config, s.hub, {}};
  // The values are given by position and many neighbours are strings, so a swapped pair would
  // still compile. Keep the order in line with the service's input struct.
  auto made = bounty::CreateBounty(c.RequestContext(), d,
                                   {who->tenant->ID, who->user->ID, in.title, in.description, in.reward_amount,
                                    in.currency, in.visibility, in.tlp, in.engine, in.target_os, deadline,
                                    in.high_priority, consortium});
  if (!made.ok()) {
    // Refusals are tried first, then a short balance, and only what is neither becomes a server
    // failure.
    if (const auto* r = bounty::AsRefusal(made.error())) return http::Fail(r->HTTPStatus(), r->Message());
    // The 402 carries both amounts so the client can show the gap: with 300 cents held and 500
    // needed, balance_cents is 300 and required_cents is 500.
    if (const auto* short_of = nqx::AsInsufficientBalance(made.error())) {
      return http::Fail(402, short_of->Message())
          .With("balance_cents", short_of->Have())
          .With("required_cents", short_of->Need());
    }
    return http::ServerFail("failed to create bounty", made.error());
  }
  return api::SendJSON(c, 201, BountyAnswer(s.attribution, **made, who->tenant->ID));
}

Error Update(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  if (who->user->RoleType != "operator") return http::Fail(403, "only operators can update bounties");
  auto id = api::PathID(c);
  if (!id.ok()) return id.error();
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Filled by position like the input in Create, but in another order: the strings come first,
  // then the reward, deadline and priority. An absent deadline goes in as a default Time.
  bounty::UpdateBountyInput u{*id,           who->tenant->ID, who->user->ID, in.title,
                              in.description, in.visibility,  in.status,     in.tlp,
                              in.indicator_type, in.engine,   in.ioc_category, in.target_os,
                              in.reward_amount, in.deadline.value_or(Time()), in.high_priority};
  auto saved = bounty::UpdateBounty(c.RequestContext(), *s.db, u);
  if (!saved.ok()) {
    // Tested ahead of RefusalOr, which has no case of its own for a missing row.
    if (data::IsNotFound(saved.error())) return http::Fail(404, "not found");
    return RefusalOr(saved.error(), "failed to update bounty");
  }
  return api::SendJSON(c, 200, BountyAnswer(s.attribution, **saved, who->tenant->ID));
}

Error Cancel(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  const std::string& role = who->user->RoleType;
  if (role != "operator" && role != "admin") return http::Fail(403, "only operators can cancel bounties");
  auto id = api::PathUuid(c, "id", "invalid bounty id");
  if (!id.ok()) return id.error();
  // Role, tenant and user all go to the service, because the role check above does not look at
  // whose bounty it is.
  auto done = bounty::CancelBounty(c.RequestContext(), *s.db, role, *id, who->tenant->ID, who->user->ID);
  if (!done.ok()) return RefusalOr(done.error(), "failed to cancel bounty");
  return api::SendJSON(c, 200, BountyAnswer(s.attribution, **done, who->tenant->ID));
}

Error ListSubmissions(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid bounty id");
  if (!id.ok()) return id.error();
  // This handler makes no check of its own on the bounty; what the caller may see rests on the
  // Viewer passed here.
  auto rows = bounty::ListSubmissions(c.RequestContext(), *s.db, ViewerOf(*who), *id);
  if (!rows.ok()) return http::ServerFail("failed to list submissions", rows.error());
  // Made an array at the start, so no submissions gives [] and not null.
  OJson out = OJson::array();
  for (const auto& r : *rows) out.push_back(SubmissionAnswer(s.attribution, *r, who->tenant->ID));
  return api::SendJSON(c, 200, out);
}

}  // namespace
}  // namespace bountyhandlers

void RegisterBountyRoutes(http::Router& api, const Services& s) {
  api.Get("/bounty/", http::Bind(bountyhandlers::List, s));
  // This path also fits the pattern "/bounty/:id/", so it is registered ahead of it; keep that
  // order.
  api.Get("/bounty/pricing/", http::Bind(bountyhandlers::GetPricing, s));
  api.Get("/bounty/:id/", http::Bind(bountyhandlers::Get, s));
  api.Post("/bounty/", http::Bind(bountyhandlers::Create, s));
  api.Put("/bounty/:id/", http::Bind(bountyhandlers::Update, s));
  // The payout and artifact routes are added from here too, so one call to this function sets up
  // all the paths under /bounty/.
  RegisterPayoutRoute(api, s);
  api.Post("/bounty/:id/cancel/", http::Bind(bountyhandlers::Cancel, s));
  api.Get("/bounty/:id/submissions/", http::Bind(bountyhandlers::ListSubmissions, s));
  RegisterArtifactRoutes(api, s);
}

}  // namespace nq::bountyroutes
