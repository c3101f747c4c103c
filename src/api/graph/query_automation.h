// Automation statements of the query route: the checks before the statement's
// query runs, and the run over the nodes it matched.
#pragma once

#include "core/error.h"
#include "core/services.h"
#include "api/graph/handlers.h"
#include "nqql/doc.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::automation {
class Action;
}

namespace nq::graph::rest {

// More matches than this need the caller's confirmation before anything runs.
inline constexpr size_t kAutomationConfirmThreshold = 50;

// An automation statement taken apart: the checked action, its arguments, and
// the statement's query as a plain query document.
struct AutomationStatement {
  std::shared_ptr<const automation::Action> action;
  std::vector<std::string> args;
  nqql::Doc query;
};

// Looks the action up, validates its arguments for the caller's tenant and
// tests the caller's capability or write permission (`may_write`); the
// refusals are the route's answers. Consumes `doc`.
Result<AutomationStatement> CheckAutomation(const Context& ctx, const Services& s, const Caller& who, nqql::Doc&& doc,
                                            bool may_write);

// The answer's `automation` object for the matched node ids: nothing to run,
// a confirmation asked for, or a tracked run started (or skipped as a
// duplicate). A refused run is the route's 400 answer.
Result<nlohmann::ordered_json> StartAutomation(const Services& s, const Caller& who, const AutomationStatement& st,
                                               const std::vector<Uuid>& nodes, bool confirm,
                                               const std::string& query_text);

}  // namespace nq::graph::rest
