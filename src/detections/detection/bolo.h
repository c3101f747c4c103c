// Organisation watch queries: named nqql queries of one tenant, with a
// severity and an optional automation action started on the nodes a run
// finds. They run only when a user asks. Every row is looked up within the
// caller's tenant, so another tenant's watch query is not found; deleting one
// only disables it.
#pragma once

#include "automation/action.h"
#include "core/context.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/org_bolo.h"
#include "nqql/exec.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nq::automation {
class Registry;
class Runner;
}

namespace nq::detection {

using BoloPtr = std::shared_ptr<data::OrgBolo>;

// Whether the caller may start the action: nothing, or the refusal.
using ActionGate = std::function<Error(const automation::Action&)>;

// The actions a watch query may name, where a run's action is started, and
// the caller's permission for an action (none: every action).
struct ActionDeps {
  const automation::Registry* actions = nullptr;
  automation::Runner* runner = nullptr;
  ActionGate may_run;
};

struct CreateBOLOInput {
  std::string name, query, severity, on_match_action;
  std::vector<std::string> on_match_args;
};

// Empty texts leave a field as it is; an absent optional leaves it too.
struct UpdateBOLOInput {
  std::string name, query, severity;
  std::optional<bool> enabled;
  std::optional<std::string> on_match_action;
  std::optional<std::vector<std::string>> on_match_args;
};

struct RunBOLOResult {
  int64_t match_count = 0;
  nqql::Subgraph subgraph;
};

// Newest first, disabled ones too, each with its creator.
Result<std::vector<BoloPtr>> ListBOLOs(const Context& ctx, const data::Client& db, const Uuid& tenant);
// With its creator; a missing row stays the data layer's not-found error.
Result<BoloPtr> GetBOLO(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id);
// A ValidationError (or the gate's refusal) before anything is written.
Result<BoloPtr> CreateBOLO(const Context& ctx, const data::Client& db, const ActionDeps& deps, const Uuid& tenant,
                           const Uuid& creator, const CreateBOLOInput& in);
// Every check passes before anything is written; the run counters stay.
Result<BoloPtr> UpdateBOLO(const Context& ctx, const data::Client& db, const ActionDeps& deps, const Uuid& tenant,
                           const Uuid& id, const UpdateBOLOInput& in);
Error DeleteBOLO(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id);
// Runs the stored query as the caller (its clearance, and writes only with
// `may_write`), stamps the counters and, when it found nodes and names an
// action, starts that action in the background on them.
Result<RunBOLOResult> RunBOLO(const Context& ctx, const data::Client& db, const ActionDeps& deps,
                              const nqql::Caller& caller, const Uuid& id);

}  // namespace nq::detection
