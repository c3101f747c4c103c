#include "automation/invoke.h"

#include "automation/registry.h"
#include "core/kvlog.h"
#include "core/scheduler.h"
#include "accounts/org/caps_for_user.h"
#include "data/client.h"
#include "data/gen/user.h"

#include <memory>

namespace nq::automation {

Error ValidateInvocation(const Context& ctx, const Registry* actions, std::string_view action,
                         const std::vector<std::string>& args, const Uuid& tenant) {
  if (action.empty()) {
    if (args.empty()) return Error();
    return NewError(ErrorKind::kInvalidInput, "action args given without an action");
  }
  auto a = actions ? actions->Get(action) : nullptr;
  if (!a) return Errorf(ErrorKind::kInvalidInput, "unknown action {}", Quote(action));
  return a->Validate(ctx, tenant, args);
}

namespace {

// Whether `actor` holds the capability the action needs now; a failed look-up
// holds none.
bool MayRun(const Context& ctx, const data::Client& db, const Action& a, const Uuid& actor) {
  const std::string cap = a.RequiredCapability();
  if (cap.empty()) return true;
  if (actor.IsNil()) return false;
  auto u = db.User().Query().Where(data::user::ID(actor)).With(data::user::Tenant).Only(ctx);
  if (!u.ok()) return false;
  return accounts::ComputeCapsForUser(ctx, db, **u).Has(cap);
}

}  // namespace

void RunBackground(const Registry* actions, scheduler::Scheduler* sched, const data::Client* db, const std::string& action,
                   std::vector<std::string> args, Subject subject, const Uuid& tenant, const Uuid& actor) {
  if (action.empty() || subject.Empty()) return;
  auto a = actions ? actions->Get(action) : nullptr;
  if (!a) {
    kvlog::Warn("automation: unknown action requested", {{"action", action}, {"tenant", tenant.String()}});
    return;
  }
  auto pass = [a, db, args = std::move(args), subject = std::move(subject), tenant, actor](const Context& ctx) {
    if (db && !MayRun(ctx, *db, *a, actor)) {
      kvlog::Warn("automation: skipped, the owner lacks the capability",
                  {{"action", a->Name()}, {"tenant", tenant.String()}, {"actor", actor.String()},
                   {"capability", a->RequiredCapability()}});
      return;
    }
    if (Error e = a->Run(ctx, tenant, actor, subject, args)) {
      kvlog::Warn("automation: action failed", {{"action", a->Name()},
                                                {"tenant", tenant.String()},
                                                {"nodes", std::to_string(subject.NodeIDs.size())},
                                                {"error", e.Message()}});
    }
  };
  if (!sched) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kBackgroundTimeout);
    pass(ctx);
    cancel();
    return;
  }
  scheduler::Worker w;
  w.name = "automation " + action;
  w.once = true;
  w.first = scheduler::Duration::zero();
  w.deadline = kBackgroundTimeout;
  sched->Add(std::move(w), std::move(pass));
}

}  // namespace nq::automation
