// The module list of nqdb (module_list.inc) and what is drawn from it before
// the modules are built.
#pragma once

#include "api/module/module.h"

#include <vector>

namespace nq::routes {

// The feature modules, in the list's order. Each call makes new declarations
// (with slots of their own): `serve` makes them once and hands them to every
// step.
std::vector<modules::Module> Modules();

// The kept state of every module of `list`, for the migration.
data::migrate::Options KeptState(const std::vector<modules::Module>& list);

}  // namespace nq::routes
