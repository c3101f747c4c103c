/*
 * Manages a tenant's saved queries, each with an optional action to start when the query matches.
 * Single rows are looked up by ID and tenant together, so another tenant's row fails just like a
 * missing one. Create and update check the query, the severity and the action with its arguments
 * before anything is written. A run loads the row, checks permission, executes the query, records
 * the counts and then starts the action in the background.
 */
#include "detections/detection/bolo.h"

#include "automation/invoke.h"
#include "automation/registry.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "detections/detection/detection.h"
#include "nqql/parse.h"

namespace nq::detection {
namespace {

namespace ob = data::orgbolo;

// The update builders below take only an ID, so a lookup with this predicate must come before them
// to keep writes within the tenant.
ob::Pred InTenant(const Uuid& tenant) { return ob::Tenant.HasWith({data::tenant::ID(tenant)}); }

nlohmann::json ArgsJson(const std::vector<std::string>& args) {
  // Starting from an explicit array makes an empty list [] instead of null.
  nlohmann::json j = nlohmann::json::array();
  for (const auto& a : args) j.push_back(a);
  return j;
}

// Reverses ArgsJson. A column that holds no array reads as no arguments, and elements that are not
// strings are dropped, so ["a",1,"b"] gives a and b.
std::vector<std::string> StoredArgs(const data::OrgBolo& b) {
  std::vector<std::string> out;
  if (!b.OnMatchArgs.is_array()) return out;
  for (const auto& a : b.OnMatchArgs) {
    if (a.is_string()) out.push_back(a.get<std::string>());
  }
  return out;
}

// Checks only that the text parses. The parsed form is thrown away, and RunBOLO parses the stored
// text again.
Error CheckQuery(const std::string& query) {
  auto doc = nqql::Parse(query);
  if (!doc.ok()) return Invalid("query", "invalid NQQL query: " + doc.error().Message());
  return Error();
}

// The action pair's own checks, then the caller's permission for it.
Error CheckAction(const Context& ctx, const ActionDeps& deps, const Uuid& tenant, const std::string& action,
                  const std::vector<std::string>& args) {
  if (Error e = automation::ValidateInvocation(ctx, deps.actions, action, args, tenant)) {
    // A database that failed during the check is not the caller's fault.
    if (e.Kind() == ErrorKind::kUnavailable) {
      return Wrap(e, "checking on_match_action: ");
    }
    // Other failures, including those about the arguments, are reported against the action field.
    return Invalid("on_match_action", e.Message());
  }
  // Permission is asked only when there is an action name, a registry and a may_run hook. The
  // validation above has already run by then, even for an empty name.
  if (action.empty() || !deps.may_run || !deps.actions) return Error();
  auto a = deps.actions->Get(action);
  return a ? deps.may_run(*a) : Error();
}

}  // namespace

Result<std::vector<BoloPtr>> ListBOLOs(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  // The ID as second sort key gives rows with equal creation times a fixed order. Disabled entries
  // are listed too, since only the tenant is filtered.
  auto rows = db.OrgBolo()
                  .Query()
                  .Where({InTenant(tenant)})
                  .With(ob::Creator)
                  .Order(ob::CreatedAt.Desc())
                  .Order(ob::ID.Desc())
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing org bolos: ");
  return std::move(*rows);
}

Result<BoloPtr> GetBOLO(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  auto row = db.OrgBolo().Query().Where({ob::ID(id), InTenant(tenant)}).With(ob::Creator).Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "getting org bolo: ");
  return *row;
}

Result<BoloPtr> CreateBOLO(const Context& ctx, const data::Client& db, const ActionDeps& deps, const Uuid& tenant,
                           const Uuid& creator, const CreateBOLOInput& in) {
  if (in.name.empty()) return Invalid("name", "name is required");
  if (in.query.empty()) return Invalid("query", "query is required");
  if (Error e = CheckQuery(in.query)) return e;
  // The default is applied before the check, so it passes through the same validation as a given
  // severity.
  const std::string severity = in.severity.empty() ? "medium" : in.severity;
  if (!ValidSeverities().count(severity)) return Invalid("severity", "invalid severity " + Quote(severity));
  if (Error e = CheckAction(ctx, deps, tenant, in.on_match_action, in.on_match_args)) return e;
  auto c = db.OrgBolo()
               .Create()
               .SetName(in.name)
               .SetQuery(in.query)
               .SetSeverity(severity)
               .SetOnMatchAction(in.on_match_action)
               .SetTenantID(tenant);
  if (!in.on_match_args.empty()) c.SetOnMatchArgs(ArgsJson(in.on_match_args));
  // A nil creator leaves the field unset instead of storing a reference to a user with the nil ID.
  if (!creator.IsNil()) c.SetCreatorID(creator);
  auto row = c.Save(ctx);
  if (!row.ok()) return Wrap(row.error(), "creating org bolo: ");
  return *row;
}

// An empty name, query or severity means keep the stored one, so these cannot be blanked. The
// action is optional instead: leaving it out keeps it, while giving an empty string removes it.
Result<BoloPtr> UpdateBOLO(const Context& ctx, const data::Client& db, const ActionDeps& deps, const Uuid& tenant,
                           const Uuid& id, const UpdateBOLOInput& in) {
  auto row = db.OrgBolo().Query().Where({ob::ID(id), InTenant(tenant)}).Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "getting org bolo for update: ");
  const data::OrgBolo& cur = **row;
  // The builder only collects changes until Save, so a failed check further down returns with
  // nothing written, even after earlier setters were called.
  auto u = db.OrgBolo().UpdateOneID(id);
  if (!in.name.empty()) u.SetName(in.name);
  if (!in.query.empty()) {
    if (Error e = CheckQuery(in.query)) return e;
    u.SetQuery(in.query);
  }
  if (!in.severity.empty()) {
    if (!ValidSeverities().count(in.severity)) return Invalid("severity", "invalid severity " + Quote(in.severity));
    u.SetSeverity(in.severity);
  }
  if (in.enabled) u.SetEnabled(*in.enabled);
  // The action and its arguments are valid only as a pair, so the missing half comes from the
  // stored row. Sending new arguments alone still checks them against the stored action and asks
  // for permission to run it.
  if (in.on_match_action || in.on_match_args) {
    const std::string action = in.on_match_action ? *in.on_match_action : cur.OnMatchAction;
    std::vector<std::string> args = in.on_match_args ? *in.on_match_args : StoredArgs(cur);
    // Arguments have no meaning without an action, so removing the action also clears the stored
    // ones below.
    if (action.empty()) args.clear();
    if (Error e = CheckAction(ctx, deps, tenant, action, args)) return e;
    u.SetOnMatchAction(action);
    if (args.empty()) {
      u.ClearOnMatchArgs();
    } else {
      u.SetOnMatchArgs(ArgsJson(args));
    }
  }
  auto saved = u.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating org bolo: ");
  return *saved;
}

// The row is kept with its counts and only disabled. Deleting it again succeeds, because the
// lookup does not look at the enabled flag.
Error DeleteBOLO(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  auto row = db.OrgBolo().Query().Where({ob::ID(id), InTenant(tenant)}).Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "getting org bolo for delete: ");
  if (Error e = db.OrgBolo().UpdateOneID(id).SetEnabled(false).Exec(ctx)) return Wrap(e, "disabling org bolo: ");
  return Error();
}

Result<RunBOLOResult> RunBOLO(const Context& ctx, const data::Client& db, const ActionDeps& deps,
                              const nqql::Caller& caller, const Uuid& id) {
  auto row = db.OrgBolo().Query().Where({ob::ID(id), InTenant(caller.tenant)}).Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "loading org bolo: ");
  const data::OrgBolo& bolo = **row;
  std::shared_ptr<const automation::Action> action;
  if (!bolo.OnMatchAction.empty() && deps.actions) {
    action = deps.actions->Get(bolo.OnMatchAction);
    // The caller's permission is checked before anything runs.
    if (action && deps.may_run) {
      if (Error e = deps.may_run(*action)) return e;
    }
  }
  auto doc = nqql::Parse(bolo.Query);
  if (!doc.ok()) return Wrap(doc.error(), "parsing BOLO query: ");
  auto g = nqql::ExecuteWithParams(ctx, db, *doc, caller, nlohmann::json::object());
  if (!g.ok()) return Wrap(g.error(), "executing BOLO query: ");
  const int64_t n = static_cast<int64_t>(g->Nodes.size());
  // The last count is replaced while the total grows: runs matching 3 and then 2 nodes leave 2 and
  // 5. If this write fails, the call returns before the action starts.
  if (Error e = db.OrgBolo()
                    .UpdateOneID(id)
                    .SetLastRunAt(Time::Now())
                    .SetLastMatchCount(n)
                    .AddTotalMatchCount(n)
                    .Exec(ctx)) {
    return Wrap(e, "updating BOLO match counts: ");
  }
  if (!bolo.OnMatchAction.empty() && n > 0) {
    automation::Subject subject;
    // The IDs are collected before g is moved into the result below. A run with no matches starts
    // no action.
    for (const auto& node : g->Nodes) subject.NodeIDs.push_back(node->ID);
    automation::RunBackground(deps.actions, deps.scheduler, &db, bolo.OnMatchAction, StoredArgs(bolo), std::move(subject),
                              caller.tenant, caller.actor);
  }
  return RunBOLOResult{n, std::move(*g)};
}

}  // namespace nq::detection
