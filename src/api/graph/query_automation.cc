/*
 * Turns an automation statement into a selection to execute and then a run over the nodes that
 * selection matched. CheckAutomation comes first and refuses an unknown action, bad arguments or a
 * caller without permission before any node is selected. The query route then executes the
 * returned plain query and hands the matched ids to StartAutomation. The statement carries the
 * checked action and arguments from one step to the other, so what runs is what was checked.
 */
#include "api/graph/query_automation.h"
#include "automation/slot.h"

#include "accounts/org/caps_for_user.h"
#include "automation/registry.h"
#include "automation/runs.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::graph::rest {

Result<AutomationStatement> CheckAutomation(const Context& ctx, const Services& s, const Caller& who, nqql::Doc&& doc,
                                            bool may_write) {
  const std::string& name = doc.AutomationAction;
  // A server without an action registry gives null here too, so it answers like an unknown name.
  auto action = s.automation && s.automation->actions ? s.automation->actions->Get(name) : nullptr;
  if (!action) return Error(http::Fail(400, "unknown automation action: " + name));
  if (Error e = action->Validate(ctx, who.tenant->ID, doc.AutomationArgs)) {
    // A database that failed during the check is not the caller's fault.
    if (e.Kind() == ErrorKind::kUnavailable) return Error(http::ServerFail("failed to check automation arguments", e));
    return Error(http::Fail(400, e.Message(), e));
  }
  // A capability named by the action replaces the write permission: `may_write` is consulted only
  // when the action names none.
  if (const std::string cap = action->RequiredCapability(); !cap.empty()) {
    if (!accounts::ComputeCapsForUser(ctx, *s.db, *who.user).Has(cap)) {
      return Error(http::Fail(403, "not permitted to run " + name + " (missing capability)"));
    }
  } else if (!may_write) {
    return Error(http::Fail(403, "write permission required"));
  }
  AutomationStatement st{std::move(action), std::move(doc.AutomationArgs), {}};
  // Only the selection is executed, as a query without a default limit.
  st.query.Kind = nqql::Kind::Query;
  st.query.Expr = std::move(doc.Expr);
  st.query.Limit = doc.Limit;
  st.query.Offset = doc.Offset;
  st.query.OrderBy = std::move(doc.OrderBy);
  st.query.Lets = std::move(doc.Lets);
  st.query.Projection = std::move(doc.Projection);
  return st;
}

Result<nlohmann::ordered_json> StartAutomation(const Services& s, const Caller& who, const AutomationStatement& st,
                                               const std::vector<Uuid>& nodes, bool confirm,
                                               const std::string& query_text) {
  nlohmann::ordered_json out{{"action", st.action->Name()}, {"args", st.args}, {"match_count", nodes.size()}};
  if (nodes.empty()) {
    out["executed"] = false;
    out["message"] = "no matching nodes";
    return out;
  }
  // Exactly 50 matches start at once, while 51 need `confirm`. Nothing is kept between the two
  // requests: the confirming one sends the query again and selects afresh, so its matches may
  // differ.
  if (nodes.size() > kAutomationConfirmThreshold && !confirm) {
    out["requires_confirmation"] = true;
    out["threshold"] = kAutomationConfirmThreshold;
    return out;
  }
  if (!s.automation || !s.automation->runs) return Error(http::Fail(500, "failed to start automation run"));
  auto run = s.automation->runs->RunTracked(st.action->Name(), st.args, automation::Subject{nodes, std::nullopt},
                                           who.tenant->ID, who.user->ID, "query", {automation::WithQuery(query_text)});
  if (!run) {
    // A duplicate is an ordinary answer that names the existing run. Of the other failures, only
    // invalid input is the caller's 400.
    const auto* dup = run.error().As<automation::DuplicateRunError>();
    if (!dup) {
      if (run.error().Kind() != ErrorKind::kInvalidInput) {
        return Error(http::ServerFail("failed to start automation run", run.error()));
      }
      return Error(http::Fail(400, run.error().Message(), run.error()));
    }
    out["executed"] = false;
    out["deduped"] = true;
    out["run_id"] = dup->ExistingRunID.String();
    out["message"] = "Skipped \u2014 an identical enrichment is already running or just ran.";
    return out;
  }
  out["executed"] = true;
  out["run_id"] = run->String();
  return out;
}

}  // namespace nq::graph::rest
