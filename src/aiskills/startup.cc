#include "aiskills/startup.h"

#include "aiskills/catalog.h"
#include "core/context.h"

namespace nq::aiskills {

SkillRuntime StartSkillRuntime(const Services& s) {
  SkillRuntime out;
  if (!s.db || !s.scheduler) return out;
  out.store = std::make_unique<Adapter>(*s.db);
  SyncBuiltins(Context::Background(), *out.store);
  BundleDeps deps;
  deps.workers = s.scheduler;
  deps.outbound = s.outbound_policy;
  out.bundle = Construct(*out.store, deps);
  return out;
}

}  // namespace nq::aiskills
