// The order in which `serve` builds the feature modules.
#pragma once

#include "api/module/module.h"
#include "core/error.h"

#include <vector>

namespace nq::routes {

// The modules of `list` in dependency order: a stable topological sort, so
// that a module comes after every module it depends on and otherwise keeps
// its place in the list. A name given twice, a dependency on a module that is
// not in the list, or a cycle is an error that names them.
Result<std::vector<const modules::Module*>> BuildOrder(const std::vector<modules::Module>& list);

}  // namespace nq::routes
