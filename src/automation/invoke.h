// Starting an action by name outside a tracked run: the check of a stored
// action and its arguments, and the untracked background start of it (a
// watch query's action on the nodes a run found).
#pragma once

#include "automation/action.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nq::scheduler {
class Scheduler;
}
namespace nq::data {
class Client;
}

namespace nq::automation {

class Registry;

// How long a background start may run.
inline constexpr auto kBackgroundTimeout = std::chrono::minutes(10);

// Nothing for an empty name without arguments; "action args given without
// an action" for arguments without a name; "unknown action %q" for a name no
// action has (both of kind invalid input); otherwise the action's own check
// of the arguments for the tenant, its error unchanged. A null registry
// knows no action.
Error ValidateInvocation(const Context& ctx, const Registry* actions, std::string_view action,
                         const std::vector<std::string>& args, const Uuid& tenant);

// Starts the action on the subject as one pass of `sched` under
// kBackgroundTimeout, and returns at once; the scheduler's stop cancels it.
// Nothing for an empty name or subject; an unregistered name is only logged.
// A failure of the action is logged, never reported; no run is recorded.
// Without a scheduler the action runs in the caller's thread. With a
// database, the action runs only while `actor`, a member of `tenant`, still
// holds the capability it names, or the right to write the graph when it
// names none (checked when the pass begins); otherwise the start is skipped
// and logged.
void RunBackground(const Registry* actions, scheduler::Scheduler* sched, const data::Client* db, const std::string& action,
                   std::vector<std::string> args, Subject subject, const Uuid& tenant, const Uuid& actor);

}  // namespace nq::automation
