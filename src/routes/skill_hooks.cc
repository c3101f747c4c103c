/*
 * Mounts three routes that start a skill run, confirm its staged writes and read it back. The two
 * POST routes take the acting user from the body and work in that user's tenant, while the read
 * needs just the run id. The `run_id` that dispatch returns is the `:id` of the other two. The
 * handlers keep raw pointers taken from Services, so the skill runtime, the database client and
 * the scheduler must outlive the app's request handling.
 */
#include "routes/skill_hooks.h"

#include "aiskills/bundle.h"
#include "aiskills/ingest.h"
#include "aiskills/provenance.h"
#include "aiskills/keyseal.h"
#include "core/json.h"
#include "http/errors.h"
#include "data/client.h"
#include "data/gen/run.h"
#include "data/gen/user.h"

#include <nlohmann/json.hpp>

namespace nq {

namespace {

// The body as an object and the user it names by "user_id", with the user's tenant.
Result<std::pair<Uuid, Uuid>> Caller(http::Ctx& c, const data::Client& db, nlohmann::json& body) {
  // The parsed object goes back through `body` because the dispatch handler reads its other fields
  // from it.
  body = ParseJsonLimited(c.Body(), false);
  if (body.is_discarded() || !body.is_object()) return Error(http::Fail(400, "body must be a JSON object"));
  auto uid = Uuid::Parse(body.value("user_id", ""));
  if (!uid.ok()) return Error(http::Fail(400, "user_id: " + uid.error().Message()));
  auto user = db.User().Get(c.RequestContext(), *uid);
  // A user without a tenant is refused like an unknown one, which makes the tenant dereference
  // below valid. The returned pair holds the user first, then the tenant.
  if (!user.ok() || !(*user)->FkUserTenant()) return Error(http::Fail(404, "no such user"));
  return std::pair{*uid, *(*user)->FkUserTenant()};
}

}  // namespace

void MountSkillRunHooks(http::App& app, const Services& s) {
  // Without the runtime or the database no route is registered; a missing scheduler only turns off
  // automatic approval.
  if (!s.skills || !s.db) return;
  const aiskills::RuntimeBundle* b = s.skills;
  scheduler::Scheduler* workers = s.scheduler;
  const data::Client* db = s.db;
  // POST /__e2e/skills/dispatch {user_id, skill, input, scopes}: a run as that user, in the user's tenant.
  app.Post("/__e2e/skills/dispatch", [b, db, workers](http::Ctx& c) -> Error {
    nlohmann::json body;
    auto who = Caller(c, *db, body);
    if (!who.ok()) return who.error();
    const auto [uid, tenant] = *who;
    // Resolved before the dispatch, so a tenant without a usable provider configuration gets a 400
    // and no run is started.
    auto cfg = aiskills::ResolveProviderConfig(c.RequestContext(), *db, *b->sealer, b->nq_credential, tenant);
    if (!cfg.ok()) return Error(http::Fail(400, cfg.error().Message()));
    aiskills::ToolPrincipal principal{"user", body.value("scopes", std::vector<std::string>{})};
    // A body without `skill` passes an empty name, and one without `input` passes the text "{}".
    auto run = aiskills::DispatchSkill(c.RequestContext(), *b, tenant.String(), uid.String(), principal, body.value("skill", ""),
                                       body.value("input", nlohmann::json::object()).dump(),
                                       std::make_shared<const tavik::llm::ProviderConfig>(std::move(*cfg)));
    if (!run.ok()) return Error(http::Fail(400, run.error().Message()));
    if (body.value("auto_approve_ingest", false) && workers)
      aiskills::AutoApproveIngestRun(*workers, *db, *b->persist, *run, tenant, uid);
    return c.JSON(nlohmann::json{{"run_id", *run}});
  });
  // POST /__e2e/skills/runs/:id/confirm {user_id}: that user confirms the run's staged writes.
  app.Post("/__e2e/skills/runs/:id/confirm", [b, db](http::Ctx& c) -> Error {
    nlohmann::json body;
    auto who = Caller(c, *db, body);
    if (!who.ok()) return who.error();
    const std::string id(c.Param("id"));
    // Starts as an empty success value so that either branch below can assign it.
    Result<aiskills::CommitResult> result = aiskills::CommitResult{};
    auto run = b->persist->GetRun(c.RequestContext(), id);
    // An ingest run of the caller's own tenant is committed by its own function. Everything else,
    // including an id that was not found or a run of another tenant, goes to ConfirmRun together
    // with the caller's tenant.
    if (run.ok() && run->skill_name == "ingest-osint-blog" && run->tenant_id == who->second.String()) {
      auto confirmed = aiskills::RunConfirmed(c.RequestContext(), *db, id, who->second);
      if (confirmed.ok() && *confirmed) return Error(http::Fail(409, "run " + id + " is already confirmed"));
      result = aiskills::AutoCommitIngest(c.RequestContext(), *db, *run, who->first, who->second);
    } else {
      // The tenant comes before the user here, the reverse of the AutoCommitIngest call above.
      // Both are Uuid values, so swapping them would still compile.
      result = aiskills::ConfirmRun(c.RequestContext(), *db, id, who->second, who->first);
    }
    if (!result.ok()) return result.error();
    return c.JSON(aiskills::CommitResultJson(*result));
  });
  // GET /__e2e/skills/runs/:id: the run, its tool calls and its staged writes.
  app.Get("/__e2e/skills/runs/:id", [b, db](http::Ctx& c) -> Error {
    auto run = b->persist->GetRun(c.RequestContext(), std::string(c.Param("id")));
    if (!run.ok()) return Error(http::Fail(404, run.error().Message()));
    nlohmann::json calls = nlohmann::json::array();
    // A failed listing leaves `tool_calls` an empty array instead of failing the whole read.
    if (auto list = b->persist->ListToolCalls(c.RequestContext(), run->id); list.ok())
      for (const auto& t : *list) calls.push_back(nlohmann::json{{"tool_name", t.tool_name}, {"output", t.output}, {"error", t.error}});
    auto row = db->Run().Get(c.RequestContext(), Uuid::MustParse(run->id));
    // `pending_writes` is an array in every answer: a row that cannot be read, or one that holds
    // another JSON type, gives an empty one.
    nlohmann::json pending = row.ok() && (*row)->PendingWrites.is_array() ? (*row)->PendingWrites : nlohmann::json::array();
    nlohmann::json out = nlohmann::json::object();
    out["status"] = run->status;
    out["output"] = run->output;
    out["error"] = run->error;
    out["tool_calls"] = std::move(calls);
    out["pending_writes"] = std::move(pending);
    return c.JSON(out);
  });
}

}  // namespace nq
