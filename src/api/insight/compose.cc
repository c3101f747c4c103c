// Compose: an insight, its indicator nodes and automation actions on them in
// one request. Every action is checked before anything is written; once the
// insight exists nothing fails the request and nothing is rolled back: import
// problems and failed links are warnings, failed actions results.
#include "api/caller/request.h"
#include "api/graph/bulk_body.h"
#include "api/insight/answers.h"
#include "api/insight/bodies.h"
#include "api/insight/handlers.h"

#include "accounts/org/caps_for_user.h"
#include "automation/registry.h"
#include "automation/runs.h"
#include "automation/slot.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/import.h"
#include "http/app.h"
#include "http/errors.h"
#include "insight/insight.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::insight::rest {

namespace {

using OJson = nlohmann::ordered_json;

// The limit is inclusive: 500 nodes pass, 501 are refused. The refusal text spells the number out,
// so both must change together.
constexpr size_t kMaxComposeNodes = 500;

struct ComposeActionInput {
  std::string action;
  std::vector<std::string> args;
};
NQ_BODY(ComposeActionInput, NQ_FIELD(action) NQ_FIELD(args))

struct ComposeInput {
  TextsInput insight;
  std::vector<graph::BulkNodeInput> nodes;
  std::vector<ComposeActionInput> actions;
};
NQ_BODY(ComposeInput, NQ_FIELD(insight) NQ_FIELD(nodes) NQ_FIELD(actions))

struct Accepted {
  // Shares ownership of the action, so it stays alive from its acceptance to its run, however the
  // registry changes in between.
  std::shared_ptr<const automation::Action> action;
  std::vector<std::string> args;
};

// The run of one accepted action on the new insight and its linked nodes.
OJson RunComposeAction(const Services& s, const Accepted& a, const Uuid& tenant, const Uuid& actor,
                       const std::vector<Uuid>& linked, const Uuid& insight, const Context& ctx) {
  // The arguments are echoed only when there are some, so an action without them has no args
  // member.
  OJson out = {{"action", a.action->Name()}};
  if (!a.args.empty()) out["args"] = a.args;
  // Completes `out` and returns a copy of it; an empty run id or error text leaves that member
  // out.
  auto finish = [&out](const char* status, const std::string& run_id, const std::string& error) {
    out["status"] = status;
    if (!run_id.empty()) out["run_id"] = run_id;
    if (!error.empty()) out["error"] = error;
    return out;
  };
  const automation::Subject subject{linked, insight};
  // Actions of this scope run inside the request, so their outcome is final when answered. They
  // come before the check for linked nodes because the subject also carries the insight, which
  // exists even when no node was linked.
  if (a.action->Scope() == automation::Scope::kSubject) {
    Error e = a.action->Run(ctx, tenant, actor, subject, a.args);
    return e ? finish("failed", "", e.Message()) : finish("applied", "", "");
  }
  if (linked.empty()) return finish("skipped", "", "no IOCs were imported for this action to run on");
  // RunTracked hands back a run id and not an outcome, hence "dispatched" and not "applied"; the
  // client follows the run by that id.
  auto run = s.automation->runs->RunTracked(a.action->Name(), a.args, subject, tenant, actor, "insight_compose");
  if (run.ok()) return finish("dispatched", run->String(), "");
  // An equal run already exists. Its id is answered as if this request had started it, so the
  // client can still follow the work.
  if (const auto* dup = run.error().As<automation::DuplicateRunError>()) {
    return finish("dispatched", dup->ExistingRunID.String(), "");
  }
  return finish("failed", "", run.error().Message());
}

}  // namespace

Error ComposeInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  ComposeInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.nodes.size() > kMaxComposeNodes) return http::Fail(400, "too many nodes in one compose call (max 500)");
  const Context& ctx = c.RequestContext();
  const Uuid tenant = who->tenant->ID, actor = who->user->ID;

  // Every action is accepted before anything is written.
  std::vector<Accepted> accepted;
  if (!in.actions.empty()) {
    // Computed once for all actions, and only when some were requested, so a plain compose skips
    // the work.
    const accounts::Capabilities caps = accounts::ComputeCapsForUser(ctx, *s.db, *who->user);
    for (auto& req : in.actions) {
      // An installation without automation, or without its registry, is treated like one that does
      // not know the name. A non-empty `accepted` therefore implies that s.automation is set,
      // which RunComposeAction relies on.
      std::shared_ptr<const automation::Action> a =
          s.automation && s.automation->actions ? s.automation->actions->Get(req.action) : nullptr;
      if (!a) return http::Fail(400, "unknown automation action: " + req.action);
      const std::string cap = a->RequiredCapability();
      if (!cap.empty() && !caps.Has(cap)) {
        return http::Fail(403, "not permitted to run " + req.action + " (missing capability)");
      }
      // Validation must come before the move below, which empties req.args. One refused action
      // refuses the whole request, even if those before it were accepted.
      if (Error e = a->Validate(ctx, tenant, req.args)) return http::Fail(400, e.Message(), e);
      accepted.push_back({std::move(a), std::move(req.args)});
    }
  }

  auto made = Create(ctx, *s.db, {tenant, actor, ToTexts(in.insight)});
  if (!made.ok()) {
    if (auto v = AsValidation(made.error())) return http::Fail(400, v->message);
    return http::ServerFail("failed to create insight", made.error());
  }
  // Refers into `made`, which must stay in scope until the answer is built.
  const InsightPtr& insight = *made;

  OJson warnings = OJson::array(), node_ids = OJson::array();
  std::vector<Uuid> linked;
  if (!in.nodes.empty()) {
    const graph::BulkResult imported =
        graph::BulkImport(ctx, *s.db, in.nodes, {}, graph::ImportTarget{actor, tenant, s.graph_followups});
    for (const auto& w : imported.errors) warnings.push_back(w);
    // Nodes that fail to link are reported through the callback and become warnings. If 10 nodes
    // are imported and 8 ids come back, nodes_created is 8 and the actions work on those 8.
    linked = LinkNodes(ctx, *s.db, tenant, actor, insight->ID, imported.node_ids, [&](const Uuid& node, const Error& e) {
      warnings.push_back("linking " + node.String() + " to the insight failed: " + e.Message());
    });
    for (const auto& id : linked) node_ids.push_back(id.String());
  }

  OJson actions = OJson::array();
  // Runs after linking, in the order requested, since each action receives the final list of
  // linked nodes. A failed action does not stop the ones after it.
  for (const auto& a : accepted) actions.push_back(RunComposeAction(s, a, tenant, actor, linked, insight->ID, ctx));

  // ToResponse is called without linked edges, so the insight has no linked_edges member here; the
  // ids are in node_ids.
  return api::SendJSON(c, 201,
                       {{"insight", ToResponse(KeyOf(s), *insight, tenant)},
                        {"nodes_created", static_cast<int64_t>(linked.size())},
                        {"node_ids", std::move(node_ids)},
                        {"actions", std::move(actions)},
                        {"warnings", std::move(warnings)}});
}

}  // namespace nq::insight::rest
