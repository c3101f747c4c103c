// The skill runtime at start-up, after the identity is loaded: the built-in
// skills and rubrics are loaded into the catalog, the bundle is built once for
// the life of the process, and stored provider keys still plain are sealed.
#pragma once

#include "aiskills/bundle.h"
#include "core/services.h"

#include <memory>

namespace nq::aiskills {

struct SkillRuntime {
  std::unique_ptr<Adapter> store;
  std::unique_ptr<RuntimeBundle> bundle;
};

// Null bundle when the services lack a database or scheduler.
SkillRuntime StartSkillRuntime(const Services& s);

}  // namespace nq::aiskills
