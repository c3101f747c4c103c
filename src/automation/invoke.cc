/*
 * Checks a stored action with its arguments and starts actions in the background without a run
 * record. A background start looks the action up, packs it with its arguments and subject into one
 * pass, and queues that on the runner or calls it directly. The pass first asks whether the owner
 * may still run the action, so rights lost while it waited count.
 */
#include "automation/invoke.h"

#include "automation/registry.h"
#include "core/kvlog.h"
#include "automation/runs.h"
#include "accounts/org/caps_for_user.h"
#include "accounts/org/grants.h"
#include "accounts/org/roles.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <memory>

namespace nq::automation {

Error ValidateInvocation(const Context& ctx, const Registry* actions, std::string_view action,
                         const std::vector<std::string>& args, const Uuid& tenant) {
  // An empty name is valid only as "no action at all"; arguments without a name would otherwise be
  // dropped silently.
  if (action.empty()) {
    if (args.empty()) return Error();
    return NewError(ErrorKind::kInvalidInput, "action args given without an action");
  }
  auto a = actions ? actions->Get(action) : nullptr;
  if (!a) return Errorf(ErrorKind::kInvalidInput, "unknown action {}", Quote(action));
  return a->Validate(ctx, tenant, args);
}

namespace {

// Why `actor` may not start the action now, empty when it may: it must be a
// member of `tenant` holding the capability the action names, or, for an
// action that names none, the right to write the graph. A failed look-up
// grants nothing.
std::string Refusal(const Context& ctx, const data::Client& db, const Action& a, const Uuid& actor,
                    const Uuid& tenant) {
  const std::string cap = a.RequiredCapability();
  const std::string refused = cap.empty() ? "the owner may not write to the graph" : "the owner lacks " + cap;
  // A nil actor has no rights to look up, so it is refused, even for an action that names no
  // capability.
  if (actor.IsNil()) return refused;
  auto u = db.User().Query().Where(data::user::ID(actor)).With(data::user::Tenant).Only(ctx);
  // Depends on the tenant having been loaded with the user above; a user without one is refused
  // too.
  if (!u.ok() || !(*u)->Edges.Tenant || (*u)->Edges.Tenant->ID != tenant) return refused;
  if (!cap.empty()) return accounts::ComputeCapsForUser(ctx, db, **u).Has(cap) ? "" : refused;
  // The user was loaded without role assignments, so they are fetched and attached before
  // MayWriteGraph is asked.
  auto grants = accounts::LoadGrants(ctx, db, actor);
  if (!grants.ok()) return refused;
  (*u)->Edges.RoleAssignments = std::move(*grants);
  return accounts::MayWriteGraph(**u) ? "" : refused;
}

}  // namespace

void RunBackground(const Registry* actions, Runner* runner, const data::Client* db, const std::string& action,
                   std::vector<std::string> args, Subject subject, const Uuid& tenant, const Uuid& actor) {
  if (action.empty() || subject.Empty()) return;
  auto a = actions ? actions->Get(action) : nullptr;
  if (!a) {
    kvlog::Warn("automation: unknown action requested", {{"action", action}, {"tenant", tenant.String()}});
    return;
  }
  // Owns its arguments and subject and shares the action, since it may run after the caller has
  // returned. The database and the runner are plain pointers and must outlive it.
  auto pass = [a, db, runner, args = std::move(args), subject = std::move(subject), tenant, actor](const Context& base) {
    // The deadline counts from the start, not from the queueing.
    auto [ctx, cancel] = WithTimeout(base, kBackgroundTimeout);
    const std::string why = db ? Refusal(ctx, *db, *a, actor, tenant) : "";
    Error e = why.empty() ? a->Run(ctx, tenant, actor, subject, args) : Error();
    cancel();
    if (!why.empty()) {
      if (runner) runner->CountSkip();
      kvlog::Warn("automation: action skipped",
                  {{"action", a->Name()}, {"tenant", tenant.String()}, {"actor", actor.String()}, {"reason", why}});
    } else if (e) {
      kvlog::Warn("automation: action failed", {{"action", a->Name()},
                                                {"tenant", tenant.String()},
                                                {"nodes", std::to_string(subject.NodeIDs.size())},
                                                {"error", e.Message()}});
    }
  };
  if (!runner) {
    pass(Context::Background());
    return;
  }
  runner->RunUntracked(std::move(pass));
}

}  // namespace nq::automation
